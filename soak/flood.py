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

With --pid the relay's descriptors are sampled too (the most it held).
"""
import argparse
import asyncio
import base64
import json
import os
import sys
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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["refused", "slow", "trickle"])
    parser.add_argument("--rate", type=int, default=800)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--kind", choices=["te", "long"], default="te")
    parser.add_argument("--count", type=int, default=750)
    parser.add_argument("--api-key")
    parser.add_argument("--seed")
    parser.add_argument("--signature", choices=["right", "wrong", "both"], default="both")
    parser.add_argument("--every", type=float, default=10)
    parser.add_argument("--burst", type=int, default=1)
    parser.add_argument("--pid", type=int)
    args = parser.parse_args()

    if args.mode == "trickle":
        await trickle(args)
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
