#!/usr/bin/python3
"""A stand-in for the Hue vendor's bridge-discovery service, for the Hue tests.

fake_hue_discovery.py --requests FILE [--script FILE] [--cert PEM --key PEM] [--lifetime S]

Serves plain HTTP (HTTPS with --cert and --key) on 127.0.0.1 on a free port and
prints the port (decimal, one line) once it accepts connections. Every request
is appended to --requests as one JSON line {"method", "path"}.

GET / answers from the --script file, read again for every request:
    {"status": 200, "body": "..."}     (both optional)
and without a script with the empty list []. Anything else is 404.
"""
import argparse
import asyncio
import json
import os
import socket
import ssl

from aiohttp import web


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", required=True)
    parser.add_argument("--script")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    async def handle(request):
        with open(args.requests, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": request.method, "path": request.raw_path}) + "\n")
        if request.method != "GET" or request.path != "/":
            return web.Response(status=404)
        entry = {}
        if args.script and os.path.exists(args.script):
            with open(args.script, encoding="utf-8") as f:
                entry = json.load(f)
        return web.Response(status=int(entry.get("status", 200)), body=entry.get("body", "[]").encode("utf-8"),
                            content_type="application/json")

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    site = web.SockSite(runner, sock, ssl_context=context)
    await site.start()
    print(sock.getsockname()[1], flush=True)

    await asyncio.sleep(args.lifetime)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
