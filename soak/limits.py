"""Bounds of the soak that its report states too: serve's memory as a sum of
what the load holds at once, and the state database's descriptors."""
import os

DB_CONNECTIONS = 5 + (os.cpu_count() or 1)  # the state database's pool: its writers and a reader per core

# RSS is bounded by a sum: serve's level after warm-up less the keys it then
# remembered, plus the keys it remembers now, plus what the faults hold at once.
REPLAY_WINDOW = 300    # seconds a signed request's key is remembered once its timestamp has passed
# (longer only for the second of a request still under way: a slow body holds its own second's keys)
# What serve holds for each remembered key: a 16-byte digest in a table at
# least 7/16 full, and again in the array of its second; measured 45 to 60
# bytes for 100 000 to 600 000 keys. At the soak's 1 000 to 1 700 signed
# requests a second (the broker link's included) the window holds up to half a
# million keys, some 30 MiB.
NONCE_BYTES = 64
# What the faults may hold at once by design: an 8 MiB file read as base64 for
# a caller that reads nothing (its 11 MiB answer, held until the relay gives up
# on it, and the read behind it), five 1 MiB reads at once, 500 idle
# connections and two full sink queues.
RSS_HEADROOM_MIB = 64
# A run of LEVEL_FROM seconds or more must end level: over its last LEVEL_SPAN
# seconds, RSS less the remembered keys, at checkpoints where no fault runs,
# rises at most LEVEL_MARGIN_MIB above its most in the LEVEL_SPAN seconds before.
LEVEL_FROM = 600
LEVEL_SPAN = 200
LEVEL_MARGIN_MIB = 8
