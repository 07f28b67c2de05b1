#!/usr/bin/python3
"""By hand: one coding-agent session floods `serve` with message chunks while
one healthy event sink and many stalled ones (they accept, read and never
answer) are registered. Reports what reached the healthy sink (each chunk once,
in order?), what the bus dropped before the sinks, how far the relay's memory
rose and how long a fresh GET /health took meanwhile.

  sink_flood.py --relay build/release/quorvane-relay [--stalled 1000]
                [--chunks 20000] [--rate 4000] [--size 1000] [--no-healthy]
                [--writing-ms 3] [--env NAME=VALUE]
"""
import argparse
import asyncio
import datetime
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

import aiohttp

import proc
from api import Api, Credentials
from peers import PEERS, PYTHON

# Accepts on `ports` listeners, reads everything and never answers.
STALLED_LISTENER = r"""
import asyncio, sys
class Hold(asyncio.Protocol):
    def connection_made(self, transport): self.t = transport
    def data_received(self, data): pass
async def main(n):
    loop = asyncio.get_running_loop()
    servers = [await loop.create_server(Hold, "127.0.0.1", 0, backlog=4096) for _ in range(n)]
    print(" ".join(str(s.sockets[0].getsockname()[1]) for s in servers), flush=True)
    await asyncio.sleep(3600)
asyncio.run(main(int(sys.argv[1])))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scenario(chunks, rate, size, writing_ms):
    # Writes of 40 chunks, paced to `rate` a second; the agent takes some
    # `writing_ms` to write each (see the rate the session recorded).
    per_write = 40
    pause_ms = max(0.0, 1000 * per_write / rate - writing_ms)
    chunk = {"sessionUpdate": "agent_message_chunk", "messageId": "m",
             "content": {"type": "text", "text": "x" * size}}
    steps = []
    for _ in range(chunks // per_write):
        steps += [{"do": "updates", "count": per_write, "update": chunk}, {"do": "sleep", "ms": pause_ms}]
    steps.append({"do": "default"})
    return {"on": {"session/prompt": {"steps": steps}}, "prompt_updates": [], "max_secs": 900}


class HealthySink:
    """tests/peers/event_sink.py; the chunks' sequence numbers as they arrive."""

    def __init__(self):
        self.proc = subprocess.Popen([PYTHON, os.path.join(PEERS, "event_sink.py")], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.port = int(self.proc.stdout.readline())
        self.seqs, self.types, self.ats = [], [], []  # "at": when the session recorded each chunk
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            batch = json.loads(line)
            with self.lock:
                for e in batch.get("events") or []:
                    self.types.append(e["envelope"]["event"]["type"])
                    if self.types[-1] == "agent_message_chunk":
                        self.seqs.append(e["envelope"]["seq"])
                        self.ats.append(e["envelope"]["at"])

    def finished(self):
        with self.lock:
            return "prompt_finished" in self.types


async def health_probe(port, stop, worst):
    while not stop.is_set():
        start = time.monotonic()
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            w.write(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            await w.drain()
            head = await asyncio.wait_for(r.read(12), 5)
            w.close()
            ok = head.startswith(b"HTTP/1.1 200")
        except (OSError, asyncio.TimeoutError):
            ok = False
        took = time.monotonic() - start
        worst["s"] = max(worst["s"], took if ok else float("inf"))
        worst["n"] += 1
        await asyncio.sleep(0.25)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--relay", required=True)
    p.add_argument("--stalled", type=int, default=1000)
    p.add_argument("--chunks", type=int, default=20000)
    p.add_argument("--rate", type=float, default=4000)
    p.add_argument("--size", type=int, default=1000)
    p.add_argument("--no-healthy", action="store_true")
    p.add_argument("--writing-ms", type=float, default=3.0, help="what the agent takes to write 40 chunks")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for serve")
    args = p.parse_args()

    top = tempfile.mkdtemp(prefix="relay-sink-flood-")
    home, work, binp = (os.path.join(top, d) for d in ("home", "work", "bin"))
    config_dir = os.path.join(home, ".config", "quorvane-relay")
    for d in (config_dir, work, binp):
        os.makedirs(d)
    os.symlink(os.path.join(os.path.abspath(PEERS), "fake_acp_agent.py"), os.path.join(binp, "opencode"))
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump(scenario(args.chunks, args.rate, args.size, args.writing_ms), f)
    port = free_port()
    settings = {"version": 2,
                "server": {"host": "127.0.0.1", "port": port, "allowed_origins": [], "tls_cert_path": None,
                           "tls_key_path": None},
                "hue": {"enabled": False}, "audio": {"enabled": False}, "shell": {"enabled": False},
                "filesystem": {"enabled": False, "mounts": [{"name": "work", "path": work, "read_only": False}]},
                "opencode_acp": {"enabled": True, "agent": "opencode", "max_sessions": 4,
                                 "opencode": {"command": "opencode", "args": ["acp"]},
                                 "omp": {"command": "omp", "args": ["acp"]}}}
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump(settings, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_RELAY_TEST_") and k != "RUST_LOG"}
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"), "NO_COLOR": "1",
                "PATH": binp + ":" + env.get("PATH", "/usr/bin:/bin"), "FAKE_ACP_SCENARIO": "scenario.json"})
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    creds = Credentials.new()
    out = subprocess.run([args.relay, "key", "create", "--name", "flood", "--public-key-stdin", "-f", "json"],
                         input=(creds.public_key + "\n").encode(), env=env, capture_output=True, check=True)
    creds.api_key = json.loads(out.stdout)["api_key"]
    log_path = os.path.join(top, "relay.log")
    with open(log_path, "wb") as log:
        relay = subprocess.Popen([args.relay, "serve", "--host", "127.0.0.1", "--port", str(port)],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)

    listeners = max(1, (args.stalled + 999) // 1000)
    stalled = subprocess.Popen([PYTHON, "-c", STALLED_LISTENER, str(listeners)], stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    stalled_ports = [int(x) for x in stalled.stdout.readline().split()]
    healthy = None if args.no_healthy else HealthySink()
    api = Api(port, creds, connections=64)
    try:
        async def register(i, url):
            body = {"sink_id": f"sink-{i}", "url": url, "token": "t", "lease_secs": 3600}
            for _ in range(5):
                r = await api.call("PUT", "/api/events/sink", body)
                if r.status == 200:
                    return True
            print("registration failed:", r.status, r.error, r.body[:200], file=sys.stderr)
            return False
        started = time.monotonic()
        urls = [f"http://127.0.0.1:{stalled_ports[i % listeners]}/stalled/{i}" for i in range(args.stalled)]
        if healthy:
            urls.append(f"http://127.0.0.1:{healthy.port}/healthy")
        for k in range(0, len(urls), 500):
            if not all(await asyncio.gather(*(register(k + j, u) for j, u in enumerate(urls[k:k + 500])))):
                return 1
        print(f"{len(urls)} sinks registered in {time.monotonic() - started:.1f} s")
        r = await api.call("POST", "/api/opencode_acp/sessions", {"cwd": {"mount": "work", "path": ""}})
        if r.status != 201:
            print("session did not start:", r.status, r.body[:300])
            return 1
        sid = r.json()["session"]["session_id"]
        await asyncio.sleep(1)
        rss_before = proc.rss_kib(relay.pid)
        peak = {"kib": rss_before}
        stop = asyncio.Event()
        worst = {"s": 0.0, "n": 0}

        async def watch_memory():
            while not stop.is_set():
                if relay.poll() is None:
                    peak["kib"] = max(peak["kib"], proc.rss_kib(relay.pid) or 0)
                await asyncio.sleep(0.1)
        probes = [asyncio.create_task(health_probe(port, stop, worst)), asyncio.create_task(watch_memory())]
        flood_start = time.monotonic()
        r = await api.call("POST", f"/api/opencode_acp/sessions/{sid}/prompt", {"text": "flood"})
        if r.status != 202:
            print("prompt refused:", r.status, r.body[:300])
            return 1
        # The prompt is over once the session is idle again; the healthy sink then has until 15 s more.
        while time.monotonic() - flood_start < 600:
            s = await api.call("GET", f"/api/opencode_acp/sessions/{sid}")
            if s.status == 200 and s.json()["session"]["status"] == "idle":
                break
            await asyncio.sleep(0.2)
        agent_secs = time.monotonic() - flood_start
        until = time.monotonic() + 15
        while healthy and not healthy.finished() and time.monotonic() < until:
            await asyncio.sleep(0.1)
        await asyncio.sleep(2)
        stop.set()
        await asyncio.gather(*probes)
        alive = relay.poll() is None
        with open(log_path, errors="replace") as f:
            log = f.read()
        bus_dropped = sum(int(n) for n in re.findall(r"relay events dropped before reaching the event sinks n=(\d+)",
                                                     log))
        full_lines = log.count("event sink queue is full; event dropped")
        print(f"flood of {args.chunks} chunks of {args.size} characters at {args.rate:.0f}/s, {args.stalled} stalled "
              f"sinks: prompt over after {agent_secs:.1f} s")
        if healthy:
            with healthy.lock:
                seqs = list(healthy.seqs)
            in_order = all(a < b for a, b in zip(seqs, seqs[1:]))
            if len(healthy.ats) > 1:
                first, last = (datetime.datetime.fromisoformat(t.replace("Z", "+00:00"))
                               for t in (healthy.ats[0], healthy.ats[-1]))
                span = (last - first).total_seconds()
                print(f"the session recorded them at {len(healthy.ats) / max(span, 1e-3):.0f} chunks/s")
            print(f"healthy sink: {len(seqs)} chunks, {len(set(seqs))} distinct, in order: {in_order}, "
                  f"prompt_finished: {healthy.finished()}")
        print(f"bus dropped before the sinks: {bus_dropped}; queue-full lines: {full_lines}")
        print(f"relay RSS: {rss_before / 1024:.0f} MiB before the flood, peak {peak['kib'] / 1024:.0f} MiB "
              f"(+{(peak['kib'] - rss_before) / 1024:.0f} MiB)")
        print(f"GET /health on a fresh connection: worst {worst['s'] * 1000:.0f} ms over {worst['n']} probes")
        print(f"relay running at the end: {alive}")
        return 0
    finally:
        await api.close()
        if relay.poll() is None:
            relay.terminate()
            try:
                relay.wait(20)
            except subprocess.TimeoutExpired:
                relay.kill()
        for peer in (stalled, healthy.proc if healthy else None):
            if peer and peer.poll() is None:
                peer.kill()
                peer.wait()
        print("log:", log_path)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
