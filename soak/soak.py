#!/usr/bin/python3
"""A fault-injecting soak of `quorvane-relay serve`.

soak.py --relay PATH [--seconds N] [--keep]

Runs one `serve` with every plugin on against the fake peers of tests/peers
(broker, Hue bridge, two event sinks, the coding agent), loads it with
concurrent signed clients of every plugin, injects faults on a schedule, and
checks the relay every 10 s and at the end. Prints one table of what it did
and what held; the exit status is 0 only when everything held.
"""
import argparse
import asyncio
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agent  # noqa: E402
import faults  # noqa: E402
import load  # noqa: E402
import proc  # noqa: E402
import report  # noqa: E402
from api import SIGNED, Api  # noqa: E402
from ledger import SinkState, delivered, in_order  # noqa: E402
from limits import (DB_CONNECTIONS, LEVEL_FROM, LEVEL_MARGIN_MIB, LEVEL_SPAN, NONCE_BYTES,  # noqa: E402
                    REPLAY_WINDOW, RSS_HEADROOM_MIB)
from tally import Tally, Windows  # noqa: E402
from world import World, tone_wav  # noqa: E402

WARM_UP = 15           # seconds of load before the base levels are taken
CHECK_EVERY = 10       # seconds between checkpoints
FD_HEADROOM = 700      # descriptors above base while loaded (500 idle connections, clients, children)
THREAD_HEADROOM = 8    # threads above base while loaded
CHILD_CEILING = 24     # processes below the spawner while loaded
SETTLE_WITHIN = 45     # seconds for descriptors, threads and children to return once the load stops
# serve's one process of its own: forked at start, it forks every child and
# takes in their orphans, so everything else runs below it. It stays for the
# life of serve; one that dies is replaced (a new pid).
SPAWNER = "relay-spawner"
# What may run below the spawner: shell runs and what they start, coding
# agents, and a copy of the spawner between fork and exec.
KNOWN_CHILDREN = ("/bin/sh", "sleep", "[sh]", "[sleep]", "fake_acp_agent", "opencode", "quorvane-relay")


def household(pid):
    """(serve's spawners, alive or not; every other process below serve)."""
    spawners, others = [], []
    for child, parent, state, cmd, name in proc.family(pid):
        (spawners if parent == pid and name == SPAWNER else others).append((child, state, cmd))
    return spawners, others


def one_spawner(spawners):
    """The pid of the one live spawner, or None when there is not exactly one."""
    alive = [child for child, state, _ in spawners if state != "Z"]
    return alive[0] if len(alive) == 1 else None


class Context:
    def __init__(self, world, api):
        self.world = world
        self.api = api
        self.tally = Tally()
        self.windows = Windows()
        self.link_lock = asyncio.Lock()
        self.notes = []          # (fault, when, what it saw, held)
        self.link_downtime = []
        self.clip = tone_wav(0.4)
        self.sink_states = [SinkState("soak-a", world.sinks[0], "token-a"),
                            SinkState("soak-b", world.sinks[1], "token-b")]
        self.events_expected = False
        self.faults_running = 0
        self.session_logs = {}   # session id -> [(seq, type)] of its log, read before it closed
        self.live_after = None   # live_acp_sessions once every session is closed
        self.started = time.monotonic()
        self.rss_headroom_mib = RSS_HEADROOM_MIB
        self.tracing = False

    def trace(self, what):
        if self.tracing:
            print(f"{time.monotonic() - self.started:7.1f}s {what}", file=sys.stderr, flush=True)

    def note(self, fault, what):
        self.notes.append([fault, time.monotonic() - self.started, what, None])


class Probe:
    """The health probe process and what it printed."""

    def __init__(self, port):
        self.samples = []
        self.proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "health_probe.py"),
                                      str(port), "1"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.samples.append(json.loads(line))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Checker:
    """The checkpoint: every check, its figure, and whether it held."""

    def __init__(self, ctx, probe):
        self.ctx = ctx
        self.probe = probe
        self.base = None
        self.checkpoints = 0
        self.failures = []      # (seconds into the run, check, figure)
        self.seen_probes = 0
        self.worst_health = 0.0
        self.health_failures = 0
        self.rss_max = 0
        self.rss_warm = None
        self.keys_warm = 0      # keys remembered when the base was taken
        self.rss_series = []    # (seconds into the run, RSS KiB, keys remembered, no fault running)

        self.fd_max = 0
        self.thread_max = 0
        self.child_max = 0
        self.spawners = []      # each spawner pid seen, in order
        self.zombies = set()
        self.integrity = []

    def fail(self, check, figure):
        self.failures.append((time.monotonic() - self.ctx.started, check, figure))

    def take_base(self):
        pid, port = self.ctx.world.process.pid, self.ctx.world.port
        self.base = {"fds": proc.descriptors(pid, port), "threads": proc.threads(pid), "rss": proc.rss_kib(pid),
                     "thread_names": proc.thread_names(pid)}
        self.rss_warm = self.base["rss"]
        self.keys_warm = SIGNED.within(REPLAY_WINDOW)

    def rss_bound(self, keys):
        """The most RSS (KiB) may be while `keys` signed requests are remembered."""
        return self.rss_warm + (keys - self.keys_warm) * NONCE_BYTES // 1024 + self.ctx.rss_headroom_mib * 1024

    def health(self):
        new = self.probe.samples[self.seen_probes:]
        self.seen_probes += len(new)
        for s in new:
            self.worst_health = max(self.worst_health, s["seconds"])
            if s["status"] != 200 or s["seconds"] > 1.0:
                self.health_failures += 1
                self.fail("health", f"{s['status']} after {s['seconds']:.2f} s")
        if not new:
            self.fail("health", "no probe answered since the last checkpoint")

    def integrity_check(self):
        world = self.ctx.world
        db = os.path.join(world.config_dir, "state.db")
        try:
            conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
            try:
                result = conn.execute("PRAGMA integrity_check").fetchall()
            finally:
                conn.close()
            db_ok = result == [("ok",)]
        except sqlite3.Error as e:
            result, db_ok = str(e), False
        if not db_ok:
            self.fail("state.db integrity", str(result))
        with open(os.path.join(world.config_dir, "config.json")) as f:
            text = f.read()
        try:
            settings_ok = json.loads(text) == json.loads(world.settings_text)
        except ValueError:
            settings_ok = False
        if not settings_ok:
            self.fail("settings file", "changed or not JSON")
        self.integrity.append(db_ok and settings_ok)

    def ledger(self):
        a, b = self.ctx.sink_states
        gap = in_order(delivered(a))
        if gap:
            self.fail("events in order at sink A", "session %s: seq %s after %s" % (gap[0], gap[2], gap[1]))
        disorder = in_order(delivered(b), contiguous=False)
        if disorder:
            self.fail("events in order at sink B", "session %s: seq %s after %s" % (disorder[0], disorder[2],
                                                                                  disorder[1]))

    async def run(self, final=False):
        self.checkpoints += 1
        world = self.ctx.world
        if world.process.poll() is not None:
            self.fail("serve running", f"ended with status {world.process.returncode}")
            return
        pid, port = world.process.pid, world.port
        self.health()
        rss = proc.rss_kib(pid)
        keys = SIGNED.within(REPLAY_WINDOW)
        self.rss_max = max(self.rss_max, rss)
        self.rss_series.append((time.monotonic() - self.ctx.started, rss, keys, self.ctx.faults_running == 0))
        if self.rss_warm is not None and rss > self.rss_bound(keys):
            self.fail("RSS", f"{rss // 1024} MiB over {self.rss_bound(keys) // 1024} MiB with {keys} keys")
        fds = sum(proc.descriptors(pid, port).values())
        threads = proc.threads(pid)
        spawners, kids = household(pid)
        self.ctx.trace(f"checkpoint: RSS {rss // 1024} MiB, {keys} keys, {fds} descriptors, {threads} threads, "
                       f"{len(kids)} children")
        self.fd_max, self.thread_max = max(self.fd_max, fds), max(self.thread_max, threads)
        self.child_max = max(self.child_max, len(kids))
        if self.base is not None and not final:
            if fds > sum(self.base["fds"].values()) + FD_HEADROOM:
                self.fail("descriptors", f"{fds}")
            if threads > self.base["threads"] + THREAD_HEADROOM:
                self.fail("threads", f"{threads}")
        self.saw_spawners(spawners)
        if len(kids) > CHILD_CEILING:
            self.fail("children", f"{len(kids)} processes below the spawner")
        for child, state, cmd in kids:
            if state != "Z" and not any(k in cmd for k in KNOWN_CHILDREN):
                self.fail("children", f"unexpected child {child}: {cmd}")
        zombies = {child for child, state, _ in kids + spawners if state == "Z"}
        for z in zombies & self.zombies:
            self.fail("children", f"child {z} left unreaped")
        self.zombies = zombies
        await asyncio.to_thread(self.integrity_check)
        self.ledger()

    def level(self):
        """RSS less the remembered keys (MiB): the most at checkpoints where no
        fault ran, over the last LEVEL_SPAN seconds and over the LEVEL_SPAN
        seconds before; None for a run shorter than LEVEL_FROM."""
        if self.ctx.seconds < LEVEL_FROM or not self.rss_series:
            return None
        end = self.rss_series[-1][0]

        def most(after, until):
            own = [rss - keys * NONCE_BYTES // 1024 for at, rss, keys, quiet in self.rss_series
                   if after < at <= until and quiet]
            return max(own) / 1024 if own else None
        last, before = most(end - LEVEL_SPAN, end), most(end - 2 * LEVEL_SPAN, end - LEVEL_SPAN)
        return {"last": last, "before": before,
                "held": last is not None and before is not None and last <= before + LEVEL_MARGIN_MIB}

    def saw_spawners(self, spawners):
        alive = [child for child, state, _ in spawners if state != "Z"]
        if len(alive) > 1:
            self.fail("children", f"{len(alive)} spawners at once: {alive}")
        for child in alive:
            if child not in self.spawners:
                self.spawners.append(child)


def fd_return(base, now):
    """Whether every kind of descriptor is back at or under its base count. The
    HTTP client may keep a few connections to the peers for reuse: those are
    allowed above base when they are established connections it made. The
    database pool opens its connections as they are first needed and keeps
    them: at most its writers and one reader per core."""
    extra = {k: v - base.get(k, 0) for k, v in now.items() if v > base.get(k, 0)}
    cached = {k: v for k, v in extra.items() if k.startswith("tcp out")}
    pooled = now.get("state.db", 0) <= DB_CONNECTIONS
    return (all(k.startswith("tcp out") or k == "state.db" for k in extra) and sum(cached.values()) <= 8
            and pooled), extra


async def settle(ctx, checker):
    """Waits until descriptors, threads and children are back at base (or the time is up)."""
    pid, port = ctx.world.process.pid, ctx.world.port
    deadline = time.monotonic() + SETTLE_WITHIN
    start = time.monotonic()
    last = None
    while True:
        fds = proc.descriptors(pid, port)
        threads = proc.threads(pid)
        spawners, kids = household(pid)
        checker.saw_spawners(spawners)
        spawner = one_spawner(spawners)
        if checker.base is None:  # no base yet: until nothing runs below serve and the counts stay put
            fds_ok, extra = fds == last, {}
            last = fds
        else:
            fds_ok, extra = fd_return(checker.base["fds"], fds)
        threads_ok = checker.base is None or threads <= checker.base["threads"]
        if (fds_ok and threads_ok and spawner and not kids) or time.monotonic() > deadline:
            return {"fds": fds, "extra": extra, "fds_ok": fds_ok, "threads": threads, "kids": kids,
                    "spawners": spawners, "spawner": spawner,
                    "thread_names": proc.thread_names(pid),
                    "seconds": time.monotonic() - start}
        await asyncio.sleep(0.5)


def schedule(load_seconds):
    """(seconds into the load phase, fault) in order; at fractions of the phase so
    that a shorter soak still runs every fault."""
    plan = [
        (0.03, "idle burst", faults.idle_burst),
        (0.05, "sink stall/500/401", faults.sink_stall_then_refuse),
        (0.12, "client gone mid-request", faults.disconnect_mid_request),
        (0.20, "broker drop", faults.broker_drop),
        (0.27, "slow body", faults.slow_body),
        (0.35, "bridge 503 + stall", faults.bridge_503_then_stall),
        (0.45, "agent killed mid-prompt", agent.kill_mid_prompt),
        (0.55, "broker drop", faults.broker_drop),
        (0.62, "idle burst", faults.idle_burst),
        (0.68, "client gone mid-request", faults.disconnect_mid_request),
        (0.75, "agent killed mid-prompt", agent.kill_mid_prompt),
        (0.78, "slow body", faults.slow_body),
    ]
    return [(f * load_seconds, name, fn) for f, name, fn in plan]


def clients(ctx, stop):
    tasks = [load.filesystem_client(ctx, stop, n) for n in range(3)]
    tasks += [load.shell_client(ctx, stop, n) for n in range(1, 3)]
    tasks += [load.hue_client(ctx, stop, n) for n in range(2)]
    tasks += [load.audio_client(ctx, stop), load.status_client(ctx, stop), load.broker_client(ctx, stop)]
    if ctx.events_expected:
        tasks += [agent.prompt_client(ctx, stop, n) for n in range(3)]
    return [asyncio.ensure_future(t) for t in tasks]


async def checkpoints(checker, stop):
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), CHECK_EVERY)
        except asyncio.TimeoutError:
            await checker.run()


async def run_fault(ctx, at, name, fn, started):
    await asyncio.sleep(max(0.0, started + at - time.monotonic()))
    if fn is agent.kill_mid_prompt and not ctx.events_expected:
        ctx.note(name, "not run: the coding-agent plugin is not in this build")
        ctx.notes[-1][3] = None
        return
    ctx.trace(f"{name} begins")
    ctx.faults_running += 1
    try:
        held = await fn(ctx)
    except Exception as e:  # a fault that could not be produced is itself a finding
        ctx.note(name, f"failed: {type(e).__name__}: {e}")
        held = False
    finally:
        ctx.faults_running -= 1
    ctx.notes[-1][3] = held
    ctx.trace(f"{name} ends")


async def pair_bridge(ctx):
    """Pairs through the API as a user would: the link button pressed, then a pairing with the bridge's address."""
    bridge = ctx.world.bridge
    async with ctx.api.session.post(f"http://{bridge.HOST}:{bridge.http_port}/control/button", data=b"{}") as r:
        if r.status != 204:
            raise RuntimeError(f"the fake bridge refused the button: {r.status}")
    reply = await ctx.api.call("POST", "/api/hue/bridge/pair", {"ip_address": bridge.HOST})
    if reply.status != 200 or not reply.json().get("success"):
        raise RuntimeError(f"pairing with the fake bridge failed: {reply.status} {reply.body[:200]!r}")


async def soak(world, seconds, rss_headroom_mib, tracing=False):
    # The broker reports only to a connected control client: connect before the relay logs in.
    await world.broker.connect()
    world.write_settings()
    await asyncio.to_thread(world.bind_key)
    await asyncio.to_thread(world.start_relay)
    api = Api(world.port, world.creds)
    ctx = Context(world, api)
    ctx.rss_headroom_mib = rss_headroom_mib
    ctx.seconds = seconds
    ctx.tracing = tracing
    probe = Probe(world.port)
    checker = Checker(ctx, probe)
    try:
        await world.broker.command({"cmd": "configure", "seed": world.creds.seed, "api_key": world.creds.api_key})
        if not await world.broker.wait_login(1, 30):
            raise RuntimeError("the relay did not log in to the broker")
        world.bridge_requests = os.path.join(world.logs, "bridge-requests.jsonl")
        await pair_bridge(ctx)
        ctx.events_expected = (await api.call("GET", "/api/opencode_acp/agents")).status == 200
        for sink in ctx.sink_states:
            await sink.register(ctx)

        # Warm-up: every client once through its routes, then the levels to return to.
        stop = asyncio.Event()
        tasks = clients(ctx, stop)
        ticker = asyncio.ensure_future(checkpoints(checker, stop))
        await asyncio.sleep(WARM_UP)
        stop.set()
        await asyncio.gather(*tasks, ticker)
        await agent.close_all(ctx)
        await api.close()  # the base holds no connection of the soak's own clients
        settled = await settle(ctx, checker)
        if settled["kids"]:
            checker.fail("warm-up", f"{len(settled['kids'])} children left after warm-up")
        if settled["spawner"] is None:
            checker.fail("warm-up", f"{len(settled['spawners'])} spawners after warm-up, not one")
        checker.take_base()

        # The soak itself.
        api.open()
        load_seconds = max(30, seconds - WARM_UP)
        stop = asyncio.Event()
        tasks = clients(ctx, stop) + [asyncio.ensure_future(load.sink_renewer(ctx, stop))]
        ticker = asyncio.ensure_future(checkpoints(checker, stop))
        started = time.monotonic()
        fault_tasks = [asyncio.ensure_future(run_fault(ctx, at, name, fn, started))
                       for at, name, fn in schedule(load_seconds)]
        while time.monotonic() < started + load_seconds and world.process.poll() is None:
            await asyncio.sleep(0.5)
        # Faults still under way run to their (bounded) end.
        await asyncio.gather(*fault_tasks)
        stop.set()
        await asyncio.gather(*tasks, ticker)
        await agent.close_all(ctx)
        if ctx.events_expected:
            live = await api.call("PUT", "/api/events/sink", {
                "sink_id": "soak-a", "url": f"http://127.0.0.1:{world.sinks[0].port}/events", "token": "token-a",
                "lease_secs": 60})
            ctx.live_after = live.json()["live_acp_sessions"] if live.status == 200 else f"status {live.status}"
        await asyncio.sleep(1.5)  # the last batches reach the sinks
        await api.close()
        final = await settle(ctx, checker) if world.process.poll() is None else None
        await checker.run(final=True)
        return report.Report(ctx, checker, final, time.monotonic() - started + WARM_UP)
    finally:
        probe.stop()
        await world.broker.close()
        await api.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--relay", required=True, help="the quorvane-relay binary (built with the test hooks)")
    p.add_argument("--seconds", type=int, default=int(os.environ.get("SOAK_SECONDS", "180")))
    p.add_argument("--keep", action="store_true", help="keep the temporary folder with every log")
    p.add_argument("--trace", action="store_true", help="print each fault and checkpoint as it happens")
    p.add_argument("--rss-headroom-mib", type=int, default=RSS_HEADROOM_MIB,
                   help="what the faults may hold at once (MiB) over the level after warm-up and the "
                        "remembered keys (a sanitizer build needs more)")
    args = p.parse_args()
    world = World(args.relay, keep=args.keep)
    try:
        world.start_peers()
        result = asyncio.run(soak(world, args.seconds, args.rss_headroom_mib, args.trace))
        held = result.print()
        if args.keep:
            print(f"logs: {world.logs}")
        elif not held:
            print("relay log, last lines:\n" + world.log_tail())
        return 0 if held else 1
    finally:
        world.stop()


if __name__ == "__main__":
    sys.exit(main())
