"""Counts of what the soak did and what it saw, and the time windows of faults."""
import time


class Signed:
    """How many signed requests were sent in each second: the relay remembers
    the key of each one it accepts while the request's timestamp lies within
    its replay window of now."""

    def __init__(self):
        self.per_second = {}

    def add(self, count=1):
        now = int(time.time())
        self.per_second[now] = self.per_second.get(now, 0) + count

    def within(self, window):
        """The requests whose timestamp lies at most `window` seconds back."""
        now = int(time.time())
        return sum(n for second, n in self.per_second.items() if now - second <= window)


class Tally:
    """Per activity: how many requests, how many answered as they must, how many
    answered as they must under a fault, and the failures (a few kept)."""

    def __init__(self):
        self.rows = {}

    def row(self, name):
        return self.rows.setdefault(name, {"requests": 0, "ok": 0, "expected": 0, "failed": 0, "samples": [],
                                           "slowest": 0.0})

    def ok(self, name, reply=None):
        r = self.row(name)
        r["requests"] += 1
        r["ok"] += 1
        if reply is not None:
            r["slowest"] = max(r["slowest"], reply.seconds)

    def expected(self, name, reply=None):
        r = self.row(name)
        r["requests"] += 1
        r["expected"] += 1
        if reply is not None:
            r["slowest"] = max(r["slowest"], reply.seconds)

    def failed(self, name, what):
        r = self.row(name)
        r["requests"] += 1
        r["failed"] += 1
        if len(r["samples"]) < 3:
            r["samples"].append(what[:300])

    def check(self, name, reply, status, predicate=None, fault=False):
        """Counts `reply`: as ok when its status is `status` (and `predicate` holds
        on its JSON body), as expected when `fault` says a fault explains it."""
        good = reply.status == status
        if good and predicate is not None:
            try:
                good = bool(predicate(reply.json()))
            except ValueError:
                good = False
        if good:
            self.ok(name, reply)
        elif fault:
            self.expected(name, reply)
        else:
            self.failed(name, f"{reply.status} {reply.error or reply.body[:200]!r}")
        return good


class Windows:
    """When each fault was active: a fault explains an answer that began or ended
    inside its window, or within `grace` seconds after it."""

    def __init__(self):
        self.spans = {}

    def begin(self, name):
        self.spans.setdefault(name, []).append([time.monotonic(), None])

    def end(self, name):
        self.spans[name][-1][1] = time.monotonic()

    def explains(self, name, started, grace=2.0):
        now = time.monotonic()
        for start, end in self.spans.get(name, []):
            stop = (end if end is not None else now) + grace
            if start - 0.5 <= now and started <= stop:
                return True
        return False
