"""Requests written byte by byte on a socket of their own, for the clients
that misbehave: those that stop half-way, go away early or are slow."""
import asyncio

from api import signed_headers


def request_head(creds, method, target, body, length=None, content_type="application/json"):
    headers = signed_headers(creds, method, target, body)
    headers["Host"] = "127.0.0.1"
    headers["Content-Length"] = str(len(body) if length is None else length)
    if content_type:
        headers["Content-Type"] = content_type
    return (f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
            + "\r\n").encode()


async def read_status(reader, within):
    """The status of the answer, or 0 when the server closed without one, or None on no word in time."""
    try:
        line = await asyncio.wait_for(reader.readline(), within)
    except asyncio.TimeoutError:
        return None
    except ConnectionError:
        return 0
    return int(line.split()[1]) if line.startswith(b"HTTP/1.1 ") else 0


async def leave_after(ctx, method, target, body, seconds, read=0):
    """Sends a whole request, reads at most `read` bytes of the answer, and
    closes the connection after `seconds`."""
    r, w = await asyncio.open_connection("127.0.0.1", ctx.world.port)
    w.write(request_head(ctx.world.creds, method, target, body) + body)
    await w.drain()
    if read:
        try:
            await asyncio.wait_for(r.read(read), seconds)
        except asyncio.TimeoutError:
            pass
    else:
        await asyncio.sleep(seconds)
    w.close()
