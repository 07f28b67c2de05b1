"""The soak's one table: what it did, the faults and what they showed, and each
check with its figure, its bound and whether it held."""
import time

from ledger import delivered, in_order, missing_from
from limits import DB_CONNECTIONS, LEVEL_FROM, LEVEL_MARGIN_MIB, LEVEL_SPAN, NONCE_BYTES


# What a sanitizer, the C++ runtime or a fatal signal leaves in the log.
CRASH_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "terminate called", "Segmentation fault",
               "Aborted")


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


class Report:
    def __init__(self, ctx, checker, final, seconds):
        self.ctx, self.checker, self.final, self.seconds = ctx, checker, final, seconds
        self.rows = []  # (section, what, figure, bound, held)

    def add(self, section, what, figure, bound, held):
        self.rows.append((section, what, figure, bound, held))

    def build(self):
        ctx, c, final = self.ctx, self.checker, self.final
        for name, r in sorted(ctx.tally.rows.items()):
            figure = f"{r['requests']} sent, {r['ok']} right"
            if r["expected"]:
                figure += f", {r['expected']} refused under a fault"
            if r["failed"]:
                figure += f", {r['failed']} WRONG: " + " | ".join(r["samples"])
            if r["slowest"]:
                figure += f"; slowest {r['slowest']:.2f} s"
            self.add("load", name, figure, "every answer right", r["failed"] == 0)
        for fault, at, what, held in ctx.notes:
            self.add("fault", f"{fault} @{at:.0f}s", what, "as a real peer would", held)

        self.add("check", "checkpoints", f"{c.checkpoints} (every 10 s and at the end)", "-", True)
        by_check = {}
        for at, check, figure in c.failures:
            by_check.setdefault(check, []).append(f"@{at:.0f}s {figure}")

        def failures(check):
            found = by_check.get(check, [])
            return "; FAILED " + ", ".join(found[:3]) if found else ""

        self.add("check", "serve running", "yes" if ctx.world.process.poll() is None else
                 f"ended with {ctx.world.process.returncode}", "never ends", ctx.world.process.poll() is None)
        self.add("check", "/health", f"{len(c.probe.samples)} probes, slowest {c.worst_health:.3f} s"
                 + failures("health"), "200 within 1 s", "health" not in by_check)
        headroom = ctx.rss_headroom_mib
        keys_now = c.rss_series[-1][2] if c.rss_series else 0
        keys_most = max((keys for *_, keys, _ in c.rss_series), default=0)
        self.add("check", "RSS after warm-up", f"warm {mib(c.rss_warm or 0)} with {c.keys_warm} keys remembered, "
                 f"max {mib(c.rss_max)}; up to {keys_most} keys remembered, {keys_now} at the end" + failures("RSS"),
                 f"<= warm + (keys - keys when warm) x {NONCE_BYTES} B + {headroom} MiB of faults",
                 "RSS" not in by_check)
        self.add("check", "RSS at each checkpoint", ", ".join(
            f"{at:.0f}s {rss / 1024:.0f}{'' if quiet else '*'}" for at, rss, _, quiet in c.rss_series)
            + " MiB (*: a fault ran)", "-", True)
        level = c.level()
        if level is None:
            self.add("check", "RSS level at the end", f"not judged: a run of {ctx.seconds} s", f"runs of {LEVEL_FROM} s "
                     "or more", None)
        else:
            def shown(v):
                return "none" if v is None else f"{v:.1f} MiB"
            self.add("check", "RSS level at the end", f"RSS less keys x {NONCE_BYTES} B at checkpoints without a "
                     f"fault: most {shown(level['last'])} over the last {LEVEL_SPAN} s, {shown(level['before'])} "
                     f"over the {LEVEL_SPAN} s before", f"last <= before + {LEVEL_MARGIN_MIB} MiB", level["held"])
        base = c.base or {"fds": {}, "threads": 0}
        base_fds = sum(base["fds"].values())
        if final:
            end_fds = sum(final["fds"].values())
            extra = ", ".join(f"{k} +{v}" for k, v in final["extra"].items()) or "none above base"
            self.add("check", "descriptors", f"base {base_fds}, max {c.fd_max}, end {end_fds} ({extra}), "
                                             f"settled in {final['seconds']:.1f} s" + failures("descriptors"),
                     f"end <= base (+<=8 cached client connections, state.db <= {DB_CONNECTIONS}); loaded <= base + 700",
                     final["fds_ok"] and "descriptors" not in by_check)
            names = final["thread_names"]
            extra_threads = ", ".join(f"{n} +{k - base['thread_names'].get(n, 0)}" for n, k in names.items()
                                      if k > base["thread_names"].get(n, 0))
            self.add("check", "threads", f"base {base['threads']}, max {c.thread_max}, end {final['threads']}"
                     + (f" ({extra_threads})" if extra_threads else "") + failures("threads"), "end <= base; loaded <= base + 8",
                     final["threads"] <= base["threads"] and "threads" not in by_check)
            left = ", ".join(f"{p} {s} {cmd[:40]}" for p, s, cmd in final["kids"])
            spawners = ", ".join(str(p) for p in c.spawners) or "none"
            end_spawners = ", ".join(f"{p} {s}" for p, s, _ in final["spawners"]) or "none"
            self.add("check", "children", f"spawner {spawners}; max {c.child_max} below it, end {len(final['kids'])} "
                     f"{left + ' ' if left else ''}(spawner at the end: {end_spawners})" + failures("children") + failures("warm-up"),
                     "one spawner, none below it at the end; none unreaped",
                     final["spawner"] is not None and not final["kids"] and "children" not in by_check
                     and "warm-up" not in by_check)
        self.add("check", "state.db and settings", f"{sum(c.integrity)}/{len(c.integrity)} checks ok"
                 + failures("state.db integrity") + failures("settings file"),
                 "integrity_check ok; settings unchanged JSON", all(c.integrity) and bool(c.integrity))
        crashes = sum(ctx.world.log_count(t) for t in CRASH_MARKS)
        self.add("check", "relay log", f"{ctx.world.log_count(' WARN ')} warnings, {ctx.world.log_count(' ERROR ')} "
                 f"errors, {crashes} sanitizer or crash reports", "no sanitizer or crash report", crashes == 0)
        self.events()

    def events(self):
        ctx = self.ctx
        a, b = ctx.sink_states
        got_a, got_b = delivered(a), delivered(b)
        if not ctx.events_expected:
            self.add("check", "events at the sinks", f"{len(got_a)} at A, {len(got_b)} at B; the coding-agent plugin "
                     "is not in this build, so nothing publishes events", "-", None)
            return
        gap = in_order(got_a)
        first_ok = all(seq == 1 for seq in first_seqs(got_a).values())
        logged = [(sid, seq) for sid, entries in ctx.session_logs.items() for seq, _ in entries]
        at_a = {(s, q) for s, q, _ in got_a}
        missing_logged = [x for x in logged if x not in at_a]
        sessions = len(first_seqs(got_a))
        self.add("check", "events at sink A (healthy throughout)",
                 f"{len(got_a)} events of {sessions} sessions in {len(a.peer.received)} POSTs; "
                 f"{len(logged) - len(missing_logged)}/{len(logged)} logged events seen"
                 + (f"; GAP in {gap[0]}: {gap[2]} after {gap[1]}" if gap else "")
                 + ("" if first_ok else "; a session did not start at seq 1"),
                 "every event, in order, from seq 1", not gap and first_ok and not missing_logged)
        lost = missing_from(got_a, b)
        disorder = in_order(got_b, contiguous=False)
        refused = sum(1 for r in b.peer.received if r["status"] != 200 or r["stall"])
        self.add("check", "events at sink B (faulty for a while)",
                 f"{len(got_b)} events in {len(b.peer.received)} POSTs ({refused} stalled or refused); "
                 f"{len(b.healthy)} healthy spans; {len(lost)} published in them not delivered"
                 + (f"; OUT OF ORDER in {disorder[0]}" if disorder else ""),
                 "in order; none lost while healthy", not lost and not disorder)
        broker = [(m["message"]["event"].get("session_id"), m["message"]["event"].get("envelope", {}).get("seq"), None)
                  for m in ctx.world.broker.events if m.get("event") == "message"
                  and m["message"].get("type") == "event"]
        broker_disorder = in_order(broker, contiguous=False)
        self.add("check", "events over the broker link", f"{len(broker)} events forwarded"
                 + (f"; OUT OF ORDER in {broker_disorder[0]}" if broker_disorder else ""),
                 "in order (the link drops lose some)", not broker_disorder)
        if ctx.live_after is not None:
            self.add("check", "live_acp_sessions at the end", str(ctx.live_after), "0", ctx.live_after == 0)

    def print(self):
        self.build()
        verdict = {True: "held", False: "FAILED", None: "n/a"}
        width = [8, 34, 0, 0]
        lines = []
        print()
        print(f"Soak of quorvane-relay serve: {self.seconds:.0f} s "
              f"(warm-up and load), {len(self.ctx.notes)} faults, finished {time.strftime('%H:%M:%S')}")
        header = f"{'':<{width[0]}} {'what':<{width[1]}} {'held':<6} figure  [bound]"
        print(header)
        print("-" * 120)
        for section, what, figure, bound, held in self.rows:
            lines.append(f"{section:<{width[0]}} {what:<{width[1]}} {verdict[held]:<6} {figure}  [{bound}]")
        print("\n".join(lines))
        held = all(h is not False for *_, h in self.rows)
        print("-" * 120)
        print("everything held" if held else "SOMETHING DID NOT HOLD")
        return held


def first_seqs(sequence):
    first = {}
    for session, seq, _ in sequence:
        first.setdefault(session, seq)
    return first
