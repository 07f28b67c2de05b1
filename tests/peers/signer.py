#!/usr/bin/python3
"""An independent client that signs relay API requests with ed25519.

keygen                       -> prints {"seed": b64, "public_key": b64}
request --seed S --api-key K --method M --url U [--body-file F] [--nonce N]
        [--timestamp T] [--content-type C] [--header 'Name: value' ...]
        [--repeat N] [--sign-path P] [--sign-body-file F] [--signature S]
        [--sign-query Q] [--non-canonical-s] [--print-headers]
        [--parallel N] [--timeout SECONDS]
                             -> sends the request (N times) and prints one JSON
                                line per answer: {"status", "headers", "body"};
                                with --print-headers it sends nothing and prints
                                the headers it would send as one JSON object;
                                with --parallel N it sends N at once, each with
                                the nonce NONCE-i

The canonical text is: method, path, query, timestamp, [nonce,] sha256(body),
joined by line feeds; the body hash covers POST, PUT and PATCH bodies only.
"""
import argparse
import base64
import hashlib
import http.client
import json
import sys
import time
import urllib.parse

import nacl.signing

# The order of the ed25519 group; S + L is the same scalar in a form strict verifiers refuse.
GROUP_ORDER = 2**252 + 27742317777372353535851937790883648493


def canonical(method, path, query, timestamp, nonce, body):
    hashed = body if method in ("POST", "PUT", "PATCH") else b""
    lines = [method, path, query, timestamp]
    if nonce:
        lines.append(nonce)
    lines.append(hashlib.sha256(hashed).hexdigest())
    return "\n".join(lines).encode()


def keygen():
    key = nacl.signing.SigningKey.generate()
    print(json.dumps({
        "seed": base64.b64encode(bytes(key)).decode(),
        "public_key": base64.b64encode(bytes(key.verify_key)).decode(),
    }))


def signed_headers(args, key, url, body, sign_body, nonce):
    timestamp = args.timestamp if args.timestamp is not None else str(int(time.time()))
    sign_path = args.sign_path if args.sign_path is not None else url.path
    sign_query = args.sign_query if args.sign_query is not None else url.query
    text = canonical(args.method, sign_path, sign_query, timestamp, nonce, sign_body)
    raw = key.sign(text).signature
    if args.non_canonical_s:
        s = int.from_bytes(raw[32:], "little") + GROUP_ORDER
        raw = raw[:32] + s.to_bytes(32, "little")
    signature = args.signature if args.signature is not None else base64.b64encode(raw).decode()
    headers = {
        "Authorization": "Bearer " + args.api_key,
        "X-Relay-Signature": signature,
        "X-Relay-Timestamp": timestamp,
    }
    if nonce is not None:
        headers["X-Relay-Nonce"] = nonce
    if args.content_type:
        headers["Content-Type"] = args.content_type
    for h in args.header or []:
        name, _, value = h.partition(":")
        headers[name.strip()] = value.strip()
    return headers


def send(args, url, target, body, headers):
    """One request on a connection of its own; its answer as one JSON line."""
    if url.scheme == "https":
        import ssl
        ctx = ssl.create_default_context(cafile=args.cafile) if args.cafile else ssl._create_unverified_context()
        conn = http.client.HTTPSConnection(url.hostname, url.port, timeout=args.timeout, context=ctx)
    else:
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=args.timeout)
    try:
        conn.request(args.method, target, body=body if body or args.method in ("POST", "PUT", "PATCH") else None,
                     headers=headers)
        res = conn.getresponse()
        data = res.read()
        return json.dumps({
            "status": res.status,
            "headers": {k.lower(): v for k, v in res.getheaders()},
            "body": data.decode("utf-8", "replace"),
        })
    finally:
        conn.close()


def parallel(args, key, url, target, body, sign_body):
    """--parallel N: N requests at once, each on its own connection with the
    nonce NONCE-i; one line per answer in the order they come ("status" 0 and
    the error as "body" for a request that got none)."""
    import resource
    import threading
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 1 << 16,) * 2)
    threading.stack_size(256 * 1024)
    out = threading.Lock()
    prefix = args.nonce if args.nonce is not None else "parallel-%d" % time.time_ns()
    all_headers = [signed_headers(args, key, url, body, sign_body, "%s-%d" % (prefix, i)) for i in range(args.parallel)]

    def one(headers):
        try:
            line = send(args, url, target, body, headers)
        except Exception as e:  # noqa: BLE001 - every failure is reported as a line
            line = json.dumps({"status": 0, "headers": {}, "body": repr(e)})
        with out:
            print(line, flush=True)

    threads = [threading.Thread(target=one, args=(h,)) for h in all_headers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def request(args):
    key = nacl.signing.SigningKey(base64.b64decode(args.seed))
    url = urllib.parse.urlsplit(args.url)
    target = url.path + ("?" + url.query if "?" in args.url else "")
    body = open(args.body_file, "rb").read() if args.body_file else b""
    sign_body = open(args.sign_body_file, "rb").read() if args.sign_body_file else body
    if args.parallel:
        return parallel(args, key, url, target, body, sign_body)
    headers = signed_headers(args, key, url, body, sign_body, args.nonce)
    if args.print_headers:
        # For a caller that sends the request on a connection of its own.
        print(json.dumps(headers), flush=True)
        return
    for _ in range(args.repeat):
        print(send(args, url, target, body, headers), flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("keygen")
    r = sub.add_parser("request")
    r.add_argument("--seed", required=True)
    r.add_argument("--api-key", required=True)
    r.add_argument("--method", default="GET")
    r.add_argument("--url", required=True)
    r.add_argument("--body-file")
    r.add_argument("--sign-body-file")
    r.add_argument("--sign-path")
    r.add_argument("--sign-query")
    r.add_argument("--nonce")
    r.add_argument("--timestamp")
    r.add_argument("--signature")
    r.add_argument("--content-type")
    r.add_argument("--header", action="append")
    r.add_argument("--repeat", type=int, default=1)
    r.add_argument("--cafile")
    r.add_argument("--non-canonical-s", action="store_true")
    r.add_argument("--print-headers", action="store_true")
    r.add_argument("--parallel", type=int, default=0)
    r.add_argument("--timeout", type=float, default=30)
    args = p.parse_args()
    if args.cmd == "keygen":
        keygen()
    else:
        request(args)


if __name__ == "__main__":
    sys.exit(main())
