#!/usr/bin/python3
"""A loopback stand-in for the hosted broker that the relay's link logs in to.

fake_broker.py --relay-public-key B64 [--cert FILE --key FILE] [--port-file F]

Listens for the relay's WebSocket on 127.0.0.1 (TLS with --cert/--key) and for
one test at a time on a second loopback port, the control port. The first line
on standard output is {"port": P, "control_port": C}; --port-file also gets P.

Per connection it expects `hello`, sends `challenge`, checks the signature of
`authenticate` with the relay's public key over the six-line challenge string,
answers `authenticated` and then reports every message it receives.

Control protocol: one JSON object per line each way. Commands:
  {"cmd": "configure", ...}   sets any of: on_hello ("challenge", "stall",
        "hold" until {"cmd": "release"}, "error", "authenticated", "bad_json",
        "binary"), on_authenticate
        ("authenticated", "challenge", "error"), heartbeat_interval_ms,
        session_generation (the first; each login adds one), seed, api_key
        (the workspace key the broker signs requests with), relay_public_key
        (replaces the key logins are checked with, e.g. once pairing made it),
        digest_bodies (a reported `response` carries "body_sha256" and
        "body_len" of its decoded body in place of "body_base64")
  {"cmd": "request", "id", "method", "path", ["headers"], ["body"],
        ["body_base64"], ["sign": true]}   sends a `request`; when signed,
        the signature headers of a real caller are added (see signer.py)
  {"cmd": "send", "text": T}        a raw text frame
  {"cmd": "send_json", "message": M}
  {"cmd": "binary"} {"cmd": "ping"} {"cmd": "pong"}
  {"cmd": "hold_reads"}             stops reading the relay's messages (its
                                    writes then wait, once the buffers between are full)
  {"cmd": "release_reads"}          reads them again
  {"cmd": "close"}                  a close message
  {"cmd": "drop"}                   ends the TCP connection with no close message
  {"cmd": "load", "inflight": N, "seconds": S, "method", "path", ["sign"]}
        keeps N signed requests in flight for S seconds; reports
        {"event": "load", "ok", "failed", "seconds"}
Every command is answered {"event": "done", "cmd": ..., "ok": bool, ["error"]}.
Reports: {"event": "connected", "n", "t", "path", "headers"}, {"event": "hello",
"message"}, {"event": "authenticate", "valid"}, {"event": "message", "t",
"message"} for every later message, {"event": "disconnected", "n", "t"}.
"t" is seconds on the broker's monotonic clock.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import secrets
import ssl
import sys
import time
import urllib.parse

import nacl.exceptions
import nacl.signing
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signer  # noqa: E402


class Broker:
    def __init__(self, relay_public_key):
        self.verify_key = nacl.signing.VerifyKey(base64.b64decode(relay_public_key))
        self.settings = {
            "on_hello": "challenge",
            "on_authenticate": "authenticated",
            "heartbeat_interval_ms": 60000,
            "session_generation": 1,
            "seed": None,
            "api_key": None,
        }
        self.connections = 0
        self.current = None  # the live relay connection
        self.control = None  # the live control writer
        self.pending = {}  # request id -> future of the answer (load runs)
        self.released = asyncio.Event()  # lets a held login go on
        self.reading = asyncio.Event()  # cleared while the relay's messages are held back
        self.reading.set()

    def report(self, event):
        if self.control is not None:
            self.control.write((json.dumps(event) + "\n").encode())

    # The relay's side.

    async def relay_session(self, ws):
        self.connections += 1
        n = self.connections
        self.report({"event": "connected", "n": n, "t": time.monotonic(), "path": ws.path,
                     "headers": [[k, v] for k, v in ws.request_headers.raw_items()]})
        self.current = ws
        try:
            await self.login(ws)
            while True:
                await self.reading.wait()
                frame = await ws.recv()
                if isinstance(frame, bytes):
                    self.report({"event": "binary", "t": time.monotonic()})
                    continue
                message = json.loads(frame)
                future = self.pending.pop(message.get("id"), None) if isinstance(message, dict) else None
                if future is not None:
                    if not future.done():
                        future.set_result(message)
                    continue
                if self.settings.get("digest_bodies") and isinstance(message, dict) and "body_base64" in message:
                    body = base64.b64decode(message.pop("body_base64"))
                    message["body_sha256"] = hashlib.sha256(body).hexdigest()
                    message["body_len"] = len(body)
                self.report({"event": "message", "t": time.monotonic(), "message": message})
        except (websockets.ConnectionClosed, ConnectionError):
            pass
        finally:
            if self.current is ws:
                self.current = None
            self.report({"event": "disconnected", "n": n, "t": time.monotonic()})

    async def login(self, ws):
        s = self.settings
        hello = json.loads(await ws.recv())
        self.report({"event": "hello", "message": hello})
        action = s["on_hello"]
        if action == "stall":
            await asyncio.Future()
        if action == "hold":
            await self.released.wait()
            self.released.clear()
        if action == "error":
            await ws.send(json.dumps({"type": "error", "code": "unknown_relay", "message": "no such relay"}))
            return await asyncio.Future()
        if action == "authenticated":
            await ws.send(json.dumps({"type": "authenticated", "session_generation": 1,
                                      "heartbeat_interval_ms": 1000}))
            return await asyncio.Future()
        if action == "bad_json":
            await ws.send("{not json")
            return await asyncio.Future()
        if action == "binary":
            await ws.send(b"\x00\x01")
            return await asyncio.Future()
        challenge = {"session_id": "sess-" + secrets.token_hex(4), "nonce": secrets.token_urlsafe(16),
                     "issued_at": "2025-03-01T08:15:30Z", "expires_at": "2025-03-01T08:20:30Z"}
        await ws.send(json.dumps(dict(type="challenge", **challenge)))
        auth = json.loads(await ws.recv())
        text = "\n".join([hello.get("relay_identity_id", ""), hello.get("machine_id", ""),
                          challenge["session_id"], challenge["nonce"], challenge["issued_at"],
                          challenge["expires_at"]]).encode()
        valid = auth.get("type") == "authenticate" and self.check(text, auth.get("signature", ""))
        self.report({"event": "authenticate", "valid": valid, "message": auth})
        action = s["on_authenticate"]
        if action == "challenge":
            await ws.send(json.dumps(dict(type="challenge", **challenge)))
        elif action == "error" or not valid:
            await ws.send(json.dumps({"type": "error", "code": "bad_signature", "message": "signature rejected"}))
        if action != "authenticated" or not valid:
            return await asyncio.Future()
        generation = s["session_generation"]
        s["session_generation"] = generation + 1
        await ws.send(json.dumps({"type": "authenticated", "session_generation": generation,
                                  "heartbeat_interval_ms": s["heartbeat_interval_ms"]}))

    def check(self, text, signature):
        try:
            self.verify_key.verify(text, base64.b64decode(signature, validate=True))
            return True
        except (nacl.exceptions.BadSignatureError, ValueError):
            return False

    # The test's side.

    def request_message(self, cmd):
        body = cmd.get("body", "").encode()
        headers = [list(h) for h in cmd.get("headers", [])]
        method = cmd.get("method", "GET")
        path = cmd["path"]
        if cmd.get("sign"):
            seed = cmd.get("seed") or self.settings["seed"]
            api_key = cmd.get("api_key") or self.settings["api_key"]
            split = urllib.parse.urlsplit(path)
            timestamp = str(int(time.time()))
            nonce = secrets.token_hex(12)
            text = signer.canonical(method, split.path, split.query, timestamp, nonce, body)
            signature = nacl.signing.SigningKey(base64.b64decode(seed)).sign(text).signature
            headers += [["Authorization", "Bearer " + api_key],
                        ["X-Relay-Signature", base64.b64encode(signature).decode()],
                        ["X-Relay-Timestamp", timestamp], ["X-Relay-Nonce", nonce]]
        body_base64 = cmd.get("body_base64", base64.b64encode(body).decode())
        return {"type": "request", "id": cmd.get("id", secrets.token_hex(8)), "method": method, "path": path,
                "headers": headers, "body_base64": body_base64}

    async def run_load(self, cmd):
        ws = self.current
        deadline = time.monotonic() + float(cmd.get("seconds", 1))
        counts = {"ok": 0, "failed": 0}
        loop = asyncio.get_running_loop()

        async def one_stream():
            while time.monotonic() < deadline:
                message = self.request_message(dict(cmd, id=secrets.token_hex(8)))
                future = loop.create_future()
                self.pending[message["id"]] = future
                await ws.send(json.dumps(message))
                try:
                    answer = await asyncio.wait_for(future, 30)
                except asyncio.TimeoutError:
                    counts["failed"] += 1
                    return
                ok = answer.get("type") == "response" and answer.get("status") == 200
                counts["ok" if ok else "failed"] += 1

        start = time.monotonic()
        await asyncio.gather(*(one_stream() for _ in range(int(cmd.get("inflight", 1)))))
        return {"event": "load", "ok": counts["ok"], "failed": counts["failed"],
                "seconds": time.monotonic() - start}

    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "configure":
            if "relay_public_key" in cmd:
                self.verify_key = nacl.signing.VerifyKey(base64.b64decode(cmd["relay_public_key"]))
            self.settings.update({k: v for k, v in cmd.items() if k not in ("cmd", "relay_public_key")})
            return
        if name == "release":
            self.released.set()
            return
        ws = self.current
        if ws is None:
            raise RuntimeError("no relay connected")
        if name == "request":
            await ws.send(json.dumps(self.request_message(cmd)))
        elif name == "send":
            await ws.send(cmd["text"])
        elif name == "send_json":
            await ws.send(json.dumps(cmd["message"]))
        elif name == "binary":
            await ws.send(b"\x01\x02\x03")
        elif name == "ping":
            pong = await ws.ping()
            # The relay drops the connection instead of answering; nobody waits for the pong.
            pong.add_done_callback(lambda f: f.cancelled() or f.exception())
        elif name == "pong":
            await ws.pong()
        elif name == "hold_reads":
            self.reading.clear()
            ws.transport.pause_reading()
        elif name == "release_reads":
            self.reading.set()
            ws.transport.resume_reading()
        elif name == "close":
            await ws.close()
        elif name == "drop":
            ws.transport.abort()
        elif name == "load":
            self.report(await self.run_load(cmd))
        else:
            raise RuntimeError("unknown command " + str(name))

    async def control_session(self, reader, writer):
        self.control = writer
        try:
            while line := await reader.readline():
                cmd = json.loads(line)
                try:
                    await self.command(cmd)
                    self.report({"event": "done", "cmd": cmd.get("cmd"), "ok": True})
                except Exception as e:  # reported to the test, which decides
                    self.report({"event": "done", "cmd": cmd.get("cmd"), "ok": False, "error": str(e)})
                await writer.drain()
        finally:
            if self.control is writer:
                self.control = None
            writer.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--relay-public-key", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--port-file")
    args = p.parse_args()
    broker = Broker(args.relay_public_key)

    async def run():
        tls = None
        if args.cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(args.cert, args.key)
        # No keep-alive pings of the broker's own: the relay treats any ping as a fault.
        server = await websockets.serve(broker.relay_session, "127.0.0.1", 0, ssl=tls, ping_interval=None,
                                        max_size=None, compression=None)
        control = await asyncio.start_server(broker.control_session, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        if args.port_file:
            with open(args.port_file, "w") as f:
                f.write(str(port))
        print(json.dumps({"port": port, "control_port": control.sockets[0].getsockname()[1]}), flush=True)
        await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    sys.exit(main())
