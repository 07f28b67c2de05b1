"""The concurrent clients: each loops over the requests of one plugin, checks
every answer and counts it, until the soak tells it to stop."""
import asyncio
import base64
import random
import time

from api import SIGNED
from world import tone_wav

NEEDLES = 20 * 8  # lines holding "needle" in the read-only mount
REFUSED_COMMAND = "echo " + "a" * 140_000


async def pause(stop, seconds):
    try:
        await asyncio.wait_for(stop.wait(), seconds)
    except asyncio.TimeoutError:
        pass


async def filesystem_client(ctx, stop, n):
    api, t = ctx.api, ctx.tally
    k = 0
    while not stop.is_set():
        k += 1
        base = f"c{n}/d{k}"
        text = f"client {n} round {k}\n" * 20
        fs = "/api/filesystem/work"
        t.check("fs mkdir", await api.call("POST", fs + "/mkdir", {"path": base, "create_parents": True}), 200)
        t.check("fs write", await api.call("POST", fs + "/write", {"path": base + "/f.txt", "content": text,
                                                                  "overwrite": True}), 200,
                lambda b: b["bytes_written"] == len(text))
        t.check("fs append", await api.call("POST", fs + "/append", {"path": base + "/f.txt", "content": "tail\n"}),
                200)
        t.check("fs edit", await api.call("POST", fs + "/edit", {"path": base + "/f.txt", "edits": [
            {"old_text": "tail", "new_text": "TAIL"}]}), 200, lambda b: b["applied"][0]["replacements"] == 1)
        t.check("fs read", await api.call("POST", fs + "/read", {"path": base + "/f.txt"}), 200,
                lambda b: b["content"] == text + "TAIL\n")
        t.check("fs read", await api.call("POST", fs + "/read", {"path": base + "/f.txt", "encoding": "base64",
                                                                "max_bytes": 6}), 200,
                lambda b: b["truncated"] and base64.b64decode(b["content"]) == text[:6].encode())
        t.check("fs stat", await api.call("POST", fs + "/stat", {"path": base + "/f.txt"}), 200,
                lambda b: b["entry"]["size_bytes"] == len(text) + 5)
        t.check("fs list", await api.call("POST", fs + "/list", {"path": f"c{n}", "recursive": True}), 200)
        t.check("fs move", await api.call("POST", fs + "/move", {"from_path": base + "/f.txt",
                                                                "to_path": base + "/g.txt"}), 200)
        t.check("fs read missing", await api.call("POST", fs + "/read", {"path": base + "/f.txt"}), 404)
        t.check("fs grep", await api.call("POST", "/api/filesystem/shelf/grep",
                                          {"path": "", "pattern": "need(le)", "max_matches": 1000}), 200,
                lambda b: len(b["matches"]) == NEEDLES)
        t.check("fs delete", await api.call("POST", fs + "/delete", {"path": base, "recursive": True}), 200,
                lambda b: b["deleted"])
        await pause(stop, 0.05)


async def shell_client(ctx, stop, n):
    api, t = ctx.api, ctx.tally
    k = 0
    while not stop.is_set():
        k += 1
        run = "/api/shell/work/run"
        t.check("shell run", await api.call("POST", run, {"path": "", "command": f"echo soak-$(({n}*{k}))"}), 200,
                lambda b: b["exit_code"] == 0 and b["stdout"] == f"soak-{n * k}\n")
        t.check("shell run", await api.call("POST", run, {"command": "sleep 0.2; echo late >&2"}), 200,
                lambda b: b["stderr"] == "late\n" and not b["timed_out"])
        # A start that exec refuses (one argument over its 128 KiB), beside the runs that start.
        t.check("shell refused start", await api.call("POST", run, {"command": REFUSED_COMMAND}), 500,
                lambda b: b["error"].startswith("failed to start /bin/sh: ") and "rgument list too long" in b["error"])
        if k % 5 == 0:
            t.check("shell time-out", await api.call("POST", run, {"command": "sleep 30", "timeout_seconds": 1}),
                    200, lambda b: b["timed_out"])
        await pause(stop, 0.1)


async def audio_client(ctx, stop):
    api, t = ctx.api, ctx.tally
    clip = tone_wav(0.4)
    k = 0
    while not stop.is_set():
        k += 1
        reply = await api.call("POST", "/api/audio/play?volume=0.5", clip, "audio/wav")
        if t.check("audio play", reply, 200) and k % 3 == 0:
            clip_id = reply.json()["clip_id"]
            t.check("audio stop", await api.call("POST", "/api/audio/stop", {"clip_id": clip_id}), 200)
        t.check("audio status", await api.call("GET", "/api/audio/status"), 200)
        await pause(stop, 0.3)


async def hue_client(ctx, stop, n):
    api, t, w = ctx.api, ctx.tally, ctx.windows
    calls = [
        ("GET", "/lights", None, lambda b: len(b["lights"]) == 2),
        ("GET", "/lights/L1", None, lambda b: b["success"]),
        ("PUT", "/lights/L1/state", {"on": True, "brightness": 0.25 + 0.5 * random.random()}, None),
        ("GET", "/groups", None, lambda b: b["groups"][0]["id"] == "R1"),
        ("GET", "/groups/R1", None, None),
        ("PUT", "/groups/R1/action", {"on": False}, None),
        ("GET", "/scenes", None, None),
        ("POST", "/scenes/S1/activate", {}, None),
        ("GET", "/bridge", None, None),
    ]
    while not stop.is_set():
        for method, path, body, check in calls:
            if stop.is_set():
                break
            started = time.monotonic()
            reply = await api.call(method, "/api/hue" + path, body)
            name = "hue " + path.split("/")[1]
            t.check(name, reply, 200, check, fault=reply.status == 502 and w.explains("bridge", started))
        await pause(stop, 0.1)


async def status_client(ctx, stop):
    api, t = ctx.api, ctx.tally
    while not stop.is_set():
        t.check("status", await api.call("GET", "/api/status"), 200)
        t.check("fs mounts", await api.call("GET", "/api/filesystem/mounts"), 200,
                lambda b: [m["name"] for m in b["mounts"]] == ["work", "shelf"])
        await pause(stop, 0.2)


async def sink_renewer(ctx, stop):
    """Renews both leases (60 s) every 20 s, and registers a sink anew after
    the relay dropped it for refusing its token."""
    while not stop.is_set():
        for sink in ctx.sink_states:
            await sink.register(ctx)
        await pause(stop, 20)


async def broker_client(ctx, stop):
    """Signed requests over the broker link, a few in flight, in runs of 2 s;
    the link fault waits for the run to end and the run for the link."""
    broker, t = ctx.world.broker, ctx.tally
    while not stop.is_set():
        async with ctx.link_lock:
            result = await broker.command({"cmd": "load", "inflight": 4, "seconds": 2, "method": "GET",
                                           "path": "/api/status", "sign": True})
            load = result.get("load")
            if load is not None:
                SIGNED.add(load["ok"] + load["failed"])
            if load is None or not result["done"]["ok"]:
                t.failed("broker request", str(result["done"].get("error")))
            else:
                for _ in range(load["ok"]):
                    t.ok("broker request")
                for _ in range(load["failed"]):
                    t.failed("broker request", "a request over the link failed")
            for i in range(2):
                result = await broker.command({"cmd": "request", "id": f"fs-{time.monotonic_ns()}-{i}",
                                               "method": "POST", "path": "/api/filesystem/shelf/read",
                                               "headers": [["Content-Type", "application/json"]],
                                               "body": '{"path":"note-1.txt"}', "sign": True})
                SIGNED.add()
                if not result["done"]["ok"]:
                    t.failed("broker request", str(result["done"].get("error")))
        await pause(stop, 0.5)
