"""What a running process holds, read from /proc: resident memory, threads,
open descriptors by kind, and the processes below it."""
import os
import socket
import struct

TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN",
              "0B": "CLOSING"}


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def thread_names(pid):
    """name -> count of the threads of `pid`."""
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return names


def _address(hex_text):
    host, port = hex_text.split(":")
    raw = bytes.fromhex(host)
    if len(raw) == 4:
        addr = socket.inet_ntop(socket.AF_INET, struct.pack("<I", int(host, 16)))
    else:
        addr = socket.inet_ntop(socket.AF_INET6, b"".join(struct.pack("<I", int(host[i:i + 8], 16))
                                                          for i in range(0, 32, 8)))
    return addr, int(port, 16)


def _tcp_table(pid):
    table = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    table[cols[9]] = (_address(cols[1]), _address(cols[2]), TCP_STATES.get(cols[3], cols[3]))
        except OSError:
            pass
    return table


def descriptors(pid, server_port):
    """Every open descriptor of `pid` as a kind: "listen", "served" (a connection
    to the server's port), "tcp out <port>" (a connection it made), "udp",
    "unix", "pipe", "anon <what>", "state.db" or "file"; a dict of kind -> count."""
    kinds = {}
    tcp = None
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            if tcp is None:
                tcp = _tcp_table(pid)
            inode = target[8:-1]
            if inode in tcp:
                local, remote, state = tcp[inode]
                if state == "LISTEN":
                    kind = "listen"
                elif local[1] == server_port:
                    kind = "served"
                else:
                    kind = f"tcp out :{remote[1]}"
            else:
                kind = "socket (udp/unix)"
        elif target.startswith("pipe:["):
            kind = "pipe"
        elif target.startswith("anon_inode:"):
            kind = "anon " + target[11:]
        else:
            kind = "state.db" if os.path.basename(target) == "state.db" else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def family(pid):
    """[(pid, parent, state, command line, name)] of every process below `pid`,
    parents before their children."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
            fields = rest.split()
            parents.setdefault(int(fields[1]), []).append((int(entry), fields[0], head.split("(", 1)[1]))
        except (OSError, IndexError):
            continue
    out, todo = [], [pid]
    while todo:
        parent = todo.pop(0)
        for child, state, name in parents.get(parent, []):
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue  # gone meanwhile
            if not cmd:  # a zombie, or a child between fork and exec: its name then
                cmd = "[" + name + "]"
            out.append((child, parent, state, cmd, name))
            todo.append(child)
    return out


def descendants(pid):
    """[(pid, state, command line)] of every process below `pid`."""
    return [(child, state, cmd) for child, _, state, cmd, _ in family(pid)]
