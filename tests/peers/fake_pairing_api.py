#!/usr/bin/python3
"""A stand-in for the hosted service's pairing API, for the `dynamic pair` tests.

fake_pairing_api.py --port-file FILE --requests FILE [--reply FILE]
                    [--status N] [--body TEXT] [--content-type TYPE] [--lifetime S]

Listens on 127.0.0.1 on a free port and writes the port (decimal, one line) to
--port-file once it accepts connections. Every request, whatever its method and
path, is appended to --requests as one JSON line:
    {"method": ..., "path": ..., "headers": [[name, value], ...], "body": ...}
(headers as received, names in their case; the body decoded as UTF-8 with
replacement) before it is answered.

The answer: the JSON object in --reply when that file exists, read again for
every request so a test can change it between runs:
    {"status": 200, "body": "...", "content_type": "application/json",
     "body_hex": "...", "headers": [[name, value], ...], "hold_until": PATH}
(every member optional; "body_hex" gives the body's bytes instead of "body";
"content_type": null sends no Content-Type; "headers" are added; with
"hold_until" the answer waits, after the request is recorded, until PATH
exists), else the --status, --body and --content-type arguments (200, "", no type).
The server stops by itself after --lifetime seconds (default 300).
"""
import argparse
import asyncio
import json
import os
import socket

from aiohttp import web


def answer_for(args):
    reply = {"status": args.status, "body": args.body, "content_type": args.content_type}
    if args.reply and os.path.exists(args.reply):
        with open(args.reply, encoding="utf-8") as f:
            reply.update(json.load(f))
    return reply


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--reply")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default="")
    parser.add_argument("--content-type", default=None)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    async def handle(request):
        body = await request.read()
        record = {
            "method": request.method,
            "path": request.raw_path,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body.decode("utf-8", errors="replace"),
        }
        with open(args.requests, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        reply = answer_for(args)
        hold = reply.get("hold_until")
        while hold and not os.path.exists(hold):
            await asyncio.sleep(0.02)
        data = bytes.fromhex(reply["body_hex"]) if "body_hex" in reply else reply["body"].encode("utf-8")
        response = web.Response(status=int(reply["status"]), body=data)
        for name, value in reply.get("headers", []):
            response.headers.add(name, value)
        if reply.get("content_type") is not None:
            response.headers["Content-Type"] = reply["content_type"]
        else:
            response.headers.pop("Content-Type", None)
        return response

    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    site = web.SockSite(runner, sock)
    await site.start()

    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(f"{sock.getsockname()[1]}\n")
    os.replace(temp, args.port_file)  # never seen half written

    await asyncio.sleep(args.lifetime)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
