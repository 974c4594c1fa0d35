"""A scripted TCF peer on loopback TCP for the client's tests."""

import socket
import threading

from zarntcf import framing
from zarntcf.errors import ProtocolError
from zarntcf.framing import Message, parse_message
from zarntcf.messages import encode_args


class FakePeer:
    """Accepts one connection, sends its Hello, and hands every received
    message to handler(peer, message)."""

    def __init__(self, handler=None, services=("Locator", "Zarn", "Streams"), hello=True):
        self.handler = handler
        self.services = list(services)
        self.send_hello = hello
        self.received = []
        self.eos = False
        self.error = None
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.conn = None
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self.conn, _ = self.lsock.accept()
        except OSError:
            return
        self.lsock.close()
        dec = framing.Decoder()
        try:
            if self.send_hello:
                self.send(Message("E", service="Locator", name="Hello", data=encode_args(self.services)))
            while True:
                data = self.conn.recv(65536)
                if not data:
                    break
                for payload in dec.feed(data):
                    msg = parse_message(payload)
                    with self._cond:
                        self.received.append(msg)
                        self._cond.notify_all()
                    if self.handler and not (msg.kind == "E" and msg.service == "Locator"):
                        self.handler(self, msg)
                if dec.eos:
                    # A peer answers the end of stream with its own.
                    self.eos = True
                    self.conn.sendall(framing.EOS)
                    self.conn.shutdown(socket.SHUT_RDWR)
                    break
        except (ProtocolError, OSError) as exc:
            self.error = exc
        with self._cond:
            self._cond.notify_all()

    def send(self, msg):
        self.conn.sendall(framing.frame(msg.encode()))

    def send_raw(self, raw):
        self.conn.sendall(raw)

    def reply(self, token, *fields):
        """An R message whose data fields are given as raw bytes."""
        self.send(Message("R", token, data=b"".join(f + b"\0" for f in fields)))

    def wait_for(self, pred, timeout=10):
        with self._cond:
            return self._cond.wait_for(lambda: pred(self.received), timeout)

    def close(self, eos=True):
        if self.conn is None:
            # Closing the listener does not wake accept(): connect to it.
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
            except OSError:
                pass
            self._thread.join(10)
            if self.conn is not None:
                self.conn.close()
            return
        try:
            if eos:
                self.conn.sendall(framing.EOS)
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if threading.current_thread() is not self._thread:
            self._thread.join(10)
            self.conn.close()
