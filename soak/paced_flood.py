#!/usr/bin/python3
"""Holds request bodies open at a pace just inside the relay's minimum rate,
with an API key but a signature that never verifies, while validly signed
writes measure whether they still get in: a 1 kB write once a second
(answered 200 within 2 s) and a 1 MB write sent at full speed every 10 s
(answered 200 within 10 s). Every body the relay ends is opened again.
Prints one JSON line.

  paced_flood.py PORT --api-key K --seed B64 [--large N] [--small M] [--rate R] [--seconds S]
      N bodies announcing 16 MiB to /api/audio/play and M announcing 128 KiB
      to the write route, each sent at R bytes a second (default 600)
"""
import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flood import signed_head  # noqa: E402  signed with the independent signer the tests use

WRITE = "/api/filesystem/m/write"


async def paced_body(args, target, length, number, until, counts):
    """One paced body at a time, opened again whenever the relay ends it."""
    piece = max(1, args.rate // 10)
    while time.monotonic() < until:
        try:
            r, w = await asyncio.open_connection("127.0.0.1", args.port)
        except OSError:
            counts["connect_failed"] = counts.get("connect_failed", 0) + 1
            await asyncio.sleep(0.5)
            continue
        counts["opened"] = counts.get("opened", 0) + 1
        w.write(signed_head(args, "POST", target, b"", f"paced-{os.getpid()}-{number}-{counts['opened']}",
                            length=length, right=False, extra="Content-Type: application/json\r\n"))
        answer = asyncio.ensure_future(r.readline())
        sent = 0
        try:
            while not answer.done() and time.monotonic() < until and sent < length - 1:
                w.write(b"p" * min(piece, length - 1 - sent))
                sent += piece
                await w.drain()
                await asyncio.wait([answer], timeout=0.1)
            if answer.done():
                line = answer.result()
                status = line.split()[1].decode() if line.startswith(b"HTTP/1.1 ") else "closed"
                counts[status] = counts.get(status, 0) + 1
        except (OSError, IndexError):
            counts["reset"] = counts.get("reset", 0) + 1
        answer.cancel()
        w.close()


async def timed_call(port, request, within):
    start = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), within)
    except (OSError, asyncio.TimeoutError):
        return 0, within
    try:
        w.write(request)
        await asyncio.wait_for(w.drain(), within)
        line = await asyncio.wait_for(r.readline(), max(0.001, within - (time.monotonic() - start)))
        return (int(line.split()[1]) if line.startswith(b"HTTP/1.1 ") else 0), time.monotonic() - start
    except (OSError, asyncio.TimeoutError, ValueError, IndexError):
        return 0, time.monotonic() - start
    finally:
        w.close()


async def writes(args, size, every, within, until, seen, name):
    n = 0
    jobs = []

    async def one(n):
        body = json.dumps({"path": f"paced-probe-{name}-{os.getpid()}-{n}.txt", "content": "w" * size}).encode()
        request = signed_head(args, "POST", WRITE, body, f"probe-{name}-{os.getpid()}-{n}",
                              extra="Content-Type: application/json\r\nConnection: close\r\n") + body
        status, took = await timed_call(args.port, request, within)
        seen.append((status, round(took, 2)))

    while time.monotonic() < until:
        jobs.append(asyncio.ensure_future(one(n)))
        n += 1
        await asyncio.sleep(every)
    await asyncio.gather(*jobs)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--large", type=int, default=13)
    parser.add_argument("--small", type=int, default=384)
    parser.add_argument("--rate", type=int, default=600)
    parser.add_argument("--seconds", type=float, default=150)
    args = parser.parse_args()

    counts = {}
    began = time.monotonic()
    until = began + args.seconds
    flood = [paced_body(args, "/api/audio/play", 16 << 20, i, until, counts) for i in range(args.large)]
    flood += [paced_body(args, WRITE, 128 << 10, args.large + i, until, counts) for i in range(args.small)]
    small, large = [], []
    probes_until = until - 10
    await asyncio.gather(*flood, writes(args, 1000, 1.0, 2.0, probes_until, small, "small"),
                         writes(args, 1000000, 10.0, 10.0, probes_until, large, "large"))

    def tally(seen):
        ok = sum(1 for status, _ in seen if status == 200)
        return {"answered_200": f"{ok}/{len(seen)}", "percent": round(100.0 * ok / max(1, len(seen)), 1),
                "slowest_s": max((t for _, t in seen), default=0),
                "other": sorted({s for s, _ in seen if s != 200})}

    print(json.dumps({"mode": "paced", "flood": counts, "write_1kB_2s": tally(small), "write_1MB_10s": tally(large)}))


if __name__ == "__main__":
    asyncio.run(main())
