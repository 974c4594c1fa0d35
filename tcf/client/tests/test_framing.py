"""Framing and message parsing against hand-made byte fixtures."""

import itertools
import os
import unittest
from unittest import mock

from zarntcf import framing
from zarntcf.errors import ProtocolError, parse_error_report
from zarntcf.framing import Decoder, Message, parse_message, split_fields
from zarntcf.messages import decode_json, encode_args
from zarntcf.streams import parse_read_reply

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")


def fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def decode_all(raw, chunk=None):
    d = Decoder()
    out = []
    if chunk is None:
        out += d.feed(raw)
    else:
        for i in range(0, len(raw), chunk):
            out += d.feed(raw[i:i + chunk])
    return d, [parse_message(p) for p in out]


class EncodeTest(unittest.TestCase):
    def test_messages_encode_to_fixtures(self):
        cases = [
            ("hello.bin", Message("E", service="Locator", name="Hello",
                                  data=encode_args(["Locator", "Zarn", "Streams", "PathMap"]))),
            ("command_configCreate.bin", Message("C", "4", "Zarn", "configCreate", encode_args("rec"))),
            ("reply_not_recognized.bin", Message("N", "9")),
            ("escaped_literal.bin", Message("R", "3", data=b"\x03\x01\x03\x00")),
        ]
        for name, msg in cases:
            with self.subTest(name):
                self.assertEqual(framing.frame(msg.encode()), fixture(name))

    def test_args_are_compact_json_each_ended_by_zero(self):
        cases = [
            ((None,), b"null\0"),
            (("AC1", "EP2"), b'"AC1"\0"EP2"\0'),
            (([["period", 5]],), b'[["period",5]]\0'),
            (("\u00e9",), b'"\xc3\xa9"\0'),
            ((), b""),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(encode_args(*args), want)


class DecodeTest(unittest.TestCase):
    def test_fixtures_decode_whole_and_byte_by_byte(self):
        cases = [
            ("hello.bin", [("E", None, "Locator", "Hello", b'["Locator","Zarn","Streams","PathMap"]\0')]),
            ("reply_handle.bin", [("R", "4", None, None, b'null\0"AC94032341728"\0')]),
            ("reply_not_recognized.bin", [("N", "9", None, None, b"")]),
            ("escaped_literal.bin", [("R", "3", None, None, b"\x03\x01\x03\x00")]),
            ("stuffed_then_eos.bin", [
                ("E", None, "Zarn", "status",
                 b'1\0"AC1"\0"EP2"\0{"Code":1,"Time":5,"Format":"low on space"}\0'),
                ("F", None, None, None, b"5\0")]),
        ]
        for name, want in cases:
            raw = fixture(name)
            for chunk in (None, 1, 3):
                with self.subTest(name, chunk=chunk):
                    d, msgs = decode_all(raw, chunk)
                    got = [(m.kind, m.token, m.service, m.name, m.data) for m in msgs]
                    self.assertEqual(got, want)
                    self.assertFalse(d.partial)
        d, _ = decode_all(fixture("stuffed_then_eos.bin"))
        self.assertTrue(d.eos)

    def test_bad_streams_are_protocol_errors(self):
        cases = [
            ("zero copy block", fixture("zero_copy.bin")),
            ("unknown escape", b"R\x000\x00\x03\x09"),
            ("eos inside a message", b"R\x000\x00null\x03\x02"),
            ("bytes after eos", b"\x03\x02R"),
        ]
        for what, raw in cases:
            with self.subTest(what):
                with self.assertRaises(ProtocolError):
                    Decoder().feed(raw)

    def test_size_limit(self):
        d = Decoder(max_message=100)
        d.feed(b"x" * 100)
        with self.assertRaises(ProtocolError):
            d.feed(b"y")

    def test_bad_message_headers(self):
        cases = [
            ("empty", b""),
            ("no separator after type", b"RR\x00"),
            ("unknown type", b"X\x00"),
            ("token not ended", b"R\x00123"),
            ("command without name", b"C\x001\x00Zarn\x00"),
            ("long token", b"R\x00" + b"7" * 257 + b"\x00"),
        ]
        for what, payload in cases:
            with self.subTest(what):
                with self.assertRaises(ProtocolError):
                    parse_message(payload)

    def test_split_fields(self):
        cases = [
            (b"", [], True),
            (b"null\0", [b"null"], True),
            (b"null\0\"AC1\"\0", [b"null", b'"AC1"'], True),
            (b"null\0\"AC1\"", [b"null", b'"AC1"'], False),
            (b"\0", [b""], True),
        ]
        for data, fields, complete in cases:
            with self.subTest(data=data):
                self.assertEqual(split_fields(data), (fields, complete))


def block(data):
    """A raw block as it goes on the wire."""
    n = len(data)
    head = bytearray(b"\x03\x03")
    while True:
        b = n & 0x7F
        n >>= 7
        head.append(b | 0x80 if n else b)
        if not n:
            return bytes(head) + data


ZC_HELLO = framing.frame(b'E\x00Locator\x00Hello\x00["Locator","Streams","ZeroCopy"]\x00')


class ZeroCopyTest(unittest.TestCase):
    def feed(self, raw, chunk, zero_copy=True):
        d = Decoder(zero_copy=zero_copy)
        out = []
        for i in range(0, len(raw), chunk or len(raw)):
            out += d.feed(raw[i:i + (chunk or len(raw))])
        return d, [parse_message(p) for p in out]

    def test_read_replies_with_blocks_decode_whole_in_any_pieces(self):
        # Every byte value, the escape and 0 among them; a large block too.
        small = bytes(range(256)) * 3
        large = bytes((i * 7) & 0xFF for i in range(200000))
        raw = ZC_HELLO
        for tok, data in (("1", small), ("2", large), ("3", b"\x03")):
            raw += (framing.escape(b"R\x00" + tok.encode() + b"\x00(%d)" % len(data)) + block(data)
                    + framing.escape(b"\x00null\x000\x00false\x00") + framing.EOM)
        for chunk in (None, 1, 7, 65536):
            with self.subTest(chunk=chunk):
                d, msgs = self.feed(raw, chunk)
                self.assertFalse(d.partial)
                got = [parse_read_reply(*m.fields(), m.blocks).data for m in msgs[1:]]
                self.assertEqual(got, [small, large, b"\x03"])

    def test_blocks_given_back_serve_the_next_ones(self):
        # Sizes that shrink, grow past the spare and fit it again; each
        # block is checked, then given back, before the next arrives.
        sizes = (200000, 5000, 70000, 300000, 262144, 4096, 4095)
        datas = [bytes((i * 13 + n) & 0xFF for i in range(n)) for n in sizes]
        # The block buffers mapped where the system allows it, else plain.
        backings = [("mapped", framing._fresh_buffer), ("plain", bytearray)]
        for (backing, fresh), chunk in itertools.product(backings, (None, 1000, 65536)):
            with self.subTest(backing=backing, chunk=chunk), mock.patch.object(framing, "_fresh_buffer", fresh):
                d = Decoder(zero_copy=True)
                d.feed(ZC_HELLO)
                buffers = set()
                for n, data in enumerate(datas):
                    raw = (framing.escape(b"R\x00%d\x00(%d)" % (n, len(data))) + block(data)
                           + framing.escape(b"\x00null\x000\x00false\x00") + framing.EOM)
                    msgs = []
                    for i in range(0, len(raw), chunk or len(raw)):
                        msgs += d.feed(raw[i:i + (chunk or len(raw))])
                    [m] = [parse_message(p) for p in msgs]
                    got = parse_read_reply(*m.fields(), m.blocks).data
                    self.assertEqual(bytes(got), data)
                    if isinstance(got, memoryview):
                        buffers.add(id(got.obj))
                    d.give_back(got)
                # One buffer to the power of two above the first block, one
                # more for the block that outgrew it.
                self.assertEqual(len(buffers), 2)

    def test_blocks_only_after_both_named_zero_copy(self):
        reply = b"R\x001\x00(3)" + block(b"abc") + b"\x00null\x000\x00false\x00" + framing.EOM
        plain_hello = framing.frame(b'E\x00Locator\x00Hello\x00["Locator"]\x00')
        cases = [
            ("we did not name it", ZC_HELLO + reply, False),
            ("the peer did not name it", plain_hello + reply, True),
            ("before the peer's Hello", reply, True),
        ]
        for what, raw, zero_copy in cases:
            with self.subTest(what):
                with self.assertRaises(ProtocolError):
                    self.feed(raw, None, zero_copy)

    def test_bad_blocks_are_protocol_errors(self):
        cases = [
            ("size past the message bound", ZC_HELLO + b"R\x001\x00\x03\x03\xff\xff\xff\xff\x7f"),
            ("size that never ends", ZC_HELLO + b"R\x001\x00\x03\x03" + b"\x80" * 6),
            ("block in the header", ZC_HELLO + block(b"R\x00") + b"1\x00null\x00" + framing.EOM),
        ]
        for what, raw in cases:
            with self.subTest(what):
                with self.assertRaises(ProtocolError):
                    self.feed(raw, None)
        bad_replies = [
            ("size text disagrees", b"(4)", b"abc"),
            ("no size text", b"null", b"abc"),
        ]
        for what, field, data in bad_replies:
            with self.subTest(what):
                raw = ZC_HELLO + b"R\x001\x00" + field + block(data) + b"\x00null\x000\x00false\x00" + framing.EOM
                _, msgs = self.feed(raw, None)
                with self.assertRaises(ProtocolError):
                    parse_read_reply(*msgs[1].fields(), msgs[1].blocks)


class ReportTest(unittest.TestCase):
    def test_reply_error_reports(self):
        _, [m] = decode_all(fixture("reply_error.bin"))
        fields, complete = m.fields()
        self.assertTrue(complete)
        r = parse_error_report(fields[0])
        self.assertEqual((r.code, r.message, r.library_status), (22, "Unable to find requested Configuration", None))
        _, [m] = decode_all(fixture("reply_status_error.bin"))
        r = parse_error_report(m.fields()[0][0])
        self.assertEqual((r.code, r.library_status), (1, 8))

    def test_report_forms(self):
        cases = [
            (b"null", None),
            (b"", None),
            (b" null ", None),
            (b'{"Code":2,"Time":0}', 2),
        ]
        for field, code in cases:
            with self.subTest(field=field):
                r = parse_error_report(field)
                self.assertEqual(None if r is None else r.code, code)
        for bad in (b"{", b"[]", b'{"Format":"x"}', b'{"Code":"1"}', b'"text"'):
            with self.subTest(bad=bad):
                with self.assertRaises(ProtocolError):
                    parse_error_report(bad)

    def test_read_reply(self):
        _, [m] = decode_all(fixture("read_reply.bin"))
        r = parse_read_reply(*m.fields())
        self.assertEqual((r.data, r.lost, r.eos), (b"\x7fZarn 0\x00", 0, False))

    def test_bad_read_replies(self):
        cases = [
            ("three fields", [b'""', b"null", b"0"], True),
            ("unterminated", [b'""', b"null", b"0", b"false"], False),
            ("not base64", [b'"@@@"', b"null", b"0", b"false"], True),
            ("number data", [b"5", b"null", b"0", b"false"], True),
            ("negative lost", [b"null", b"null", b"-1", b"false"], True),
            ("eos not boolean", [b"null", b"null", b"0", b"1"], True),
        ]
        for what, fields, complete in cases:
            with self.subTest(what):
                with self.assertRaises(ProtocolError):
                    parse_read_reply(fields, complete)

    def test_json_fields(self):
        self.assertIsNone(decode_json(b""))
        self.assertEqual(decode_json(b' ["a", 1] '), ["a", 1])
        with self.assertRaises(ProtocolError):
            decode_json(b"tru")



class ZarnEventTest(unittest.TestCase):
    def test_events_decode(self):
        from zarntcf.zarn import parse_event
        _, msgs = decode_all(fixture("stuffed_then_eos.bin"))
        ev = parse_event(3, msgs[0])
        self.assertEqual((ev.seq, ev.name, ev.level, ev.config, ev.instance), (3, "status", 1, "AC1", "EP2"))
        self.assertEqual((ev.error.code, ev.error.message), (1, "low on space"))
        ev = parse_event(0, Message("E", service="Zarn", name="epStopped", data=b'"AC1"\0"EP9"\0'))
        self.assertEqual((ev.name, ev.config, ev.instance, ev.level), ("epStopped", "AC1", "EP9", None))
        bad = [
            ("epStarted", b'"AC1"\0'),
            ("epStarted", b'"AC1"\0"EP2"'),
            ("status", b'1\0"AC1"\0"EP2"\0'),
            ("frobbed", b""),
        ]
        for name, data in bad:
            with self.subTest(name=name, data=data):
                with self.assertRaises(ProtocolError):
                    parse_event(0, Message("E", service="Zarn", name=name, data=data))


if __name__ == "__main__":
    unittest.main()
