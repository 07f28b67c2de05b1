#!/usr/bin/python3
"""Asks the relay for /health once a second, each time on a new connection, and
prints one JSON line per probe: {"wall", "seconds", "status"} (status 0: no
answer within 5 s). Runs in its own process so that the soak's own work never
delays a probe."""
import json
import socket
import sys
import time


def probe(port):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.settimeout(5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        status = 0
    return status, time.monotonic() - start


def main():
    port, interval = int(sys.argv[1]), float(sys.argv[2])
    while True:
        begun = time.monotonic()
        status, seconds = probe(port)
        print(json.dumps({"wall": time.time(), "seconds": seconds, "status": status}), flush=True)
        time.sleep(max(0.0, interval - (time.monotonic() - begun)))


if __name__ == "__main__":
    sys.exit(main())
