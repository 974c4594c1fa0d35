#!/usr/bin/env python3
"""Remote recording beside a local file.

The same N events of a stream file are replayed by file_stream_reader twice:
into file_stream_writer by zarn-script (the local file), and into tcf_upload
on a zarn-service-host, recorded by the project's client (zarn-tcf record).
Prints the medians of paired runs: wall time, and CPU time (user + system,
every thread; the host's and the client's together on the remote side),
with their ratios beside the goal, and whether every recording is
byte-identical to the local file.

usage: tcf-record-compare.py BUILD_DIR [N]   (default N 1000000)
RUNS (default 5) paired runs; BUFFER (default 1048576) the upload's
buffer_size; CPUS (default 0,1) the cores every program runs on (taskset;
empty for no pinning).  The client runs as installed: through its own
"#!" line, its modules compiled to bytecode beforehand.  Exits 1 when a
recording differs from the local file.
"""

import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = 1.5
HERE = os.path.dirname(os.path.realpath(__file__))
CLIENT = os.path.join(HERE, "..", "tcf", "client", "zarn-tcf")


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def sleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if (v == 0 and not b & 0x40) or (v == -1 and b & 0x40):
            out.append(b)
            return bytes(out)
        out.append(b | 0x80)


def record(eid, payload):
    return uleb(eid) + uleb(len(payload)) + payload


def meta(eid, texts):
    body = uleb(eid) + uleb(len(texts)) + b"".join(uleb(len(t)) + t.encode() for t in texts)
    return record(0, body)


def write_events(n, path):
    """n events of S[ev,v[a,Q]v[b,i]v[c,Q]] in the stream format."""
    with open(path, "wb") as f:
        f.write(b"\x7fZarn 0\x00")
        f.write(meta(2, ["B[Q,8,4]"]) + meta(3, ["B[i,4,4]"]) + meta(1, ["S[ev,v[a,Q]v[b,i]v[c,Q]]"]))
        buf = bytearray()
        for i in range(n):
            buf += record(1, uleb(i) + sleb(i % 1000 - 500) + uleb((i * 2654435761) & (2**64 - 1)))
            if len(buf) > 1 << 20:
                f.write(buf)
                buf = bytearray()
        f.write(buf)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def process_cpu(pid):
    """CPU seconds of a running process, every thread, ended ones too.

    Its CPU-time clock counts in nanoseconds, where /proc/PID/stat counts
    in clock ticks (10 ms, a fifth of the host's whole share)."""
    try:
        # The kernel's clock id of a process's CPU time (what
        # clock_getcpuclockid gives): the pid inverted, shifted left three
        # bits, and CPUCLOCK_SCHED (2).
        return time.clock_gettime(((~pid) << 3) | 2)
    except (OSError, OverflowError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(cmd):
    """Wall and CPU seconds of one child run."""
    cpu0 = children_cpu()
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (cmd[0], p.stderr.decode(errors="replace")[-2000:]))
    return wall, children_cpu() - cpu0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    runs = int(os.environ.get("RUNS", "5"))
    buffer = int(os.environ.get("BUFFER", str(1 << 20)))
    cores = os.environ.get("CPUS", "0,1")
    pin = ["taskset", "-c", cores] if cores else []
    script = os.path.join(build, "utils", "zarn-script")
    host_bin = os.path.join(build, "utils", "zarn-service-host")
    for t in (script, host_bin):
        if not os.access(t, os.X_OK):
            sys.exit("tcf-record-compare: %s is not built" % t)
    w = tempfile.mkdtemp(prefix="tcf-record-")
    try:
        events = os.path.join(w, "events.zlog")
        write_events(n, events)
        zs = os.path.join(w, "reencode.zs")
        with open(zs, "w") as f:
            f.write("create file_stream_reader as r\nset filename $1\n"
                    "create file_stream_writer as w\nset filename $2\nconnect r to w\n")
        # The client as a package install leaves it: a copy of the script
        # and its package, compiled to bytecode once.
        inst = os.path.join(w, "client")
        os.mkdir(inst)
        client = shutil.copy2(CLIENT, inst)
        shutil.copytree(os.path.join(os.path.dirname(CLIENT), "zarntcf"), os.path.join(inst, "zarntcf"))
        subprocess.run([_interpreter(CLIENT), "-m", "compileall", "-q", os.path.join(inst, "zarntcf")],
                       check=True, stdout=subprocess.DEVNULL)
        host = subprocess.Popen(pin + [host_bin], stdout=subprocess.PIPE)
        port = host.stdout.readline().decode().strip()
        local_out = os.path.join(w, "local.zlog")
        remote_out = os.path.join(w, "remote.zlog")
        record_cmd = pin + [client, "-p", port,
                      "create", "rec", "+",
                      "ep-create", "@1", "file_stream_reader", '[["filename",%s]]' % _json(events), "+",
                      "ep-create", "@1", "tcf_upload", '[["buffer_size",%d]]' % buffer, "+",
                      "connect", "@1", "@2", "@3", "+",
                      "record", "@3", remote_out]
        walls, cpus, split, identical = [], [], [], True
        try:
            for _ in range(runs):
                lw, lc = timed(pin + [script, zs, events, local_out])
                h0 = process_cpu(host.pid)
                rw, rc = timed(record_cmd)
                hc = process_cpu(host.pid) - h0
                split.append((hc, rc))
                rc += hc
                with open(local_out, "rb") as a, open(remote_out, "rb") as b:
                    identical = identical and a.read() == b.read()
                walls.append((lw, rw))
                cpus.append((lc, rc))
        finally:
            host.terminate()
            host.wait()
        size = os.path.getsize(events)
    finally:
        shutil.rmtree(w)

    def row(name, pairs):
        local = statistics.median(p[0] for p in pairs)
        remote = statistics.median(p[1] for p in pairs)
        ratios = sorted(p[1] / p[0] for p in pairs)
        print("%-5s local %.3f s  remote %.3f s  ratio %.2f (runs %.2f-%.2f)  goal <= %.1f  %s"
              % (name, local, remote, statistics.median(ratios), ratios[0], ratios[-1], GOAL,
                 "met" if statistics.median(ratios) <= GOAL else "missed"))
    print("%d events, %d stream bytes, %d paired runs, upload buffer %d, cores %s"
          % (n, size, runs, buffer, cores or "any"))
    row("wall", walls)
    row("cpu", cpus)
    print("      remote cpu: host %.3f s, client %.3f s (medians)"
          % (statistics.median(p[0] for p in split), statistics.median(p[1] for p in split)))
    print("recordings byte-identical to the local file: %s" % ("yes" if identical else "NO"))
    return 0 if identical else 1


def _interpreter(script):
    """The interpreter named by a script's "#!" line."""
    with open(script) as f:
        line = f.readline()
    if not line.startswith("#!"):
        return sys.executable
    words = line[2:].split()
    return words[0] if words and words[0] != "/usr/bin/env" else sys.executable


def _json(text):
    return '"' + re.sub(r'(["\\])', r"\\\1", text) + '"'


if __name__ == "__main__":
    sys.exit(main())
