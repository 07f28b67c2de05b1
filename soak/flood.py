#!/usr/bin/python3
"""Floods a running relay with connections that each hold a place, while a
fresh GET /health every 0.1 s measures how many new clients are answered
within 1 s. Prints one JSON line at the end.

  flood.py PORT refused --rate R --seconds S [--kind te|long]
      R connections a second for S seconds, each sending a head the relay
      refuses (Transfer-Encoding: x, or a 70 kB header) and then holding the
      socket to the end
  flood.py PORT slow --count N --seconds S --api-key K --seed B64 [--signature right|wrong|both] [--every E]
      N signed POSTs with Content-Length 1000000 whose body comes one byte
      every E seconds (default 10); each one the relay ends is opened again
  flood.py PORT trickle --api-key K --seed B64 [--signature right|wrong] [--every E] [--burst B]
      one such body, B bytes at once (default 1) and then a byte every E
      seconds (default 10), until it is answered; no probes

  flood.py PORT unfinished --count N --length L --target T --api-key K --seed B64 [--write W] [--seconds S]
      N signed POSTs to T announcing L bytes under a signature that never
      verifies, all of each body but its last byte sent; meanwhile, once a
      second, a fresh GET /health (answered within 1 s), a signed GET
      /api/status and, with --write, a signed 1 kB write to W (each within 2 s)
  flood.py PORT pipeline --count N --requests R --seconds S [--rcvbuf B] [--drain D] [--every E]
      N connections each pipelining R GET /health on a receive buffer of B
      bytes (default 4096), reading D bytes (default 1500000) every E seconds
      (default 20) and nothing in between; each one the relay closes is
      opened again at once; a fresh GET /health once a second

With --pid the relay's descriptors are sampled too (the most it held), and
for unfinished its resident memory (the most it rose above the start).
"""
import argparse
import asyncio
import base64
import json
import os
import select
import socket
import sys
import threading
import time

import nacl.signing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import signer  # noqa: E402  the independent signer the tests use

BODY_LENGTH = 1000000
# How the relay bounds a body's time: bytes earn time at MIN_RATE bytes a
# second from the start of its reading, at most AHEAD seconds past their
# arrival; the body must be whole GRACE seconds after the time they earned.
MIN_RATE = 500
AHEAD = 60
GRACE = 10
ZERO_SIGNATURE = base64.b64encode(bytes(64)).decode()
PROBE_EVERY = 0.1
ANSWER_WITHIN = 1.0


def signed_post(args, nonce, right):
    """The head of a signed POST whose body (never sent whole) is BODY_LENGTH bytes of "b"."""
    timestamp = str(int(time.time()))
    text = signer.canonical("POST", "/api/status", "", timestamp, nonce, b"b" * BODY_LENGTH)
    key = nacl.signing.SigningKey(base64.b64decode(args.seed))
    signature = base64.b64encode(key.sign(text).signature).decode() if right else ZERO_SIGNATURE
    return (f"POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {BODY_LENGTH}\r\n"
            f"Authorization: Bearer {args.api_key}\r\nX-Relay-Signature: {signature}\r\n"
            f"X-Relay-Timestamp: {timestamp}\r\nX-Relay-Nonce: {nonce}\r\n\r\n").encode()


def refused_head(kind):
    if kind == "long":
        return b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"x" * 70000 + b"\r\n\r\n"
    return b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: x\r\n\r\n"


class Probes:
    def __init__(self):
        self.results = []  # (start, answered in time)

    async def one(self, port):
        start = time.monotonic()
        ok = False
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), ANSWER_WITHIN)
            w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            left = ANSWER_WITHIN - (time.monotonic() - start)
            data = await asyncio.wait_for(r.read(), max(left, 0.001))
            ok = data.startswith(b"HTTP/1.1 200 ")
            w.close()
        except (OSError, asyncio.TimeoutError):
            pass
        self.results.append((start, ok))

    async def run(self, port, until):
        tasks = []
        while time.monotonic() < until:
            tasks.append(asyncio.ensure_future(self.one(port)))
            await asyncio.sleep(PROBE_EVERY)
        await asyncio.gather(*tasks)

    def summary(self):
        answered = sum(ok for _, ok in self.results)
        longest = run_start = 0.0
        in_run = False
        for start, ok in sorted(self.results):
            if not ok and not in_run:
                in_run, run_start = True, start
            if ok and in_run:
                in_run = False
                longest = max(longest, start - run_start)
        if in_run:
            longest = max(longest, self.results[-1][0] - run_start + PROBE_EVERY)
        return {"probes": len(self.results), "answered_within_1s": answered,
                "percent": round(100.0 * answered / max(1, len(self.results)), 1),
                "longest_unanswered_s": round(longest, 2)}


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


async def sample_descriptors(pid, until, seen):
    while time.monotonic() < until:
        seen.append(descriptors(pid))
        await asyncio.sleep(0.1)


async def refused(args, held, counts):
    """Opens args.rate connections a second, each sending a refused head and holding its socket."""
    head = refused_head(args.kind)
    began = time.monotonic()
    n = 0

    async def one():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", args.port)
        except OSError:
            counts["connect_failed"] += 1
            return
        held.append(w)
        w.write(head)
        try:
            line = await asyncio.wait_for(r.readline(), 5)
            counts["answered" if line.startswith(b"HTTP/1.1 4") or line.startswith(b"HTTP/1.1 5") else "no_answer"] += 1
        except (OSError, asyncio.TimeoutError):
            counts["no_answer"] += 1

    tasks = []
    while time.monotonic() - began < args.seconds:
        due = int((time.monotonic() - began) * args.rate)
        while n < due:
            tasks.append(asyncio.ensure_future(one()))
            n += 1
        await asyncio.sleep(0.005)
    await asyncio.gather(*tasks)
    counts["opened"] = n


async def slow_body(args, number, right, until, counts):
    """One slow body at a time on connection `number`, opened again whenever the relay ends it."""
    while time.monotonic() < until:
        try:
            r, w = await asyncio.open_connection("127.0.0.1", args.port)
        except OSError:
            counts["connect_failed"] += 1
            await asyncio.sleep(0.1)
            continue
        counts["opened"] += 1
        w.write(signed_post(args, f"slow-{number}-{counts['opened']}", right) + b"b")
        try:
            while time.monotonic() < until:
                try:
                    line = await asyncio.wait_for(r.readline(), args.every)
                except asyncio.TimeoutError:
                    w.write(b"b")
                    await w.drain()
                    continue
                status = line.split(b" ")[1].decode() if line.startswith(b"HTTP/1.1 ") else "closed"
                counts[status] = counts.get(status, 0) + 1
                break
        except OSError:
            counts["reset"] = counts.get("reset", 0) + 1
        w.close()


def earned(due, sent, at):
    """When the bytes of a body were due, `sent` more of them having arrived at `at`."""
    return min(due + sent / MIN_RATE, at + AHEAD)


async def trickle(args):
    r, w = await asyncio.open_connection("127.0.0.1", args.port)
    burst = max(1, min(args.burst, BODY_LENGTH - 1))
    w.write(signed_post(args, "trickle", args.signature != "wrong") + b"b" * burst)
    await w.drain()
    began = time.monotonic()
    sent = burst
    due = earned(0.0, burst, 0.0)  # seconds since the body began
    while True:
        try:
            line = await asyncio.wait_for(r.readline(), args.every)
            break
        except asyncio.TimeoutError:
            w.write(b"b")
            await w.drain()
            sent += 1
            due = earned(due, 1, time.monotonic() - began)
    took = time.monotonic() - began
    print(json.dumps({"answer": line.decode().strip(), "after_s": round(took, 1), "bytes_sent": sent,
                      "bound_s": round(due + GRACE, 1)}))


def signed_head(args, method, target, body, nonce, length=None, right=True, extra=""):
    """The head of a signed request to `target` over `body` (its length announced, or `length`)."""
    timestamp = str(int(time.time()))
    text = signer.canonical(method, target, "", timestamp, nonce, body)
    key = nacl.signing.SigningKey(base64.b64decode(args.seed))
    signature = base64.b64encode(key.sign(text).signature).decode() if right else ZERO_SIGNATURE
    length = len(body) if length is None else length
    return (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n"
            f"Authorization: Bearer {args.api_key}\r\nX-Relay-Signature: {signature}\r\n"
            f"X-Relay-Timestamp: {timestamp}\r\nX-Relay-Nonce: {nonce}\r\n{extra}\r\n").encode()


async def timed_call(port, request, within):
    """The status of the answer to `request` on a new connection, or 0 when none came within `within`."""
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), within)
    except (OSError, asyncio.TimeoutError):
        return 0
    try:
        w.write(request)
        line = await asyncio.wait_for(r.readline(), within)
        return int(line.split()[1]) if line.startswith(b"HTTP/1.1 ") else 0
    except (OSError, asyncio.TimeoutError, ValueError):
        return 0
    finally:
        w.close()


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


async def sample_resident(pid, until, seen):
    while time.monotonic() < until:
        seen.append(resident_kib(pid))
        await asyncio.sleep(0.1)


async def unfinished(args):
    """N bodies that never end under a wrong signature, with probes of every kind once a second."""
    counts = {}
    held = []
    rss_start = resident_kib(args.pid) if args.pid else 0
    rss_seen = []
    began = time.monotonic()
    until = began + args.seconds
    piece = b"f" * 65536

    async def one(i):
        try:
            r, w = await asyncio.open_connection("127.0.0.1", args.port)
        except OSError:
            counts["connect_failed"] = counts.get("connect_failed", 0) + 1
            return
        held.append(w)
        w.write(signed_head(args, "POST", args.target, b"", f"unfinished-{i}", length=args.length, right=False,
                            extra="Content-Type: application/json\r\n"))
        answer = asyncio.ensure_future(r.readline())
        try:
            for at in range(0, args.length - 1, len(piece)):
                if answer.done():
                    break
                w.write(piece[:min(len(piece), args.length - 1 - at)])
                await w.drain()
        except OSError:
            pass  # refused: the relay stops reading
        try:
            line = await asyncio.wait_for(answer, until - time.monotonic())
            status = line.split()[1].decode() if line.startswith(b"HTTP/1.1 ") else "closed"
        except asyncio.TimeoutError:
            status = "unanswered"
        except OSError:
            status = "reset"
        counts[status] = counts.get(status, 0) + 1

    probes = {"health_1s": [], "status_2s": [], "write_2s": []}
    failed = {}  # what the probes that failed answered (0: nothing in time)

    async def probe_all(n):
        health = timed_call(args.port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1.0)
        status = timed_call(args.port, signed_head(args, "GET", "/api/status", b"", f"probe-status-{n}",
                                                   extra="Connection: close\r\n"), 2.0)
        jobs = [health, status]
        if args.write:
            body = json.dumps({"path": f"probe-{os.getpid()}-{n}.txt", "content": "p" * 1000}).encode()
            jobs.append(timed_call(args.port, signed_head(args, "POST", args.write, body, f"probe-write-{n}",
                                                          extra="Content-Type: application/json\r\n"
                                                                "Connection: close\r\n") + body, 2.0))
        for name, status in zip(probes, await asyncio.gather(*jobs)):
            probes[name].append(status == 200)
            if status != 200:
                failed[name] = failed.get(name, []) + [status]

    async def probe_loop():
        n = 0
        await asyncio.sleep(2)  # the flood is in place
        jobs = []
        while time.monotonic() < until - 2:
            jobs.append(asyncio.ensure_future(probe_all(n)))
            n += 1
            await asyncio.sleep(1)
        await asyncio.gather(*jobs)

    jobs = [asyncio.gather(*(one(i) for i in range(args.count))), probe_loop()]
    if args.pid:
        jobs.append(sample_resident(args.pid, until, rss_seen))
    await asyncio.gather(*jobs)
    for w in held:
        w.close()
    out = {"mode": "unfinished", "flood": counts,
           **{name: f"{sum(seen)}/{len(seen)}" for name, seen in probes.items() if seen}, "failed": failed}
    if rss_seen:
        out["rss_rise_mib"] = round((max(rss_seen) - rss_start) / 1024, 1)
    print(json.dumps(out))


def pipeline(args):
    """N connections that pipeline requests and read their answers only now and then."""
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    began = time.monotonic()
    until = began + args.seconds
    counts = {"opened": 0, "closed_by_relay": 0}
    poller = select.poll()
    conns = {}  # fd -> [socket, bytes left to send, next drain time, drain budget]
    closed_mask = select.POLLHUP | select.POLLERR | getattr(select, "POLLRDHUP", 0x2000)

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        s.settimeout(1.0)
        pending = memoryview(request * args.requests)
        try:
            s.connect(("127.0.0.1", args.port))
            # The requests go out with the connection: it never waits for one.
            s.setblocking(False)
            pending = pending[s.send(pending):]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            s.close()
            return
        counts["opened"] += 1
        conns[s.fileno()] = [s, pending, time.monotonic() + args.every, 0]
        poller.register(s.fileno(), select.POLLOUT | closed_mask)

    def mask(c):
        m = closed_mask
        if len(c[1]):
            m |= select.POLLOUT
        if c[3] > 0:
            m |= select.POLLIN
        return m

    for _ in range(args.count):
        open_one()
    results = []
    failures = {}  # why the probes that failed did

    def probes():
        while time.monotonic() < until - 1:
            start = time.monotonic()
            ok, why = False, "connect"
            try:
                with socket.create_connection(("127.0.0.1", args.port), timeout=1.0) as p:
                    why = "no answer"
                    p.settimeout(max(0.001, 1.0 - (time.monotonic() - start)))
                    p.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    got = p.recv(64)
                    why = "closed" if not got else "late"
                    ok = got.startswith(b"HTTP/1.1 200 ") and time.monotonic() - start <= 1.0
            except socket.timeout:
                why += " in time"
            except OSError as e:
                why += f" ({e.strerror})"
            results.append(ok)
            if not ok:
                failures[why] = failures.get(why, 0) + 1
            time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))

    prober = threading.Thread(target=probes)
    prober.start()
    sink = bytearray(65536)
    while time.monotonic() < until:
        now = time.monotonic()
        for c in conns.values():
            if c[3] == 0 and now >= c[2]:
                c[3] = args.drain
                c[2] = now + args.every
            poller.modify(c[0].fileno(), mask(c))
        for fd, ev in poller.poll(50):
            c = conns.get(fd)
            if c is None:
                continue
            gone = bool(ev & closed_mask)
            try:
                if not gone and ev & select.POLLOUT and len(c[1]):
                    c[1] = c[1][c[0].send(c[1]):]
                if not gone and ev & select.POLLIN and c[3] > 0:
                    n = c[0].recv_into(sink, min(len(sink), c[3]))
                    gone = n == 0
                    c[3] -= n
            except BlockingIOError:
                pass
            except OSError:
                gone = True
            if gone:
                counts["closed_by_relay"] += 1
                poller.unregister(fd)
                c[0].close()
                del conns[fd]
                open_one()
    prober.join()
    for c in conns.values():
        c[0].close()
    print(json.dumps({"mode": "pipeline", "fresh_health_1s": f"{sum(results)}/{len(results)}", "failed": failures,
                      "flood": counts}))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["refused", "slow", "trickle", "unfinished", "pipeline"])
    parser.add_argument("--rate", type=int, default=800)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--kind", choices=["te", "long"], default="te")
    parser.add_argument("--count", type=int, default=750)
    parser.add_argument("--api-key")
    parser.add_argument("--seed")
    parser.add_argument("--signature", choices=["right", "wrong", "both"], default="both")
    parser.add_argument("--every", type=float)
    parser.add_argument("--burst", type=int, default=1)
    parser.add_argument("--pid", type=int)
    parser.add_argument("--length", type=int, default=1 << 20)
    parser.add_argument("--target", default="/api/status")
    parser.add_argument("--write")
    parser.add_argument("--requests", type=int, default=40000)
    parser.add_argument("--rcvbuf", type=int, default=4096)
    parser.add_argument("--drain", type=int, default=1500000)
    args = parser.parse_args()
    if args.every is None:
        args.every = 20 if args.mode == "pipeline" else 10

    if args.mode == "trickle":
        await trickle(args)
        return
    if args.mode == "unfinished":
        await unfinished(args)
        return
    if args.mode == "pipeline":
        pipeline(args)
        return
    counts = {"opened": 0, "connect_failed": 0, "answered": 0, "no_answer": 0}
    seen = []
    probes = Probes()
    held = []
    if args.mode == "refused":
        until = time.monotonic() + args.seconds
        load = asyncio.ensure_future(refused(args, held, counts))
    else:
        # The bodies are in place for 2 s before the first probe.
        until = time.monotonic() + 2 + args.seconds
        load = asyncio.gather(*(slow_body(args, i, args.signature == "right" or
                                          (args.signature == "both" and i % 2 == 0), until, counts)
                                for i in range(args.count)))
        await asyncio.sleep(2)
    jobs = [load, probes.run(args.port, until)]
    if args.pid:
        jobs.append(sample_descriptors(args.pid, until, seen))
    await asyncio.gather(*jobs)
    for w in held:
        w.close()
    out = {"mode": args.mode, **probes.summary(), "flood": counts}
    if seen:
        out["relay_descriptors_max"] = max(seen)
    print(json.dumps(out))


if __name__ == "__main__":
    asyncio.run(main())
