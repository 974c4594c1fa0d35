"""The zarn-tcf command line against a fake service on loopback TCP."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

from zarntcf.framing import Message

from .fakepeer import FakePeer

CLI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zarn-tcf")
OK = b"null"


class FakeService:
    """Enough of the service for the command line: one configuration, its
    instances, and an upload stream that produces data once started."""

    CHUNKS = [b"\x7fZarn 0\x00", b"\x01\x02\x03" * 2000, b"end"]

    def __init__(self):
        self.lock = threading.Lock()
        self.instances = []
        self.pending_reads = []
        self.data = bytearray()
        self.eos = False
        self.connected = False
        self.commands = []
        self.peer = FakePeer(self.handle)

    def err(self, token, code, text):
        self.peer.reply(token, json.dumps({"Code": code, "Time": 0, "Format": text}).encode())

    def serve_reads(self):
        while self.pending_reads and (self.data or self.eos):
            token, size = self.pending_reads.pop(0)
            chunk = bytes(self.data[:size])
            del self.data[:size]
            eos = self.eos and not self.data
            self.peer.reply(token, b'"' + base64.b64encode(chunk) + b'"', OK, b"0",
                            b"true" if eos else b"false")

    def handle(self, peer, msg):
        fields = [json.loads(f) for f in msg.fields()[0]]
        with self.lock:
            self.commands.append((msg.name, fields))
            if msg.service == "Streams":
                if msg.name == "connect":
                    self.connected = fields == ["VS1"]
                    peer.reply(msg.token, OK)
                elif msg.name == "read":
                    self.pending_reads.append((msg.token, fields[1]))
                    self.serve_reads()
                elif msg.name == "disconnect":
                    self.err(msg.token, 1, "no such stream")
                return
            if msg.name == "configCreate":
                peer.reply(msg.token, OK, b'"AC1"')
            elif msg.name == "epCreate":
                if fields[0] != "AC1":
                    return self.err(msg.token, 22, "Unable to find requested Configuration")
                h = "EP%d" % (len(self.instances) + 1)
                self.instances.append(h)
                res = [["vs_id", "VS1"]] if fields[1] == "tcf_upload" else []
                peer.reply(msg.token, OK, json.dumps(h).encode(), json.dumps(res).encode())
            elif msg.name == "configStart":
                peer.reply(msg.token, OK)
                for h in self.instances:
                    peer.send(Message("E", service="Zarn", name="epStarted",
                                      data=b'"AC1"\0' + json.dumps(h).encode() + b"\0"))
                # Data only counts if a reader was connected before start.
                if self.connected:
                    for c in self.CHUNKS:
                        self.data += c
                self.serve_reads()
            elif msg.name == "configDelete":
                peer.reply(msg.token, OK)
                self.eos = True
                self.serve_reads()
            elif msg.name in ("epConnect", "eventEnable"):
                peer.reply(msg.token, OK)
            elif msg.name == "listConfigs":
                peer.reply(msg.token, OK, b'["AC1"]')
            else:
                peer.send(Message("N", msg.token))


def run_cli(port, *args):
    return subprocess.run([sys.executable, CLI, "-p", str(port), "-t", "10"] + list(args),
                          capture_output=True, text=True, timeout=60)


class CliTest(unittest.TestCase):
    def test_record_saves_the_whole_stream(self):
        svc = FakeService()
        self.addCleanup(svc.peer.close)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "rec.zlog")
            p = run_cli(svc.peer.port,
                        "create", "rec", "+",
                        "ep-create", "@1", "zarn_timer", '[["period", 1000]]', "+",
                        "ep-create", "@1", "tcf_upload", "+",
                        "connect", "@1", "@2", "@3", "+",
                        "enable", "@1", "@2", "S[tick,v[t,Q]]", "+",
                        "record", "@3", out, "0.2")
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"".join(FakeService.CHUNKS))
        lines = [json.loads(l) for l in p.stdout.splitlines()]
        self.assertEqual(lines[0], "AC1")
        self.assertEqual(lines[2], ["EP2", [["vs_id", "VS1"]]])
        self.assertEqual(lines[-1]["bytes"], sum(map(len, FakeService.CHUNKS)))
        names = [n for n, _ in svc.commands]
        self.assertLess(names.index("connect"), names.index("configStart"))
        self.assertIn(("epConnect", ["AC1", "EP1", "EP2"]), svc.commands)
        self.assertIn(("eventEnable", ["AC1", "EP1", ["S[tick,v[t,Q]]"]]), svc.commands)
        self.assertIn(("epCreate", ["AC1", "zarn_timer", [["period", 1000]]]), svc.commands)

    def test_failures_and_usage(self):
        cases = [
            (["ep-create", "AC9", "print"], 1, "Unable to find requested Configuration"),
            (["describe-ep", "print"], 1, "not recognized"),
            (["list", "+", "describe", "@1"], 2, "no earlier command with a handle"),
            (["frobnicate"], 2, "unknown command"),
            (["ep-create", "AC1", "print", "[oops"], 2, "not JSON"),
            (["create", "+", "record", "@1", "x"], 2, "ep-create of tcf_upload"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                svc = FakeService()
                self.addCleanup(svc.peer.close)
                p = run_cli(svc.peer.port, *args)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(text, p.stderr)

    def test_output_that_cannot_be_written(self):
        # A full disk or a closed pipe: status 1 and one line naming the
        # reason, not a traceback.
        def closed_pipe():
            r, w = os.pipe()
            os.close(r)
            return w
        for name, make_out, want in [("full disk", lambda: os.open("/dev/full", os.O_WRONLY),
                                      "No space left on device"),
                                     ("closed pipe", closed_pipe, "Broken pipe")]:
            for args in (["--help"], ["list"]):
                with self.subTest(out=name, args=args):
                    svc = FakeService()
                    self.addCleanup(svc.peer.close)
                    fd = make_out()
                    try:
                        cmd = [sys.executable, CLI] + (args if args == ["--help"] else
                                                        ["-p", str(svc.peer.port), "-t", "10"] + args)
                        p = subprocess.run(cmd, stdout=fd, stderr=subprocess.PIPE, text=True, timeout=60)
                    finally:
                        os.close(fd)
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertEqual(p.stderr, "zarn-tcf: cannot write standard output: %s\n" % want)

    def test_no_peer(self):
        p = subprocess.run([sys.executable, CLI, "-p", "1", "list"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 3)


if __name__ == "__main__":
    unittest.main()
