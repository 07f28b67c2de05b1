#!/usr/bin/python3
"""An event sink on loopback: records every batch the relay posts to it.

event_sink.py [--status N] [--hang] [--script FILE] [--silent]
Prints its port on the first line, then one JSON line per request received:
{"t": seconds since start, "path": ..., "authorization": ..., "content_type": ...,
"header_names": [every header name received, lower case, sorted], "count": number
of events, "events": [...], "status": the status it answers, "stall": seconds it
waits first}. Answers every request with --status (default 200), or never
answers with --hang. When the --script file exists (it is read again for every
request) and holds {"status": N, "stall": seconds} (each optional), that is the
answer instead: after waiting "stall" seconds, status N (default --status).
With --silent it accepts every connection and never reads from it, answers or
prints anything more: a sink whose kernel buffers fill and then stall the sender.
"""
import argparse
import asyncio
import json
import os
import sys
import time

from aiohttp import web

START = time.monotonic()


async def silent():
    held = []

    async def hold(reader, writer):
        held.append(writer)  # never read, never answered, never closed

    server = await asyncio.start_server(hold, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(3600)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--hang", action="store_true")
    p.add_argument("--script")
    p.add_argument("--silent", action="store_true")
    args = p.parse_args()
    if args.silent:
        return asyncio.run(silent())

    def scripted():
        if args.script and os.path.exists(args.script):
            with open(args.script, encoding="utf-8") as f:
                return json.load(f) or {}
        return {}

    async def handle(request):
        body = await request.read()
        try:
            events = json.loads(body).get("events", [])
        except ValueError:
            events = None
        entry = scripted()
        status = int(entry.get("status", args.status))
        stall = float(entry.get("stall", 0))
        print(json.dumps({
            "t": time.monotonic() - START,
            "path": request.path_qs,
            "authorization": request.headers.get("Authorization"),
            "content_type": request.headers.get("Content-Type"),
            "header_names": sorted(k.decode("latin-1").lower() for k, _ in request.raw_headers),
            "count": len(events) if events is not None else -1,
            "events": events,
            "status": status,
            "stall": stall,
        }), flush=True)
        if args.hang:
            await asyncio.sleep(3600)
        if stall > 0:
            await asyncio.sleep(stall)
        return web.Response(status=status)

    async def run():
        app = web.Application(client_max_size=64 << 20)
        app.router.add_route("*", "/{tail:.*}", handle)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.sleep(3600)

    asyncio.run(run())


if __name__ == "__main__":
    sys.exit(main())
