"""Coding-agent clients: sessions in the work mount, prompts whose answers
stream as events to the sinks, and the fault of an agent killed mid-prompt."""
import asyncio
import os
import signal
import time

import proc
from rawhttp import leave_after

ACP = "/api/opencode_acp"


async def wait_until(predicate, within, every=0.1):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if await predicate():
            return True
        await asyncio.sleep(every)
    return False


async def start_session(ctx, path):
    os.makedirs(os.path.join(ctx.world.work, path), exist_ok=True)
    reply = await ctx.api.call("POST", ACP + "/sessions", {"cwd": {"mount": "work", "path": path}})
    if ctx.tally.check("agent start", reply, 201, lambda b: b["session"]["events"][0]["event"]["type"]
                       == "session_opened"):
        return reply.json()["session"]["session_id"]
    return None


async def read_session(ctx, sid):
    return await ctx.api.call("GET", f"{ACP}/sessions/{sid}")


async def prompt_and_wait(ctx, sid, text, within=30):
    """Sends a prompt and waits until the session is idle again; the prompt's seq, or None."""
    reply = await ctx.api.call("POST", f"{ACP}/sessions/{sid}/prompt", {"text": text})
    if not ctx.tally.check("agent prompt", reply, 202, lambda b: b["prompt_seq"] > 0):
        return None
    seq = reply.json()["prompt_seq"]

    async def idle():
        r = await read_session(ctx, sid)
        return r.status == 200 and r.json()["session"]["status"] == "idle"
    if not await wait_until(idle, within, 0.2):
        ctx.tally.failed("agent prompt finished", f"session {sid} still prompting after {within} s")
        return None
    ctx.tally.ok("agent prompt finished")
    return seq


def remember_log(ctx, session):
    """The session's event log as the relay keeps it: (seq, type) of each entry."""
    ctx.session_logs[session["session_id"]] = [(e["seq"], e["event"]["type"]) for e in session["events"]]


async def close_session(ctx, sid):
    r = await read_session(ctx, sid)
    if ctx.tally.check("agent read", r, 200):
        remember_log(ctx, r.json()["session"])
    ctx.tally.check("agent close", await ctx.api.call("POST", f"{ACP}/sessions/{sid}/close"), 200,
                    lambda b: b["closed"] is True)
    ctx.tally.check("agent read closed", await read_session(ctx, sid), 404,
                    lambda b: b["error"]["code"] == "session_not_running")


async def prompt_client(ctx, stop, n):
    k = 0
    while not stop.is_set():
        k += 1
        sid = await start_session(ctx, f"agents/p{n}")
        if sid is None:
            await asyncio.sleep(1)
            continue
        for r in range(3):
            if stop.is_set() or await prompt_and_wait(ctx, sid, f"prompt {r} of round {k}") is None:
                break
        await close_session(ctx, sid)


def agent_process(ctx, directory):
    """The pid of the agent running in `directory`, or None."""
    for pid, state, cmd in proc.descendants(ctx.world.process.pid):
        if "opencode" in cmd and state != "Z":
            try:
                if os.readlink(f"/proc/{pid}/cwd") == directory:
                    return pid
            except OSError:
                continue
    return None


async def kill_mid_prompt(ctx):
    """Kills the agent (SIGKILL) while its answer streams; the relay must see it
    exit, fail the prompt, forget the session and reap the process."""
    ctx.kills = getattr(ctx, "kills", 0) + 1
    path = f"agents/kill{ctx.kills}"
    directory = os.path.join(ctx.world.work, path)
    sid = await start_session(ctx, path)
    if sid is None:
        ctx.note("agent killed mid-prompt", "the session did not start")
        return False
    reply = await ctx.api.call("POST", f"{ACP}/sessions/{sid}/prompt", {"text": "a long answer, please"})
    ctx.tally.check("agent prompt", reply, 202)

    async def streaming():
        r = await read_session(ctx, sid)
        return r.status == 200 and any(e["event"]["type"] == "agent_message_chunk" for e in r.json()["session"]["events"])
    if not await wait_until(streaming, 10):
        ctx.note("agent killed mid-prompt", "no answer streamed within 10 s")
        return False
    pid = agent_process(ctx, directory)
    if pid is None:
        ctx.note("agent killed mid-prompt", "no agent process found in the session's folder")
        return False
    r = await read_session(ctx, sid)
    if r.status == 200:
        remember_log(ctx, r.json()["session"])
    os.kill(pid, signal.SIGKILL)
    killed = time.monotonic()

    async def forgotten():
        return (await read_session(ctx, sid)).status == 404
    gone = await wait_until(forgotten, 10)
    took = time.monotonic() - killed

    async def reaped():
        return all(p != pid for p, _, _ in proc.descendants(ctx.world.process.pid))
    reaped_ok = await wait_until(reaped, 5)
    refused = await ctx.api.call("POST", f"{ACP}/sessions/{sid}/prompt", {"text": "still there?"})
    refused_ok = refused.status == 404

    def seen_at_sink(kind):
        return any(e.get("session_id") == sid and e["envelope"]["event"]["type"] == kind
                   for request in list(ctx.sink_states[0].peer.received) for e in request.get("events") or [])

    async def told():
        return seen_at_sink("prompt_failed") and seen_at_sink("agent_exited")
    told_ok = await wait_until(told, 5)
    ctx.note("agent killed mid-prompt",
             f"pid {pid} killed; session gone after {took:.1f} s: {gone}; reaped: {reaped_ok}; "
             f"prompt then {refused.status}; prompt_failed and agent_exited at sink A: {told_ok}")
    return gone and reaped_ok and refused_ok and told_ok


async def leave_mid_prompt(ctx):
    """A caller that sends a prompt and goes away at once: the prompt still runs
    to its end, and the session serves the next caller."""
    ctx.leavers = getattr(ctx, "leavers", 0) + 1
    sid = await start_session(ctx, f"agents/leave{ctx.leavers}")
    if sid is None:
        return False, "no session for the prompt left by its caller"
    await leave_after(ctx, "POST", f"{ACP}/sessions/{sid}/prompt", b'{"text":"anyone there?"}', 0.05)

    async def finished():
        r = await read_session(ctx, sid)
        return r.status == 200 and any(e["event"]["type"] == "prompt_finished" for e in r.json()["session"]["events"])
    done = await wait_until(finished, 30, 0.2)
    await close_session(ctx, sid)
    return done, "a prompt left by its caller " + ("finished" if done else "NEVER FINISHED")


async def close_all(ctx):
    """Closes every running session (the clients close their own; this catches the rest)."""
    if not ctx.events_expected:
        return
    reply = await ctx.api.call("GET", ACP + "/agents")
    if reply.status != 200:
        ctx.tally.failed("agent list", f"{reply.status}")
        return
    for running in reply.json()["agents"]:
        await close_session(ctx, running["session_id"])
