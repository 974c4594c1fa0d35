#!/usr/bin/env python3
"""A zarn-service-host's channel to its target (-t), driven by a fake
target on loopback that the test plays by hand, and by clients of the host.

Environment: as service_client_test (ZARN_SERVICE_HOST, ZARN_HOST_EMULATOR).
"""

import base64
import json
import os
import re
import shlex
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

from zarntcf import ReplyError, ZarnClient, connect  # noqa: E402

HOST = os.environ.get("ZARN_SERVICE_HOST")
EMULATOR = shlex.split(os.environ.get("ZARN_HOST_EMULATOR", ""))
STARTUP = 120.0 if EMULATOR else 30.0
TIMEOUT = 60.0 if EMULATOR else 20.0
# Long enough that no wait in these tests ends by it.
HOUR = {"ZARN_TCF_DOWNLOAD_ANSWER_MS": "3600000"}


class Host:
    """A zarn-service-host with the given arguments; stderr is collected."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(EMULATOR + [HOST] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, **(env or {})))
        self.errors = []
        self.drain = threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True)
        self.drain.start()
        self.port = None
        line = [None]
        reader = threading.Thread(target=lambda: line.__setitem__(0, self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(STARTUP)
        m = re.match(rb"([0-9]+)\s*$", line[0] or b"")
        if m:
            self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.drain.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class FakeTarget:
    """A TCF peer on loopback that a host connects to; every message it
    gets is kept, and the test answers the host's commands itself, except
    "connect" and "disconnect" when auto is set."""

    def __init__(self, auto=True):
        self.auto = auto
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.messages = []
        self.closed = False
        self.cond = threading.Condition()
        self.sock = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            self.sock, _ = self.listener.accept()
        except OSError:
            return
        self.send(b'E\0Locator\0Hello\0["Locator","Streams"]\0')
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                return
            buf += data
            while b"\x03\x01" in buf:
                msg, buf = buf.split(b"\x03\x01", 1)
                fields = msg.replace(b"\x03\x00", b"\x03").split(b"\0")
                with self.cond:
                    self.messages.append(fields)
                    self.cond.notify_all()
                if self.auto and fields[0] == b"C" and fields[3] in (b"connect", b"disconnect"):
                    self.send(b"R\0" + fields[1] + b"\0null\0")

    def send(self, payload):
        self.sock.sendall(self.frame(payload))

    @staticmethod
    def frame(payload):
        return payload.replace(b"\x03", b"\x03\x00") + b"\x03\x01"

    def wait_for(self, pred, count=1, what="message"):
        """The first count messages that pred accepts, once they have come."""
        with self.cond:
            if not self.cond.wait_for(lambda: len([m for m in self.messages if pred(m)]) >= count, TIMEOUT):
                raise AssertionError("no %s came: %r" % (what, self.messages[-5:]))
            return [m for m in self.messages if pred(m)][:count]

    def commands(self, name, count=1, stream=None):
        return self.wait_for(lambda m: m[0] == b"C" and m[3] == name and (
            stream is None or json.loads(m[4]) == stream), count, name.decode())

    def read_answer(self, token, data, eos):
        body = json.dumps(base64.b64encode(data).decode()).encode()
        return b"R\0" + token + b"\0" + body + b"\0null\0" + b"0\0" + (b"true" if eos else b"false") + b"\0"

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


@unittest.skipUnless(HOST, "ZARN_SERVICE_HOST names no service host")
class TargetChannelTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zarn-target-")

    def tearDown(self):
        for name in os.listdir(self.tmp):
            os.unlink(os.path.join(self.tmp, name))
        os.rmdir(self.tmp)

    def host(self, target, env=None):
        """A host whose target is target; it must end cleanly."""
        host = Host(["-t", "127.0.0.1:%d" % target.port], env)
        self.addCleanup(target.close)

        def finish():
            alive = host.proc.poll() is None
            rc = host.stop()
            self.assertTrue(alive, b"".join(host.errors)[-2000:])
            self.assertIn(rc, (0, -signal.SIGTERM), b"".join(host.errors)[-2000:])
        self.addCleanup(finish)
        self.assertIsNotNone(host.port, b"".join(host.errors))
        return host

    def client(self, host):
        ch = connect("127.0.0.1", host.port, timeout=TIMEOUT)
        self.addCleanup(ch.abort)
        return ch, ZarnClient(ch)

    def download(self, z, stream, name):
        cfg = z.config_create("download " + stream)
        copy = os.path.join(self.tmp, name)
        dl, _ = z.ep_create(cfg, "tcf_download", [["stream_id", stream], ["filename", copy]])
        return cfg, dl, copy

    def test_a_port_past_the_range_reaches_no_other_peer(self):
        # 65536 more than a port that listens: the resolver would wrap it
        # round to that one.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        host = Host(["-t", "127.0.0.1:%d" % (port + 65536)])
        rc = host.stop()
        listener.settimeout(0)
        with self.assertRaises(OSError):
            listener.accept()[0].close()
        self.assertEqual(rc, 1)
        self.assertIsNone(host.port)
        self.assertIn(b"cannot connect to TCP:127.0.0.1:%d" % (port + 65536), b"".join(host.errors))

    def test_commands_of_the_target_hold_up_none_of_its_answers(self):
        # The target's commands are refused at once: served, they would
        # wait behind a create that waits for the target's answer, which
        # comes after them on its channel.
        target = FakeTarget(auto=False)
        host = self.host(target, HOUR)
        _, z = self.client(host)
        cfg = z.config_create("download")
        copy = os.path.join(self.tmp, "copy.bin")
        create = z.channel.command("Zarn", "epCreate", cfg, "tcf_download", [["stream_id", "VS1"], ["filename", copy]])
        token = target.commands(b"connect")[0][1]
        count = 200
        target.sock.sendall(b"".join(target.frame(b"C\0q%d\0Zarn\0configCreate\0\"from the target\"\0" % i)
                                     for i in range(count)) + target.frame(b"R\0" + token + b"\0null\0"))
        dl = create.result(TIMEOUT)[0]
        self.assertEqual(z.describe_config(cfg)["ep_instances"], [dl])
        refused = target.wait_for(lambda m: m[0] == b"N" and m[1].startswith(b"q"), count, "N")
        self.assertEqual(sorted(m[1] for m in refused), sorted(b"q%d" % i for i in range(count)))
        self.assertEqual(z.list_configs(), [cfg])
        # The target reads no stream of the host either, and its Locator
        # still answers.
        target.send(b'C\0s1\0Streams\0connect\0"VS1"\0')
        target.send(b"C\0s2\0Locator\0sync\0")
        target.wait_for(lambda m: m[:2] == [b"N", b"s1"], what="N to Streams")
        target.wait_for(lambda m: m[:2] == [b"R", b"s2"], what="sync answer")
        target.auto = True
        z.config_delete(cfg)

    def test_clients_sharing_the_target_each_get_their_own_answers(self):
        # Downloads of several clients; the target answers their reads in
        # the reverse order, some twice, and sends events of its own.
        target = FakeTarget()
        host = self.host(target)
        n = 4
        runs = []
        for i in range(n):
            _, z = self.client(host)
            cfg, dl, copy = self.download(z, "VS%d" % i, "copy%d.bin" % i)
            z.config_start(cfg)
            runs.append((z, cfg, dl, copy))
        first = target.commands(b"read", n)
        target.send(b'E\0Streams\0created\0"Zarn event stream"\0"VS9"\0')
        target.send(b"E\0Nobody\0knows\0")
        for m in reversed(first):
            target.send(target.read_answer(m[1], b"<%s>" % json.loads(m[4]).encode(), False))
        for i in reversed(range(n)):
            stream = "VS%d" % i
            again = target.commands(b"read", 2, stream)[1]
            target.send(target.read_answer(again[1], b"[%s end]" % stream.encode(), True))
        for z, cfg, dl, copy in runs:
            z.wait_event("epStopped", config=cfg, instance=dl, timeout=TIMEOUT)
            z.config_delete(cfg)
        for i, (z, cfg, dl, copy) in enumerate(runs):
            with open(copy, "rb") as f:
                self.assertEqual(f.read(), b"<VS%d>[VS%d end]" % (i, i))

    def test_the_host_outlives_its_target(self):
        # The target leaves with a read of one client in flight and a
        # connect of another unanswered: both fail, later creates fail at
        # once, and the clients' channels serve on.
        target = FakeTarget()
        host = self.host(target, HOUR)
        _, running = self.client(host)
        cfg, dl, copy = self.download(running, "VS1", "running.bin")
        running.config_start(cfg)
        target.send(target.read_answer(target.commands(b"read")[0][1], b"kept", False))
        target.commands(b"read", 2)
        target.auto = False
        _, waiting = self.client(host)
        other = waiting.config_create("waiting")
        create = waiting.channel.command("Zarn", "epCreate", other, "tcf_download",
                                         [["stream_id", "VS2"], ["filename", os.path.join(self.tmp, "never.bin")]])
        target.commands(b"connect", stream="VS2")
        target.sock.shutdown(socket.SHUT_RDWR)
        running.wait_event("epStopped", config=cfg, instance=dl, timeout=TIMEOUT)
        with self.assertRaises(ReplyError):
            create.result(TIMEOUT)
        with self.assertRaises(ReplyError):
            self.download(waiting, "VS3", "later.bin")
        self.assertEqual(waiting.describe_config(other)["ep_instances"], [])
        running.config_delete(cfg)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "never.bin")))
        self.assertIsInstance(waiting.list_eps(), list)


if __name__ == "__main__":
    unittest.main()
