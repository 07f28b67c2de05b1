#!/usr/bin/python3
"""A loopback HTTP (or HTTPS) peer for the HTTP client's tests.

http_peer.py [--cert FILE --key FILE]
    listens on 127.0.0.1 on a free port, prints the port on one line, then
    serves until it is killed. Paths:

/echo          200, JSON {"method", "path", "headers": [[name, value], ...], "body_hex", "client_port"}
               (the port the request's connection came from)
/status/N      status N, header "X-Peer: yes", body "status N"
/hang          reads the request and never answers
/delay/MS      200 "late" after MS milliseconds
/bytes/N       200 with N bytes "x" and a Content-Length
/chunked/N     200 with N bytes "x", chunked
/redirect      302 to /echo
/stall         200 with a Content-Length of 10, 2 bytes of body, then nothing more
/short         200 with a Content-Length of 10, 2 bytes of body, then the connection closes
"""
import argparse
import http.server
import json
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        context = self.server.tls
        if context is not None:
            # The handshake runs here, on the connection's own thread.
            self.request = context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        parts = path.strip("/").split("/")
        if path == "/echo":
            echo = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
                "client_port": self.client_address[1],
            }
            self.reply(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])
        elif parts[0] == "status" and len(parts) == 2:
            status = int(parts[1])
            self.reply(status, f"status {status}".encode(), [("X-Peer", "yes")])
        elif path == "/hang":
            time.sleep(600)
        elif parts[0] == "delay" and len(parts) == 2:
            time.sleep(int(parts[1]) / 1000)
            self.reply(200, b"late")
        elif parts[0] == "bytes" and len(parts) == 2:
            self.reply(200, b"x" * int(parts[1]))
        elif parts[0] == "chunked" and len(parts) == 2:
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while n > 0:
                piece = min(n, 4096)
                self.wfile.write(b"%x\r\n%s\r\n" % (piece, b"x" * piece))
                n -= piece
            self.wfile.write(b"0\r\n\r\n")
        elif path in ("/stall", "/short"):
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"ab")
            self.wfile.flush()
            if path == "/stall":
                time.sleep(600)
            self.close_connection = True
        elif path == "/redirect":
            self.reply(302, b"", [("Location", "/echo")])
        else:
            self.reply(404, b"no such path")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # many clients connect at once
    tls = None

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
