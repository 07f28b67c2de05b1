"""The faults, each produced as a real peer would: idle connections that say
nothing, clients that go away mid-request or send their body slowly, a sink
that stalls then refuses, the broker dropping the link, the bridge answering
503 and stalling. Each is bounded and reports what it saw."""
import asyncio
import json
import time

import agent
import proc
from api import SIGNED
from rawhttp import leave_after, read_status, request_head


async def idle_burst(ctx, count=500, hold=15):
    """`count` connections that connect and send nothing, held for `hold` seconds."""
    ctx.windows.begin("idle burst")
    conns = []
    try:
        for _ in range(count):
            try:
                conns.append(await asyncio.wait_for(asyncio.open_connection("127.0.0.1", ctx.world.port), 5))
            except (OSError, asyncio.TimeoutError):
                break
        await asyncio.sleep(hold / 2)
        served = proc.descriptors(ctx.world.process.pid, ctx.world.port).get("served", 0)
        await asyncio.sleep(hold / 2)
        closed_early = sum(1 for r, _ in conns if r.at_eof())
    finally:
        for _, w in conns:
            w.close()
        ctx.windows.end("idle burst")
    ctx.note("idle burst", f"{len(conns)}/{count} held {hold} s; relay held {served} served sockets; "
                           f"{closed_early} closed by the relay early")
    return len(conns) == count


async def sink_stall_then_refuse(ctx, stall_for=25, refuse_for=12, revoke_within=20):
    """Sink B stalls (answers only after 15 s, past the relay's 10 s limit),
    then answers 500, then 401 until the relay removes it; then it is healthy
    and registered again with a new token."""
    sink = ctx.sink_states[1]
    log = ctx.world.log_count
    before = {k: log(k) for k in ("an event batch could not be delivered", "the event sink refused a batch",
                                  "the event sink refused its token")}
    sink.unhealthy()
    sink.peer.answer(200, stall=15)
    await asyncio.sleep(stall_for)
    sink.peer.answer(500)
    await asyncio.sleep(refuse_for)
    sink.peer.answer(401)
    deadline = time.monotonic() + revoke_within
    while log("the event sink refused its token") == before["the event sink refused its token"] \
            and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    revoked = log("the event sink refused its token") > before["the event sink refused its token"]
    sink.peer.answer(200)
    sink.recovered()
    sink.token = sink.token + "-renewed"
    await sink.register(ctx)
    after = {k: log(k) - v for k, v in before.items()}
    ctx.note("sink stall/500/401", f"timed out {after['an event batch could not be delivered']}, refused "
                                   f"{after['the event sink refused a batch']}, token refused "
                                   f"{after['the event sink refused its token']}; removed: {revoked}")
    return revoked or not ctx.events_expected


async def broker_drop(ctx, within=20):
    """The broker ends the TCP connection without a close message; the relay logs in again."""
    broker = ctx.world.broker
    async with ctx.link_lock:
        before = len(broker.logins())
        ctx.windows.begin("link")
        # Requests still running in the relay when the link goes: their answers have nowhere to go.
        for i in range(3):
            await broker.command({"cmd": "request", "id": f"doomed-{time.monotonic_ns()}-{i}", "method": "POST",
                                  "path": "/api/shell/work/run", "headers": [["Content-Type", "application/json"]],
                                  "body": '{"command":"sleep 1"}', "sign": True})
            SIGNED.add()
        start = time.monotonic()
        result = await broker.command({"cmd": "drop"})
        back = await broker.wait_login(before + 1, within)
        ctx.windows.end("link")
    took = time.monotonic() - start
    ctx.note("broker drop", f"logged in again after {took:.1f} s" if back else f"not back within {within} s")
    ctx.link_downtime.append(took)
    return result["done"]["ok"] and back


def bridge_paths(ctx):
    """Every "METHOD PATH" the relay has sent to the bridge's resource side."""
    paths = set()
    with open(ctx.world.bridge_requests) as f:
        for line in f:
            r = json.loads(line)
            if r["scheme"] == "https":
                paths.add(f"{r['method']} {r['path']}")
    return sorted(paths)


async def bridge_503_then_stall(ctx, refuse_for=10, stall_for=35):
    """The bridge answers 503 to everything, then stalls past the relay's 30 s limit."""
    bridge = ctx.world.bridge
    paths = bridge_paths(ctx)
    ctx.windows.begin("bridge")
    try:
        bridge.answer_all(paths, {"status": 503, "body": "{\"errors\":[{\"description\":\"busy\"}]}"})
        await asyncio.sleep(refuse_for)
        bridge.answer_all(paths, {"stall": 40, "status": 200, "body": "{}"})
        # Callers that give up while the relay waits for the stalled bridge.
        await asyncio.gather(*(leave_after(ctx, "GET", "/api/hue/lights", b"", 1.0) for _ in range(10)))
        await asyncio.sleep(stall_for - 1)
    finally:
        bridge.answer_all(paths, None)
        ctx.windows.end("bridge")
    ctx.note("bridge 503 + stall", f"{len(paths)} routes refused {refuse_for} s, then stalled {stall_for} s")
    return True


async def disconnect_mid_request(ctx):
    """Clients that go away: in the middle of a body, and while the relay runs
    a command for them; what the relay started for them must end."""
    creds, port = ctx.world.creds, ctx.world.port
    outcomes = []

    async def half_body(target, body, content_type):
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(request_head(creds, "POST", target, body, content_type=content_type) + body[:len(body) // 2])
        await w.drain()
        await asyncio.sleep(0.05)
        w.close()

    async def gone_before_answer(target, body):
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(request_head(creds, "POST", target, body) + body)
        await w.drain()
        await asyncio.sleep(0.3)
        w.close()

    write = json.dumps({"path": "gone/x.txt", "content": "x" * 5000, "create_parents": True,
                        "overwrite": True}).encode()
    clip = ctx.clip
    for _ in range(10):
        await half_body("/api/filesystem/work/write", write, "application/json")
        await half_body("/api/audio/play", clip, "audio/wav")
    # Readers that leave after the first kilobyte of a large answer.
    big = json.dumps({"path": "big.bin", "encoding": "base64"}).encode()  # the first MiB: the default limit
    await asyncio.gather(*(leave_after(ctx, "POST", "/api/filesystem/shelf/read", big, 5, read=1024)
                           for _ in range(5)))
    marker = f"soak-gone-{time.monotonic_ns()}"
    runs = [gone_before_answer("/api/shell/work/run", json.dumps({"command": f"sleep 20; echo {marker}"}).encode())
            for _ in range(5)]
    await asyncio.gather(*runs)
    # The runs of the clients that left must be killed, not left to finish.
    deadline = time.monotonic() + 10
    left = None
    while time.monotonic() < deadline:
        left = [p for p in proc.descendants(ctx.world.process.pid) if marker in p[2]]
        if not left:
            break
        await asyncio.sleep(0.2)
    outcomes.append(f"20 half bodies, 5 large reads left after 1 KiB, 5 shell runs left: "
                    f"{len(left or [])} still running after 10 s")
    prompt_ok = True
    if ctx.events_expected:
        prompt_ok, outcome = await agent.leave_mid_prompt(ctx)
        outcomes.append(outcome)
    ctx.note("client gone mid-request", "; ".join(outcomes))
    return not left and prompt_ok


async def slow_body(ctx):
    """A body sent a few bytes at a time, within the 10 s a small body has (the
    answer must be right), one that stops half-way and a reader that reads
    nothing (the relay must give up on each within its 30 s limit)."""
    creds, port, api = ctx.world.creds, ctx.world.port, ctx.api
    content = "slowly but surely " * 3
    body = json.dumps({"path": "slow/s.txt", "content": content, "create_parents": True,
                       "overwrite": True}).encode()
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(request_head(creds, "POST", "/api/filesystem/work/write", body))
    start = time.monotonic()
    for i in range(0, len(body), 4):
        w.write(body[i:i + 4])
        await w.drain()
        await asyncio.sleep(0.15)
    status = await read_status(r, 10)
    w.close()
    took = time.monotonic() - start
    read = await api.call("POST", "/api/filesystem/work/read", {"path": "slow/s.txt"})
    complete_ok = status == 200 and read.status == 200 and read.json()["content"] == content

    reader = asyncio.ensure_future(asyncio.to_thread(never_reading, ctx))
    silent = json.dumps({"path": "slow/t.txt", "content": "never finished"}).encode()
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(request_head(creds, "POST", "/api/filesystem/work/write", silent) + silent[:10])
    await w.drain()
    start = time.monotonic()
    answer = await read_status(r, 45)
    given_up = time.monotonic() - start
    if answer is not None:
        try:
            await asyncio.wait_for(r.read(), 5)
        except (asyncio.TimeoutError, ConnectionError):
            pass
    w.close()
    silent_ok = answer is not None and given_up <= 36
    reader_dropped, got, length = await reader
    ctx.note("slow body", f"{len(body)} bytes over {took:.0f} s: {status}, file {'right' if complete_ok else 'WRONG'}; "
                          f"stopped half-way: " + (f"dropped after {given_up:.0f} s" + (f" with {answer}" if answer else "")
                                                   if answer is not None else "still open after 45 s")
             + "; a reader that reads nothing for 40 s: " + (f"dropped with {got} of {length} bytes sent"
                                                               if reader_dropped else f"kept ({got} of {length})"))
    return complete_ok and silent_ok and reader_dropped


def never_reading(ctx, idle=40):
    """Asks for an 8 MiB file as base64 on a socket with a small receive buffer
    and reads nothing for `idle` seconds; then reads what is left. True when
    the relay gave up on the answer (fewer bytes than it announced)."""
    import socket
    body = json.dumps({"path": "big.bin", "encoding": "base64", "max_bytes": 8 << 20}).encode()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(("127.0.0.1", ctx.world.port))
    s.sendall(request_head(ctx.world.creds, "POST", "/api/filesystem/shelf/read", body) + body)
    time.sleep(idle)
    s.settimeout(10)
    data = b""
    try:
        while chunk := s.recv(1 << 20):
            data += chunk
    except OSError:
        pass
    s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return len(rest) < length or not head, len(rest), length
