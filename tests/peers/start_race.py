#!/usr/bin/python3
"""Clients of a relay's shell that start children which fail beside ones that run.

start_race.py --seed S --api-key K --url http://127.0.0.1:PORT/api/shell/MOUNT/run
              [--clients 16] [--seconds 90] [--letters 200000]

Each client, on a connection of its own, alternates a run of `echo` with one
argument of LETTERS letters (more than exec takes: the start fails with
"Argument list too long") and a run of `echo WORD` with a word of its own,
until SECONDS have passed. Prints one JSON line: how many of each were sent
and answered as they should be, and the first wrong answers.
"""
import argparse
import base64
import hashlib
import http.client
import json
import sys
import threading
import time
import urllib.parse

import nacl.signing

MAX_WRONG = 10


def signed(key, api_key, path, nonce, body):
    timestamp = str(int(time.time()))
    text = "\n".join(["POST", path, "", timestamp, nonce, hashlib.sha256(body).hexdigest()]).encode()
    return {
        "Authorization": "Bearer " + api_key,
        "X-Relay-Signature": base64.b64encode(key.sign(text).signature).decode(),
        "X-Relay-Timestamp": timestamp,
        "X-Relay-Nonce": nonce,
        "Content-Type": "application/json",
    }


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {"refused": 0, "refused_right": 0, "words": 0, "words_right": 0}
        self.wrong = []

    def add(self, kind, right, what):
        with self.lock:
            self.counts[kind] += 1
            if right:
                self.counts[kind + "_right"] += 1
            elif len(self.wrong) < MAX_WRONG:
                self.wrong.append(what)


def refused_right(status, body):
    try:
        error = json.loads(body).get("error", "")
    except ValueError:
        return False
    return status == 500 and error.startswith("failed to start /bin/sh: ") and "rgument list too long" in error


def word_right(status, body, word):
    try:
        answer = json.loads(body)
    except ValueError:
        return False
    return status == 200 and answer.get("exit_code") == 0 and answer.get("stdout") == word + "\n"


def client(index, args, key, url, until, tally):
    conn = None
    n = 0
    long_command = "echo " + "a" * args.letters
    while time.monotonic() < until:
        n += 1
        refused = n % 2 == 1
        word = "w%dx%d" % (index, n)
        command = long_command if refused else "echo " + word
        body = json.dumps({"command": command, "timeout_seconds": 20}).encode()
        headers = signed(key, args.api_key, url.path, "race-%d-%d-%d" % (index, n, time.time_ns()), body)
        try:
            if conn is None:
                conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
            conn.request("POST", url.path, body=body, headers=headers)
            res = conn.getresponse()
            status, text = res.status, res.read().decode("utf-8", "replace")
        except Exception as e:  # noqa: BLE001 - a lost answer is a wrong one
            status, text = 0, repr(e)
            if conn is not None:
                conn.close()
            conn = None
        if refused:
            tally.add("refused", refused_right(status, text), {"sent": "long", "status": status, "body": text[:300]})
        else:
            tally.add("words", word_right(status, text, word), {"sent": word, "status": status, "body": text[:300]})
    if conn is not None:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seed", required=True)
    p.add_argument("--api-key", required=True)
    p.add_argument("--url", required=True)
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--seconds", type=float, default=90)
    p.add_argument("--letters", type=int, default=200000)
    args = p.parse_args()
    key = nacl.signing.SigningKey(base64.b64decode(args.seed))
    url = urllib.parse.urlsplit(args.url)
    tally = Tally()
    until = time.monotonic() + args.seconds
    threads = [threading.Thread(target=client, args=(i, args, key, url, until, tally)) for i in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(dict(tally.counts, wrong=tally.wrong)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
