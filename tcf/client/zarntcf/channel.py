"""A TCF channel over TCP: the Hello exchange, commands and their replies,
events, and an ordered log of everything received."""

import itertools
# The C module behind socket: the Python layer's imports (selectors, enum)
# cost the command line more than all it does on a channel.
import _socket
import time

from . import sync
from . import framing
from .errors import ChannelClosed, ProtocolError, ReplyError, parse_error_report
from .framing import Message
from .messages import decode_json, encode_args

LOCATOR = "Locator"
# The client implements no service of its own: its Hello names only the
# Locator, which every peer has, and any command it receives gets "N".
CLIENT_SERVICES = [LOCATOR]
# Named beside them, it lets the peer send binary data as raw blocks.
ZERO_COPY = "ZeroCopy"
DEFAULT_TIMEOUT = 30.0
RECV_SIZE = 65536


class Reply:
    """The answer to one command: a Message of kind "R" or "N"."""

    def __init__(self, service, name, token):
        self.service = service
        self.name = name
        self.token = token
        self.message = None
        self.progress = []
        self.seq = None
        # Called with the Reply on the channel's reader thread once it is
        # answered or the channel has closed (message None).
        self.on_done = None
        self._done = sync.Event()

    def _finish(self, message, seq):
        self.message = message
        self.seq = seq
        self._done.set()

    def done(self):
        return self._done.is_set()

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """The reply Message; ChannelClosed if the channel closed first."""
        if not self._done.wait(timeout):
            raise TimeoutError("no reply to %s.%s (token %s) in %.1f s"
                               % (self.service, self.name, self.token, timeout))
        if self.message is None:
            raise ChannelClosed("channel closed before %s.%s was answered" % (self.service, self.name))
        return self.message

    def fields(self, timeout=DEFAULT_TIMEOUT):
        """The reply's data fields; ReplyError for "N"."""
        msg = self.wait(timeout)
        if msg.kind == "N":
            raise ReplyError(self.service, self.name, not_recognized=True)
        return msg.fields()

    def result(self, timeout=DEFAULT_TIMEOUT):
        """For replies that lead with an error report: the decoded results.

        Raises ReplyError when the report is an error.  Each remaining field
        is decoded as JSON.
        """
        fields, complete = self.fields(timeout)
        if not complete:
            raise ProtocolError("%s.%s reply: last field has no 0 byte" % (self.service, self.name))
        report = parse_error_report(fields[0] if fields else None)
        if report is not None:
            raise ReplyError(self.service, self.name, report)
        return [decode_json(f) for f in fields[1:]]


class Channel:
    """One connection to a TCF peer.  Thread-safe for sending."""

    def __init__(self, sock, services=None, timeout=DEFAULT_TIMEOUT):
        self.sock = sock
        self.timeout = timeout
        self.peer_services = None
        self.error = None          # the ProtocolError that closed the channel
        self.closed = False
        self.peer_eos = False
        self._tokens = itertools.count(1)
        self._send_lock = sync.Lock()
        self._cond = sync.Condition()
        self._pending = {}
        # (seq, Message) of the events and commands received; every
        # message takes a sequence number, but replies and progress stay
        # only with their Reply, so answers the caller has dropped are not
        # kept for the life of the channel.
        self._log = []
        self._seq = 0
        self._listeners = []
        self._hello = sync.Event()
        services = list(services or CLIENT_SERVICES)
        # Binary data comes as raw blocks once both ends name "ZeroCopy".
        self._decoder = framing.Decoder(zero_copy=ZERO_COPY in services)
        self._reader = sync.Thread(target=self._read_loop, name="tcf-channel-reader", daemon=True)
        self._reader.start()
        self.send_event(LOCATOR, "Hello", encode_args(services))

    # ---- sending -------------------------------------------------------

    def send_bytes(self, raw):
        """Write raw bytes as they are (for tests of malformed input)."""
        with self._send_lock:
            if self.closed:
                raise ChannelClosed("channel is closed")
            self.sock.sendall(raw)

    def send_message(self, message):
        self.send_bytes(framing.frame(message.encode()))

    def send_event(self, service, name, data=b""):
        self.send_message(Message("E", service=service, name=name, data=data))

    def send_command(self, service, name, data=b"", on_done=None):
        """Send a command with raw argument bytes; returns its Reply."""
        token = str(next(self._tokens))
        reply = Reply(service, name, token)
        reply.on_done = on_done
        with self._cond:
            if self.closed:
                raise ChannelClosed("channel is closed")
            self._pending[token] = reply
        try:
            self.send_message(Message("C", token, service, name, data))
        except OSError:
            with self._cond:
                self._pending.pop(token, None)
            raise
        return reply

    def command(self, service, name, *args, on_done=None):
        """Send a command whose arguments are JSON values."""
        return self.send_command(service, name, encode_args(*args), on_done)

    # ---- receiving -----------------------------------------------------

    def give_back(self, block):
        """On the reader thread (a reply's on_done): the bytes of a raw
        block of that reply are used up and its memory may be reused."""
        self._decoder.give_back(block)

    def add_listener(self, fn):
        """fn(message) is called on the reader thread for every event."""
        self._listeners.append(fn)

    def wait_hello(self, timeout=None):
        if not self._hello.wait(self.timeout if timeout is None else timeout):
            raise TimeoutError("no Hello from the peer")
        if self.peer_services is None:
            raise ChannelClosed("channel closed before the peer's Hello")
        return self.peer_services

    def log(self):
        """A copy of the received events and commands as (sequence number,
        Message)."""
        with self._cond:
            return list(self._log)

    def next_seq(self):
        """The sequence number the next received message will take."""
        with self._cond:
            return self._seq

    def events(self, service=None, name=None):
        with self._cond:
            return [(s, m) for s, m in self._log
                    if m.kind == "E" and (service is None or m.service == service)
                    and (name is None or m.name == name)]

    def wait_event(self, service, name, match=None, timeout=None):
        """The first (seq, Message) event so named (and matching) received."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._cond:
            while True:
                for s, m in self._log:
                    if m.kind == "E" and m.service == service and m.name == name and (match is None or match(m)):
                        return s, m
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise TimeoutError("no %s.%s event" % (service, name))
                self._cond.wait(left)

    def wait_closed(self, timeout=None):
        """Wait until the peer ends the channel; True if it did."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._cond:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def _read_loop(self):
        try:
            while True:
                # The bytes of a large raw block go straight to their place.
                room = self._decoder.block_room()
                if room is not None and len(room) >= RECV_SIZE:
                    k = self.sock.recv_into(room)
                    if not k:
                        break
                    self._decoder.block_filled(k)
                    continue
                # Below the allocator's mmap threshold: the buffer comes
                # from reused heap memory, not fresh pages each time.
                data = self.sock.recv(RECV_SIZE)
                if not data:
                    break
                for payload in self._decoder.feed(data):
                    self._dispatch(framing.parse_message(payload))
                if self._decoder.eos:
                    self.peer_eos = True
                    break
        except ProtocolError as exc:
            self.error = exc
        except OSError:
            pass
        self._shutdown()

    def _dispatch(self, msg):
        with self._cond:
            seq = self._seq
            self._seq += 1
            if msg.kind in ("E", "C"):
                self._log.append((seq, msg))
            reply = None
            if msg.kind in ("R", "N"):
                reply = self._pending.pop(msg.token, None)
                if reply is None:
                    raise ProtocolError("reply with unknown token %r" % msg.token)
                reply._finish(msg, seq)
            elif msg.kind == "P":
                reply = self._pending.get(msg.token)
                if reply is None:
                    raise ProtocolError("progress with unknown token %r" % msg.token)
                reply.progress.append(msg)
            self._cond.notify_all()
        if reply is not None and msg.kind != "P" and reply.on_done is not None:
            reply.on_done(reply)
        if msg.kind == "E":
            if msg.service == LOCATOR and msg.name == "Hello":
                self._take_hello(msg)
            for fn in list(self._listeners):
                fn(msg)
        elif msg.kind == "C":
            self.send_message(Message("N", msg.token))
        # "F": the congestion level is advisory; this client sends little.

    def _take_hello(self, msg):
        fields, complete = msg.fields()
        if len(fields) != 1 or not complete:
            raise ProtocolError("Hello needs one 0-terminated argument")
        services = decode_json(fields[0])
        if not isinstance(services, list) or not all(isinstance(s, str) for s in services):
            raise ProtocolError("Hello argument is not an array of names")
        if self.peer_services is not None:
            raise ProtocolError("second Hello")
        self.peer_services = services
        self._hello.set()

    def _shutdown(self):
        with self._cond:
            if self.closed:
                return
            self.closed = True
            pending = list(self._pending.values())
            self._pending.clear()
            self._cond.notify_all()
        for reply in pending:
            reply._done.set()
        for reply in pending:
            if reply.on_done is not None:
                try:
                    reply.on_done(reply)
                except Exception:  # noqa: BLE001 - the channel is gone anyway
                    pass
        self._hello.set()
        try:
            self.sock.close()
        except OSError:
            pass

    # ---- closing -------------------------------------------------------

    def close(self):
        """End the channel properly: the end-of-stream mark, then close."""
        try:
            with self._send_lock:
                if not self.closed:
                    self.sock.sendall(framing.EOS)
                    self.sock.shutdown(_socket.SHUT_WR)
        except OSError:
            pass
        self._reader.join(self.timeout)
        self._shutdown()

    def abort(self):
        """Drop the connection without the end-of-stream mark."""
        try:
            self.sock.shutdown(_socket.SHUT_RDWR)
        except OSError:
            pass
        self._shutdown()
        self._reader.join(self.timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _open(host, port, timeout):
    """A TCP connection to the first address of host that answers."""
    err = None
    for family, kind, proto, _, addr in _socket.getaddrinfo(host, port, 0, _socket.SOCK_STREAM):
        sock = _socket.socket(family, kind, proto)
        try:
            sock.settimeout(timeout)
            sock.connect(addr)
            return sock
        except OSError as exc:
            sock.close()
            err = exc
    raise err if err is not None else OSError("no address for %r" % (host,))


def connect(host, port, timeout=DEFAULT_TIMEOUT, services=None):
    """Open a channel and wait for the peer's Hello."""
    try:
        # An ASCII name or address as bytes: the resolver then needs no
        # IDNA codec (a module of its own, imported on first use).
        host = host.encode("ascii")
    except UnicodeEncodeError:
        pass
    sock = _open(host, int(port), timeout)
    sock.settimeout(None)
    sock.setsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY, 1)
    ch = Channel(sock, services=services, timeout=timeout)
    try:
        ch.wait_hello()
    except Exception:
        ch.abort()
        raise
    return ch


__all__ = ["Channel", "Reply", "connect"]
