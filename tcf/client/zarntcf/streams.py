"""Client of the TCF Streams service (reading remote virtual streams).

Commands, each argument followed by a 0 byte:
    subscribe <type>  /  unsubscribe <type>      -> R <error report>
    connect <id>      /  disconnect <id>         -> R <error report>
    read <id> <size>  -> R <data> <error report> <lost size> <EOS flag>
The data is a base64 JSON string (or null).  Events of subscribers:
    E Streams created <type> <id> <context id>   E Streams disposed <type> <id>
"""

import base64
import binascii
import sys

from .errors import ProtocolError, ReplyError, parse_error_report
from .messages import decode_json

SERVICE = "Streams"
ZARN_STREAM_TYPE = "Zarn event stream"
READ_SIZE = 4096
# What a recording asks for at a time: few large replies cost the reader
# far less than many small ones.
RECORD_READ_SIZE = 1 << 20


def _decode_base64(text):
    """Strict base64 of ASCII bytes (binascii.Error otherwise)."""
    if sys.version_info >= (3, 11):
        return binascii.a2b_base64(text, strict_mode=True)
    return base64.b64decode(text, validate=True)


def _data_field(field):
    """The bytes of a read reply's data field: a JSON string of base64 text
    (taken as it stands when it holds no escape or space), or null."""
    if len(field) >= 2 and field[:1] == b'"' and field[-1:] == b'"' and b"\\" not in field:
        try:
            return _decode_base64(memoryview(field)[1:-1])
        except (binascii.Error, ValueError) as exc:
            raise ProtocolError("read reply data is not base64: %s" % exc) from None
    data = decode_json(field)
    if data is None:
        return b""
    if isinstance(data, str):
        try:
            return _decode_base64(data.encode("ascii"))
        except (binascii.Error, UnicodeEncodeError, ValueError) as exc:
            raise ProtocolError("read reply data is not base64: %s" % exc) from None
    raise ProtocolError("read reply data is neither a string nor null")


class ReadResult:
    __slots__ = ("data", "lost", "eos")

    def __init__(self, data, lost, eos):
        self.data = data
        self.lost = lost
        self.eos = eos

    def __repr__(self):
        return "ReadResult(%d bytes, lost=%d, eos=%r)" % (len(self.data), self.lost, self.eos)


def parse_read_reply(fields, complete):
    """Decode the fields of a read reply into a ReadResult (ReplyError on error).

    A peer that answers a failed read with the error report alone is
    understood too.
    """
    if complete and len(fields) == 1:
        report = parse_error_report(fields[0])
        if report is not None:
            raise ReplyError(SERVICE, "read", report)
    if not complete or len(fields) != 4:
        raise ProtocolError("read reply needs 4 terminated fields, got %d" % len(fields))
    report = parse_error_report(fields[1])
    lost = decode_json(fields[2])
    eos = decode_json(fields[3])
    if report is not None:
        raise ReplyError(SERVICE, "read", report)
    raw = _data_field(fields[0])
    if lost is None:
        lost = 0
    if not isinstance(lost, int) or isinstance(lost, bool) or lost < 0:
        raise ProtocolError("read reply lost size is not a count: %r" % (lost,))
    if not isinstance(eos, bool):
        raise ProtocolError("read reply EOS flag is not a boolean: %r" % (eos,))
    return ReadResult(raw, lost, eos)


class StreamsClient:
    def __init__(self, channel):
        self.channel = channel

    def _simple(self, name, arg, timeout=None):
        reply = self.channel.command(SERVICE, name, arg)
        fields, complete = reply.fields(timeout or self.channel.timeout)
        if not complete or len(fields) != 1:
            raise ProtocolError("%s reply needs one terminated field" % name)
        report = parse_error_report(fields[0])
        if report is not None:
            raise ReplyError(SERVICE, name, report)

    def subscribe(self, stream_type=ZARN_STREAM_TYPE):
        self._simple("subscribe", stream_type)

    def unsubscribe(self, stream_type=ZARN_STREAM_TYPE):
        self._simple("unsubscribe", stream_type)

    def connect(self, stream_id):
        self._simple("connect", stream_id)

    def disconnect(self, stream_id):
        self._simple("disconnect", stream_id)

    def read_async(self, stream_id, size=READ_SIZE):
        """Send a read; the Reply is decoded with finish_read."""
        return self.channel.command(SERVICE, "read", stream_id, size)

    def finish_read(self, reply, timeout=None):
        fields, complete = reply.fields(timeout or self.channel.timeout)
        return parse_read_reply(fields, complete)

    def read(self, stream_id, size=READ_SIZE, timeout=None):
        return self.finish_read(self.read_async(stream_id, size), timeout)

    def read_to_eos(self, stream_id, sink, size=READ_SIZE, depth=2, timeout=None):
        """Pump the stream into sink(bytes) until EOS; returns the lost total.

        depth reads stay outstanding so the peer never waits for a round
        trip; the answers come back in the order the reads were sent.
        """
        lost = 0
        outstanding = [self.read_async(stream_id, size) for _ in range(max(1, depth))]
        while True:
            result = self.finish_read(outstanding.pop(0), timeout)
            if result.data:
                sink(result.data)
            lost += result.lost
            if result.eos:
                break
            outstanding.append(self.read_async(stream_id, size))
        # Reads sent after the last one still get an answer; an error is
        # fine there (the stream may be gone).
        for extra in outstanding:
            try:
                self.finish_read(extra, timeout)
            except ReplyError:
                pass
        return lost
