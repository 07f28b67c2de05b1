"""Signed requests to the relay's API, as a Tamsek caller sends them: an API
key, an ed25519 signature over the canonical text, a timestamp and a fresh
nonce per request."""
import asyncio
import base64
import os
import secrets
import sys
import time
import urllib.parse
from dataclasses import dataclass

import aiohttp
import nacl.signing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import signer  # noqa: E402  the independent signer the tests use
from tally import Signed  # noqa: E402

# Every request signed here, by the clients and by the faults alike.
SIGNED = Signed()


@dataclass
class Reply:
    status: int  # 0: no answer (the text says why)
    body: bytes
    seconds: float
    error: str = ""

    def json(self):
        import json
        return json.loads(self.body)


@dataclass
class Credentials:
    seed: str  # base64 ed25519 seed
    public_key: str
    api_key: str = ""

    @staticmethod
    def new():
        key = nacl.signing.SigningKey.generate()
        return Credentials(base64.b64encode(bytes(key)).decode(), base64.b64encode(bytes(key.verify_key)).decode())


def signed_headers(creds, method, target, body):
    """The headers that authenticate one request of `method` to `target` (path and query)."""
    split = urllib.parse.urlsplit(target)
    timestamp = str(int(time.time()))
    nonce = secrets.token_hex(12)
    SIGNED.add()
    text = signer.canonical(method, split.path, split.query, timestamp, nonce, body)
    signature = nacl.signing.SigningKey(base64.b64decode(creds.seed)).sign(text).signature
    return {
        "Authorization": "Bearer " + creds.api_key,
        "X-Relay-Signature": base64.b64encode(signature).decode(),
        "X-Relay-Timestamp": timestamp,
        "X-Relay-Nonce": nonce,
    }


class Api:
    """A keep-alive client of one relay; many coroutines may call it at once."""

    def __init__(self, port, creds, connections=32):
        self.base = f"http://127.0.0.1:{port}"
        self.creds = creds
        self.connections = connections
        self.session = None
        self.open()

    def open(self):
        self.session = aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(limit=self.connections, force_close=False),
            auto_decompress=False, skip_auto_headers=("User-Agent",))

    async def close(self):
        """Closes every kept connection (a later call opens new ones)."""
        if self.session is not None:
            await self.session.close()
            self.session = None

    async def reopen(self):
        await self.close()
        self.open()

    async def call(self, method, target, body=None, content_type=None, timeout=40.0):
        """One signed request; `body` is bytes, or a JSON-able value sent as JSON."""
        if body is not None and not isinstance(body, (bytes, bytearray)):
            import json
            body = json.dumps(body).encode()
            content_type = content_type or "application/json"
        data = bytes(body) if body is not None else b""
        headers = signed_headers(self.creds, method, target, data)
        if content_type:
            headers["Content-Type"] = content_type
        start = time.monotonic()
        try:
            async with self.session.request(method, self.base + target, data=data if body is not None else None,
                                            headers=headers,
                                            timeout=aiohttp.ClientTimeout(total=timeout)) as res:
                payload = await res.read()
                return Reply(res.status, payload, time.monotonic() - start)
        except asyncio.TimeoutError:
            return Reply(0, b"", time.monotonic() - start, "no answer within %.0f s" % timeout)
        except aiohttp.ClientError as e:
            return Reply(0, b"", time.monotonic() - start, type(e).__name__ + ": " + str(e))
