#!/usr/bin/python3
"""A stand-in for a Hue bridge's version 2 resource interface, for the Hue client tests.

fake_hue_bridge.py --host ADDR --cert PEM --key PEM --app-key KEY --fixture FILE
                   --requests FILE [--script FILE] [--lifetime S]

Serves HTTPS on ADDR (say 127.0.0.2) on a free port with the given certificate
and prints the port (decimal, one line) on standard output once it accepts
connections.

Every request is appended to --requests as one JSON line before it is answered:
    {"method": ..., "path": ... (raw, still percent-encoded, query included),
     "headers": [[name, value], ...], "body": ... (UTF-8 with replacement)}

A request without the header "hue-application-key" equal to --app-key is
answered 403. Otherwise, when the --script file exists (it is read again for
every request) and holds an entry for "METHOD PATH" (the raw path), that entry
is the answer:
    {"status": 200, "body": "...", "body_hex": "...", "stall": seconds}
(every member optional; "body_hex" gives the bytes instead of "body"; "stall"
waits that long before answering). Else the bridge answers from the fixture, a
JSON object mapping each resource kind ("light", "room", "zone", "device",
"scene", "bridge", "grouped_light") to its list of resources:
    GET  /clip/v2/resource/<kind>       {"errors": [], "data": [every resource]}
    GET  /clip/v2/resource/<kind>/<id>  {"errors": [], "data": [that resource]}, 404 when absent
    PUT  /clip/v2/resource/<kind>/<id>  applies "on" and "dimming" to a light, or to
                                        every light of the room or zone whose service
                                        the grouped light is; answers
                                        {"errors": [], "data": [{"rid": id, "rtype": kind}]}
Anything else is 404.
"""
import argparse
import asyncio
import json
import os
import socket
import ssl
from urllib.parse import unquote

from aiohttp import web


def not_found():
    body = {"errors": [{"description": "Not Found"}], "data": []}
    return web.Response(status=404, body=json.dumps(body).encode(), content_type="application/json")


def envelope(data):
    return web.Response(status=200, body=json.dumps({"errors": [], "data": data}).encode(),
                        content_type="application/json")


class Bridge:
    def __init__(self, fixture):
        self.resources = fixture

    def find(self, kind, rid):
        for item in self.resources.get(kind, []):
            if item.get("id") == rid:
                return item
        return None

    def member_lights(self, group):
        """The lights of a room or zone: light children, and the light services of device children."""
        lights = []
        for child in group.get("children", []):
            if child.get("rtype") == "light":
                lights.append(child["rid"])
            elif child.get("rtype") == "device":
                device = self.find("device", child["rid"])
                for service in (device or {}).get("services", []):
                    if service.get("rtype") == "light":
                        lights.append(service["rid"])
        return lights

    def apply(self, light, change):
        if "on" in change:
            light.setdefault("on", {})["on"] = bool(change["on"]["on"])
        if "dimming" in change and "dimming" in light:
            light["dimming"]["brightness"] = float(change["dimming"]["brightness"])

    def put(self, kind, rid, change):
        if kind == "light":
            self.apply(self.find("light", rid), change)
        elif kind == "grouped_light":
            for group in self.resources.get("room", []) + self.resources.get("zone", []):
                if any(s.get("rid") == rid for s in group.get("services", [])):
                    for light_id in self.member_lights(group):
                        light = self.find("light", light_id)
                        if light is not None:
                            self.apply(light, change)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--app-key", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--script")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    with open(args.fixture, encoding="utf-8") as f:
        bridge = Bridge(json.load(f))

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

        if request.headers.get("hue-application-key") != args.app_key:
            return web.Response(status=403, body=b'{"errors":[{"description":"unauthorized user"}],"data":[]}')

        script = {}
        if args.script and os.path.exists(args.script):
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
        entry = script.get(f"{request.method} {request.raw_path}")
        if entry is not None:
            if entry.get("stall"):
                await asyncio.sleep(float(entry["stall"]))
            data = bytes.fromhex(entry["body_hex"]) if "body_hex" in entry else entry.get("body", "").encode("utf-8")
            return web.Response(status=int(entry.get("status", 200)), body=data)

        path = request.raw_path.split("?", 1)[0]
        parts = path.split("/")
        if len(parts) < 5 or parts[:4] != ["", "clip", "v2", "resource"] or len(parts) > 6:
            return not_found()
        kind = parts[4]
        if kind not in bridge.resources:
            return not_found()
        if len(parts) == 5:
            return envelope(bridge.resources[kind]) if request.method == "GET" else not_found()
        rid = unquote(parts[5])
        item = bridge.find(kind, rid)
        if item is None:
            return not_found()
        if request.method == "GET":
            return envelope([item])
        if request.method == "PUT":
            bridge.put(kind, rid, json.loads(body))
            return envelope([{"rid": rid, "rtype": kind}])
        return not_found()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((args.host, 0))
    site = web.SockSite(runner, sock, ssl_context=context)
    await site.start()
    print(sock.getsockname()[1], flush=True)

    await asyncio.sleep(args.lifetime)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
