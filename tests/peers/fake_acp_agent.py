#!/usr/bin/python3
"""A fake coding agent: speaks the Agent Client Protocol (version 1) as JSON-RPC
2.0 lines on its standard input and output, as a scenario file scripts it, and
records what it received.

Running it
  fake_acp_agent.py [ARG...]
The scenario is the first argument that ends in ".json", else the file named by
$FAKE_ACP_SCENARIO, else none (the default answers below, no transcript).
Linked or copied as `opencode` or `omp` onto PATH it runs as `opencode acp`.
It writes one compact JSON message per line on standard output, reads lines
ending in "\\n" (a "\\r" before it is dropped), and ends at the end of its input
with `exit_code` unless the scenario says otherwise.

Transcript (JSON lines, flushed one by one; path: "transcript", else
$FAKE_ACP_TRANSCRIPT)
  {"kind":"start","argv":[...],"cwd":..,"pid":..,"ppid":..,"pgid":..,"sid":..,
   "fds":[{"fd":0,"target":"pipe:[..]"},...],"env":{...},"scenario":..}
  {"kind":"recv","n":1,"line":".."}  every line received, in order, from n 1;
                                    not UTF-8: "line" with U+FFFD and "hex"
  {"kind":"sent","line":".."}        every line written (past 4096 bytes:
                                    "len" and the first 200 bytes as "head")
  {"kind":"note","what":"..",...}    spawned (pid, pgid, group), timeout (step),
                                    write_failed (error), bad_step (step)
  {"kind":"eof"}, {"kind":"exit","code":n}
  With $FAKE_ACP_TIMES set, each entry also has "t", the monotonic clock
  (CLOCK_MONOTONIC) in seconds, so a benchmark can time the agent itself.

Scenario (one JSON object; every key optional)
  transcript     the transcript's path
  on_start       steps run once at start; input is handled only once they wait
  on             {method: HANDLER or [HANDLER, ...]}: what a received request or
                 notification of that method does instead of its default; with a
                 list the n-th message uses the n-th handler and the last repeats.
                 HANDLER is {"steps": [STEP, ...]}. A request whose steps do not
                 answer it is never answered.
  on_eof         "exit" (the default), "ignore" (keep running), or [STEP, ...]
                 run at the end of input, then exit
  exit_code      the exit status at the end of input (0)
  read_input     false: standard input is never read (a writer to it stalls
                 once the pipe is full), so neither lines nor its end arrive
  max_secs       the longest life of the process (300), then exit status 124

  What the defaults answer (step "default" runs them):
  initialize_result  the whole initialize result; otherwise built from
    protocol_version (1), capabilities ({"loadSession":true,"sessionCapabilities":
    {"list":{},"close":{}}}) and agent_info ({"name":"fake-acp-agent",
    "title":"Fake ACP agent","version":"0.0.1"})
  session_id     the id session/new gives ("ses_fake_1"), also when another
                 session already has it; "${pid}" in it is this process's id,
                 so that agents started from one scenario give distinct sessions,
                 and "${unique}" that id and a random tag (distinct even when
                 the system gives a pid again in a long run)
  config_options the session's options (a select "model", a boolean "think"),
                 sent by session/new and session/load; session/set_config_option
                 sets "currentValue" of the named one and answers the whole list
                 (an unknown id: -32602)
  modes          a mode state added to session/new and session/load answers
  replay         updates sent before the session/load answer
  prompt_updates updates sent before the session/prompt answer (one
                 agent_message_chunk "ok")
  stop_reason    of the session/prompt answer ("end_turn")
  list_pages     {cursor: page} for session/list; "" is the page without a
                 cursor; an unknown cursor gets -32602 (one page, no next cursor)
  session/close answers {}; session/cancel and other notifications do nothing;
  any other request gets -32601 "Method not found".

  STEP is {"do": NAME, ...}; in every value "${sessionId}", "${cwd}", "${id}"
  (the trigger's id), "${n}" (the index of a repeat) and "${prompt}" (the
  trigger's prompt text) are replaced; a text that is only "${x}" becomes the
  value itself (so "${id}" keeps a number a number).
  default                      the trigger's default behaviour
  reply        result          answer the trigger with result ({})
  error        code message data  answer the trigger with an error
  update       update session  one session/update (sessionId: session, else
                               the current session)
  updates      count update session  count of them, ${n} from 0
  stream       count update session chunk stop_on stopped_result
                               count session/updates written as fast as the
                               pipe takes them, chunk (64) lines per write,
                               "${n}" in texts the index (a write of lines
                               without it is built once, so with a large
                               chunk the pipe stays full and the relay sets
                               the pace); other handlers run between writes.
                               A message of method stop_on
                               ("session/cancel") arriving meanwhile ends it:
                               the trigger is then answered stopped_result
                               ({"stopReason":"cancelled"}) and the handler
                               ends there. Transcript: one note "stream" with
                               "sent" and "stopped", no "sent" lines
  request      method params id  a request to the relay (ids from 100 when absent)
  notify       method params   a notification to the relay
  permission   id params toolCall options session
                               session/request_permission; params replace the
                               built ones (tool call "call_1", options "allow"
                               allow_once and "reject" reject_once)
  cancel_request id            "$/cancel_request" with requestId id
  wait_answer  id timeout_ms   wait for the relay's answer to id (4 and "4"
                               differ); 30000 ms, then a timeout note
  wait_method  method count timeout_ms  wait until count (1) messages of the
                               method have been received in all
  wait_eof     timeout_ms      wait for the end of input
  pause_input  until timeout_ms  read no more of standard input (a read under
                               way still ends with what it gets; a writer then
                               stalls once the pipe is full) until the file
                               "until" exists; 30000 ms, then a timeout note
                               and reading goes on; the step itself does not wait
  sleep        ms
  send         message         any JSON value, compact, as one line
  raw          text|hex repeat newline  exact bytes (repeat 1, newline true)
  stderr       text|hex repeat newline  the same on standard error
  spawn        group hold secs a grandchild (/bin/sleep secs, 30) in the same
                               process group or a "new" one, holding "stdout"
                               and/or "stderr" (a list) open
  close_stdout, close_stderr   close that stream of this process
  exit         code            exit now (flushing nothing but the transcript)
  signal       signal          raise that signal (9) in this process
Steps of one handler run in order; handlers run interleaved, each until it
waits, in the order their messages arrived.
"""
import asyncio
import copy
import json
import os
import signal
import subprocess
import sys
import threading
import time

DEFAULT_CAPABILITIES = {"loadSession": True, "sessionCapabilities": {"list": {}, "close": {}}}
DEFAULT_AGENT_INFO = {"name": "fake-acp-agent", "title": "Fake ACP agent", "version": "0.0.1"}
DEFAULT_CONFIG_OPTIONS = [
    {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "fast",
     "options": [{"value": "fast", "name": "Fast"}, {"value": "deep", "name": "Deep"}]},
    {"id": "think", "name": "Think", "type": "boolean", "currentValue": False},
]
DEFAULT_PROMPT_UPDATES = [
    {"sessionUpdate": "agent_message_chunk", "messageId": "msg_1", "content": {"type": "text", "text": "ok"}},
]
DEFAULT_WAIT_MS = 30000
# With $FAKE_ACP_TIMES set, every transcript entry carries "t": the monotonic clock in seconds.
TIMES = bool(os.environ.get("FAKE_ACP_TIMES"))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def id_key(value):
    """Ids compare as JSON: 4 and "4" differ."""
    return compact(value)


def substitute(value, variables):
    if isinstance(value, str):
        for name, var in variables.items():
            if value == "${" + name + "}":
                return copy.deepcopy(var)
        for name, var in variables.items():
            if "${" + name + "}" in value:
                value = value.replace("${" + name + "}", var if isinstance(var, str) else compact(var))
        return value
    if isinstance(value, list):
        return [substitute(v, variables) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, variables) for k, v in value.items()}
    return value


def open_fds():
    fds = []
    for name in sorted(os.listdir("/proc/self/fd"), key=int):
        try:
            fds.append({"fd": int(name), "target": os.readlink("/proc/self/fd/" + name)})
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return fds


def scenario_path(argv):
    for arg in argv[1:]:
        if arg.endswith(".json"):
            return arg
    return os.environ.get("FAKE_ACP_SCENARIO") or None


class Trigger:
    """The message that started a handler."""

    def __init__(self, message=None):
        self.message = message or {}
        self.method = self.message.get("method")
        self.is_request = "id" in self.message and self.message.get("id") is not None and self.method is not None
        self.id = self.message.get("id")
        params = self.message.get("params")
        self.params = params if isinstance(params, dict) else {}


class Agent:
    def __init__(self, loop, argv, path, start_fds):
        self.loop = loop
        self.scenario = {}
        if path:
            with open(path, encoding="utf-8") as f:
                self.scenario = json.load(f)
        self.transcript = None
        tpath = self.scenario.get("transcript") or os.environ.get("FAKE_ACP_TRANSCRIPT")
        if tpath:
            self.transcript = open(tpath, "a", encoding="utf-8")
        self.received = 0
        self.method_counts = {}
        self.answers = {}
        self.eof = False
        self.changed = asyncio.Condition()
        self.next_request_id = 100
        self.session_id = None
        self.cwd = os.getcwd()
        self.config_options = copy.deepcopy(self.scenario.get("config_options", DEFAULT_CONFIG_OPTIONS))
        self.input_open = threading.Event()  # cleared while input is paused
        self.input_open.set()
        self.record({"kind": "start", "argv": argv, "cwd": os.getcwd(), "pid": os.getpid(), "ppid": os.getppid(),
                     "pgid": os.getpgrp(), "sid": os.getsid(0), "fds": start_fds, "env": dict(os.environ),
                     "scenario": path})

    # ---- output -------------------------------------------------------------------------------

    def record(self, entry):
        if self.transcript:
            if TIMES:
                entry["t"] = time.monotonic()
            self.transcript.write(compact(entry) + "\n")
            self.transcript.flush()

    def write_fd(self, fd, data):
        try:
            view = memoryview(data)
            while view:
                n = os.write(fd, view)
                view = view[n:]
            return True
        except OSError as e:
            self.record({"kind": "note", "what": "write_failed", "fd": fd, "error": str(e)})
            return False

    def write_line(self, data):
        if len(data) <= 4096:
            self.record({"kind": "sent", "line": data.decode("utf-8", "replace")})
        else:
            self.record({"kind": "sent", "len": len(data), "head": data[:200].decode("utf-8", "replace")})
        self.write_fd(1, data + b"\n")

    def send(self, message):
        self.write_line(compact(message).encode("utf-8"))

    def finish(self, code):
        self.record({"kind": "exit", "code": code})
        if self.transcript:
            self.transcript.close()
        os._exit(code)

    # ---- input ---------------------------------------------------------------------------------

    def on_line(self, raw):
        self.received += 1
        entry = {"kind": "recv", "n": self.received}
        try:
            line = raw.decode("utf-8")
            entry["line"] = line
        except UnicodeDecodeError:
            line = None
            entry["line"] = raw.decode("utf-8", "replace")
            entry["hex"] = raw.hex()
        self.record(entry)
        message = None
        if line is not None:
            try:
                message = json.loads(line)
            except ValueError:
                message = None
        if isinstance(message, dict):
            self.dispatch(message)

    def dispatch(self, message):
        method = message.get("method")
        if isinstance(method, str):
            self.method_counts[method] = self.method_counts.get(method, 0) + 1
            self.loop.create_task(self.notify_waiters())
            handler = self.handler_for(method, self.method_counts[method])
            trigger = Trigger(message)
            steps = handler["steps"] if handler is not None else [{"do": "default"}]
            self.loop.create_task(self.run_steps(steps, trigger))
        elif "id" in message:
            self.answers[id_key(message.get("id"))] = message
            self.loop.create_task(self.notify_waiters())

    def handler_for(self, method, count):
        handlers = self.scenario.get("on", {}).get(method)
        if handlers is None:
            return None
        if isinstance(handlers, list):
            return handlers[min(count, len(handlers)) - 1] if handlers else None
        return handlers

    def on_eof(self):
        self.eof = True
        self.record({"kind": "eof"})
        self.loop.create_task(self.notify_waiters())
        what = self.scenario.get("on_eof", "exit")
        if what != "ignore":
            # A task, so that the handlers of the lines before the end take their turn first.
            self.loop.create_task(self.eof_steps(what if isinstance(what, list) else []))

    async def eof_steps(self, steps):
        await self.run_steps(steps, Trigger())
        self.finish(self.scenario.get("exit_code", 0))

    async def notify_waiters(self):
        async with self.changed:
            self.changed.notify_all()

    async def wait_until(self, predicate, timeout_ms, step):
        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(predicate), timeout_ms / 1000)
        except asyncio.TimeoutError:
            self.record({"kind": "note", "what": "timeout", "step": step})

    # ---- steps ---------------------------------------------------------------------------------

    def variables(self, trigger, n=None):
        prompt = trigger.params.get("prompt")
        texts = [b.get("text", "") for b in prompt if isinstance(b, dict) and b.get("type") == "text"] \
            if isinstance(prompt, list) else []
        v = {"sessionId": self.session_id or "", "cwd": self.cwd, "id": trigger.id, "prompt": "\n".join(texts)}
        if n is not None:
            v["n"] = n
        return v

    def answer(self, trigger, result=None, error=None):
        if not trigger.is_request:
            self.record({"kind": "note", "what": "no_request_to_answer", "method": trigger.method})
            return
        if error is not None:
            self.send({"jsonrpc": "2.0", "id": trigger.id, "error": error})
        else:
            self.send({"jsonrpc": "2.0", "id": trigger.id, "result": result if result is not None else {}})

    def update(self, update, session=None):
        self.send({"jsonrpc": "2.0", "method": "session/update",
                   "params": {"sessionId": session if session is not None else (self.session_id or ""),
                              "update": update}})

    def request(self, method, params, request_id=None):
        if request_id is None:
            request_id = self.next_request_id
            self.next_request_id += 1
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})

    async def run_steps(self, steps, trigger):
        for step in steps:
            if not isinstance(step, dict):
                self.record({"kind": "note", "what": "bad_step", "step": step})
                continue
            raw = step.get("do") in ("updates", "stream")  # substituted per update
            if await self.run_step(step if raw else substitute(step, self.variables(trigger)), trigger) == "end":
                return

    async def run_step(self, step, trigger):
        do = step.get("do")
        if do == "default":
            await self.default(trigger)
        elif do == "reply":
            self.answer(trigger, result=step.get("result", {}))
        elif do == "error":
            error = {"code": step.get("code", -32603), "message": step.get("message", "Internal error")}
            if "data" in step:
                error["data"] = step["data"]
            self.answer(trigger, error=error)
        elif do == "update":
            self.update(step.get("update", {}), step.get("session"))
        elif do == "updates":
            for n in range(int(step.get("count", 1))):
                s = substitute(step, self.variables(trigger, n))
                self.update(s.get("update", {}), s.get("session"))
        elif do == "stream":
            return await self.stream(step, trigger)
        elif do == "request":
            self.request(step.get("method", ""), step.get("params", {}), step.get("id"))
        elif do == "notify":
            self.send({"jsonrpc": "2.0", "method": step.get("method", ""), "params": step.get("params", {})})
        elif do == "permission":
            params = step.get("params")
            if params is None:
                params = {
                    "sessionId": step.get("session", self.session_id or ""),
                    "toolCall": step.get("toolCall", {"toolCallId": "call_1", "title": "Write a file", "kind": "edit",
                                                      "status": "pending"}),
                    "options": step.get("options", [{"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                                                    {"optionId": "reject", "name": "Reject", "kind": "reject_once"}]),
                }
            self.request("session/request_permission", params, step.get("id"))
        elif do == "cancel_request":
            self.send({"jsonrpc": "2.0", "method": "$/cancel_request", "params": {"requestId": step.get("id")}})
        elif do == "wait_answer":
            key = id_key(step.get("id"))
            await self.wait_until(lambda: key in self.answers, step.get("timeout_ms", DEFAULT_WAIT_MS), step)
        elif do == "wait_method":
            method, count = step.get("method"), step.get("count", 1)
            await self.wait_until(lambda: self.method_counts.get(method, 0) >= count,
                                  step.get("timeout_ms", DEFAULT_WAIT_MS), step)
        elif do == "wait_eof":
            await self.wait_until(lambda: self.eof, step.get("timeout_ms", DEFAULT_WAIT_MS), step)
        elif do == "pause_input":
            self.input_open.clear()
            self.loop.create_task(self.resume_input(step.get("until", ""), step.get("timeout_ms", DEFAULT_WAIT_MS),
                                                    step))
        elif do == "sleep":
            await asyncio.sleep(step.get("ms", 0) / 1000)
        elif do == "send":
            self.write_line(compact(step.get("message")).encode("utf-8"))
        elif do in ("raw", "stderr"):
            data = bytes.fromhex(step["hex"]) if "hex" in step else step.get("text", "").encode("utf-8")
            data = data * int(step.get("repeat", 1))
            if step.get("newline", True):
                data += b"\n"
            if do == "raw":
                self.record({"kind": "sent", "len": len(data), "head": data[:200].decode("utf-8", "replace")})
                self.write_fd(1, data)
            else:
                self.write_fd(2, data)
        elif do == "spawn":
            self.spawn(step)
        elif do == "close_stdout":
            os.close(1)
        elif do == "close_stderr":
            os.close(2)
        elif do == "exit":
            self.finish(int(step.get("code", 0)))
        elif do == "signal":
            self.record({"kind": "note", "what": "signal", "signal": step.get("signal", 9)})
            os.kill(os.getpid(), int(step.get("signal", signal.SIGKILL)))
        else:
            self.record({"kind": "note", "what": "bad_step", "step": step})

    async def stream(self, step, trigger):
        """The "stream" step: "end" when stop_on ended it (the handler ends too)."""
        step = dict(step)
        update = step.pop("update", {})
        step = substitute(step, self.variables(trigger))
        count, chunk = int(step.get("count", 1)), max(1, int(step.get("chunk", 64)))
        stop_on = step.get("stop_on", "session/cancel")
        seen = self.method_counts.get(stop_on, 0)
        session = step.get("session")
        message = {"jsonrpc": "2.0", "method": "session/update",
                   "params": {"sessionId": session if session is not None else (self.session_id or ""),
                              "update": substitute(update, {k: v for k, v in self.variables(trigger).items()
                                                            if k != "n"})}}
        # "${n}" stays in the text and is filled per line; digits need no escaping in JSON.
        parts = compact(message).split("${n}")
        sent, stopped = 0, False
        same = None  # one whole write, when every line is the same
        while sent < count:
            if self.method_counts.get(stop_on, 0) > seen:
                stopped = True
                break
            end = min(count, sent + chunk)
            if len(parts) == 1 and end - sent == chunk:
                same = same or ((parts[0] + "\n") * chunk).encode("utf-8")
                data = same
            else:
                data = "".join(str(n).join(parts) + "\n" for n in range(sent, end)).encode("utf-8")
            if not self.write_fd(1, data):
                break
            sent = end
            await asyncio.sleep(0)  # the lines read meanwhile are handled
        self.record({"kind": "note", "what": "stream", "sent": sent, "stopped": stopped})
        if stopped:
            if trigger.is_request:
                self.answer(trigger, result=step.get("stopped_result", {"stopReason": "cancelled"}))
            return "end"
        return None

    async def resume_input(self, path, timeout_ms, step):
        end = time.monotonic() + timeout_ms / 1000
        while not os.path.exists(path):
            if time.monotonic() >= end:
                self.record({"kind": "note", "what": "timeout", "step": step})
                break
            await asyncio.sleep(0.01)
        self.input_open.set()

    def spawn(self, step):
        hold = step.get("hold", ["stdout", "stderr"])
        group = step.get("group", "same")
        child = subprocess.Popen(
            ["/bin/sleep", str(step.get("secs", 30))],
            stdin=subprocess.DEVNULL,
            stdout=None if "stdout" in hold else subprocess.DEVNULL,
            stderr=None if "stderr" in hold else subprocess.DEVNULL,
            close_fds=True,
            start_new_session=(group == "new"))
        self.record({"kind": "note", "what": "spawned", "pid": child.pid, "pgid": os.getpgid(child.pid),
                     "group": group, "hold": hold})

    # ---- the default answers -------------------------------------------------------------------

    async def default(self, trigger):
        s = self.scenario
        m = trigger.method
        if not trigger.is_request:
            return  # notifications (session/cancel, ...) change nothing
        if m == "initialize":
            result = s.get("initialize_result")
            if result is None:
                result = {"protocolVersion": s.get("protocol_version", 1),
                          "agentCapabilities": s.get("capabilities", DEFAULT_CAPABILITIES),
                          "agentInfo": s.get("agent_info", DEFAULT_AGENT_INFO)}
            self.answer(trigger, result=result)
        elif m == "session/new":
            self.session_id = (s.get("session_id", "ses_fake_1").replace("${pid}", str(os.getpid()))
                               .replace("${unique}", f"{os.getpid()}_{os.urandom(4).hex()}"))
            self.cwd = trigger.params.get("cwd", self.cwd)
            self.answer(trigger, result=self.opened({"sessionId": self.session_id}))
        elif m == "session/load":
            self.session_id = trigger.params.get("sessionId", "")
            self.cwd = trigger.params.get("cwd", self.cwd)
            for update in s.get("replay", []):
                self.update(substitute(update, self.variables(trigger)))
            self.answer(trigger, result=self.opened({}))
        elif m == "session/prompt":
            for n, update in enumerate(s.get("prompt_updates", DEFAULT_PROMPT_UPDATES)):
                self.update(substitute(update, self.variables(trigger, n)))
            self.answer(trigger, result={"stopReason": s.get("stop_reason", "end_turn")})
        elif m == "session/close":
            self.answer(trigger, result={})
        elif m == "session/list":
            pages = s.get("list_pages", {"": {"sessions": [
                {"sessionId": "ses_fake_1", "cwd": "${cwd}", "title": "Stored session",
                 "updatedAt": "2025-01-31T08:15:02Z"}]}})
            cursor = trigger.params.get("cursor")
            page = pages.get(cursor if cursor is not None else "")
            if page is None:
                self.answer(trigger, error={"code": -32602, "message": "Invalid params"})
            else:
                cwd = trigger.params.get("cwd")
                self.answer(trigger, result=substitute(page, dict(self.variables(trigger),
                                                                  cwd=cwd if cwd is not None else self.cwd)))
        elif m == "session/set_config_option":
            option = next((o for o in self.config_options if o.get("id") == trigger.params.get("configId")), None)
            if option is None:
                self.answer(trigger, error={"code": -32602, "message": "Invalid params"})
            else:
                option["currentValue"] = trigger.params.get("value")
                self.answer(trigger, result={"configOptions": self.config_options})
        else:
            self.answer(trigger, error={"code": -32601, "message": "Method not found"})

    def opened(self, result):
        result["configOptions"] = self.config_options
        if "modes" in self.scenario:
            result["modes"] = self.scenario["modes"]
        return result


def read_input(loop, agent):
    """Reads standard input on its own thread and hands each line to the loop."""
    pending = b""
    while True:
        agent.input_open.wait()
        try:
            chunk = os.read(0, 1 << 16)
        except OSError:
            chunk = b""
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if line.endswith(b"\r"):
                line = line[:-1]
            loop.call_soon_threadsafe(agent.on_line, line)
    if pending:
        loop.call_soon_threadsafe(agent.on_line, pending)
    loop.call_soon_threadsafe(agent.on_eof)


async def main(start_fds):
    loop = asyncio.get_running_loop()
    agent = Agent(loop, sys.argv, scenario_path(sys.argv), start_fds)
    loop.call_later(agent.scenario.get("max_secs", 300), agent.finish, 124)
    if agent.scenario.get("read_input", True):
        threading.Thread(target=read_input, args=(loop, agent), daemon=True).start()
    # Lines are handled only once these steps wait (or are done).
    await agent.run_steps(agent.scenario.get("on_start", []), Trigger())
    await asyncio.Event().wait()  # everything else happens in callbacks and tasks


if __name__ == "__main__":
    asyncio.run(main(open_fds()))  # the descriptors it was given, before the event loop opens its own
