#!/usr/bin/python3
"""A stand-in for a Hue bridge: its version 2 resource interface over HTTPS and
its version 1 pairing interface over plain HTTP, for the Hue tests.

fake_hue_bridge.py --host ADDR --cert PEM --key PEM --app-key KEY --fixture FILE
                   --requests FILE [--script FILE] [--bridge-id ID]
                   [--https-port N] [--http-port N] [--lifetime S]

Serves HTTPS with the given certificate and plain HTTP on ADDR (say 127.0.0.2),
each on the port given or else on a free one, and prints the two ports
("HTTPS HTTP", decimal, one line) on standard output once it accepts
connections. A port that cannot be bound ends the fake with status 3.

Every request is appended to --requests as one JSON line before it is answered:
    {"scheme": "https" or "http", "method": ..., "path": ... (raw, still
     percent-encoded, query included), "headers": [[name, value], ...],
     "body": ... (UTF-8 with replacement), "connection": N}
where N numbers the connections (each with its own TLS handshake on the
HTTPS side) in the order they carried their first request, from 1.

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

The plain HTTP side is the version 1 pairing interface. A scripted entry for
"METHOD PATH" answers there too. Otherwise:
    POST /api               until the link button is pressed:
                            [{"error": {"type": 101, "address": "", "description":
                              "link button not pressed"}}]
                            afterwards [{"success": {"username": KEY, "clientkey": ...}}]
    GET  /api/KEY/config    {"name": ..., "bridgeid": --bridge-id, ...} for the key,
                            [{"error": {"type": 1, ...}}] for any other
Control calls on the plain side (not recorded):
    POST /control/button {"refusals": N}  presses the button; the next N key
                                          requests are still refused
    POST /control/reset                   the fixture as loaded, button not pressed
    POST /control/drop                    closes every HTTPS connection kept open
"""
import argparse
import asyncio
import json
import os
import socket
import ssl
import sys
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
    parser.add_argument("--bridge-id", default="ECB5FAFFFE0A1B2C")
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    def load_fixture():
        with open(args.fixture, encoding="utf-8") as f:
            return Bridge(json.load(f))

    bridge = load_fixture()
    button = {"pressed": False, "refusals": 0}

    def read_script():
        if args.script and os.path.exists(args.script):
            with open(args.script, encoding="utf-8") as f:
                return json.load(f) or {}
        return {}

    async def scripted(entry):
        if entry.get("stall"):
            await asyncio.sleep(float(entry["stall"]))
        data = bytes.fromhex(entry["body_hex"]) if "body_hex" in entry else entry.get("body", "").encode("utf-8")
        return web.Response(status=int(entry.get("status", 200)), body=data)

    connections = {}  # transport -> its number
    kept = set()  # HTTPS transports that carried a request

    def connection_of(request, scheme):
        transport = request.transport
        if transport is None:
            return 0
        if scheme == "https":
            kept.add(transport)
        return connections.setdefault(transport, len(connections) + 1)

    async def record(request, scheme):
        body = await request.read()
        line = {
            "connection": connection_of(request, scheme),
            "scheme": scheme,
            "method": request.method,
            "path": request.raw_path,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body.decode("utf-8", errors="replace"),
        }
        with open(args.requests, "a", encoding="utf-8") as f:
            f.write(json.dumps(line) + "\n")
        return body

    async def handle_v1(request):
        nonlocal bridge
        if request.path.startswith("/control/"):
            if request.method == "POST" and request.path == "/control/button":
                text = await request.text()
                button["pressed"] = True
                button["refusals"] = int(json.loads(text or "{}").get("refusals", 0))
                return web.Response(status=204)
            if request.method == "POST" and request.path == "/control/reset":
                bridge = load_fixture()
                button["pressed"] = False
                button["refusals"] = 0
                return web.Response(status=204)
            if request.method == "POST" and request.path == "/control/drop":
                for transport in list(kept):
                    transport.close()
                kept.clear()
                return web.Response(status=204)
            return web.Response(status=404)
        await record(request, "http")
        entry = read_script().get(f"{request.method} {request.raw_path}")
        if entry is not None:
            return await scripted(entry)
        if request.method == "POST" and request.raw_path == "/api":
            if button["pressed"] and button["refusals"] == 0:
                answer = [{"success": {"username": args.app_key, "clientkey": "00112233445566778899AABBCCDDEEFF"}}]
            else:
                if button["pressed"]:
                    button["refusals"] -= 1
                answer = [{"error": {"type": 101, "address": "", "description": "link button not pressed"}}]
            return web.Response(status=200, body=json.dumps(answer).encode(), content_type="application/json")
        parts = request.raw_path.split("/")
        if request.method == "GET" and len(parts) == 4 and parts[1] == "api" and parts[3] == "config":
            if unquote(parts[2]) == args.app_key:
                answer = {"name": "Fake bridge", "bridgeid": args.bridge_id, "apiversion": "1.65.0",
                          "modelid": "BSB002"}
            else:
                answer = [{"error": {"type": 1, "address": "/", "description": "unauthorized user"}}]
            return web.Response(status=200, body=json.dumps(answer).encode(), content_type="application/json")
        return web.Response(status=404)

    async def handle(request):
        body = await record(request, "https")
        if request.headers.get("hue-application-key") != args.app_key:
            return web.Response(status=403, body=b'{"errors":[{"description":"unauthorized user"}],"data":[]}')

        entry = read_script().get(f"{request.method} {request.raw_path}")
        if entry is not None:
            return await scripted(entry)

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

    def bound(port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((args.host, port))
        except OSError as e:
            print(f"fake_hue_bridge: cannot bind {args.host}:{port}: {e}", file=sys.stderr, flush=True)
            sys.exit(3)
        return sock

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    runners = []
    ports = []
    for handler, port, tls in ((handle, args.https_port, context), (handle_v1, args.http_port, None)):
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", handler)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        sock = bound(port)
        site = web.SockSite(runner, sock, ssl_context=tls)
        await site.start()
        runners.append(runner)
        ports.append(sock.getsockname()[1])
    print(ports[0], ports[1], flush=True)

    await asyncio.sleep(args.lifetime)
    for runner in runners:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
