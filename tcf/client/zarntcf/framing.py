"""TCF messages over a byte stream.

On TCP every message ends with the end-of-message mark and the byte 0x03
is an escape: 0x03 0x01 ends a message, 0x03 0x02 ends the stream (the peer
is closing), 0x03 0x00 stands for a literal 0x03.  0x03 0x03 starts a raw
binary block, which only peers that both announce "ZeroCopy" use: its size
in 7-bit groups, low group first, the high bit set on all but the last,
then that many bytes as they are.  Binary data in JSON then reads "(size)"
followed by the block.  A decoder made without zero_copy, or before the
peer's Hello has named "ZeroCopy", takes a block as a protocol error.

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
# Blocks below this size are kept as bytes; larger ones as the buffer
# they were received into.
SMALL_BLOCK = 4096
MAX_SPARES = 2


def _fresh_buffer(size):
    """Zeroed, writable memory for a large block.  Pages faulted in one at
    a time as they are first touched cost far more than a mapping that
    takes them all at once; where there is no such mapping, a bytearray."""
    try:
        import mmap
        populate = mmap.MAP_POPULATE
    except (ImportError, AttributeError):
        return bytearray(size)
    try:
        return mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | populate)
    except (OSError, ValueError):
        return bytearray(size)


def escape(payload):
    """The payload with every 0x03 doubled into 0x03 0x00."""
    return payload.replace(b"\x03", b"\x03\x00")


def frame(payload):
    """One message as it goes on the wire."""
    return escape(payload) + EOM


class Payload(bytes):
    """An unescaped message whose raw blocks are kept apart: the bytes are
    the message without them, blocks lists (offset, bytes) with the offset
    in those bytes where each block stood."""

    blocks = ()


class Message:
    """A decoded message; data is the bytes after the header fields, blocks
    the raw blocks in it as (offset in data, bytes)."""

    __slots__ = ("kind", "token", "service", "name", "data", "blocks")

    def __init__(self, kind, token=None, service=None, name=None, data=b"", blocks=()):
        self.kind = kind
        self.token = token
        self.service = service
        self.name = name
        self.data = data
        self.blocks = blocks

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
    blocks = getattr(payload, "blocks", ())
    if blocks:
        msg = parse_message(bytes(payload))
        # The blocks belong to the data: none may sit in the header.
        head = len(payload) - len(msg.data)
        if blocks[0][0] < head:
            raise ProtocolError("raw block inside the message header")
        msg.blocks = [(off - head, b) for off, b in blocks]
        return msg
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

    def __init__(self, max_message=MAX_MESSAGE, zero_copy=False):
        self.max_message = max_message
        self.eos = False
        # zero_copy: we named "ZeroCopy"; blocks are taken once the peer's
        # Hello has named it too.
        self.zero_copy = zero_copy
        self.blocks = False
        # The message so far as pieces of the received bytes, joined once
        # at its end: a large message is copied once, not regrown.
        self._parts = []
        self._size = 0
        self._esc = False
        # Raw blocks of the message so far, and the one being read: its
        # size still coming (_size_shift set) or its bytes (_block, _fill).
        self._blocks = []
        self._block_bytes = 0
        self._size_shift = None
        self._size_acc = 0
        self._block = None
        self._fill = 0
        # Large blocks' buffers given back once their bytes are used, so
        # that later blocks need no fresh (zeroed, page-faulting) memory.
        # A block may begin in the bytes that end the one before it, so two
        # can be in use at once.
        self._spares = []

    def _add(self, piece):
        self._parts.append(piece)
        self._size += len(piece)
        if self._size + self._block_bytes > self.max_message:
            raise ProtocolError("message longer than %d bytes" % self.max_message)

    def _end_message(self):
        payload = b"".join(self._parts)
        if self._blocks:
            payload = Payload(payload)
            payload.blocks = self._blocks
            self._blocks = []
            self._block_bytes = 0
        elif (self.zero_copy and not self.blocks and payload.startswith(b"E\0Locator\0Hello\0")
              and b'"ZeroCopy"' in payload):
            self.blocks = True
        self._parts = []
        self._size = 0
        return payload

    def block_room(self):
        """While a block's bytes are awaited: a writable view of the rest of
        them, to receive into directly (then call block_filled); else None."""
        if self._block is None:
            return None
        return memoryview(self._block)[self._fill:]

    def block_filled(self, n):
        self._fill += n
        if self._fill == len(self._block):
            self._blocks.append((self._size, bytes(self._block) if len(self._block) < SMALL_BLOCK else self._block))
            self._block = None

    def give_back(self, block):
        """A large block taken from a message whose bytes nobody needs any
        more: its memory serves the next block."""
        buf = block.obj if isinstance(block, memoryview) else block
        if isinstance(buf, bytes) or len(buf) < SMALL_BLOCK or any(b is buf for b in self._spares):
            return
        if memoryview(buf).readonly:
            return
        self._spares.append(buf)
        if len(self._spares) > MAX_SPARES:
            self._spares.remove(min(self._spares, key=len))

    def _new_block(self, size):
        if size < SMALL_BLOCK:
            return bytearray(size)
        fits = [b for b in self._spares if len(b) >= size]
        if fits:
            spare = min(fits, key=len)
            self._spares.remove(spare)
        else:
            # Room to the next power of two, so that a spare fits blocks
            # that grow a little.
            spare = _fresh_buffer(1 << (size - 1).bit_length())
        return memoryview(spare)[:size]

    def _block_size_byte(self, b):
        self._size_acc |= (b & 0x7F) << self._size_shift
        self._size_shift += 7
        if self._size + self._block_bytes + self._size_acc > self.max_message or self._size_shift > 35:
            raise ProtocolError("raw block larger than a message may be")
        if b & 0x80:
            return
        self._size_shift = None
        self._block_bytes += self._size_acc
        if self._size_acc:
            self._block = self._new_block(self._size_acc)
            self._fill = 0
        else:
            self._blocks.append((self._size, b""))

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
            if self._block is not None:
                k = min(n - i, len(self._block) - self._fill)
                self._block[self._fill:self._fill + k] = view[i:i + k]
                i += k
                self.block_filled(k)
                continue
            if self._size_shift is not None:
                self._block_size_byte(data[i])
                i += 1
                continue
            if self._esc:
                self._esc = False
                b = data[i]
                i += 1
                if b == 0:
                    self._add(ESC_BYTE)
                elif b == 1:
                    out.append(self._end_message())
                elif b == 2:
                    if self._size or self._blocks:
                        raise ProtocolError("end of stream inside a message")
                    self.eos = True
                elif b == 3:
                    if not self.blocks:
                        raise ProtocolError("binary block (0x03 0x03) without ZeroCopy")
                    self._size_shift = 0
                    self._size_acc = 0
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
        return (self._size > 0 or self._esc or bool(self._blocks) or self._block is not None
                or self._size_shift is not None)
