"""Client of the TCF Streams service (reading remote virtual streams).

Commands, each argument followed by a 0 byte:
    subscribe <type>  /  unsubscribe <type>      -> R <error report>
    connect <id>      /  disconnect <id>         -> R <error report>
    read <id> <size>  -> R <data> <error report> <lost size> <EOS flag>
The data is a base64 JSON string (or null); between peers that both name
"ZeroCopy" it is "(size)" followed by a raw block of the bytes.  Events of
subscribers:
    E Streams created <type> <id> <context id>   E Streams disposed <type> <id>
"""

import binascii
import sys

from . import sync
from .errors import ChannelClosed, ProtocolError, ReplyError, parse_error_report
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
    import base64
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


def _sized(field):
    """The size of a "(size)" data field (up to 10 digits), else None."""
    if not 3 <= len(field) <= 12 or field[:1] != b"(" or field[-1:] != b")":
        return None
    digits = field[1:-1]
    return int(digits) if digits.isdigit() else None


def _block_data(field, blocks):
    """The bytes of a "(size)" data field: the raw blocks right after it."""
    want = _sized(field)
    got = [b for off, b in blocks if off == len(field)]
    if len(got) != len(blocks):
        raise ProtocolError("read reply has a raw block outside its data field")
    data = got[0] if len(got) == 1 else b"".join(got)
    if len(data) != want:
        raise ProtocolError("read reply data is %d bytes, its size says %d" % (len(data), want))
    return data


class ReadResult:
    __slots__ = ("data", "lost", "eos")

    def __init__(self, data, lost, eos):
        self.data = data
        self.lost = lost
        self.eos = eos

    def __repr__(self):
        return "ReadResult(%d bytes, lost=%d, eos=%r)" % (len(self.data), self.lost, self.eos)


def parse_read_reply(fields, complete, blocks=()):
    """Decode the fields of a read reply into a ReadResult (ReplyError on error).

    blocks are the message's raw blocks (Message.blocks).  A peer that
    answers a failed read with the error report alone is understood too.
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
    if blocks or _sized(fields[0]) is not None:
        if _sized(fields[0]) is None:
            raise ProtocolError("read reply has a raw block outside its data field")
        raw = _block_data(fields[0], blocks)
    else:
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
        return parse_read_reply(fields, complete, reply.message.blocks)

    def read(self, stream_id, size=READ_SIZE, timeout=None):
        return self.finish_read(self.read_async(stream_id, size), timeout)

    def read_to_eos(self, stream_id, sink, size=READ_SIZE, depth=2, timeout=None):
        """Pump the stream into sink(bytes) until EOS; returns the lost total.

        depth reads stay outstanding so the peer never waits for a round
        trip.  The answers are taken on the channel's reader thread as they
        come (sink runs there), each answered read sending the next; this
        thread only waits for the end.  timeout bounds the whole pump.
        """
        return self.start_read_to_eos(stream_id, sink, size, depth).wait(timeout)

    def start_read_to_eos(self, stream_id, sink, size=READ_SIZE, depth=2, on_end=None):
        """read_to_eos without the wait: the reads are sent and the pump
        goes on on the reader thread; on_end() runs there at the end of the
        stream or the pump's failure.  The pump's wait(timeout) gives the
        lost total."""
        pump = _Pump(self, stream_id, sink, size, on_end)
        with pump.lock:
            for _ in range(max(1, depth)):
                pump.send()
        return pump


class _Pump:
    """The reads of one read_to_eos, answered on the reader thread."""

    def __init__(self, client, stream_id, sink, size, on_end=None):
        self.client = client
        self.on_end = on_end
        self.stream_id = stream_id
        self.sink = sink
        self.size = size
        self.lost = 0
        self.error = None
        self.eos = False
        self.outstanding = 0
        self.finished = sync.Event()
        # Sending and answering may overlap while the first reads go out.
        self.lock = sync.RLock()

    def send(self):
        self.outstanding += 1
        try:
            self.client.channel.command(SERVICE, "read", self.stream_id, self.size, on_done=self.done)
        except Exception as exc:  # noqa: BLE001 - reported by the waiting thread
            self.outstanding -= 1
            self.fail(exc)

    def wait(self, timeout=None):
        """The lost total once the stream has ended; its error otherwise."""
        if not self.finished.wait(timeout):
            raise TimeoutError("stream %s did not end in %.1f s" % (self.stream_id, timeout))
        if self.error is not None:
            raise self.error
        return self.lost

    def end(self):
        self.finished.set()
        if self.on_end is not None:
            self.on_end()

    def fail(self, exc):
        if self.error is None and not self.eos:
            self.error = exc
        self.end()

    def done(self, reply):
        with self.lock:
            self.outstanding -= 1
            if self.eos or self.error is not None:
                # Reads sent after the last one still get an answer; an
                # error is fine there (the stream may be gone).
                return
            msg = reply.message
            try:
                if msg is None:
                    raise ChannelClosed("channel closed before the stream ended")
                if msg.kind == "N":
                    raise ReplyError(SERVICE, "read", not_recognized=True)
                fields, complete = msg.fields()
                result = parse_read_reply(fields, complete, msg.blocks)
                # The bytes go to the sink; the channel's log keeps the
                # reply without them.
                msg.blocks = ()
                if result.data:
                    self.sink(result.data)
                    # Written out: its memory takes the next block.
                    self.client.channel.give_back(result.data)
            except Exception as exc:  # noqa: BLE001 - reported by the waiting thread
                self.fail(exc)
                return
            self.lost += result.lost
            if result.eos:
                self.eos = True
                self.end()
                return
            self.send()
