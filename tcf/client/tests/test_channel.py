"""The channel, the Streams client and the service wrapper against a fake
peer over loopback TCP."""

import base64
import threading
import unittest

from zarntcf import ChannelClosed, ProtocolError, ReplyError, StreamsClient, ZarnClient, connect
from zarntcf.framing import Message

from .fakepeer import FakePeer

OK = b"null"


def err(code, text, **extra):
    import json
    obj = {"Code": code, "Time": 1, "Format": text}
    obj.update(extra)
    return json.dumps(obj).encode()


class ChannelTest(unittest.TestCase):
    def open(self, handler=None, **kw):
        peer = FakePeer(handler, **kw)
        ch = connect("127.0.0.1", peer.port, timeout=10)
        self.addCleanup(peer.close)
        self.addCleanup(ch.abort)
        return peer, ch

    def test_hello_both_ways(self):
        peer, ch = self.open()
        self.assertEqual(ch.peer_services, ["Locator", "Zarn", "Streams"])
        self.assertTrue(peer.wait_for(lambda r: r and r[0].name == "Hello"))
        first = peer.received[0]
        self.assertEqual((first.kind, first.service, first.data), ("E", "Locator", b'["Locator"]\0'))

    def test_sync_reply_with_or_without_its_error_field(self):
        from zarntcf import LocatorClient
        answers = iter([b"", b"\0", err(1, "no") + b"\0"])

        def handler(peer, msg):
            peer.send(Message("R", msg.token, data=next(answers)))
        peer, ch = self.open(handler)
        loc = LocatorClient(ch)
        loc.sync()
        loc.sync()
        with self.assertRaises(ReplyError):
            loc.sync()

    def test_no_hello_is_a_timeout(self):
        peer = FakePeer(hello=False)
        self.addCleanup(peer.close)
        with self.assertRaises(TimeoutError):
            connect("127.0.0.1", peer.port, timeout=0.3)

    def test_replies_match_tokens_in_any_order(self):
        held = []

        def handler(peer, msg):
            held.append(msg)
            if len(held) == 2:
                for m in reversed(held):
                    peer.reply(m.token, OK, ('"%s"' % m.name).encode())
        peer, ch = self.open(handler)
        a = ch.command("Zarn", "first")
        b = ch.command("Zarn", "second")
        self.assertEqual(a.result(), ["first"])
        self.assertEqual(b.result(), ["second"])
        self.assertLess(b.seq, a.seq)
        self.assertNotEqual(a.token, b.token)

    def test_reply_kinds(self):
        def handler(peer, msg):
            if msg.name == "unknown":
                peer.send(Message("N", msg.token))
            elif msg.name == "fails":
                peer.reply(msg.token, err(22, "Unable to find EP"))
            elif msg.name == "status":
                peer.reply(msg.token, err(1, "Unable to delete EP", AltCode=8, AltOrg="Zarn"))
            elif msg.name == "empty":
                peer.reply(msg.token, b"")
            elif msg.name == "unterminated":
                peer.send(Message("R", msg.token, data=b'null\0"x"'))
        peer, ch = self.open(handler)
        with self.assertRaises(ReplyError) as cm:
            ch.command("Zarn", "unknown").result()
        self.assertTrue(cm.exception.not_recognized)
        with self.assertRaises(ReplyError) as cm:
            ch.command("Zarn", "fails").result()
        self.assertEqual((cm.exception.code, cm.exception.message), (22, "Unable to find EP"))
        with self.assertRaises(ReplyError) as cm:
            ch.command("Zarn", "status").result()
        self.assertEqual(cm.exception.report.library_status, 8)
        self.assertEqual(ch.command("Zarn", "empty").result(), [])
        with self.assertRaises(ProtocolError):
            ch.command("Zarn", "unterminated").result()

    def test_events_are_logged_in_arrival_order(self):
        def handler(peer, msg):
            peer.reply(msg.token, OK)
            peer.send(Message("F", data=b"10\0"))
            peer.send(Message("E", service="Zarn", name="epStarted", data=b'"AC1"\0"EP2"\0'))
        peer, ch = self.open(handler)
        client = ZarnClient(ch)
        r = ch.command("Zarn", "configStart", "AC1")
        r.result()
        ev = client.wait_event("epStarted", config="AC1")
        self.assertEqual((ev.config, ev.instance), ("AC1", "EP2"))
        self.assertLess(r.seq, ev.seq)

    def test_answered_replies_are_not_kept_by_the_channel(self):
        # A long recording gets an answer every few milliseconds: the
        # channel must not keep them all once their callers are done.
        data = b'"' + base64.b64encode(bytes(3000)) + b'"'

        def handler(peer, msg):
            peer.reply(msg.token, data, OK, b"0", b"false")
        peer, ch = self.open(handler)
        import gc
        import tracemalloc
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            for _ in range(1500):
                self.assertEqual(len(ch.command("Streams", "read", "VS1", 4096).fields()[0]), 4)
            gc.collect()
            kept = tracemalloc.get_traced_memory()[0] - base
        finally:
            tracemalloc.stop()
        # 1500 answers of 4 KiB each would be 6 MiB.
        self.assertLess(kept, 1 << 20)
        peer.send(Message("E", service="Zarn", name="epStarted", data=b'"AC1"\0"EP2"\0'))
        r = ch.command("Zarn", "listConfigs")
        r.wait()
        seq, _ = ch.wait_event("Zarn", "epStarted")
        self.assertLess(seq, r.seq)

    def test_commands_from_the_peer_get_n(self):
        peer, ch = self.open()
        peer.send(Message("C", "77", "Zarn", "whatever", b""))
        self.assertTrue(peer.wait_for(lambda r: any(m.kind == "N" and m.token == "77" for m in r)))

    def test_malformed_input_closes_the_channel_and_fails_pending(self):
        cases = [
            ("zero copy", b"\x03\x03"),
            ("unknown token", b"R\x00999\x00null\x00\x03\x01"),
            ("bad type", b"Q\x00\x03\x01"),
            ("second hello", b'E\x00Locator\x00Hello\x00[]\x00\x03\x01'),
        ]
        for what, raw in cases:
            with self.subTest(what):
                started = threading.Event()

                def handler(peer, msg, raw=raw):
                    started.set()
                    peer.send_raw(raw)
                peer, ch = self.open(handler)
                reply = ch.command("Zarn", "listConfigs")
                with self.assertRaises(ChannelClosed):
                    reply.wait(10)
                self.assertIsInstance(ch.error, ProtocolError)

    def test_abrupt_peer_close_fails_pending(self):
        def handler(peer, msg):
            peer.close(eos=False)
        peer, ch = self.open(handler)
        with self.assertRaises(ChannelClosed):
            ch.command("Zarn", "listConfigs").wait(10)
        with self.assertRaises(ChannelClosed):
            ch.command("Zarn", "listConfigs")

    def test_close_sends_end_of_stream(self):
        peer, ch = self.open()
        ch.close()
        self.assertTrue(peer.wait_for(lambda r: peer.eos or peer.error is not None))
        self.assertTrue(peer.eos)

    def test_peer_end_of_stream_closes(self):
        peer, ch = self.open()
        peer.send_raw(b"\x03\x02")
        self.assertTrue(ch.wait_closed(10))
        self.assertTrue(ch.peer_eos)
        self.assertIsNone(ch.error)


class StreamsTest(unittest.TestCase):
    def test_read_to_eos_keeps_order_and_counts_lost(self):
        chunks = [b"\x7fZarn 0\x00", b"\x03\x01\x03", b"", b"tail"]
        lost = [0, 0, 5, 0]
        state = {"i": 0}

        def handler(peer, msg):
            fields = msg.fields()[0]
            if msg.name == "connect":
                self.assertEqual(fields, [b'"VS7"'])
                peer.reply(msg.token, OK)
            elif msg.name == "read":
                self.assertEqual(fields, [b'"VS7"', b"4096"])
                i = state["i"]
                state["i"] += 1
                if i < len(chunks):
                    data = b'"' + base64.b64encode(chunks[i]) + b'"'
                    peer.reply(msg.token, data, OK, str(lost[i]).encode(), b"false")
                else:
                    peer.reply(msg.token, b"null", OK, b"0", b"true")
            elif msg.name == "disconnect":
                peer.reply(msg.token, err(3, "not connected"))
        peer = FakePeer(handler)
        ch = connect("127.0.0.1", peer.port, timeout=10)
        self.addCleanup(peer.close)
        self.addCleanup(ch.abort)
        s = StreamsClient(ch)
        s.connect("VS7")
        got = bytearray()
        self.assertEqual(s.read_to_eos("VS7", got.extend, depth=3), 5)
        self.assertEqual(bytes(got), b"".join(chunks))
        with self.assertRaises(ReplyError) as cm:
            s.disconnect("VS7")
        self.assertEqual(cm.exception.code, 3)

    def test_read_error_report_raises(self):
        def handler(peer, msg):
            if msg.fields()[0][0] == b'"VS1"':
                peer.reply(msg.token, b"null", err(1, "no such stream"), b"0", b"false")
            else:
                peer.reply(msg.token, err(1, "no such stream"))
        peer = FakePeer(handler)
        ch = connect("127.0.0.1", peer.port, timeout=10)
        self.addCleanup(peer.close)
        self.addCleanup(ch.abort)
        with self.assertRaises(ReplyError) as cm:
            StreamsClient(ch).read("VS1")
        self.assertEqual(cm.exception.message, "no such stream")
        with self.assertRaises(ReplyError) as cm:
            StreamsClient(ch).read("VS2")
        self.assertEqual(cm.exception.message, "no such stream")


class ZarnWrapperTest(unittest.TestCase):
    def test_commands_send_their_arguments(self):
        answers = {
            "configCreate": [b'"AC5"'],
            "epCreate": [b'"EP6"', b'[["vs_id","VS1"]]'],
            "listConfigs": [b'["AC5"]'],
            "epSettingSet": [b"[]"],
            "configStart": [],
        }

        def handler(peer, msg):
            peer.reply(msg.token, OK, *answers[msg.name])
        peer = FakePeer(handler)
        ch = connect("127.0.0.1", peer.port, timeout=10)
        self.addCleanup(peer.close)
        self.addCleanup(ch.abort)
        z = ZarnClient(ch)
        self.assertEqual(z.config_create(), "AC5")
        self.assertEqual(z.ep_create("AC5", "tcf_upload"), ("EP6", [["vs_id", "VS1"]]))
        self.assertEqual(z.list_configs(), ["AC5"])
        self.assertEqual(z.ep_setting_set("AC5", "EP6", [["buffer_size", 8]]), [])
        z.config_start("AC5")
        sent = {m.name: m.data for m in peer.received if m.kind == "C"}
        self.assertEqual(sent, {
            "configCreate": b"null\0",
            "epCreate": b'"AC5"\0"tcf_upload"\0null\0',
            "listConfigs": b"",
            "epSettingSet": b'"AC5"\0"EP6"\0[["buffer_size",8]]\0',
            "configStart": b'"AC5"\0',
        })

    def test_result_count_is_checked(self):
        def handler(peer, msg):
            peer.reply(msg.token, OK, b'"AC1"', b'"extra"')
        peer = FakePeer(handler)
        ch = connect("127.0.0.1", peer.port, timeout=10)
        self.addCleanup(peer.close)
        self.addCleanup(ch.abort)
        with self.assertRaises(ProtocolError):
            ZarnClient(ch).config_create("x")


if __name__ == "__main__":
    unittest.main()
