"""TCF messages over a byte stream.

On TCP every message ends with the end-of-message mark and the byte 0x03
is an escape: 0x03 0x01 ends a message, 0x03 0x02 ends the stream (the peer
is closing), 0x03 0x00 stands for a literal 0x03.  0x03 0x03 would start a
raw binary block, which only peers that both announce "ZeroCopy" use; this
client never announces it, so it is a protocol error here.

Inside a message the fields are separated by 0 bytes:
    C <token> <service> <command> <arguments...>
    R <token> <data...>       P <token> <data...>      N <token>
    E <service> <event> <data...>
    F <congestion level>
"""

from .errors import ProtocolError

ESC = 0x03
ESC_BYTE = b"\x03"
EOM = b"\x03\x01"
EOS = b"\x03\x02"

MAX_MESSAGE = 16 * 1024 * 1024
MAX_TOKEN = 256


def escape(payload):
    """The payload with every 0x03 doubled into 0x03 0x00."""
    return payload.replace(b"\x03", b"\x03\x00")


def frame(payload):
    """One message as it goes on the wire."""
    return escape(payload) + EOM


class Message:
    """A decoded message; data is the bytes after the header fields."""

    __slots__ = ("kind", "token", "service", "name", "data")

    def __init__(self, kind, token=None, service=None, name=None, data=b""):
        self.kind = kind
        self.token = token
        self.service = service
        self.name = name
        self.data = data

    def __repr__(self):
        parts = [self.kind]
        for v in (self.token, self.service, self.name):
            if v is not None:
                parts.append(v)
        return "Message(%s, %r)" % (" ".join(parts), self.data)

    def fields(self):
        """The data split into its 0-terminated fields (see split_fields)."""
        return split_fields(self.data)

    def encode(self):
        """The payload (unescaped, without EOM) of this message."""
        head = [self.kind.encode("ascii")]
        if self.kind in ("C", "R", "P", "N"):
            head.append(self.token.encode("utf-8"))
        if self.kind in ("C", "E"):
            head.append(self.service.encode("utf-8"))
            head.append(self.name.encode("utf-8"))
        return b"".join(h + b"\0" for h in head) + self.data


def split_fields(data):
    """Split data into fields, each ended by a 0 byte.

    Returns (fields, complete): complete is False when the last field had
    no terminating 0 (it is still returned).  JSON text never holds a raw
    0 byte, so a 0 always ends a field.
    """
    if not data:
        return [], True
    parts = data.split(b"\0")
    if parts[-1] == b"":
        return parts[:-1], True
    return parts, False


def _take(payload, pos, what):
    end = payload.find(b"\0", pos)
    if end < 0:
        raise ProtocolError("message ends inside its %s field" % what)
    return payload[pos:end], end + 1


def parse_message(payload):
    """Decode one unescaped message payload into a Message."""
    if len(payload) < 2 or payload[1] != 0:
        raise ProtocolError("message without a one-letter type field: %r" % payload[:16])
    kind = chr(payload[0])
    pos = 2
    try:
        if kind in ("C", "R", "P", "N"):
            raw, pos = _take(payload, pos, "token")
            if len(raw) > MAX_TOKEN:
                raise ProtocolError("token longer than %d bytes" % MAX_TOKEN)
            token = raw.decode("utf-8")
            if kind == "C":
                service, pos = _take(payload, pos, "service")
                name, pos = _take(payload, pos, "command")
                return Message(kind, token, service.decode("utf-8"), name.decode("utf-8"), payload[pos:])
            return Message(kind, token, data=payload[pos:])
        if kind == "E":
            service, pos = _take(payload, pos, "service")
            name, pos = _take(payload, pos, "event")
            return Message(kind, None, service.decode("utf-8"), name.decode("utf-8"), payload[pos:])
        if kind == "F":
            return Message(kind, data=payload[pos:])
    except UnicodeDecodeError as exc:
        raise ProtocolError("header field is not UTF-8: %s" % exc) from None
    raise ProtocolError("unknown message type %r" % kind)


class Decoder:
    """Turns received bytes into message payloads.

    feed() returns the payloads completed by the bytes; after the peer's end
    of stream, eos is True and further bytes are a protocol error.
    """

    def __init__(self, max_message=MAX_MESSAGE):
        self.max_message = max_message
        self.eos = False
        # The message so far as pieces of the received bytes, joined once
        # at its end: a large message is copied once, not regrown.
        self._parts = []
        self._size = 0
        self._esc = False

    def _add(self, piece):
        self._parts.append(piece)
        self._size += len(piece)
        if self._size > self.max_message:
            raise ProtocolError("message longer than %d bytes" % self.max_message)

    def feed(self, data):
        out = []
        # Pieces keep views of data: it must not change under them.
        if not isinstance(data, bytes):
            data = bytes(data)
        view = memoryview(data)
        i = 0
        n = len(data)
        while i < n:
            if self.eos:
                raise ProtocolError("bytes after the end of stream")
            if self._esc:
                self._esc = False
                b = data[i]
                i += 1
                if b == 0:
                    self._add(ESC_BYTE)
                elif b == 1:
                    out.append(b"".join(self._parts))
                    self._parts = []
                    self._size = 0
                elif b == 2:
                    if self._size:
                        raise ProtocolError("end of stream inside a message")
                    self.eos = True
                elif b == 3:
                    raise ProtocolError("binary block (0x03 0x03) without ZeroCopy")
                else:
                    raise ProtocolError("unknown escape 0x03 0x%02x" % b)
                continue
            j = data.find(ESC, i)
            if j < 0:
                j = n
            if j > i:
                self._add(view[i:j])
            if j < n:
                self._esc = True
                j += 1
            i = j
        return out

    @property
    def partial(self):
        """True while a message has begun but not ended."""
        return self._size > 0 or self._esc
