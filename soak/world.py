"""Everything the soak runs against: a private HOME with the settings file, two
mounts, a key binding, the identity key of the broker link, the bridge's
certificates, the fake peers, the fake coding agent on PATH and `serve`."""
import base64
import io
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import wave

import nacl.signing

from api import Credentials
from peers import PEERS, Bridge, Broker, Sink

APP_KEY = "soak-app-key-0123456789"
BRIDGE_ID = "ecb5fafffe0a1b2c"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tone_wav(seconds, rate=22050):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = int(seconds * rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(frames)))
    return out.getvalue()


def bridge_fixture():
    return {
        "light": [
            {"id": "L1", "type": "light", "metadata": {"name": "Desk"}, "on": {"on": True},
             "dimming": {"brightness": 50.0}, "color": {"xy": {"x": 0.7006, "y": 0.2993}, "gamut_type": "C"}},
            {"id": "L2", "type": "light", "metadata": {"name": "Shelf"}, "on": {"on": False},
             "dimming": {"brightness": 100}, "color_temperature": {"mirek": 366, "mirek_valid": True}},
        ],
        "device": [{"id": "D1", "metadata": {"name": "Lamps"},
                    "services": [{"rid": "L1", "rtype": "light"}, {"rid": "L2", "rtype": "light"}]}],
        "room": [{"id": "R1", "metadata": {"name": "Living"}, "children": [{"rid": "D1", "rtype": "device"}],
                  "services": [{"rid": "G1", "rtype": "grouped_light"}]}],
        "zone": [],
        "grouped_light": [{"id": "G1", "on": {"on": False}}],
        "scene": [{"id": "S1", "metadata": {"name": "Evening"}, "group": {"rid": "R1", "rtype": "room"},
                   "actions": [], "speed": 0.5, "status": {"active": "inactive"}}],
        "bridge": [{"id": "B1", "bridge_id": BRIDGE_ID, "owner": {"rid": "D1", "rtype": "device"}}],
    }


def make_certificates(folder):
    """A CA and a bridge certificate naming the bridge id as its common name."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(os.path.join(folder, "leaf.cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=soak-ca",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", "bridge.key", "-out", "bridge.csr", "-subj", "/CN=" + BRIDGE_ID)
    run("x509", "-req", "-in", "bridge.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "bridge.pem", "-days", "2", "-extfile", "leaf.cnf")
    return [os.path.join(folder, n) for n in ("ca.pem", "bridge.pem", "bridge.key")]


# The fake agent streams each prompt's answer in chunks, so a prompt lasts long
# enough to be killed in the middle of it.
AGENT_SCENARIO = {
    "session_id": "ses_soak_${unique}",
    "on": {"session/prompt": {"steps": [
        {"do": "updates", "count": 8, "update": {"sessionUpdate": "agent_message_chunk", "messageId": "m",
                                                   "content": {"type": "text", "text": "part ${n}"}}},
        {"do": "sleep", "ms": 150},
        {"do": "updates", "count": 8, "update": {"sessionUpdate": "agent_message_chunk", "messageId": "m",
                                                   "content": {"type": "text", "text": "more ${n}"}}},
        {"do": "sleep", "ms": 150},
        {"do": "default"},
    ]}},
    "max_secs": 900,
}


class World:
    def __init__(self, relay, keep=False):
        self.relay = os.path.abspath(relay)
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix="relay-soak-")
        self.logs = os.path.join(self.dir, "logs")
        self.home = os.path.join(self.dir, "home")
        self.config_dir = os.path.join(self.home, ".config", "quorvane-relay")
        self.work = os.path.join(self.dir, "mounts", "work")
        self.shelf = os.path.join(self.dir, "mounts", "shelf")
        for d in (self.logs, self.config_dir, self.work, self.shelf):
            os.makedirs(d)
        for i in range(20):
            with open(os.path.join(self.shelf, f"note-{i}.txt"), "w") as f:
                f.write("".join(f"line {j} of note {i}: {'needle' if j % 7 == 0 else 'hay'}\n" for j in range(50)))
        with open(os.path.join(self.shelf, "big.bin"), "wb") as f:
            f.write(os.urandom(8 << 20))
        self.peers = []
        self.process = None
        self.port = free_port()
        self.creds = Credentials.new()
        identity = nacl.signing.SigningKey.generate()
        self.identity_file = os.path.join(self.home, "dynamic-relay-ed25519.key")
        with open(self.identity_file, "w") as f:
            f.write(base64.b64encode(bytes(identity)).decode() + "\n")
        self.identity_public = base64.b64encode(bytes(identity.verify_key)).decode()

    def start_peers(self):
        self.ca, cert, key = make_certificates(self.logs)
        self.bridge = Bridge(self.logs, cert, key, APP_KEY, bridge_fixture())
        self.broker = Broker(self.logs, self.identity_public)
        self.sinks = [Sink("sink-a", self.logs), Sink("sink-b", self.logs)]
        self.peers = [self.bridge, self.broker, *self.sinks]
        # The fake agent as `opencode` on the relay's PATH.
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        os.symlink(os.path.join(os.path.abspath(PEERS), "fake_acp_agent.py"), os.path.join(self.bin, "opencode"))
        self.scenario = os.path.join(self.logs, "agent-scenario.json")
        with open(self.scenario, "w") as f:
            json.dump(AGENT_SCENARIO, f)

    def settings(self):
        return {
            "version": 2,
            "server": {"host": "127.0.0.1", "port": self.port, "allowed_origins": ["https://app.tamsek.com"],
                       "tls_cert_path": None,
                       "tls_key_path": None},
            "hue": {"enabled": True},
            "filesystem": {"enabled": True, "mounts": [
                {"name": "work", "path": self.work, "read_only": False},
                {"name": "shelf", "path": self.shelf, "read_only": True}]},
            "opencode_acp": {"enabled": True, "agent": "opencode",
                             "opencode": {"command": "opencode", "args": ["acp"]},
                             "omp": {"command": "omp", "args": ["acp"]}, "max_sessions": 8},
            "dynamic": {"enabled": True, "api_base_url": "http://localhost:9",
                        "websocket_url": f"ws://127.0.0.1:{self.broker.port}/relay",
                        "relay_identity_id": "soak-relay", "connection_id": "soak-connection",
                        "workspace_id": "soak-workspace", "machine_id": "machine_soak0000000",
                        "private_key_path": self.identity_file},
            "audio": {"enabled": True, "max_clip_bytes": 16777216, "max_concurrent_clips": 8},
            "shell": {"enabled": True},
        }

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("RUST_LOG", "COMSPEC") and not k.startswith("QUORVANE_RELAY_TEST_")}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "NO_COLOR": "1",
            "PATH": self.bin + ":" + env.get("PATH", "/usr/bin:/bin"),
            "no_proxy": "127.0.0.1,127.0.0.2,localhost",
            "SDL_AUDIODRIVER": "disk",
            "SDL_DISKAUDIOFILE": "/dev/null",
            "FAKE_ACP_SCENARIO": self.scenario,
            "QUORVANE_RELAY_TEST_EXTRA_CA_FILE": self.ca,
            "QUORVANE_RELAY_TEST_HUE_HTTPS_PORT": str(self.bridge.https_port),
            "QUORVANE_RELAY_TEST_HUE_HTTP_PORT": str(self.bridge.http_port),
            # Nothing is discovered: pairing names the bridge's address.
            "QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL": "http://127.0.0.1:9/",
            "QUORVANE_RELAY_TEST_HUE_SSDP_TARGET": "127.0.0.1:9",
        })
        return env

    def write_settings(self):
        self.settings_text = json.dumps(self.settings(), indent=2)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            f.write(self.settings_text)

    def bind_key(self):
        out = subprocess.run([self.relay, "key", "create", "--name", "soak", "--public-key-stdin", "-f", "json"],
                             input=(self.creds.public_key + "\n").encode(), env=self.env(), capture_output=True,
                             timeout=30, check=True)
        self.creds.api_key = json.loads(out.stdout)["api_key"]

    def start_relay(self, within=30):
        self.log_path = os.path.join(self.logs, "relay.log")
        log = open(self.log_path, "wb")
        self.process = subprocess.Popen([self.relay, "serve", "--host", "127.0.0.1", "--port", str(self.port)],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env())
        log.close()
        deadline = time.monotonic() + within
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("serve ended during start-up:\n" + self.log_tail())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("serve did not answer /health in time:\n" + self.log_tail())
            time.sleep(0.05)

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def log_count(self, text):
        with open(self.log_path, errors="replace") as f:
            return sum(line.count(text) for line in f)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for p in self.peers:
            p.stop()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
