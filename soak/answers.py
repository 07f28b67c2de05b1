#!/usr/bin/python3
"""Clients that hold large answers, against a relay of its own: what the relay
holds meanwhile, how soon small requests are answered, and whether every
large answer came whole. Prints one JSON line at the end.

  answers.py --relay PATH reads  [--count 500] [--seconds 60] [--file-mib 8] [--road http|broker]
      COUNT signed reads of a FILE-MIB file as base64; over HTTP each on a
      4 KiB receive buffer and 1460-byte segments, reading at most 1 MiB every
      10 s, then, after SECONDS, the rest at full speed; over the broker link
      the fake broker holds its reads back for SECONDS
  answers.py --relay PATH shell  [--count 300] [--seconds 60] [--stderr-bytes 1100000] [--road ...]
      COUNT signed shell runs printing 1100000 NUL bytes on standard output
      and STDERR-BYTES on standard error, read as the reads are
  answers.py --relay PATH fast   [--count 16] [--file-mib 8] [--road ...]
      COUNT signed reads at once, at full speed

Meanwhile, once a second, a fresh GET /health (answered within 1 s) and a
signed GET /api/status (within 2 s). `serve` runs under prlimit
--nofile=20000:20000; its resident memory is sampled every 0.2 s, and its rise
above what it held before the clients came is reported.
"""
import argparse
import base64
import hashlib
import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api import Credentials  # noqa: E402
from peers import Peer  # noqa: E402
from proc import rss_kib  # noqa: E402
from rawhttp import request_head  # noqa: E402

NULS = 1100000
KEPT = 1048576
DRAIN = 1 << 20
DRAIN_EVERY = 10


class Broker(Peer):
    """The fake broker, driven through its control port from this thread; its answers collected on another."""

    def __init__(self, log_dir, relay_public_key):
        super().__init__("broker", ["fake_broker.py", "--relay-public-key", relay_public_key], log_dir)
        ports = json.loads(self.first_line())
        self.port = ports["port"]
        self.control = socket.create_connection(("127.0.0.1", ports["control_port"]))
        self.cond = threading.Condition()
        self.done = []
        self.messages = {}  # request id -> what became of its answer
        self.verdict = None  # what an answer message came to, told on the pump's thread
        self.logins = 0
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.control.makefile("rb"):
            event = json.loads(line)
            with self.cond:
                if event.get("event") == "done":
                    self.done.append(event)
                elif event.get("event") == "authenticate" and event.get("valid"):
                    self.logins += 1
                elif event.get("event") == "message" and "id" in event["message"]:
                    self.messages[event["message"]["id"]] = self.verdict(event["message"])
                self.cond.notify_all()

    def command(self, cmd):
        with self.cond:
            had = len(self.done)
            self.control.sendall((json.dumps(cmd) + "\n").encode())
            if not self.cond.wait_for(lambda: len(self.done) > had, 60) or not self.done[had]["ok"]:
                raise RuntimeError(f"broker command {cmd['cmd']} failed: {self.done[had:]}")

    def configure(self, **settings):
        self.command(dict(settings, cmd="configure"))

    def wait_connected(self):
        with self.cond:
            if not self.cond.wait_for(lambda: self.logins > 0, 30):
                raise RuntimeError("the relay did not log in to the broker")

    def answers(self, ids, within):
        with self.cond:
            self.cond.wait_for(lambda: ids <= self.messages.keys(), within)
            return {i: self.messages[i] for i in ids if i in self.messages}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """`serve` in a home of its own: one mount holding the file that is read, the shell on."""

    def __init__(self, path, args):
        self.dir = tempfile.mkdtemp(prefix="relay-answers-")
        self.home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        config = os.path.join(self.home, ".config", "quorvane-relay")
        os.makedirs(config)
        os.makedirs(self.work)
        self.file = os.urandom(args.file_mib << 20)
        with open(os.path.join(self.work, "file.bin"), "wb") as f:
            f.write(self.file)
        self.port = free_port()
        self.creds = Credentials.new()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_RELAY_TEST_")}
        self.env.update({"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "NO_COLOR": "1"})
        settings = {"version": 2, "server": {"host": "127.0.0.1", "port": self.port},
                    "filesystem": {"enabled": True, "mounts": [{"name": "work", "path": self.work}]},
                    "shell": {"enabled": True}, "hue": {"enabled": False}, "audio": {"enabled": False},
                    "opencode_acp": {"enabled": False}}
        self.broker = None
        if args.road == "broker":
            identity = nacl.signing.SigningKey.generate()
            key_file = os.path.join(self.home, "dynamic-relay-ed25519.key")
            with open(key_file, "w") as f:
                f.write(base64.b64encode(bytes(identity)).decode() + "\n")
            self.broker = Broker(self.dir, base64.b64encode(bytes(identity.verify_key)).decode())
            settings["dynamic"] = {"enabled": True, "api_base_url": "http://localhost:9",
                                   "websocket_url": f"ws://127.0.0.1:{self.broker.port}/relay",
                                   "relay_identity_id": "answers-relay", "connection_id": "answers-connection",
                                   "workspace_id": "answers", "machine_id": "machine_answers0000",
                                   "private_key_path": key_file}
        with open(os.path.join(config, "config.json"), "w") as f:
            json.dump(settings, f)
        out = subprocess.run([path, "key", "create", "--name", "answers", "--public-key-stdin", "-f", "json"],
                             input=(self.creds.public_key + "\n").encode(), env=self.env, capture_output=True,
                             timeout=30, check=True)
        self.creds.api_key = json.loads(out.stdout)["api_key"]
        self.log = open(os.path.join(self.dir, "relay.log"), "wb")
        self.process = subprocess.Popen(["prlimit", "--nofile=20000:20000", path, "serve"], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log, env=self.env)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if http_once(self.port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        if self.broker:
            # A read's answer is told by its digest (its text is the same every time), a run's by its text.
            self.broker.configure(seed=self.creds.seed, api_key=self.creds.api_key,
                                  digest_bodies=args.scenario != "shell")
            self.broker.wait_connected()

    def pid(self):
        # prlimit execs the program: the relay has its pid.
        return self.process.pid

    def stop(self):
        self.process.kill()
        self.process.wait()
        if self.broker:
            self.broker.stop()


def signed_request(relay, method, target, body=b""):
    return request_head(relay.creds, method, target, body) + body


class Answer:
    """One answer as its bytes come, kept in one buffer; whole once its head and Content-Length bytes came."""

    def __init__(self):
        self.data = bytearray()
        self.body_at = None
        self.length = 0
        self.status = 0
        self.headers = {}

    def feed(self, chunk):
        self.data += chunk
        if self.body_at is None:
            end = self.data.find(b"\r\n\r\n")
            if end < 0:
                return
            lines = self.data[:end].decode("latin-1").split("\r\n")
            self.status = int(lines[0].split()[1])
            self.headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
            self.length = int(self.headers.get("content-length", "0"))
            self.body_at = end + 4

    def whole(self):
        return self.body_at is not None and len(self.data) >= self.body_at + self.length

    def parts(self):
        """(status, headers, body)."""
        return self.status, self.headers, bytes(self.data[self.body_at:self.body_at + self.length])


def http_once(port, request, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        answer = Answer()
        while not answer.whole():
            chunk = s.recv(1 << 20)
            if not chunk:
                raise OSError("closed before a whole answer")
            answer.feed(chunk)
        return answer.parts()


class Probes(threading.Thread):
    """GET /health and a signed GET /api/status once a second: the slowest of each, and those past their bound."""

    def __init__(self, relay):
        super().__init__(daemon=True)
        self.relay = relay
        self.stop = threading.Event()
        self.slowest = {"health": 0.0, "status": 0.0}
        self.late = {"health": 0, "status": 0}
        self.bound = {"health": 1.0, "status": 2.0}
        self.count = 0

    def one(self, name, request):
        start = time.monotonic()
        try:
            status = http_once(self.relay.port, request, timeout=self.bound[name])[0]
        except OSError:
            status = 0
        took = time.monotonic() - start
        self.slowest[name] = max(self.slowest[name], took)
        if status != 200 or took > self.bound[name]:
            self.late[name] += 1

    def run(self):
        while not self.stop.wait(1.0):
            self.count += 1
            self.one("health", b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.one("status", signed_request(self.relay, "GET", "/api/status"))


class Memory(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.start_rss = rss_kib(pid) * 1024
        self.peak = self.start_rss
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.2):
            self.peak = max(self.peak, (rss_kib(self.pid) or 0) * 1024)


def requests_of(args, relay):
    if args.scenario == "shell":
        command = f"head -c {NULS} /dev/zero; head -c {args.stderr_bytes} /dev/zero >&2"
        return "/api/shell/work/run", json.dumps({"command": command}).encode()
    return "/api/filesystem/work/read", json.dumps(
        {"path": "file.bin", "encoding": "base64", "max_bytes": 8388608}).encode()


def judge(args, relay, status, headers, body):
    """"whole", "refused" (503 with Retry-After) or what was wrong."""
    if status == 503 and "retry-after" in headers and not body:
        return "refused"
    if status != 200:
        return f"status {status}"
    answer = json.loads(body)
    if args.scenario == "shell":
        if answer["timed_out"]:
            return "timed out"
        err = min(args.stderr_bytes, KEPT)
        ok = (answer["stdout"] == "\0" * KEPT and answer["stderr"] == "\0" * err and answer["stdout_truncated"]
              and answer["stderr_truncated"] == (args.stderr_bytes > KEPT))
    else:
        ok = base64.b64decode(answer["content"]) == relay.file
    return "whole" if ok else "not byte-exact"


def http_slow(args, relay, report):
    target, body = requests_of(args, relay)
    sockets = []
    for _ in range(args.count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
        s.connect(("127.0.0.1", relay.port))
        s.sendall(signed_request(relay, "POST", target, body))
        s.setblocking(False)
        sockets.append((s, Answer()))
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        for entry in sockets:
            got = 0
            while got < DRAIN:
                try:
                    chunk = entry[0].recv(DRAIN - got)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                entry[1].feed(chunk)
                got += len(chunk)
        time.sleep(min(DRAIN_EVERY, max(0, deadline - time.monotonic())))
    # The rest at full speed, on a larger receive buffer.
    outcomes = {}
    pending = selectors.DefaultSelector()
    for entry in sockets:
        entry[0].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        pending.register(entry[0], selectors.EVENT_READ, entry)
    until = time.monotonic() + 300
    while pending.get_map() and time.monotonic() < until:
        for key, _ in pending.select(1.0):
            s, answer = key.data
            try:
                chunk = s.recv(1 << 16)
            except BlockingIOError:
                continue
            answer.feed(chunk)
            if not answer.whole() and chunk:
                continue
            verdict = judge(args, relay, *answer.parts()) if answer.whole() else "cut short"
            outcomes[verdict] = outcomes.get(verdict, 0) + 1
            pending.unregister(s)
            s.close()
    if pending.get_map():
        outcomes["no whole answer"] = len(pending.get_map())
    report["outcomes"] = outcomes


def http_fast(args, relay, report):
    target, body = requests_of(args, relay)
    outcomes = {}
    lock = threading.Lock()

    def one():
        try:
            verdict = judge(args, relay, *http_once(relay.port, signed_request(relay, "POST", target, body), 120))
        except OSError as e:
            verdict = "failed: " + str(e)
        with lock:
            outcomes[verdict] = outcomes.get(verdict, 0) + 1

    started = time.monotonic()
    threads = [threading.Thread(target=one) for _ in range(args.count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    report["outcomes"] = outcomes
    report["seconds"] = round(time.monotonic() - started, 2)


def broker_run(args, relay, report):
    """The requests go over the link; for slow runs the broker holds its reads back for the run's seconds."""
    target, body = requests_of(args, relay)
    # What a whole read's answer is, byte for byte: the same request over HTTP, alone, at full speed.
    status, _, reference = http_once(relay.port, signed_request(relay, "POST", target, body), 120)
    whole = status == 200 and judge(args, relay, 200, {}, reference) == "whole"
    expected = hashlib.sha256(reference).hexdigest() if whole else None

    def verdict(message):
        if message.get("type") == "error":
            return "error: " + message.get("message", "")
        headers = {k.lower(): v for k, v in message.get("headers", [])}
        if "body_sha256" not in message:
            return judge(args, relay, message["status"], headers, base64.b64decode(message["body_base64"]))
        if message["status"] == 503 and "retry-after" in headers and message["body_len"] == 0:
            return "refused"
        if message["status"] == 200 and message["body_sha256"] == expected:
            return "whole"
        return f"status {message['status']}, not the answer"

    broker = relay.broker
    broker.verdict = verdict
    slow = args.scenario != "fast"
    if slow:
        broker.command({"cmd": "hold_reads"})
    ids = [f"r{i}" for i in range(args.count)]
    for i in ids:
        broker.command({"cmd": "request", "id": i, "method": "POST", "path": target, "body": body.decode(),
                        "headers": [["Content-Type", "application/json"]], "sign": True})
    if slow:
        time.sleep(args.seconds)
        broker.command({"cmd": "release_reads"})
    outcomes = {}
    verdicts = broker.answers(set(ids), within=300)
    for v in verdicts.values():
        outcomes[v] = outcomes.get(v, 0) + 1
    if len(verdicts) < len(ids):
        outcomes["no answer"] = len(ids) - len(verdicts)
    report["outcomes"] = outcomes


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["reads", "shell", "fast"])
    p.add_argument("--relay", required=True)
    p.add_argument("--road", choices=["http", "broker"], default="http")
    p.add_argument("--count", type=int)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--file-mib", type=int, default=8)
    p.add_argument("--stderr-bytes", type=int, default=NULS)
    args = p.parse_args()
    if args.count is None:
        args.count = {"reads": 500, "shell": 300, "fast": 16}[args.scenario]
    relay = Relay(args.relay, args)
    report = {"scenario": args.scenario, "road": args.road, "count": args.count}
    try:
        http_once(relay.port, signed_request(relay, "GET", "/api/status"))
        memory = Memory(relay.pid())
        probes = Probes(relay)
        memory.start()
        probes.start()
        if args.road == "broker":
            broker_run(args, relay, report)
        elif args.scenario == "fast":
            http_fast(args, relay, report)
        else:
            http_slow(args, relay, report)
        probes.stop.set()
        memory.stop.set()
        probes.join()
        memory.join()
        report["rss_rise_mib"] = round((memory.peak - memory.start_rss) / (1 << 20), 1)
        report["slowest_health_s"] = round(probes.slowest["health"], 3)
        report["slowest_status_s"] = round(probes.slowest["status"], 3)
        report["probes"] = probes.count
        report["late_probes"] = probes.late
    finally:
        relay.stop()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
