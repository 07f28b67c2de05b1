"""The event sinks as the soak sees them: when each was registered and healthy,
and whether every event published meanwhile reached it, in order."""
import time


class SinkState:
    def __init__(self, name, peer, token):
        self.name = name
        self.peer = peer
        self.token = token
        self.healthy = []  # [start, end] wall-clock spans: registered, answering 200 at once
        self.faulty = False
        self.registrations = 0

    async def register(self, ctx):
        reply = await ctx.api.call("PUT", "/api/events/sink", {
            "sink_id": self.name, "url": f"http://127.0.0.1:{self.peer.port}/events", "token": self.token,
            "lease_secs": 60})
        ctx.tally.check("sink register", reply, 200, lambda b: isinstance(b["live_acp_sessions"], int))
        if reply.status == 200:
            self.registrations += 1
            if not self.faulty and (not self.healthy or self.healthy[-1][1] is not None):
                self.healthy.append([time.time(), None])

    def unhealthy(self):
        """From now on the sink stalls or refuses: no span is healthy until `recovered`."""
        self.faulty = True
        if self.healthy and self.healthy[-1][1] is None:
            self.healthy[-1][1] = time.time()

    def recovered(self):
        self.faulty = False


def delivered(sink):
    """(session id, seq, publication time) of every event the sink received, in arrival order."""
    out = []
    for request in list(sink.peer.received):
        for event in request.get("events") or []:
            env = event.get("envelope", {})
            out.append((event.get("session_id"), env.get("seq"), env.get("at")))
    return out


def in_order(sequence, contiguous=True):
    """The first (session, previous seq, seq) where a session's seqs do not rise
    (by exactly one when `contiguous`), or None."""
    last = {}
    for session, seq, _ in sequence:
        if session in last and (seq != last[session] + 1 if contiguous else seq <= last[session]):
            return session, last[session], seq
        last[session] = seq
    return None


def wall_time(rfc3339):
    """Seconds since the epoch of an RFC 3339 UTC time with up to nine fraction digits."""
    from datetime import datetime, timezone
    text = rfc3339.replace("Z", "").replace("+00:00", "")
    whole, _, fraction = text.partition(".")
    base = datetime.fromisoformat(whole).replace(tzinfo=timezone.utc).timestamp()
    return base + (float("0." + fraction) if fraction else 0.0)


def missing_from(reference, sink, margin=1.5):
    """Events of `reference` published while `sink` was healthy (with `margin`
    seconds off each end of each span) that did not reach `sink`."""
    got = {(s, q) for s, q, _ in delivered(sink)}
    spans = [(a + margin, (b if b is not None else time.time()) - margin) for a, b in sink.healthy]
    lost = []
    for session, seq, at in reference:
        when = wall_time(at)
        if any(a <= when <= b for a, b in spans) and (session, seq) not in got:
            lost.append((session, seq))
    return lost
