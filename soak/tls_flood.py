#!/usr/bin/python3
"""Holds many connections to a relay serving HTTPS (or, with --plain, HTTP), each stopped at one stage,
while fresh clients measure whether they are still served: a GET /health over
a full handshake of its own (answered within 1 s) and, with a key, a signed
GET /api/status (within 2 s), each twice a second. Prints one JSON line.

  tls_flood.py PORT --stage connect|hello|idle --count N --seconds S [--api-key K --seed B64] [--pid P]
      connect: N connections that send nothing; hello: N that each send a
      ClientHello and nothing more; idle: N that finish their handshake and
      then send nothing (with --plain: that were answered one GET /health and
      are kept alive). Every connection is opened once; those the relay
      closes are counted, not opened again.

With --pid the relay's resident memory is sampled (the most it rose above the
start) and the TCP memory of the machine (/proc/net/sockstat, the most seen).
"""
import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time

import nacl.signing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import signer  # noqa: E402  the independent signer the tests use
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flood import resident_kib  # noqa: E402

PROBE_EVERY = 0.5


def client_context():
    """A client that trusts any certificate, with no session to resume: each handshake is a full one."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def client_hello():
    """The bytes of one ClientHello, as a client that then stalls sends them."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing, server_side=False)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tcp_pages():
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    return int(fields[fields.index("mem") + 1])
    except (OSError, ValueError):
        pass
    return 0


def signed_status(args, nonce):
    timestamp = str(int(time.time()))
    text = signer.canonical("GET", "/api/status", "", timestamp, nonce, b"")
    key = nacl.signing.SigningKey(base64.b64decode(args.seed))
    signature = base64.b64encode(key.sign(text).signature).decode()
    return (f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {args.api_key}\r\n"
            f"X-Relay-Signature: {signature}\r\nX-Relay-Timestamp: {timestamp}\r\nX-Relay-Nonce: {nonce}\r\n"
            "Connection: close\r\n\r\n").encode()


async def timed_call(port, request, within, tls):
    """The status of the answer to `request` over a new connection, or 0 when none came in time."""
    start = time.monotonic()
    try:
        r, w = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, ssl=client_context() if tls else None), within)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        return 0, time.monotonic() - start
    try:
        w.write(request)
        line = await asyncio.wait_for(r.readline(), max(0.001, within - (time.monotonic() - start)))
        return (int(line.split()[1]) if line.startswith(b"HTTP/1.1 ") else 0), time.monotonic() - start
    except (OSError, asyncio.TimeoutError, ValueError, ssl.SSLError):
        return 0, time.monotonic() - start
    finally:
        w.close()


async def hold(args, counts, held, hello):
    """Opens the connections of the flood, each taken to its stage and then left alone."""
    loop = asyncio.get_running_loop()
    tls = client_context()
    sem = asyncio.Semaphore(256)  # connections being opened at once

    async def one():
        async with sem:
            try:
                if args.stage == "idle":
                    r, w = await asyncio.wait_for(
                        asyncio.open_connection("127.0.0.1", args.port, ssl=None if args.plain else tls), 30)
                    if args.plain:
                        w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        await asyncio.wait_for(r.readuntil(b"\"0.1.0\"}"), 30)  # the whole answer
                    held.append((r, w))
                else:
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setblocking(False)
                    await loop.sock_connect(s, ("127.0.0.1", args.port))
                    if args.stage == "hello":
                        await loop.sock_sendall(s, hello)
                    held.append(s)
                counts["opened"] += 1
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                counts["open_failed"] += 1

    await asyncio.gather(*(one() for _ in range(args.count)))


def still_open(entry):
    """Whether the relay has kept a held connection open: what it sent is read, and no end follows."""
    if not isinstance(entry, socket.socket):
        reader, writer = entry
        return not reader.at_eof() and reader.exception() is None and not writer.is_closing()
    try:
        while True:
            if entry.recv(65536, socket.MSG_DONTWAIT) == b"":
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--stage", choices=["connect", "hello", "idle"], required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--api-key")
    parser.add_argument("--seed")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    counts = {"opened": 0, "open_failed": 0}
    held = []
    rss_start = resident_kib(args.pid) if args.pid else 0
    rss_most = rss_start
    tcp_most = tcp_pages()
    began = time.monotonic()
    flood = asyncio.ensure_future(hold(args, counts, held, client_hello()))
    probes = {"health_1s": [], "status_2s": []}
    slowest = {"health_1s": 0.0, "status_2s": 0.0}
    failed_at = {"health_1s": [], "status_2s": []}  # seconds into the run

    async def probe(n):
        at = round(time.monotonic() - began, 1)
        tls = not args.plain
        calls = [timed_call(args.port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                            1.0, tls)]
        if args.api_key:
            calls.append(timed_call(args.port, signed_status(args, f"tls-flood-{os.getpid()}-{n}"), 2.0, tls))
        for name, (status, took) in zip(probes, await asyncio.gather(*calls)):
            probes[name].append(status == 200)
            slowest[name] = max(slowest[name], took)
            if status != 200:
                failed_at[name].append(at)

    async def probe_loop():
        jobs = []
        n = 0
        while time.monotonic() - began < args.seconds:
            jobs.append(asyncio.ensure_future(probe(n)))
            n += 1
            await asyncio.sleep(PROBE_EVERY)
        await asyncio.gather(*jobs)

    # The probes run on a loop of their own: the flood's loop is busy.
    prober = threading.Thread(target=lambda: asyncio.run(probe_loop()))
    prober.start()
    while time.monotonic() - began < args.seconds:
        if args.pid:
            rss_most = max(rss_most, resident_kib(args.pid))
            tcp_most = max(tcp_most, tcp_pages())
        await asyncio.sleep(PROBE_EVERY)
    await asyncio.get_running_loop().run_in_executor(None, prober.join)
    flood_done = flood.done()
    if not flood_done:
        flood.cancel()
    kept = sum(still_open(e) for e in held)
    out = {"stage": args.stage, "count": args.count, "flood": counts, "flood_complete": flood_done,
           "kept_open_at_end": kept,
           **{name: f"{sum(seen)}/{len(seen)}" for name, seen in probes.items() if seen},
           "slowest_s": {k: round(v, 3) for k, v in slowest.items() if probes[k]},
           "failed_at_s": {k: v for k, v in failed_at.items() if v}}
    if args.pid:
        out["rss_rise_mib"] = round((rss_most - rss_start) / 1024, 1)
        out["tcp_mem_most_mib"] = round(tcp_most * 4096 / (1 << 20), 1)
    for e in held:
        (e if isinstance(e, socket.socket) else e[1]).close()
    print(json.dumps(out))


if __name__ == "__main__":
    asyncio.run(main())
