"""The fake peers of tests/peers as child processes of the soak: the broker,
the Hue bridge and the event sinks, each on loopback."""
import asyncio
import json
import os
import queue
import signal
import subprocess
import threading
import time

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers")
PYTHON = "/usr/bin/python3"


def write_atomically(path, value):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(temp, path)


class Peer:
    """A peer script whose standard output is read line by line on a thread."""

    def __init__(self, name, args, log_dir, env=None):
        self.name = name
        self.lines = queue.Queue()
        self.stderr = open(os.path.join(log_dir, name + ".err"), "wb")
        self.proc = subprocess.Popen([PYTHON, os.path.join(PEERS, args[0])] + args[1:], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=env, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.on_line(line.decode(errors="replace").rstrip("\n"))
        self.lines.put(None)

    def on_line(self, line):
        self.lines.put(line)

    def first_line(self, within=30):
        try:
            line = self.lines.get(timeout=within)
        except queue.Empty:
            line = None
        if line is None:
            raise RuntimeError(f"{self.name} printed nothing within {within} s")
        return line

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.stderr.close()


class Sink(Peer):
    """An event sink; every request it received, as it printed it, in order."""

    def __init__(self, name, log_dir):
        self.script = os.path.join(log_dir, name + "-script.json")
        write_atomically(self.script, {})
        self.received = []
        self.port = None
        super().__init__(name, ["event_sink.py", "--script", self.script], log_dir)
        self.port = int(self.first_line())

    def on_line(self, line):
        if self.port is None:
            return super().on_line(line)
        record = json.loads(line)
        record["wall"] = time.time()
        self.received.append(record)

    def answer(self, status=200, stall=0):
        write_atomically(self.script, {"status": status, "stall": stall})


class Bridge(Peer):
    """The fake Hue bridge on 127.0.0.2 with a certificate of the soak's CA."""

    HOST = "127.0.0.2"

    def __init__(self, log_dir, cert, key, app_key, fixture):
        self.script = os.path.join(log_dir, "bridge-script.json")
        write_atomically(self.script, {})
        fixture_file = os.path.join(log_dir, "bridge-fixture.json")
        write_atomically(fixture_file, fixture)
        super().__init__("bridge", ["fake_hue_bridge.py", "--host", self.HOST, "--cert", cert, "--key", key,
                                    "--app-key", app_key, "--fixture", fixture_file,
                                    "--requests", os.path.join(log_dir, "bridge-requests.jsonl"),
                                    "--script", self.script, "--lifetime", "86400"], log_dir)
        self.https_port, self.http_port = map(int, self.first_line().split())

    def answer_all(self, paths, entry):
        """Answers every "METHOD PATH" of `paths` with the scripted `entry`; None: the fixture again."""
        write_atomically(self.script, {p: entry for p in paths} if entry is not None else {})


class Broker(Peer):
    """The fake broker, driven through its control port from the soak's loop."""

    def __init__(self, log_dir, relay_public_key):
        super().__init__("broker", ["fake_broker.py", "--relay-public-key", relay_public_key], log_dir)
        ports = json.loads(self.first_line())
        self.port, self.control_port = ports["port"], ports["control_port"]
        self.reader_w = self.writer = None
        self.events = []  # every report, with the soak's clock
        self.waiters = []
        self.lock = None

    async def connect(self):
        self.reader_w, self.writer = await asyncio.open_connection("127.0.0.1", self.control_port)
        self.lock = asyncio.Lock()
        self.done = asyncio.Queue()
        self.pump = asyncio.get_running_loop().create_task(self._pump())

    async def _pump(self):
        while line := await self.reader_w.readline():
            event = json.loads(line)
            event["wall"] = time.time()
            if event.get("event") in ("done", "load"):
                await self.done.put(event)
            else:
                self.events.append(event)

    async def command(self, cmd, within=60):
        """Sends one command; its report ("load" for a load run, then "done")."""
        async with self.lock:
            self.writer.write((json.dumps(cmd) + "\n").encode())
            await self.writer.drain()
            result = {}
            while True:
                event = await asyncio.wait_for(self.done.get(), within)
                if event["event"] == "load":
                    result["load"] = event
                else:
                    result.update(done=event)
                    return result

    def logins(self):
        return [e for e in self.events if e.get("event") == "authenticate" and e.get("valid")]

    async def wait_login(self, count, within):
        deadline = time.monotonic() + within
        while len(self.logins()) < count:
            if time.monotonic() > deadline:
                return False
            await asyncio.sleep(0.05)
        return True

    async def close(self):
        if self.writer is not None:
            self.writer.close()
            self.pump.cancel()
