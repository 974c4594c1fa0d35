#!/usr/bin/env python3
"""One peer floods a zarn-service-host with pipelined commands while a
second peer asks listEps now and then: prints the second peer's slowest
answer and the host's peak resident size.

usage: tcf-flood.py HOST-PROGRAM [COMMANDS [COMMAND-NAME]]
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time

EOM = b"\x03\x01"


def frame(*fields):
    return b"\0".join(fields) + b"\0" + EOM


def hello(sock):
    sock.sendall(frame(b"E", b"Locator", b"Hello", b'["Locator"]'))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"VmRSS:\s+(\d+)", f.read())
    return int(m.group(1)) if m else 0


def main():
    host = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300000
    name = (sys.argv[3] if len(sys.argv) > 3 else "listEps").encode()
    proc = subprocess.Popen([host], stdout=subprocess.PIPE)
    port = int(proc.stdout.readline())
    try:
        flood = socket.create_connection(("127.0.0.1", port))
        hello(flood)
        data = b"".join(frame(b"C", b"%d" % i, b"Zarn", name) for i in range(count))
        replies = [-1]   # the Hello comes first
        done = threading.Event()

        def read_replies():
            tail = b""
            while replies[0] < count:
                d = flood.recv(1 << 20)
                if not d:
                    break
                chunk = tail + d
                replies[0] += chunk.count(EOM)
                tail = chunk[-1:]
            done.set()
        reader = threading.Thread(target=read_replies, daemon=True)
        reader.start()
        start = time.monotonic()
        sender = threading.Thread(target=lambda: flood.sendall(data), daemon=True)
        sender.start()

        probe = socket.create_connection(("127.0.0.1", port))
        hello(probe)
        probe_buf = b""
        worst = 0.0
        probes = 0
        peak = rss_kib(proc.pid)
        token = 0
        while not done.is_set():
            token += 1
            t0 = time.monotonic()
            probe.sendall(frame(b"C", b"p%d" % token, b"Zarn", b"listEps"))
            want = b"R\0p%d\0" % token
            while want not in probe_buf:
                probe_buf += probe.recv(65536)
            probe_buf = probe_buf[probe_buf.index(want) + len(want):]
            worst = max(worst, time.monotonic() - t0)
            probes += 1
            peak = max(peak, rss_kib(proc.pid))
            time.sleep(0.05)
        elapsed = time.monotonic() - start
        print("flood: %d %s commands answered in %.2f s (%.0f/s)"
              % (replies[0], name.decode(), elapsed, replies[0] / elapsed))
        print("probe: %d listEps while flooding, slowest answer %.1f ms" % (probes, worst * 1000))
        print("host peak RSS: %.1f MiB" % (peak / 1024.0))
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
