#!/usr/bin/env python3
"""The "Zarn" service end to end: a zarn-service-host and our own TCF client.

Environment:
  ZARN_SERVICE_HOST   the host program (the suite skips without it)
  ZARN_HOST_EMULATOR  a command prefix to start it with (e.g. "qemu-i386")
  ZARN_LOG_DUMP       zarn-log-dump, for the upload read-back comparison
  ZARN_SCRIPT         zarn-script, for the TCF-shell replay comparison
  ZARN_HOST_SANITIZE  the sanitizer the host was built with, if any

Wire codes checked here: 1 OTHER (handle format and failures without a
library status), 2 JSON syntax, 3 protocol ("array expected"), 22 not found;
a library status travels as Code 1 with AltCode = status, AltOrg "Zarn".
"""

import base64
import collections
import contextlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tcf", "client"))

from zarntcf import LocatorClient, PathMapClient, ReplyError, StreamsClient, ZarnClient, connect  # noqa: E402
from zarntcf import framing  # noqa: E402
from zarntcf.channel import Channel  # noqa: E402
from zarntcf.errors import parse_error_report  # noqa: E402
from zarntcf.tcfsh import parse_script, replay  # noqa: E402
from zarntcf.zarn import setting_results  # noqa: E402

HOST = os.environ.get("ZARN_SERVICE_HOST")
EMULATOR = shlex.split(os.environ.get("ZARN_HOST_EMULATOR", ""))
LOG_DUMP = os.environ.get("ZARN_LOG_DUMP")
SCRIPT = os.environ.get("ZARN_SCRIPT")
SANITIZED = bool(os.environ.get("ZARN_HOST_SANITIZE"))
STARTUP = 120.0 if EMULATOR else 30.0
TIMEOUT = 60.0 if EMULATOR else 20.0

HANDLE_CFG = re.compile(r"^AC[0-9]+$")
HANDLE_EP = re.compile(r"^EP[0-9]+$")
STREAM_HEADER = b"\x7fZarn 0\x00"

# Codes as they travel.
OTHER, JSON_SYNTAX, PROTOCOL, UNKNOWN_PEER, NOT_FOUND = 1, 2, 3, 7, 22
BAD_CFG = (OTHER, "Incorrectly formatted Config handle")
# An error "without message" still has a Format on the wire: empty, or the
# generic description of its code.
CHAIN = ", due to\n\t"
GENERIC = {JSON_SYNTAX: "JSON syntax error", PROTOCOL: "Protocol format error"}


class ServiceHost:
    """One zarn-service-host process; its stdout is drained on a thread."""

    def __init__(self, args=(), env=None):
        self.proc = subprocess.Popen(EMULATOR + [HOST] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, **env) if env else None)
        self.output = []
        self.errors = []
        port = []
        got_port = threading.Event()

        def drain_stdout():
            for line in self.proc.stdout:
                if not port:
                    m = re.search(rb"([0-9]+)\s*$", line)
                    if m:
                        port.append(int(m.group(1)))
                        got_port.set()
                        continue
                self.output.append(line)
            got_port.set()

        def drain_stderr():
            for line in self.proc.stderr:
                self.errors.append(line)
        self.drains = [threading.Thread(target=drain_stdout, daemon=True),
                       threading.Thread(target=drain_stderr, daemon=True)]
        for t in self.drains:
            t.start()
        if not got_port.wait(STARTUP) or not port:
            self.stop()
            raise RuntimeError("the host printed no port: %r" % b"".join(self.errors))
        self.port = port[0]

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self.drains:
            t.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


_host = None


def setUpModule():
    global _host
    if HOST:
        _host = ServiceHost()


def tearDownModule():
    if _host is not None:
        alive = _host.alive()
        rc = _host.stop()
        if not alive:
            raise AssertionError("the host died during the suite (status %s): %s"
                                 % (rc, b"".join(_host.errors)[-2000:]))
        # A clean end on SIGTERM; a sanitizer report makes the status non-zero.
        if rc not in (0, -signal.SIGTERM):
            raise AssertionError("the host ended with status %s: %s" % (rc, b"".join(_host.errors)[-2000:]))


def object_in_order(text):
    return json.loads(text, object_pairs_hook=collections.OrderedDict)


@unittest.skipUnless(HOST, "ZARN_SERVICE_HOST names no service host")
class FakeStreamsAgent:
    """A TCF agent on loopback with a Streams service whose reads the test
    answers itself; connect and disconnect are answered at once."""

    def __init__(self, streams=True, connect_error=None, late_reads=None, silent=None):
        # streams: whether the agent has a Streams service at all (without
        # one every command gets N); connect_error: the error report that
        # answers "connect"; late_reads: the data with which the reads
        # still waiting are answered, after "disconnect" has been; silent:
        # "connect" or "disconnect", never answered, or "read": the reads
        # still waiting at "disconnect" are never answered.
        self.streams = streams
        self.connect_error = connect_error
        self.late_reads = late_reads
        self.silent = silent
        self.heard = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.reads = []
        self.cond = threading.Condition()
        self.sock = None
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock, _ = self.listener.accept()
        services = b'["Locator","Streams"]' if self.streams else b'["Locator"]'
        self._send(b'E\0Locator\0Hello\0' + services + b'\0')
        self.accepted.set()
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while b"\x03\x01" in buf:
                msg, buf = buf.split(b"\x03\x01", 1)
                f = msg.replace(b"\x03\x00", b"\x03").split(b"\0")
                if f[0] != b"C":
                    continue
                token, service, name = f[1], f[2], f[3]
                with self.cond:
                    self.heard.append(name.decode())
                    self.cond.notify_all()
                if service != b"Streams" or not self.streams:
                    self._send(b"N\0" + token)
                elif name.decode() == self.silent != "read":
                    pass
                elif name == b"disconnect" and self.silent == "read":
                    with self.cond:
                        self.reads = []
                    self._send(b"R\0" + token + b"\0null\0")
                elif name == b"connect" and self.connect_error:
                    self._send(b"R\0" + token + b"\0" + self.connect_error + b"\0")
                elif name == b"read":
                    with self.cond:
                        self.reads.append(token)
                        self.cond.notify_all()
                elif name == b"disconnect":
                    with self.cond:
                        pending, self.reads = self.reads, []
                    if self.late_reads is not None:
                        self._send(b"R\0" + token + b"\0null\0")
                        time.sleep(0.2)
                    for t in pending:
                        self.reply_read(t, self.late_reads or b"", eos=True)
                    if self.late_reads is None:
                        self._send(b"R\0" + token + b"\0null\0")
                else:
                    self._send(b"R\0" + token + b"\0null\0")

    def _send(self, payload):
        self.sock.sendall(payload.replace(b"\x03", b"\x03\x00") + b"\x03\x01")

    def wait_heard(self, name):
        with self.cond:
            if not self.cond.wait_for(lambda: name in self.heard, TIMEOUT):
                raise AssertionError("no %s came" % name)

    def next_read(self):
        with self.cond:
            if not self.cond.wait_for(lambda: self.reads, TIMEOUT):
                raise AssertionError("no read came")
            return self.reads[0]

    def reply_read(self, token, data, eos=False, error=b"null", lost=0):
        with self.cond:
            if token in self.reads:
                self.reads.remove(token)
        self._send(self.read_answer(token, data, eos, error, lost))

    @staticmethod
    def read_answer(token, data, eos=False, error=b"null", lost=0):
        body = json.dumps(base64.b64encode(data).decode()).encode() if data else b"null"
        return (b"R\0" + token + b"\0" + body + b"\0" + error + b"\0" + b"%d\0" % lost
                + (b"true" if eos else b"false") + b"\0")

    def progress(self, token):
        self._send(b"P\0" + token + b'\0{"Progress":1}\0')

    def drop(self, partial=b""):
        """Closes the channel, after the first bytes of a message if given."""
        if not self.accepted.wait(TIMEOUT):
            raise AssertionError("the host never connected")
        if partial:
            self.sock.sendall(partial.replace(b"\x03", b"\x03\x00"))
        self.sock.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.listener.close()
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(10)
        if self.sock:
            self.sock.close()


class SlowSocket:
    """A socket whose reader takes at most 1 KiB, each after 10 ms."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self, n):
        time.sleep(0.01)
        return self.sock.recv(min(n, 1024))

    def sendall(self, data):
        self.sock.sendall(data)

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()


class ServiceCase(unittest.TestCase):
    """Base: channels opened here are closed after the test."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zarn-svc-")

    def tearDown(self):
        for name in os.listdir(self.tmp):
            os.unlink(os.path.join(self.tmp, name))
        os.rmdir(self.tmp)
        self.assertTrue(_host.alive(), "the host died: %r" % b"".join(_host.errors)[-2000:])

    def channel(self):
        ch = connect("127.0.0.1", _host.port, timeout=TIMEOUT)
        self.addCleanup(ch.abort)
        return ch

    def client(self):
        ch = self.channel()
        return ch, ZarnClient(ch)

    def path(self, name, text=None):
        p = os.path.join(self.tmp, name)
        if text is not None:
            with open(p, "w") as f:
                f.write(text)
        return p

    def assert_error(self, fn, code, text=None, status=None, prefix=False):
        """fn() fails with the wire code (and text / library status)."""
        with self.assertRaises(ReplyError) as cm:
            fn()
        report = cm.exception.report
        self.assertIsNotNone(report, "expected an error report, got %s" % cm.exception)
        self.assertEqual(report.code, code, str(report))
        if status is not None:
            self.assertEqual(report.library_status, status, str(report))
            self.assertEqual(report.alt_org, "Zarn")
        if text == "":
            self.assertIn(report.message, ("", GENERIC.get(code)), str(report))
        elif text is not None:
            if prefix:
                self.assertTrue(report.message.startswith(text), "%r does not start with %r" % (report.message, text))
            elif report.message != text:
                # Failures found under the library lock carry its error chain.
                self.assertTrue(report.message.startswith(text + CHAIN), "%r is not %r" % (report.message, text))
        return report

    def raw_call(self, ch, name, data):
        """A Zarn command with hand-made argument bytes; its reply fields."""
        return ch.send_command("Zarn", name, data).fields(TIMEOUT)

    def raw_error(self, ch, name, data):
        fields, complete = self.raw_call(ch, name, data)
        self.assertTrue(complete)
        return parse_error_report(fields[0]), fields[1:]

    def wait_configs(self, z, pred, what):
        deadline = time.monotonic() + TIMEOUT
        while True:
            configs = z.list_configs()
            if pred(configs):
                return configs
            if time.monotonic() > deadline:
                self.fail("%s: listConfigs stays %r" % (what, configs))
            time.sleep(0.05)


class HelloTest(ServiceCase):
    def test_peer_announces_its_services(self):
        ch = self.channel()
        for name in ("Locator", "Zarn", "Streams"):
            self.assertIn(name, ch.peer_services)

    def test_unknown_commands_get_n(self):
        ch = self.channel()
        for service, name in (("Zarn", "noSuchCommand"), ("NoSuchService", "configCreate")):
            with self.subTest(service=service, name=name):
                msg = ch.send_command(service, name, b"null\0").wait(TIMEOUT)
                self.assertEqual(msg.kind, "N")
        # The channel goes on serving.
        self.assertIsInstance(ZarnClient(ch).list_configs(), list)


class ConfigCommandsTest(ServiceCase):
    def test_create_and_describe(self):
        ch, z = self.client()
        cases = [
            (None, ""),
            ("rec", "rec"),
            ("\u00e9t\u00e9", "\u00e9t\u00e9"),
            ("n" * 70, "n" * 63),
            # Cut to whole characters: the name stays valid text.
            ("n" * 62 + "\u00e9", "n" * 62),
            ("n" * 61 + "\U0001f600", "n" * 61),
        ]
        for name, stored in cases:
            with self.subTest(name=name):
                h = z.config_create(name)
                self.assertRegex(h, HANDLE_CFG)
                fields, _ = self.raw_call(ch, "describeConfig", json.dumps(h).encode() + b"\0")
                d = object_in_order(fields[1])
                self.assertEqual(list(d.items()), [("name", stored), ("ep_instances", []), ("state", "RUNNING")])
                self.assertIn(h, z.list_configs())

    def test_handle_errors_of_every_config_command(self):
        ch, z = self.client()
        bad_format = ["BC1", "XX12", "", None, "ac5", "AC" + "9" * 20, "AC-"]
        missing = ["AC1", "AC0", "AC1x"]
        commands = [
            ("configDelete", "Unable to find requested Configuration"),
            ("configStart", "Unable to find requested Configuration"),
            ("configStop", "Unable to find requested Configuration"),
            ("describeConfig", "Requested instrument not found"),
        ]
        for cmd, not_found in commands:
            for h in bad_format:
                with self.subTest(cmd=cmd, handle=h):
                    self.assert_error(lambda: z.call(cmd, h), *BAD_CFG)
            for h in missing:
                with self.subTest(cmd=cmd, handle=h):
                    self.assert_error(lambda: z.call(cmd, h), NOT_FOUND, not_found)

    def test_malformed_arguments(self):
        ch, z = self.client()
        cases = [
            ("configCreate", b'"x"'),           # no 0 byte after the argument
            ("configCreate", b"rec\0"),         # not JSON
            ("configCreate", b"5\0"),           # not a string
            ("configCreate", b'"unterminated\0'),
            ("configCreate", b'"\\q"\0'),       # bad escape
            ("configCreate", b'"\\u12"\0'),     # short \u escape
            ("configCreate", b'"\\ud83d"\0'),   # a high surrogate alone
            ("configCreate", b'"\\ude00x"\0'),  # a low surrogate alone
            ("configCreate", b'"\\ud83d\\u0041"\0'),
            ("configCreate", b'"\\ud83dz"\0'),
            ("configCreate", b""),              # no argument at all
            ("configDelete", b'"AC1"'),
            ("configStart", b"nul\0"),
            ("describeConfig", b"[]\0"),
            ("describeEp", b"{}\0"),
        ]
        for name, data in cases:
            with self.subTest(name=name, data=data):
                report, rest = self.raw_error(ch, name, data)
                self.assertIsNotNone(report)
                self.assertEqual(report.code, JSON_SYNTAX, str(report))
                self.assertIn(report.message, ("", GENERIC[JSON_SYNTAX]))
                self.assertEqual(rest, [])
        self.assertIsInstance(z.list_configs(), list)

    def test_string_argument_forms(self):
        ch, z = self.client()
        cases = [
            (b'"a\\u00e9b"', "a\u00e9b"),
            (b'"\\u20ac\\u0041"', "\u20acA"),
            (b'"\\ud83d\\ude00!"', "\U0001F600!"),
            (b'"\\"q\\" \\\\ \\/ \\n\\t\\b\\f\\r"', '"q" \\ / \n\t\b\f\r'),
            (b"null", ""),
            (b'""', ""),
        ]
        for arg, stored in cases:
            with self.subTest(arg=arg):
                report, rest = self.raw_error(ch, "configCreate", arg + b"\0")
                self.assertIsNone(report, str(report))
                self.assertEqual(z.describe_config(json.loads(rest[0]))["name"], stored)
        for arg in (b'"\\u00g0"', b'"\\x"', b"'single'", b'"a', b"nulll", b"[\"a\"]"):
            with self.subTest(arg=arg):
                report, rest = self.raw_error(ch, "configCreate", arg + b"\0")
                self.assertIsNotNone(report)
                self.assertIn(report.code, (JSON_SYNTAX, PROTOCOL), str(report))

    def test_white_space_between_json_tokens_is_accepted(self):
        ch, z = self.client()
        report, rest = self.raw_error(ch, "configCreate", b' "ws" \0')
        self.assertIsNone(report)
        h = json.loads(rest[0])
        self.assertEqual(z.describe_config(h)["name"], "ws")

    def test_start_stop_delete(self):
        ch, z = self.client()
        h = z.config_create("life")
        z.config_start(h)
        z.config_start(h)
        z.config_stop(h)
        z.config_stop(h)
        z.config_delete(h)
        self.assertNotIn(h, z.list_configs())
        self.assert_error(lambda: z.config_delete(h), NOT_FOUND, "Unable to find requested Configuration")

    def test_list_eps(self):
        ch, z = self.client()
        eps = z.list_eps()
        self.assertEqual(len(eps), len(set(eps)))
        for name in ("file_stream_reader", "file_stream_writer", "print", "text_file_provider",
                     "tcf_upload", "tcf_download"):
            self.assertIn(name, eps)
        # Most recently registered first, in the order the service registers.
        order = ["file_stream_reader", "file_stream_writer", "print", "text_file_provider",
                 "tcf_upload", "tcf_download"]
        seen = [n for n in eps if n in order]
        self.assertEqual(seen, list(reversed(order)))

    def test_capabilities(self):
        ch, z = self.client()
        fields, _ = self.raw_call(ch, "getCapabilities", b"")
        caps = object_in_order(fields[1])
        self.assertEqual(list(caps), ["SystemInfo"])
        info = caps["SystemInfo"]
        u = os.uname()
        self.assertEqual(list(info)[:3], ["Name", "Version", "Release"])
        self.assertEqual((info["Name"], info["Version"], info["Release"]), (u.sysname, u.version, u.release))

    def test_many_commands_pipelined_are_answered_in_order(self):
        ch, z = self.client()
        replies = [ch.command("Zarn", "configCreate", "p%d" % i) for i in range(30)]
        handles = [r.result(TIMEOUT)[0] for r in replies]
        seqs = [r.seq for r in replies]
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(set(handles)), 30)
        for i, h in enumerate(handles):
            self.assertEqual(z.describe_config(h)["name"], "p%d" % i)


class EpCommandsTest(ServiceCase):
    def test_describe_ep(self):
        ch, z = self.client()
        fields, _ = self.raw_call(ch, "describeEp", b'"file_stream_reader"\0')
        d = object_in_order(fields[1])
        self.assertEqual(list(d), ["name", "workarea", "types", "input_events", "output_events",
                                   "orthogonal_types", "parameter_types", "is_concentrator",
                                   "output_event_od_set_map", "od_sets"])
        self.assertEqual(d["name"], "file_stream_reader")
        self.assertEqual(len(d["output_events"]), 6)
        self.assertEqual(len(d["orthogonal_types"]), 2)
        self.assertEqual(d["input_events"], [])
        self.assertEqual(d["parameter_types"], [])
        self.assertIs(d["is_concentrator"], False)
        self.assertEqual(d["output_event_od_set_map"], [1, 1, 1, 2, 0, 0])
        self.assertEqual(d["od_sets"], [[], [0], [1]])
        fields, _ = self.raw_call(ch, "describeEp", b'"print"\0')
        p = object_in_order(fields[1])
        self.assertEqual(list(p), ["name", "workarea", "types", "input_events", "output_events",
                                   "orthogonal_types", "parameter_types", "is_concentrator"])
        self.assertIsNone(p["workarea"])
        self.assertEqual(p["input_events"], [["t[zarn.wildcard]"]])
        self.assertEqual(p["output_events"], ["t[zarn.wildcard]"])
        for name in ("nosuch", "", None, "print" + "x" * 80):
            with self.subTest(name=name):
                self.assert_error(lambda: z.describe_ep(name), NOT_FOUND, "Unable to find requested EP specification")

    def test_ep_create(self):
        ch, z = self.client()
        cfg = z.config_create("eps")
        h, res = z.ep_create(cfg, "print", None)
        self.assertRegex(h, HANDLE_EP)
        self.assertEqual(res, [])
        up, res = z.ep_create(cfg, "tcf_upload", None)
        self.assertEqual([name for name, _ in res], ["vs_id"])
        self.assertIsInstance(res[0][1], str)
        fsr, res = z.ep_create(cfg, "file_stream_writer", [["filename", self.path("w.zlog")], ["unbuffered", True]])
        self.assertEqual(res, [])
        self.assertEqual(sorted(z.describe_config(cfg)["ep_instances"]), sorted([h, up, fsr]))

    def test_ep_create_failures_create_nothing(self):
        ch, z = self.client()
        cfg = z.config_create("bad eps")
        out = self.path("x.zlog")
        cases = [
            ("XC1", "print", None, (OTHER, "Incorrectly formatted Config handle")),
            ("AC1", "print", None, (NOT_FOUND, "Unable to find requested Configuration")),
            (cfg, "nosuch", None, (NOT_FOUND, "Unable to find requested EP")),
            (cfg, "file_stream_writer", [["nosuch", 1]], (JSON_SYNTAX, "")),
            (cfg, "file_stream_writer", [["out", 5]], (JSON_SYNTAX, "")),          # not a setting
            (cfg, "file_stream_writer", [["flog_inst", 5]], (JSON_SYNTAX, "")),
            (cfg, "file_stream_writer", {}, (PROTOCOL, "")),
            (cfg, "file_stream_writer", "text", (PROTOCOL, "")),
            (cfg, "file_stream_writer", [["filename"]], (JSON_SYNTAX, "")),
            (cfg, "file_stream_writer", [[None, 1]], (JSON_SYNTAX, "")),
            (cfg, "file_stream_writer", [["filename", out], ["unbuffered", "yes"]], (JSON_SYNTAX, "")),
            (cfg, "file_stream_writer", [["filename", 5]], (JSON_SYNTAX, "")),
            (cfg, "print", [["anything", 1]], (JSON_SYNTAX, "")),                   # no workarea
            (cfg, "text_file_provider", [["events", 1]], (JSON_SYNTAX, "")),         # a dictionary
            (cfg, "file_stream_writer", [["filename", self.path("no/such/dir/f")]], (OTHER, None)),
            (cfg, "tcf_download", [["stream_id", "VS1"], ["filename", out]], (OTHER, None)),
            # A ring of 4 GiB (or 4 GiB less a byte), one past the largest, one too small.
            (cfg, "tcf_upload", [["buffer_size", 4294967296]], (OTHER, None)),
            (cfg, "tcf_upload", [["buffer_size", 4294967295]], (OTHER, None)),
            (cfg, "tcf_upload", [["buffer_size", (16 << 20) + 1]], (OTHER, None)),
            (cfg, "tcf_upload", [["buffer_size", 1]], (OTHER, None)),
        ]
        for c, spec, settings, (code, text) in cases:
            with self.subTest(config=c, spec=spec, settings=settings):
                self.assert_error(lambda: z.ep_create(c, spec, settings), code, text)
                self.assertEqual(z.describe_config(cfg)["ep_instances"], [])
        # A creation failure carries the library's chain.
        r = self.assert_error(lambda: z.ep_create(cfg, "tcf_download", [["stream_id", "VS1"], ["filename", out]]), OTHER)
        self.assertIn("Unable to create EP 'tcf_download'", r.message)
        r = self.assert_error(lambda: z.ep_create(cfg, "tcf_upload", [["buffer_size", 4294967295]]), OTHER)
        self.assertIn("Unable to create EP 'tcf_upload'", r.message)
        self.assertIn("buffer_size 4294967295 is outside 2 to 16777216", r.message)
        # The largest ring is made.
        up, _ = z.ep_create(cfg, "tcf_upload", [["buffer_size", 16 << 20]])
        z.ep_delete(cfg, up)

    def test_a_configuration_that_does_not_start_keeps_every_file(self):
        """A writer's file keeps every byte until its configuration starts."""
        old = b"\x7fZarn 0\x00\x01\x01\x05\x09\x09\x09"
        watch, zw = self.client()

        def deleted_writer(z, cfg, w, rec):
            z.ep_delete(cfg, w)

        def failed_create(z, cfg, w, rec):
            z.ep_create(cfg, "file_stream_reader", [["filename", self.path("no/such/f")]])

        def deleted_config(z, cfg, w, rec):
            z.config_delete(cfg)

        def closed_channel(z, cfg, w, rec):
            z.channel.close()

        def started(z, cfg, w, rec):
            z.config_start(cfg)
            z.config_stop(cfg)

        # (what, steps after the writer's creation, error code and message
        # start of the failing step, the file's bytes after it)
        cases = [
            ("writer deleted without a start", deleted_writer, None, old),
            ("next epCreate fails", failed_create, (OTHER, "Unable to create EP 'file_stream_reader'"), old),
            ("configuration deleted without a start", deleted_config, None, old),
            ("channel closed without a start", closed_channel, None, old),
            ("configuration started", started, None, old[:8]),
        ]
        for what, steps, failure, want in cases:
            with self.subTest(what):
                rec = self.path("keep.zlog")
                with open(rec, "wb") as f:
                    f.write(old)
                ch, z = self.client()
                z.channel = ch
                cfg = z.config_create("keep")
                w, _ = z.ep_create(cfg, "file_stream_writer", [["filename", rec], ["unbuffered", True]])
                if failure:
                    self.assert_error(lambda: steps(z, cfg, w, rec), failure[0], failure[1], prefix=True)
                else:
                    steps(z, cfg, w, rec)
                with open(rec, "rb") as f:
                    self.assertEqual(f.read(), want)
                # The rest goes with the channel.
                ch.close()
                self.wait_configs(zw, lambda l: cfg not in l, "after the close")
                with open(rec, "rb") as f:
                    self.assertEqual(f.read(), want)

    def test_ep_create_raw_argument_forms(self):
        ch, z = self.client()
        cfg = z.config_create("raw")
        c = json.dumps(cfg).encode()
        cases = [
            # A truncated literal for a boolean setting.
            (c + b'\0"file_stream_writer"\0[["unbuffered",tru]]\0', JSON_SYNTAX),
            # The settings without their 0 byte: refused before creating.
            (c + b'\0"print"\0null', JSON_SYNTAX),
            (c + b'\0"print"\0null\0garbage\0', None),
            (c + b'\0"print"', JSON_SYNTAX),
            (c + b'\0"print"\0[["a",1]\0', JSON_SYNTAX),
        ]
        for data, code in cases:
            with self.subTest(data=data):
                before = z.describe_config(cfg)["ep_instances"]
                report, rest = self.raw_error(ch, "epCreate", data)
                if code is None:
                    self.assertIsNone(report)
                    self.assertRegex(json.loads(rest[0]), HANDLE_EP)
                    continue
                self.assertEqual(report.code, code, str(report))
                self.assertEqual(z.describe_config(cfg)["ep_instances"], before)
        spaced = c + b'\0 "file_stream_writer" \0 [ [ "filename" , ' + json.dumps(self.path("s.zlog")).encode() + b' ] ] \0'
        report, rest = self.raw_error(ch, "epCreate", spaced)
        self.assertIsNone(report, str(report))

    def test_ep_delete(self):
        ch, z = self.client()
        cfg = z.config_create("del")
        other = z.config_create("other")
        p1, _ = z.ep_create(cfg, "print")
        p2, _ = z.ep_create(cfg, "print")
        theirs, _ = z.ep_create(other, "print")
        w, _ = z.ep_create(cfg, "file_stream_writer", [["filename", self.path("d.zlog")]])
        z.ep_connect(cfg, p1, p2)
        cases = [
            (cfg, "XP1", (OTHER, "Incorrectly formatted victim EP handle", None)),
            ("XC1", "XP1", (OTHER, "Incorrectly formatted victim EP handle", None)),
            ("XC1", p1, (OTHER, "Incorrectly formatted Config handle", None)),
            ("AC1", p1, (NOT_FOUND, "Unable to find requested Configuration", None)),
            (cfg, "EP1", (NOT_FOUND, "Unable to find victim EP", None)),
            (cfg, theirs, (NOT_FOUND, "Unable to find victim EP", None)),
            (cfg, w, (OTHER, None, 8)),        # started with its configuration
            (cfg, p1, (OTHER, None, 1)),       # still connected
        ]
        for c, ep, (code, text, status) in cases:
            with self.subTest(config=c, ep=ep):
                if ep == w:
                    z.config_start(cfg)
                self.assert_error(lambda: z.ep_delete(c, ep), code, text, status)
                if ep == w:
                    z.config_stop(cfg)
        self.assertEqual(sorted(z.describe_config(cfg)["ep_instances"]), sorted([p1, p2, w]))
        z.ep_disconnect(cfg, p1, p2)
        z.ep_delete(cfg, p1)
        self.assertEqual(sorted(z.describe_config(cfg)["ep_instances"]), sorted([p2, w]))

    def test_ep_connect_and_disconnect(self):
        ch, z = self.client()
        cfg = z.config_create("links")
        other = z.config_create("elsewhere")
        a, _ = z.ep_create(cfg, "print")
        b, _ = z.ep_create(cfg, "print")
        theirs, _ = z.ep_create(other, "print")
        for cmd, fail_text in (("epConnect", "Unable to connect EPs"), ("epDisconnect", "Unable to disconnect EPs")):
            cases = [
                (cfg, "XP1", b, (OTHER, "Incorrectly formatted source handle")),
                (cfg, a, "XP1", (OTHER, "Incorrectly formatted sink handle")),
                ("XC1", "XP1", "XP1", (OTHER, "Incorrectly formatted source handle")),
                ("XC1", a, b, (OTHER, "Incorrectly formatted Config handle")),
                ("AC1", a, b, (NOT_FOUND, "Unable to find requested Configuration")),
                (cfg, theirs, b, (NOT_FOUND, "Unable to find source EP")),
                (cfg, a, theirs, (NOT_FOUND, "Unable to find sink EP")),
                (cfg, "EP1", "EP1", (NOT_FOUND, "Unable to find source EP")),
            ]
            for c, src, sink, (code, text) in cases:
                with self.subTest(cmd=cmd, config=c, source=src, sink=sink):
                    self.assert_error(lambda: z.call(cmd, c, src, sink), code, text)
        z.ep_connect(cfg, a, b)
        before = z.describe_config(cfg)
        # b -> a would close a cycle: status 10, nothing changed.
        r = self.assert_error(lambda: z.ep_connect(cfg, b, a), OTHER, "Unable to connect EPs", 10, prefix=True)
        self.assertIsNotNone(r.library_status)
        self.assertEqual(z.describe_config(cfg), before)
        z.ep_disconnect(cfg, a, b)
        r = self.assert_error(lambda: z.ep_disconnect(cfg, a, b), OTHER, "Unable to disconnect EPs", prefix=True)
        self.assertIsNotNone(r.library_status)

    def test_ep_dynamic_types(self):
        ch, z = self.client()
        cfg = z.config_create("dyn")
        p, _ = z.ep_create(cfg, "print")
        self.assertEqual(z.ep_dynamic_types(cfg, p), {"types": []})
        cases = [
            (cfg, "XP1", (OTHER, "Incorrectly formatted instance handle")),
            ("XC1", p, (OTHER, "Incorrectly formatted Config handle")),
            ("AC1", p, (NOT_FOUND, "Unable to find requested Configuration")),
            (cfg, "EP1", (NOT_FOUND, "Unable to find EP")),
        ]
        for c, ep, (code, text) in cases:
            with self.subTest(config=c, ep=ep):
                self.assert_error(lambda: z.ep_dynamic_types(c, ep), code, text)


class EventAndSettingCommandsTest(ServiceCase):
    def test_event_enable_disable(self):
        ch, z = self.client()
        cfg = z.config_create("events")
        p, _ = z.ep_create(cfg, "print")
        for cmd in ("eventEnable", "eventDisable"):
            cases = [
                (cfg, "XP1", [], (OTHER, "Incorrectly formatted instance handle")),
                ("XC1", p, [], (OTHER, "Incorrectly formatted Config handle")),
                ("AC1", p, [], (NOT_FOUND, "Unable to find requested Configuration")),
                (cfg, "EP1", [], (NOT_FOUND, "Unable to find EP")),
                # A parse failure carries the parser's status.
                (cfg, p, ["S[broken"], (None, "Unable to parse type")),
            ]
            for c, ep, types, (code, text) in cases:
                with self.subTest(cmd=cmd, config=c, ep=ep, types=types):
                    if code is None:
                        self.assert_error(lambda: z.call(cmd, c, ep, types), OTHER, text, prefix=True)
                    else:
                        self.assert_error(lambda: z.call(cmd, c, ep, types), code, text)
        # A type list that is no output of the instance (a timer has fixed outputs).
        t, _ = z.ep_create(cfg, "zarn_timer")
        rep = self.assert_error(lambda: z.event_enable(cfg, t, ["S[zarn_test.nothing,v[x,i]]"]), OTHER,
                                "Unable to enable event", prefix=True)
        self.assertIsNotNone(rep.library_status)
        z.event_enable(cfg, t, ["t[zarn_timer.timer]"])
        z.event_disable(cfg, t, ["t[zarn_timer.timer]"])
        # Type lists are string arrays.
        c = json.dumps(cfg).encode() + b"\0" + json.dumps(p).encode() + b"\0"
        for data, code in ((c + b"{}\0", PROTOCOL), (c + b"[5]\0", JSON_SYNTAX), (c + b'["x"', JSON_SYNTAX)):
            with self.subTest(data=data):
                report, _ = self.raw_error(ch, "eventEnable", data)
                self.assertEqual(report.code, code)

    def test_setting_set(self):
        ch, z = self.client()
        cfg = z.config_create("settings")
        up, res = z.ep_create(cfg, "tcf_upload")
        vs_id = setting_results(res)["vs_id"]
        cases = [
            ("XC1", up, [], (OTHER, "Incorrectly formatted Config handle")),
            (cfg, "XP1", [], (OTHER, "Incorrectly formatted EP handle")),
            ("XC1", "XP1", [], (OTHER, "Incorrectly formatted Config handle")),
            ("AC1", up, [], (NOT_FOUND, "Unable to find requested Configuration")),
            (cfg, "EP1", [], (NOT_FOUND, "Unable to find requested EP")),
            (cfg, up, [["vs_id", "other"]], (OTHER, "attempting to set a non-parameter")),
            (cfg, up, [["nosuch", 1]], (JSON_SYNTAX, "")),
            # The ring was sized at creation: no other size is taken.
            (cfg, up, [["buffer_size", 4294967295]], (OTHER, "error committing parameters")),
            (cfg, up, [["buffer_size", 16777217]], (OTHER, "error committing parameters")),
            (cfg, up, [["buffer_size", -1]], (OTHER, "error committing parameters")),
            (cfg, up, [["buffer_size", 32000]], (OTHER, "error committing parameters")),
            (cfg, up, {}, (PROTOCOL, "")),
        ]
        for c, ep, settings, (code, text) in cases:
            with self.subTest(config=c, ep=ep, settings=settings):
                self.assert_error(lambda: z.ep_setting_set(c, ep, settings), code, text)
        # Nothing changed: the result still names the same stream.
        res = z.ep_setting_set(cfg, up, [])
        self.assertEqual(setting_results(res)["vs_id"], vs_id)
        res = z.ep_setting_set(cfg, up, None)
        self.assertEqual(setting_results(res)["vs_id"], vs_id)
        res = z.ep_setting_set(cfg, up, [["buffer_size", 16000]])
        self.assertEqual(setting_results(res)["vs_id"], vs_id)
        c = json.dumps(cfg).encode() + b"\0" + json.dumps(up).encode() + b"\0"
        report, _ = self.raw_error(ch, "epSettingSet", c + b"[]")
        self.assertEqual(report.code, JSON_SYNTAX)

    def test_setting_set_on_a_stopped_reader(self):
        ch, z = self.client()
        cfg = z.config_create("reader")
        src = self.path("src.zlog")
        # A writer makes a valid (header-only) stream file for the reader.
        w, _ = z.ep_create(cfg, "file_stream_writer", [["filename", src]])
        r, _ = z.ep_create(cfg, "file_stream_reader", [["filename", src]])
        self.assertEqual(z.ep_setting_set(cfg, r, [["eof_poll", 5], ["rewind", True]]), [])
        self.assertEqual(z.ep_dynamic_types(cfg, r), {"types": []})

    def test_setting_set_pauses_the_driving_thread_after_the_reply(self):
        ch, z = self.client()
        cfg = z.config_create("pause")
        feed = self.path("slow.txt", "type t S[zarn_test.tick,v[n,i]]\n" + "event t [1]\ndelay 100\n" * 100)
        tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", feed]])
        timer, _ = z.ep_create(cfg, "zarn_timer")
        z.ep_connect(cfg, tf, timer)
        z.config_start(cfg)
        z.wait_event("epStarted", config=cfg, instance=tf)
        reply = ch.command("Zarn", "epSettingSet", cfg, timer, [["interval", 5]])
        self.assertEqual(reply.result(TIMEOUT), [[]])
        # The provider's thread drives the timer: it is stopped for the
        # change and started again, both announced after the reply.
        stopped = z.wait_event("epStopped", config=cfg, instance=tf)
        started = [e for e in z.events("epStarted") if e.instance == tf and e.seq > stopped.seq]
        deadline = time.monotonic() + TIMEOUT
        while not started and time.monotonic() < deadline:
            time.sleep(0.02)
            started = [e for e in z.events("epStarted") if e.instance == tf and e.seq > stopped.seq]
        self.assertTrue(started, "the provider was not started again")
        self.assertLess(reply.seq, stopped.seq)
        z.config_delete(cfg)

    def test_inject_event(self):
        ch, z = self.client()
        cfg = z.config_create("inject")
        p, _ = z.ep_create(cfg, "print")
        t = "S[zarn_test.inj,v[x,i]v[s,s]]"
        cases = [
            ("XC1", p, t, {"x": 1}, (OTHER, "Incorrectly formatted Config handle")),
            (cfg, "XP1", t, {"x": 1}, (OTHER, "Incorrectly formatted EP handle")),
            ("AC1", p, t, {"x": 1}, (NOT_FOUND, "Unable to find requested Configuration")),
            (cfg, "EP1", t, {"x": 1}, (NOT_FOUND, "Unable to find requested EP")),
            (cfg, p, "S[broken", {"x": 1}, (NOT_FOUND, "error parsing event type")),
            (cfg, p, t, {"nosuch": 1}, (OTHER, "error parsing parameters")),
            (cfg, p, t, {"x": "text"}, (OTHER, "error parsing parameters")),
            (cfg, p, t, {"x": 1, "s": "a"}, (OTHER, None)),
        ]
        for c, ep, typ, data, (code, text) in cases:
            with self.subTest(config=c, ep=ep, type=typ, data=data):
                self.assert_error(lambda: z.ep_inject_event(c, ep, typ, data), code, text)
                # The stream stays in step: the next command works.
                self.assertEqual(z.describe_config(cfg)["ep_instances"], [p])
        with self.assertRaises(ReplyError) as cm:
            z.ep_inject_event(cfg, p, t, {"x": 1, "s": "a"})
        self.assertIn(cm.exception.message, ("error dispatching event type", "error injecting event"))


class OrderingAndEventsTest(ServiceCase):
    def provider(self, z, cfg, text, name="feed.txt"):
        tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", self.path(name, text)]])
        return tf

    def test_start_reply_comes_before_ep_started(self):
        ch, z = self.client()
        cfg = z.config_create("order")
        tf = self.provider(z, cfg, "type t S[zarn_test.tick,v[n,i]]\ndelay 300\nevent t [1]\n")
        p, _ = z.ep_create(cfg, "print")
        z.ep_connect(cfg, tf, p)
        reply = ch.command("Zarn", "configStart", cfg)
        reply.result(TIMEOUT)
        started = z.wait_event("epStarted", config=cfg, instance=tf, timeout=TIMEOUT)
        self.assertLess(reply.seq, started.seq)
        # The provider ends with its file, and says so after it started.
        stopped = z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT)
        self.assertLess(started.seq, stopped.seq)
        stop_reply = ch.command("Zarn", "configStop", cfg)
        stop_reply.result(TIMEOUT)

    def test_delete_of_a_running_configuration_sends_no_ep_stopped(self):
        ch, z = self.client()
        cfg = z.config_create("running")
        tf = self.provider(z, cfg, "type t S[zarn_test.tick,v[n,i]]\ndelay 60000\n")
        z.config_start(cfg)
        z.wait_event("epStarted", config=cfg, instance=tf, timeout=TIMEOUT)
        reply = ch.command("Zarn", "configDelete", cfg)
        self.assertEqual(reply.result(TIMEOUT), [])
        z.list_configs()   # one more round trip after the delete
        time.sleep(0.3)
        self.assertEqual([e for e in z.events("epStopped") if e.config == cfg], [])

    def test_notices_of_a_deleted_configuration_never_reach_its_successor(self):
        # A configuration created right behind the delete often gets the
        # deleted one's address, and so its handle; the epStopped notices
        # of the delete must not be announced as its own.
        ch, z = self.client()
        feed = self.path("idle.txt", "type t S[zarn_test.tick,v[n,i]]\ndelay 60000\n")
        for i in range(10):
            with self.subTest(round=i):
                cfg = z.config_create("old")
                tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", feed]])
                z.config_start(cfg)
                z.wait_event("epStarted", config=cfg, instance=tf, timeout=TIMEOUT)
                deleted = ch.command("Zarn", "configDelete", cfg)
                created = ch.command("Zarn", "configCreate", "new")
                self.assertEqual(deleted.result(TIMEOUT), [])
                new = created.result(TIMEOUT)[0]
                # Queued after the delete's notices: they have left (or were
                # dropped) before this reply.
                z.list_configs()
                self.assertEqual([e for e in z.events() if e.config == new and e.seq > created.seq], [])
                z.config_delete(new)


class ChannelsTest(ServiceCase):
    def test_close_deletes_exactly_that_channels_configurations(self):
        for how in ("close", "abort"):
            with self.subTest(how=how):
                a, za = self.client()
                b, zb = self.client()
                mine = [za.config_create("a%d" % i) for i in range(3)]
                za.ep_create(mine[0], "print")
                theirs = zb.config_create("b")
                listed = zb.list_configs()
                for h in mine + [theirs]:
                    self.assertIn(h, listed)
                getattr(a, how)()
                rest = self.wait_configs(zb, lambda l: not set(mine) & set(l), "after %s of the owner" % how)
                self.assertIn(theirs, rest)
                self.assert_error(lambda: zb.describe_config(mine[0]), NOT_FOUND, "Requested instrument not found")
                # Handles of another channel's configuration work from here.
                self.assertEqual(zb.describe_config(theirs)["name"], "b")

    def test_other_channels_may_use_a_configuration_while_its_owner_lives(self):
        a, za = self.client()
        b, zb = self.client()
        h = za.config_create("shared")
        p, _ = zb.ep_create(h, "print")
        self.assertEqual(za.describe_config(h)["ep_instances"], [p])
        b.close()
        self.assertEqual(za.describe_config(h)["ep_instances"], [p])

    def test_close_right_after_config_create(self):
        watch, z = self.client()
        baseline = set(z.list_configs())
        rounds = 100 if not EMULATOR else 30
        for i in range(rounds):
            ch = connect("127.0.0.1", _host.port, timeout=TIMEOUT)
            ch.command("Zarn", "configCreate", "race%d" % i)
            if i % 3 == 2:
                ch.command("Zarn", "configStart", "AC1")
            (ch.abort if i % 2 else ch.close)()
        self.wait_configs(z, lambda l: set(l) <= baseline, "after the create/close race")
        self.assertTrue(_host.alive())

    def test_malformed_frames_close_only_their_channel(self):
        # (what, bytes, whether the framing rules demand that the channel close)
        cases = [
            ("zero copy block", b"\x03\x03\x05", True),
            ("unknown escape", b"\x03\x09", True),
            ("no type separator", framing.frame(b"CX"), False),
            ("unknown message type", framing.frame(b"Q\x00"), False),
            ("command without name", framing.frame(b"C\x001\x00Zarn\x00"), False),
            ("over-long token", framing.frame(b"C\x00" + b"7" * 5000 + b"\x00Zarn\x00listConfigs\x00"), True),
            ("bad hello", framing.frame(b"E\x00Locator\x00Hello\x00{\x00"), False),
            ("eos inside a message", b"C\x001\x00Zarn" + framing.EOS, False),
            ("binary garbage", bytes(range(256)) * 4 + framing.EOM, False),
        ]
        keeper, zk = self.client()
        kept = zk.config_create("kept")
        for what, raw, must_close in cases:
            with self.subTest(what):
                bad = self.channel()
                bad.send_bytes(raw)
                # Otherwise the peer may close the channel or answer an error;
                # either way the other channel is served and keeps its
                # configuration.
                closed = bad.wait_closed(TIMEOUT if must_close else 1.0)
                if must_close:
                    self.assertTrue(closed, "the channel stays open")
                self.assertEqual(zk.describe_config(kept)["name"], "kept")
                self.assertTrue(_host.alive())

    def test_abrupt_close_mid_message_and_mid_command(self):
        keeper, zk = self.client()
        cases = [
            b"C\x001\x00Zarn\x00configCr",
            framing.frame(b"C\x001\x00Zarn\x00configCreate\x00\"x\"\x00")[:-1],
            framing.frame(b"C\x001\x00Zarn\x00describeEp\x00\"file_stream_reader\"\x00"),
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                ch = connect("127.0.0.1", _host.port, timeout=TIMEOUT)
                ch.send_bytes(raw)
                ch.abort()
                self.assertIsInstance(zk.list_configs(), list)

    def test_a_large_message_is_served(self):
        ch, z = self.client()
        name = "x" * (1 << 20)
        h = z.config_create(name)
        self.assertEqual(z.describe_config(h)["name"], "x" * 63)


class ListenerTest(ServiceCase):
    def test_listen_backlog_is_the_largest_the_system_allows(self):
        ss = shutil.which("ss")
        if not ss:
            self.skipTest("no ss to show the listener's backlog")
        p = subprocess.run([ss, "-ltnH", "sport = :%d" % _host.port], capture_output=True, text=True, timeout=TIMEOUT)
        rows = [line.split() for line in p.stdout.splitlines() if line.strip()]
        self.assertEqual(len(rows), 1, p.stdout)
        # A listener's Send-Q is its backlog, capped by the system's limit.
        with open("/proc/sys/net/core/somaxconn") as f:
            limit = int(f.read())
        self.assertEqual(int(rows[0][2]), limit)


class UploadTest(ServiceCase):
    def feed(self, events):
        lines = ["type rec S[zarn_test.rec,v[n,i]v[s,s]]"]
        lines += ['event rec [%d, "%s"]' % (i, "v" * (i % 50)) for i in range(events)]
        return self.path("feed.txt", "\n".join(lines) + "\n")

    def dump(self, path):
        p = subprocess.run(EMULATOR + [LOG_DUMP, path], capture_output=True, timeout=TIMEOUT * 3)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def build(self, z, events, writer=True, buffer_size=None):
        cfg = z.config_create("upload")
        tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", self.feed(events)]])
        settings = [["buffer_size", buffer_size]] if buffer_size else None
        up, res = z.ep_create(cfg, "tcf_upload", settings)
        z.ep_connect(cfg, tf, up)
        w = None
        if writer:
            w, _ = z.ep_create(cfg, "file_stream_writer", [["filename", self.path("local.zlog")]])
            z.ep_connect(cfg, tf, w)
        return cfg, tf, up, setting_results(res)["vs_id"]

    def local_file(self):
        with open(self.path("local.zlog"), "rb") as f:
            return f.read()

    def test_many_streams_with_reads_outstanding_then_start_and_stop(self):
        ch, z = self.client()
        s = StreamsClient(ch)
        cfg, tf, up, first = self.build(z, 500)
        ids = [first]
        for _ in range(7):
            u, res = z.ep_create(cfg, "tcf_upload")
            z.ep_connect(cfg, tf, u)
            ids.append(setting_results(res)["vs_id"])
        # The natural order: reads first (8 on each stream, 200 on one),
        # then the configuration is started and stopped on the same channel.
        outstanding = {v: [s.read_async(v) for _ in range(200 if i == 0 else 8)] for i, v in enumerate(ids)}
        self.assertIsInstance(z.list_eps(), list)
        z.config_start(cfg)
        z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT * 5)
        z.config_stop(cfg)
        z.config_delete(cfg)
        local = self.local_file()
        for v in ids:
            with self.subTest(stream=v):
                data, lost, eos = bytearray(), 0, False
                for r in outstanding[v]:
                    res = s.finish_read(r, TIMEOUT * 5)
                    data += res.data
                    lost += res.lost
                    eos = eos or res.eos
                if not eos:
                    lost += s.read_to_eos(v, data.extend, timeout=TIMEOUT * 5)
                self.assertEqual(lost, 0)
                self.assertEqual(bytes(data), local)

    def record(self, s, z, cfg, tf, vs_id, **read):
        """Reads the upload's stream to its end on a thread of its own while
        the configuration runs and is deleted: the bytes read."""
        s.connect(vs_id)
        got = bytearray()
        outcome = {}

        def pump():
            try:
                outcome["lost"] = s.read_to_eos(vs_id, got.extend, timeout=TIMEOUT * 5, **read)
            except Exception as exc:
                outcome["error"] = exc
        reader = threading.Thread(target=pump)
        reader.start()
        z.config_start(cfg)
        z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT * 5)
        z.config_delete(cfg)
        reader.join(TIMEOUT * 5)
        self.assertFalse(reader.is_alive(), "no end of stream after configDelete")
        self.assertNotIn("error", outcome, outcome.get("error"))
        self.assertEqual(outcome["lost"], 0)
        return got

    def test_a_reader_on_a_slow_socket_loses_nothing(self):
        ch, z = self.client()
        # Far more than the ring and the stream hold: the producer waits.
        cfg, tf, up, vs_id = self.build(z, 12000, buffer_size=65536)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", _host.port))
        slow = Channel(SlowSocket(sock), timeout=TIMEOUT)
        self.addCleanup(slow.abort)
        slow.wait_hello()
        s = StreamsClient(slow)
        # Each 64 KiB answer takes this reader over a second.
        got = self.record(s, z, cfg, tf, vs_id, size=65536, depth=1)
        self.assertEqual(bytes(got), self.local_file())

    def test_remote_recording_equals_the_local_file(self):
        ch, z = self.client()
        s = StreamsClient(ch)
        cfg, tf, up, vs_id = self.build(z, 3000)
        got = self.record(s, z, cfg, tf, vs_id, depth=2)
        self.assertTrue(bytes(got).startswith(STREAM_HEADER), bytes(got[:16]))
        with open(self.path("remote.zlog"), "wb") as f:
            f.write(got)
        with open(self.path("local.zlog"), "rb") as f:
            local = f.read()
        self.assertEqual(len(got), len(local))
        if LOG_DUMP:
            self.assertEqual(self.dump(self.path("remote.zlog")), self.dump(self.path("local.zlog")))

    def test_small_rings_record_what_the_local_file_holds(self):
        # Rings that wrap many times, with room in one piece often too
        # small for a whole record: records straddle the ring's end and the
        # producer waits for the reader.
        for size in (300, 1021, 4099):
            with self.subTest(buffer_size=size):
                ch, z = self.client()
                s = StreamsClient(ch)
                cfg, tf, up, vs_id = self.build(z, 3000, buffer_size=size)
                got = self.record(s, z, cfg, tf, vs_id, depth=2)
                self.assertEqual(bytes(got), self.local_file())

    def test_first_bytes_are_the_stream_header(self):
        ch, z = self.client()
        s = StreamsClient(ch)
        # The header waits in the ring with the first event's bytes (the
        # pending count starts after it), so one event is needed.
        cfg, tf, up, vs_id = self.build(z, 1, writer=False)
        s.connect(vs_id)
        pending = s.read_async(vs_id, len(STREAM_HEADER))
        z.config_start(cfg)
        first = s.finish_read(pending, TIMEOUT)
        self.assertEqual(first.data, STREAM_HEADER)
        self.assertEqual((first.lost, first.eos), (0, False))
        z.config_delete(cfg)
        rest = bytearray()
        self.assertEqual(s.read_to_eos(vs_id, rest.extend, timeout=TIMEOUT), 0)

    def test_streams_errors(self):
        ch, z = self.client()
        s = StreamsClient(ch)
        for call in (lambda: s.connect("nosuch"), lambda: s.read("nosuch"), lambda: s.disconnect("nosuch")):
            with self.subTest(call=call):
                with self.assertRaises(ReplyError):
                    call()

    def test_failed_reads_carry_data_error_lost_size_and_eos(self):
        ch, z = self.client()
        s = StreamsClient(ch)
        cfg, tf, up, vs_id = self.build(z, 10, writer=False)
        s.connect(vs_id)
        z.config_start(cfg)
        z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT * 5)
        z.config_delete(cfg)
        self.assertEqual(s.read_to_eos(vs_id, lambda b: None, depth=1, timeout=TIMEOUT), 0)
        # (what, stream, size, EOS in the answer)
        cases = [
            ("unknown stream", "VS999", 10, True),
            ("bad size on a stream that has ended", vs_id, 0, True),
            ("negative size", "VS999", -1, True),
            ("after the end of the stream", vs_id, 10, True),
        ]
        live_cfg, _, _, live_id = self.build(z, 1, writer=False)
        cases.append(("bad size on a live stream", live_id, 0, False))
        for what, sid, size, eos in cases:
            with self.subTest(what):
                fields, complete = ch.command("Streams", "read", sid, size).fields(TIMEOUT)
                self.assertTrue(complete)
                self.assertEqual(len(fields), 4, fields)
                self.assertEqual(fields[0], b"null")
                report = parse_error_report(fields[1])
                self.assertIsNotNone(report, fields)
                self.assertEqual(json.loads(fields[2]), 0)
                self.assertIs(json.loads(fields[3]), eos)
                with self.assertRaises(ReplyError):
                    s.read(sid, size)
        # The channel stays: a good read of the live stream goes on.
        s.connect(live_id)
        z.config_start(live_cfg)
        z.config_delete(live_cfg)
        got = bytearray()
        self.assertEqual(s.read_to_eos(live_id, got.extend, timeout=TIMEOUT), 0)
        self.assertTrue(bytes(got).startswith(STREAM_HEADER))

    def pump(self, s, vs_id, got, outcome):
        # Reads enough ahead that the reader always has one waiting, even
        # when this thread is slow to send the next.
        try:
            outcome["lost"] = s.read_to_eos(vs_id, got.extend, depth=8, timeout=TIMEOUT * 5)
        except Exception as exc:
            outcome["error"] = exc

    def each_reads_the_whole_stream(self, z, cfg, tf, vs_id, readers, wait, **read):
        """Each of readers (StreamsClients connected to vs_id or subscribed
        to its type) reads it to its end on a thread of its own while cfg
        runs to its end and is deleted: each gets the whole local file."""
        got = [bytearray() for _ in readers]
        outcome = [{} for _ in readers]

        def pump(s, g, o):
            try:
                o["lost"] = s.read_to_eos(vs_id, g.extend, timeout=wait, **read)
            except Exception as exc:
                o["error"] = exc
        threads = [threading.Thread(target=pump, args=a) for a in zip(readers, got, outcome)]
        for t in threads:
            t.start()
        z.config_start(cfg)
        z.wait_event("epStopped", config=cfg, instance=tf, timeout=wait)
        z.config_delete(cfg)
        for t in threads:
            t.join(wait)
            self.assertFalse(t.is_alive(), "no end of stream after configDelete")
        local = self.local_file()
        for which, (g, o) in enumerate(zip(got, outcome)):
            with self.subTest(reader=which):
                self.assertNotIn("error", o, o.get("error"))
                self.assertEqual(o["lost"], 0)
                self.assertEqual(bytes(g), local)

    def test_every_reader_reads_the_whole_stream(self):
        # One reader connects, the other is subscribed to the stream type
        # before the stream is made: each gets every byte.
        ch, z = self.client()
        sub_ch = self.channel()
        sub = StreamsClient(sub_ch)
        sub.subscribe()
        cfg, tf, up, vs_id = self.build(z, 3000)
        sub_ch.wait_event("Streams", "created", timeout=TIMEOUT)
        conn = StreamsClient(self.channel())
        conn.connect(vs_id)
        self.each_reads_the_whole_stream(z, cfg, tf, vs_id, [conn, sub], TIMEOUT * 5, depth=8)

    def slow_reader(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", _host.port))
        slow = Channel(SlowSocket(sock), timeout=TIMEOUT)
        self.addCleanup(slow.abort)
        slow.wait_hello()
        return StreamsClient(slow)

    def test_several_slow_readers_each_read_the_whole_stream(self):
        ch, z = self.client()
        # Several seconds of a producer held back by readers that each take
        # their answers slowly.
        cfg, tf, up, vs_id = self.build(z, 12000, buffer_size=32768)
        readers = [self.slow_reader() for _ in range(3)]
        for s in readers:
            s.connect(vs_id)
        self.each_reads_the_whole_stream(z, cfg, tf, vs_id, readers, TIMEOUT * 10, size=16384, depth=2)

    def test_a_reader_that_takes_over_from_one_that_left_reads_on(self):
        # The first reader leaves part way; the next, on another channel,
        # reads from where the stream then is: between them nothing is
        # read twice, and what neither read is counted as lost.
        ch, z = self.client()
        cfg, tf, up, vs_id = self.build(z, 6000, buffer_size=4096)
        first = StreamsClient(self.channel())
        first.connect(vs_id)
        z.config_start(cfg)
        head = bytearray()
        while len(head) < 20000:
            r = first.read(vs_id, 4096, timeout=TIMEOUT)
            self.assertEqual(r.lost, 0)
            self.assertFalse(r.eos)
            head += r.data
        first.disconnect(vs_id)
        second = StreamsClient(self.channel())
        second.connect(vs_id)
        tail, outcome = bytearray(), {}
        reader = threading.Thread(target=self.pump, args=(second, vs_id, tail, outcome))
        reader.start()
        z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT * 5)
        z.config_delete(cfg)
        reader.join(TIMEOUT * 5)
        self.assertFalse(reader.is_alive(), "no end of stream after configDelete")
        self.assertNotIn("error", outcome, outcome.get("error"))
        local = self.local_file()
        self.assertEqual(bytes(head), local[:len(head)])
        self.assertEqual(len(head) + len(tail) + outcome["lost"], len(local))
        if outcome["lost"] == 0:
            self.assertEqual(bytes(head + tail), local)
        else:
            self.assertEqual(bytes(tail[-100:]), local[-100:])

    def test_a_reader_that_does_not_read_holds_back_only_itself(self):
        ch, z = self.client()
        cfg, tf, up, vs_id = self.build(z, 4000, buffer_size=2000)
        silent = StreamsClient(self.channel())
        silent.connect(vs_id)
        active = StreamsClient(self.channel())
        active.connect(vs_id)
        got, outcome = bytearray(), {}
        reader = threading.Thread(target=self.pump, args=(active, vs_id, got, outcome))
        reader.start()
        z.config_start(cfg)
        z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT * 5)
        z.config_delete(cfg)
        reader.join(TIMEOUT * 5)
        self.assertFalse(reader.is_alive(), "no end of stream after configDelete")
        self.assertNotIn("error", outcome, outcome.get("error"))
        with open(self.path("local.zlog"), "rb") as f:
            local = f.read()
        self.assertEqual(outcome["lost"], 0)
        self.assertEqual(bytes(got), local)
        # The silent reader lost what it did not read in time, and is told.
        late = bytearray()
        lost = silent.read_to_eos(vs_id, late.extend, timeout=TIMEOUT)
        self.assertGreater(lost, 0)
        self.assertEqual(len(late) + lost, len(local))

    def test_a_reader_that_never_reads_cannot_wedge_the_service(self):
        for connected in (True, False):
            with self.subTest(connected=connected):
                ch, z = self.client()
                s = StreamsClient(ch)
                cfg, tf, up, vs_id = self.build(z, 4000, writer=False, buffer_size=2000)
                if connected:
                    s.connect(vs_id)
                z.config_start(cfg)
                # Another channel is served while the producer is held.
                _, other = self.client()
                self.assertIn(cfg, other.list_configs())
                # The overflow is dropped, with or without a connected
                # reader that does not read: the feed ends.
                z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT * 5)
                z.config_stop(cfg)
                z.config_start(cfg)
                z.config_stop(cfg)
                z.config_delete(cfg)
                self.assertNotIn(cfg, z.list_configs())
                if connected:
                    got = bytearray()
                    lost = s.read_to_eos(vs_id, got.extend, timeout=TIMEOUT)
                    self.assertTrue(bytes(got).startswith(STREAM_HEADER))
                    self.assertGreater(lost, 0)

    def test_command_line_records_what_a_local_writer_writes(self):
        cli = os.path.join(HERE, "..", "..", "..", "tcf", "client", "zarn-tcf")
        remote = self.path("cli.zlog")
        p = subprocess.run(
            [sys.executable, cli, "-p", str(_host.port), "-t", str(TIMEOUT),
             "create", "cli", "+",
             "ep-create", "@1", "text_file_provider", json.dumps([["filename", self.feed(500)]]), "+",
             "ep-create", "@1", "tcf_upload", "+",
             "ep-create", "@1", "file_stream_writer", json.dumps([["filename", self.path("local.zlog")]]), "+",
             "connect", "@1", "@2", "@3", "+",
             "connect", "@1", "@2", "@4", "+",
             "record", "@3", remote, str(TIMEOUT * 3)],
            capture_output=True, text=True, timeout=TIMEOUT * 6)
        self.assertEqual(p.returncode, 0, p.stderr)
        summary = json.loads(p.stdout.splitlines()[-1])
        self.assertEqual(summary["lost"], 0)
        with open(remote, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(STREAM_HEADER))
        self.assertEqual(summary["bytes"], len(data))
        if LOG_DUMP:
            self.assertEqual(self.dump(remote), self.dump(self.path("local.zlog")))

    @contextlib.contextmanager
    def second_host(self, target_port, env=None):
        """A second host whose target is the agent at target_port, and a
        client of it; the host must end cleanly."""
        host = ServiceHost(["-t", "127.0.0.1:%d" % target_port], env)
        try:
            ch = connect("127.0.0.1", host.port, timeout=TIMEOUT)
            try:
                yield host, ZarnClient(ch)
            finally:
                ch.close()
        finally:
            alive = host.alive()
            rc = host.stop()
        self.assertTrue(alive, b"".join(host.errors)[-2000:])
        self.assertIn(rc, (0, -signal.SIGTERM), b"".join(host.errors)[-2000:])

    def test_download_copies_another_hosts_stream(self):
        # This suite's host serves the stream; a second host, whose target
        # is the first, downloads it.
        ch, up_z = self.client()
        cfg, tf, up, vs_id = self.build(up_z, 2000)
        with self.second_host(_host.port) as (_, z):
            dl_cfg = z.config_create("download")
            copy = self.path("copy.zlog")
            dl, _ = z.ep_create(dl_cfg, "tcf_download", [["stream_id", vs_id], ["filename", copy]])
            z.config_start(dl_cfg)
            up_z.config_start(cfg)
            up_z.wait_event("epStopped", config=cfg, instance=tf, timeout=TIMEOUT * 5)
            up_z.config_delete(cfg)
            # At the end of the stream the download stops by itself.
            z.wait_event("epStopped", config=dl_cfg, instance=dl, timeout=TIMEOUT * 5)
            z.config_delete(dl_cfg)
        with open(copy, "rb") as f:
            copied = f.read()
        with open(self.path("local.zlog"), "rb") as f:
            local = f.read()
        self.assertTrue(copied.startswith(STREAM_HEADER), copied[:16])
        self.assertEqual(len(copied), len(local))
        self.assertEqual(copied, local)

    def test_download_keeps_the_bytes_read_while_stopped(self):
        # The download is stopped with a read outstanding; the reply brings
        # the last bytes, with or without the end of the stream.
        for eos, restart in ((True, False), (True, True), (False, False)):
            with self.subTest(eos=eos, restart=restart):
                remote = FakeStreamsAgent()
                try:
                    with self.second_host(remote.port) as (_, z):
                        cfg = z.config_create("download")
                        copy = self.path("stopped_copy.bin")
                        z.ep_create(cfg, "tcf_download", [["stream_id", "VS1"], ["filename", copy]])
                        z.config_start(cfg)
                        token = remote.next_read()
                        z.config_stop(cfg)
                        remote.reply_read(token, b"the last bytes", eos=eos)
                        # A restart that finds the reply in writes what it holds
                        # and stays stopped; one before it reads on and stops at
                        # the end. A delete writes what is left in any case.
                        if restart:
                            try:
                                z.config_start(cfg)
                                z.wait_event("epStopped", config=cfg, timeout=TIMEOUT)
                            except ReplyError:
                                pass
                        z.config_delete(cfg)
                finally:
                    remote.close()
                with open(copy, "rb") as f:
                    self.assertEqual(f.read(), b"the last bytes")

    def test_a_stream_is_downloaded_once_per_host(self):
        remote = FakeStreamsAgent()
        try:
            with self.second_host(remote.port) as (second, z):
                cfg = z.config_create("download")
                z.ep_create(cfg, "tcf_download", [["stream_id", "VS1"], ["filename", self.path("once1.bin")]])
                other = z.config_create("download again")
                settings = [["stream_id", "VS1"], ["filename", self.path("once2.bin")]]
                self.assert_error(lambda: z.ep_create(other, "tcf_download", settings), OTHER)
                z.ep_create(other, "tcf_download", [["stream_id", "VS2"], ["filename", self.path("once3.bin")]])
                # Once the first is gone, the stream may be downloaded again.
                z.config_delete(cfg)
                z.ep_create(other, "tcf_download", settings)
                z.config_delete(other)
        finally:
            remote.close()
        self.assertIn(b"Stream VS1 is already being downloaded\n", second.errors)

    def download_run(self, remote, name, steps, stops=True):
        """A download of the fake remote's VS1 into name, started; steps()
        drives the remote. The file's bytes once the download has stopped
        by itself (unless not stops) and has been deleted."""
        try:
            with self.second_host(remote.port) as (_, z):
                cfg = z.config_create("download")
                copy = self.path(name)
                dl, _ = z.ep_create(cfg, "tcf_download", [["stream_id", "VS1"], ["filename", copy]])
                z.config_start(cfg)
                steps(z)
                if stops:
                    z.wait_event("epStopped", config=cfg, instance=dl, timeout=TIMEOUT)
                z.config_delete(cfg)
        finally:
            remote.close()
        with open(copy, "rb") as f:
            return f.read()

    def test_download_keeps_what_it_read_from_a_remote_that_fails(self):
        # The first read brings bytes; (what, how the second is answered,
        # what the file then holds).
        report = b'{"Code":20,"Time":1,"Format":"Stream disconnected","Params":[1,{"a":"}"}],"Service":"Streams"}'
        cases = [
            ("progress, then the end", lambda r, t: (r.progress(t), r.progress(t), r.reply_read(t, b" tail", eos=True)),
             b"first tail"),
            ("error report", lambda r, t: r.reply_read(t, b"", eos=True, error=report), b"first"),
            ("N", lambda r, t: r._send(b"N\0" + t), b"first"),
            ("channel closes", lambda r, t: r.drop(), b"first"),
            ("channel closes mid-answer", lambda r, t: r.drop(partial=r.read_answer(t, b"never")[:12]), b"first"),
            ("malformed answer", lambda r, t: r._send(b"R\0" + t + b'\0"not base64!"\0'), b"first"),
            ("answer without its end flag", lambda r, t: r._send(b"R\0" + t + b"\0null\0null\0" + b"0\0"), b"first"),
        ]
        for what, second, want in cases:
            with self.subTest(what):
                remote = FakeStreamsAgent()

                def steps(z):
                    remote.reply_read(remote.next_read(), b"first")
                    second(remote, remote.next_read())
                self.assertEqual(self.download_run(remote, "failing.bin", steps), want)

    def test_download_deleted_keeps_a_read_answered_after_the_disconnect(self):
        # The delete waits for the read; the answer is written, and nothing
        # is touched once the delete has gone on.
        for _ in range(3):
            remote = FakeStreamsAgent(late_reads=b" late")

            def steps(z):
                remote.reply_read(remote.next_read(), b"first")
                remote.next_read()
            self.assertEqual(self.download_run(remote, "late.bin", steps, stops=False), b"first late")

    def test_download_waits_for_a_slow_first_answer(self):
        remote = FakeStreamsAgent()

        def steps(z):
            token = remote.next_read()
            # Meanwhile the host serves, and a stop and a start ask for
            # nothing more.
            time.sleep(1)
            z.config_stop(cfg_of(z))
            z.config_start(cfg_of(z))
            time.sleep(0.5)
            self.assertEqual(remote.reads, [token])
            remote.reply_read(token, b"late")
            remote.reply_read(remote.next_read(), b" and done", eos=True)

        def cfg_of(z):
            return z.list_configs()[0]
        self.assertEqual(self.download_run(remote, "slow.bin", steps), b"late and done")

    def test_a_silent_remote_holds_up_no_other_peer(self):
        # A command the remote never answers holds up the host's commands
        # only until the remote's channel closes or the host stops waiting
        # (a bound shortened here, or else made an hour); what was read
        # stays in the file.  The bound is many times what the fake
        # remote's prompt answers take, even emulated.
        bound = {"ZARN_TCF_DOWNLOAD_ANSWER_MS": str(int(TIMEOUT * 1000 / 20))}
        hour = {"ZARN_TCF_DOWNLOAD_ANSWER_MS": "3600000"}
        cases = [("connect", False), ("connect", True), ("disconnect", False), ("read", False), ("read", True)]
        for silent, close in cases:
            with self.subTest(silent=silent, close=close):
                remote = FakeStreamsAgent(silent=silent)
                copy = self.path("silent.bin")
                settings = [["stream_id", "VS1"], ["filename", copy]]
                try:
                    with self.second_host(remote.port, hour if close else bound) as (host, z):
                        other = connect("127.0.0.1", host.port, timeout=TIMEOUT)
                        self.addCleanup(other.abort)
                        cfg = z.config_create("download")
                        if silent == "connect":
                            stuck = z.channel.command("Zarn", "epCreate", cfg, "tcf_download", settings)
                        else:
                            z.ep_create(cfg, "tcf_download", settings)
                            z.config_start(cfg)
                            remote.reply_read(remote.next_read(), b"first")
                            remote.next_read()
                            stuck = z.channel.command("Zarn", "configDelete", cfg)
                        remote.wait_heard("connect" if silent == "connect" else "disconnect")
                        # Another peer's command waits behind it on the host.
                        answer = other.command("Zarn", "configCreate", "other peer")
                        if close:
                            remote.drop()
                        made = answer.result(TIMEOUT)[0]
                        if silent == "connect":
                            report = self.assert_error(lambda: stuck.result(TIMEOUT), OTHER)
                            if not close:
                                self.assertIn("did not answer", report.message)
                            self.assertEqual(z.describe_config(cfg)["ep_instances"], [])
                            z.config_delete(cfg)
                        else:
                            stuck.result(TIMEOUT)
                            # (A handle may name a new configuration again.)
                            self.assertEqual(z.list_configs(), [made])
                finally:
                    remote.close()
                if silent == "connect":
                    self.assertFalse(os.path.exists(copy))
                else:
                    with open(copy, "rb") as f:
                        self.assertEqual(f.read(), b"first")
                    os.unlink(copy)

    def test_download_from_a_remote_that_cannot_serve_the_stream_fails(self):
        report = b'{"Code":20,"Time":1,"Format":"Invalid stream ID"}'
        cases = [("no Streams service", dict(streams=False), False),
                 ("connect refused", dict(connect_error=report), False),
                 ("channel closed", {}, True)]
        for what, agent, closed in cases:
            with self.subTest(what):
                remote = FakeStreamsAgent(**agent)
                copy = self.path("never.bin")
                try:
                    with self.second_host(remote.port) as (_, z):
                        if closed:
                            remote.drop()
                        cfg = z.config_create("download")
                        self.assert_error(lambda: z.ep_create(
                            cfg, "tcf_download", [["stream_id", "VS1"], ["filename", copy]]), OTHER)
                        self.assertEqual(z.describe_config(cfg)["ep_instances"], [])
                        z.config_delete(cfg)
                finally:
                    remote.close()
                self.assertFalse(os.path.exists(copy))

    def test_delete_while_streaming(self):
        ch, z = self.client()
        s = StreamsClient(ch)
        cfg = z.config_create("stream and delete")
        feed = ["type rec S[zarn_test.rec,v[n,i]]"] + ["event rec [%d]\ndelay 2" % i for i in range(5000)]
        tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", self.path("slow.txt", "\n".join(feed) + "\n")]])
        up, res = z.ep_create(cfg, "tcf_upload")
        z.ep_connect(cfg, tf, up)
        vs_id = setting_results(res)["vs_id"]
        s.connect(vs_id)
        got = bytearray()
        reader = threading.Thread(target=lambda: s.read_to_eos(vs_id, got.extend, timeout=TIMEOUT * 5))
        reader.start()
        z.config_start(cfg)
        time.sleep(0.5)
        z.config_delete(cfg)
        reader.join(TIMEOUT * 5)
        self.assertFalse(reader.is_alive())
        self.assertTrue(bytes(got).startswith(STREAM_HEADER))


class LocatorAndPathMapTest(ServiceCase):
    def test_sync_is_answered_after_every_earlier_command(self):
        ch, z = self.client()
        loc = LocatorClient(ch)
        loc.sync()
        replies = [ch.command("Zarn", "configCreate", "s%d" % i) for i in range(20)]
        sync = loc.sync_async()
        fields, complete = sync.fields(TIMEOUT)
        # The error field, empty, and its 0 byte.
        self.assertEqual((fields, complete), ([b""], True))
        for r in replies:
            r.result(TIMEOUT)
            self.assertLess(r.seq, sync.seq)

    def test_agent_id_is_one_for_every_channel(self):
        a, b = self.channel(), self.channel()
        ida, idb = LocatorClient(a).get_agent_id(), LocatorClient(b).get_agent_id()
        self.assertEqual(ida, idb)
        self.assertRegex(ida, r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")

    def test_redirect_only_to_this_agent(self):
        ch, z = self.client()
        loc = LocatorClient(ch)
        me = "TCP:127.0.0.1:%d" % _host.port
        for peer in (me, {"ID": me, "Name": "zarn"}, {"AgentID": loc.get_agent_id()}):
            with self.subTest(peer=peer):
                loc.redirect(peer)
        for peer in ("TCP:192.0.2.1:1534", "", None, {"ID": "elsewhere"}, {}):
            with self.subTest(peer=peer):
                with self.assertRaises(ReplyError) as cm:
                    loc.redirect(peer)
                self.assertEqual(cm.exception.report.code, UNKNOWN_PEER)
        # The channel still reaches this host's services.
        self.assertIsInstance(z.list_eps(), list)

    def test_sync_with_a_read_pending_is_answered_at_once(self):
        ch, z = self.client()
        s = StreamsClient(ch)
        cfg = z.config_create("parked")
        up, res = z.ep_create(cfg, "tcf_upload")
        vs_id = setting_results(res)["vs_id"]
        # Not started: nothing is in the stream yet.
        pending = s.read_async(vs_id)
        LocatorClient(ch).sync()
        self.assertFalse(pending.done())
        z.config_delete(cfg)
        self.assertTrue(s.finish_read(pending, TIMEOUT).data.startswith(STREAM_HEADER))

    def test_each_channel_sets_its_own_map(self):
        ch = self.channel()
        watcher = self.channel()
        pm = PathMapClient(ch)
        self.assertEqual(pm.get(), [])
        rules = [{"ID": "r1", "Source": "/build/src", "Destination": "/home/u/src"},
                 {"Source": "C:\\\\x", "Destination": "/\U0001F600", "Host": "h", "Order": 5, "Flags": [1, None]}]
        pm.set(rules)
        self.assertEqual(pm.get(), rules)
        # Another channel's map is its own.
        wpm = PathMapClient(watcher)
        self.assertEqual(wpm.get(), [])
        wpm.set(rules[:1])
        self.assertEqual(wpm.get(), rules[:1])
        self.assertEqual(pm.get(), rules)
        pm.set([])
        self.assertEqual(pm.get(), [])
        self.assertEqual(wpm.get(), rules[:1])
        # Every set is heard on every channel; the last may still be on its way.
        deadline = time.monotonic() + TIMEOUT
        while len(watcher.events("PathMap", "changed")) < 3:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.assertEqual(len(watcher.events("PathMap", "changed")), 3)

    def test_escaped_pairs_name_files_by_their_code_point(self):
        ch, z = self.client()
        cfg = z.config_create("names")
        name = self.path("smile-\U0001F600.zlog")
        c = json.dumps(cfg).encode()
        data = c + b'\0"file_stream_writer"\0[["filename",' + json.dumps(name).encode() + b"]]\0"
        self.assertIn(b"\\ud83d\\ude00", data)
        report, rest = self.raw_error(ch, "epCreate", data)
        self.assertIsNone(report, str(report))
        self.assertTrue(os.path.exists(name), os.listdir(self.tmp))


def other_user_attempt(port, target, existing):
    """In a child running as user nobody: the whole way to a file writer
    over raw TCF.  Returns what the child received, as bytes."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        got = b""
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(TIMEOUT)
            s.connect(("127.0.0.1", port))
            s.sendall(framing.frame(b'E\0Locator\0Hello\0["Locator"]\0')
                      + framing.frame(b'C\x001\0Zarn\0configCreate\0"intruder"\0'))
            while framing.EOM not in got.split(b"R\x001\0", 1)[-1] or b"R\x001\0" not in got:
                d = s.recv(65536)
                if not d:
                    break
                got += d
            m = re.search(rb'R\x001\0null\0"(AC[0-9]+)"', got)
            if m:
                cfg = b'"' + m.group(1) + b'"'
                for i, path in enumerate((target, existing)):
                    s.sendall(framing.frame(b"C\0e%d\0Zarn\0epCreate\0%s\0\"file_stream_writer\"\0"
                                            b'[["filename",%s]]\0' % (i, cfg, json.dumps(path).encode())))
                while got.count(framing.EOM) < 4:
                    d = s.recv(65536)
                    if not d:
                        break
                    got += d
        except Exception as exc:   # noqa: BLE001 - reported to the parent
            got += b"<" + repr(exc).encode() + b">"
        os.write(w, got)
        os._exit(0)
    os.close(w)
    chunks = []
    while True:
        d = os.read(r, 65536)
        if not d:
            break
        chunks.append(d)
    os.close(r)
    os.waitpid(pid, 0)
    return b"".join(chunks)


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "running a peer as another user needs root")
class OtherUsersTest(ServiceCase):
    def files(self):
        target = self.path("made-by-peer.zlog")
        existing = self.path("kept.txt", "precious\n")
        return target, existing

    def test_a_local_peer_of_another_user_is_refused(self):
        target, existing = self.files()
        errors_before = len(_host.errors)
        got = other_user_attempt(_host.port, target, existing)
        # No Hello, no reply: the end of the stream and the close.
        self.assertNotIn(b"Hello", got)
        self.assertNotIn(b"R\x001", got)
        self.assertTrue(got in (b"", framing.EOS), got)
        self.assertFalse(os.path.exists(target))
        with open(existing) as f:
            self.assertEqual(f.read(), "precious\n")
        deadline = time.monotonic() + TIMEOUT
        while not any(b"refused peer" in e and b"65534" in e for e in _host.errors[errors_before:]):
            self.assertLess(time.monotonic(), deadline, b"".join(_host.errors[errors_before:]))
            time.sleep(0.05)
        # The host's own user is served as before.
        ch, z = self.client()
        cfg = z.config_create("owner")
        z.ep_create(cfg, "file_stream_writer", [["filename", target]])
        z.ep_create(cfg, "file_stream_writer", [["filename", existing]])
        self.assertTrue(os.path.exists(target))
        # A writer's file begins afresh when it starts.
        z.config_start(cfg)
        with open(existing) as f:
            self.assertNotEqual(f.read(), "precious\n")

    def test_every_user_is_served_when_asked_for(self):
        target, existing = self.files()
        host = ServiceHost(["-U"])
        try:
            got = other_user_attempt(host.port, target, existing)
        finally:
            host.stop()
        self.assertIn(b"Hello", got)
        self.assertRegex(got, rb'R\0e0\0null\0"EP[0-9]+"')
        self.assertTrue(os.path.exists(target))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"VmRSS:\s+([0-9]+)", f.read())
    return int(m.group(1))


class FairnessTest(ServiceCase):
    def test_a_flooding_peer_holds_back_neither_others_nor_memory(self):
        count = 20000 if EMULATOR else 150000
        flood = socket.create_connection(("127.0.0.1", _host.port), timeout=TIMEOUT * 5)
        self.addCleanup(flood.close)
        flood.sendall(framing.frame(b'E\0Locator\0Hello\0["Locator"]\0'))
        data = b"".join(framing.frame(b"C\0%d\0Zarn\0listEps\0" % i) for i in range(count))
        answered = [-1]          # the Hello comes first
        first = threading.Event()
        all_done = threading.Event()

        def read_replies():
            tail = b""
            try:
                while answered[0] < count:
                    d = flood.recv(1 << 20)
                    if not d:
                        break
                    chunk = tail + d
                    answered[0] += chunk.count(framing.EOM)
                    tail = chunk[-1:]
                    if answered[0] > 0:
                        first.set()
            except OSError:
                pass
            all_done.set()
        reader = threading.Thread(target=read_replies, daemon=True)
        reader.start()
        baseline = resident_kib(_host.proc.pid)
        sender = threading.Thread(target=lambda: flood.sendall(data), daemon=True)
        sender.start()
        self.assertTrue(first.wait(TIMEOUT), "the flood is not answered")
        ch, z = self.client()
        peak = baseline
        # Answered while the flood still waits for most of its replies.
        for _ in range(3):
            self.assertIsInstance(z.list_eps(), list)
            at_reply = answered[0]
            self.assertLess(at_reply, count, "the other peer was answered only after the flood")
            peak = max(peak, resident_kib(_host.proc.pid))
        while not all_done.wait(0.05):
            peak = max(peak, resident_kib(_host.proc.pid))
        sender.join(TIMEOUT)
        self.assertEqual(answered[0], count)
        if not SANITIZED:
            # Held in its own socket, the flood costs the host next to nothing.
            self.assertLess(peak - baseline, 16 * 1024, "resident %d KiB -> %d KiB" % (baseline, peak))


@unittest.skipUnless(SCRIPT and LOG_DUMP, "ZARN_SCRIPT and ZARN_LOG_DUMP are needed")
class TcfShellReplayTest(ServiceCase):
    def test_replayed_script_records_what_the_local_run_records(self):
        feed = self.path("feed.txt", "type pair S[A,v[x,i]v[flag,?]],S[B,v[s,s]]\n"
                                     "type lone S[C,v[list,a[q]]]\n"
                                     + "".join('event pair [%d, %d], ["s%d"]\nevent lone [[%d, 2]]\n'
                                               % (i, i % 2, i, i) for i in range(200)))
        script = self.path("rec.zs", "create text_file_provider as tf\nset filename $1\n"
                                     "create file_stream_writer as w\nset filename $2\nconnect tf to w\n")
        local, remote, lua = self.path("local.zlog"), self.path("remote.zlog"), self.path("rec.lua")
        run = subprocess.run(EMULATOR + [SCRIPT, "-r", "30000", script, feed, local],
                             capture_output=True, timeout=TIMEOUT * 3)
        self.assertEqual(run.returncode, 0, run.stderr)
        env = dict(os.environ, ZARN_SCRIPT_TCFSH_FILENAME=lua)
        run = subprocess.run(EMULATOR + [SCRIPT, script, feed, remote], env=env, capture_output=True,
                             timeout=TIMEOUT * 3)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(remote) and os.path.getsize(remote) > 8)
        ch, z = self.client()
        with open(lua) as f:
            variables = replay(parse_script(f.read()), z)
        cfg = variables["session_id"]
        # The provider stops at the end of its file.
        z.wait_event("epStopped", config=cfg, timeout=TIMEOUT * 3)
        z.config_delete(cfg)
        self.assertEqual(self.dump_file(remote), self.dump_file(local))

    def dump_file(self, path):
        p = subprocess.run(EMULATOR + [LOG_DUMP, path], capture_output=True, timeout=TIMEOUT * 3)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout


class UploadCutShortTest(ServiceCase):
    """A configuration deleted while its producer waits for room in the
    upload's ring: the recording ends with whole records only."""

    local_file = UploadTest.local_file

    def test_a_producer_let_go_mid_record_sends_no_cut_record(self):
        for rnd in range(4):
            with self.subTest(round=rnd):
                ch, z = self.client()
                cfg = z.config_create("cut")
                # Records of up to 900 bytes in a small ring: most are
                # written in pieces, and the producer waits between them.
                lines = ["type rec S[zarn_test.rec,v[n,i]v[s,s]]"]
                lines += ['event rec [%d, "%s"]' % (i, "w" * (i * 37 % 900)) for i in range(30000)]
                feed = self.path("feed.txt", "\n".join(lines) + "\n")
                tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", feed]])
                up, res = z.ep_create(cfg, "tcf_upload", [["buffer_size", 3000]])
                w, _ = z.ep_create(cfg, "file_stream_writer", [["filename", self.path("local.zlog")]])
                z.ep_connect(cfg, tf, up)
                z.ep_connect(cfg, tf, w)
                vs_id = setting_results(res)["vs_id"]
                s = StreamsClient(self.channel())
                s.connect(vs_id)
                z.config_start(cfg)
                got = bytearray()
                while len(got) < 30000:
                    r = s.read(vs_id, 4096, timeout=TIMEOUT)
                    self.assertEqual((r.lost, r.eos), (0, False))
                    got += r.data
                # The reader pauses: the ring fills at once, far from the
                # feed's end, and the producer waits in the middle of a
                # record when it is let go.
                time.sleep(0.05)
                z.config_delete(cfg)
                lost = s.read_to_eos(vs_id, got.extend, timeout=TIMEOUT * 5)
                if lost:
                    # The pause outlasted the stream's patience with a
                    # reader that does not read (a slow machine): the gap
                    # leaves nothing to compare.
                    self.skipTest("%d bytes lost while the reader paused" % lost)
                local = self.local_file()
                # What the upload sent is what the local writer wrote, up to a
                # record's end.
                first = next((i for i, (a, b) in enumerate(zip(got, local)) if a != b), None)
                self.assertIsNone(first, "the recording departs from the local file at byte %s of %d"
                                  % (first, len(got)))
                remote = self.path("remote.zlog")
                with open(remote, "wb") as f:
                    f.write(got)
                if LOG_DUMP:
                    p = subprocess.run(EMULATOR + [LOG_DUMP, remote], capture_output=True,
                                       timeout=TIMEOUT * 3)
                    self.assertEqual(p.returncode, 0, "%d of %d bytes sent: %r"
                                     % (len(got), len(local), p.stderr[-300:]))

    def test_records_larger_than_the_ring_pass_whole(self):
        # The ring never holds such a record whole: it goes to the reader as
        # it is written, and the recording is still the local file.
        for size in (300, 600):
            with self.subTest(buffer_size=size):
                ch, z = self.client()
                cfg = z.config_create("big")
                lines = ["type rec S[zarn_test.rec,v[n,i]v[s,s]]"]
                lines += ['event rec [%d, "%s"]' % (i, "b" * (i * 131 % 950)) for i in range(1000)]
                feed = self.path("feed.txt", "\n".join(lines) + "\n")
                tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", feed]])
                up, res = z.ep_create(cfg, "tcf_upload", [["buffer_size", size]])
                w, _ = z.ep_create(cfg, "file_stream_writer", [["filename", self.path("local.zlog")]])
                z.ep_connect(cfg, tf, up)
                z.ep_connect(cfg, tf, w)
                s = StreamsClient(self.channel())
                got = UploadTest.record(self, s, z, cfg, tf, setting_results(res)["vs_id"], depth=2)
                self.assertEqual(bytes(got), self.local_file())


if __name__ == "__main__":
    unittest.main()
