"""zarn-tcf: drive the "Zarn" configuration service over TCF.

usage: zarn-tcf [-H HOST] -p PORT [-t SECONDS] [-e] COMMAND [ARG...] [+ COMMAND [ARG...]]...

The commands run in order on one channel.  A configuration belongs to the
channel that created it and is deleted when the channel closes, so build,
run and record a configuration within one invocation.  "@N" in an argument
stands for the handle returned by the Nth command (counting from 1).

Commands (results are printed as one JSON line each):
  list                          handles of every configuration
  eps                           names of the registered processors
  caps                          the host's capabilities
  create [NAME]                 a new configuration
  describe CONFIG               name and instances of a configuration
  start CONFIG | stop CONFIG | delete CONFIG
  describe-ep SPEC              a processor's types and events
  ep-create CONFIG SPEC [SETTINGS]
                                a processor instance; SETTINGS is JSON such
                                as '[["period",1000000]]'; prints the handle
                                and the setting results
  ep-delete CONFIG EP
  connect CONFIG SOURCE SINK | disconnect CONFIG SOURCE SINK
  enable CONFIG EP TYPE... | disable CONFIG EP TYPE...
                                switch an output event (its type texts)
  set CONFIG EP SETTINGS        change settings of a live instance
  types CONFIG EP               the types an instance learned at run time
  inject CONFIG EP TYPE DATA    hand an event (DATA a JSON object) to EP
  sleep SECONDS
  replay FILE                   run a TCF-shell script written by zarn-script
                                (ZARN_SCRIPT_TCFSH_FILENAME); its handle is
                                the configuration it made
  record UPLOAD FILE [SECONDS]  UPLOAD is the @N of an ep-create of
                                tcf_upload: connect to its stream, start the
                                configuration, and after SECONDS (or at
                                Ctrl-C, or when an instance of it stops)
                                delete the configuration and save the whole
                                stream to FILE for zarn-log-dump

Exit status: 0 success, 1 a command failed, 2 bad usage, 3 no connection.
"""

import sys
import time
# signal without its enum wrappers, which only add start-up time here.
import _signal

from . import jsontext, sync
from . import ChannelClosed, ProtocolError, ReplyError, StreamsClient, ZarnClient, connect
from .channel import CLIENT_SERVICES, ZERO_COPY
from .streams import RECORD_READ_SIZE
from .zarn import setting_results


READ_WAIT = 7 * 86400.0


class UsageError(Exception):
    pass


class OutputError(Exception):
    """Standard output cannot be written: nobody sees the results."""


def write_out(text, out=None):
    out = out or sys.stdout
    try:
        out.write(text)
        out.flush()
    except OSError as exc:
        raise OutputError(exc.strerror or str(exc)) from None


def parse_json(text, what):
    try:
        return jsontext.loads(text)
    except ValueError as exc:
        raise UsageError("%s is not JSON (%s): %s" % (what, exc, text)) from None


class Session:
    def __init__(self, channel, out):
        self.channel = channel
        self.zarn = ZarnClient(channel)
        self.streams = StreamsClient(channel)
        self.out = out
        self.done = []      # (command name, resolved args, handle or None, results)
        self.interrupted = False

    def ref(self, arg):
        if arg.startswith("@") and arg[1:].isdigit():
            n = int(arg[1:])
            if not 1 <= n <= len(self.done) or self.done[n - 1][2] is None:
                raise UsageError("%s names no earlier command with a handle" % arg)
            return self.done[n - 1][2]
        return arg

    def emit(self, value):
        write_out(jsontext.dumps(value) + "\n", self.out)

    def run(self, name, args):
        spec = COMMANDS.get(name)
        if spec is None:
            raise UsageError("unknown command %r" % name)
        lo, hi, fn = spec
        if not lo <= len(args) <= hi:
            raise UsageError("%s takes %s arguments" % (name, lo if lo == hi else "%d to %s" % (lo, "any" if hi > 99 else hi)))
        handle, results = fn(self, *args)
        self.done.append((name, args, handle, results))

    # ---- the commands ---------------------------------------------------

    def c_list(self):
        r = self.zarn.list_configs()
        self.emit(r)
        return None, r

    def c_eps(self):
        r = self.zarn.list_eps()
        self.emit(r)
        return None, r

    def c_caps(self):
        r = self.zarn.get_capabilities()
        self.emit(r)
        return None, r

    def c_create(self, name=None):
        h = self.zarn.config_create(name)
        self.emit(h)
        return h, None

    def c_describe(self, config):
        r = self.zarn.describe_config(self.ref(config))
        self.emit(r)
        return None, r

    def c_start(self, config):
        self.zarn.config_start(self.ref(config))
        return None, None

    def c_stop(self, config):
        self.zarn.config_stop(self.ref(config))
        return None, None

    def c_delete(self, config):
        self.zarn.config_delete(self.ref(config))
        return None, None

    def c_describe_ep(self, spec):
        r = self.zarn.describe_ep(spec)
        self.emit(r)
        return None, r

    def c_ep_create(self, config, spec, settings=None):
        value = parse_json(settings, "SETTINGS") if settings is not None else None
        h, res = self.zarn.ep_create(self.ref(config), spec, value)
        self.emit([h, res])
        return h, {"config": self.ref(config), "spec": spec, "results": res}

    def c_ep_delete(self, config, ep):
        self.zarn.ep_delete(self.ref(config), self.ref(ep))
        return None, None

    def c_connect(self, config, source, sink):
        self.zarn.ep_connect(self.ref(config), self.ref(source), self.ref(sink))
        return None, None

    def c_disconnect(self, config, source, sink):
        self.zarn.ep_disconnect(self.ref(config), self.ref(source), self.ref(sink))
        return None, None

    def c_enable(self, config, ep, *types):
        self.zarn.event_enable(self.ref(config), self.ref(ep), list(types))
        return None, None

    def c_disable(self, config, ep, *types):
        self.zarn.event_disable(self.ref(config), self.ref(ep), list(types))
        return None, None

    def c_set(self, config, ep, settings):
        r = self.zarn.ep_setting_set(self.ref(config), self.ref(ep), parse_json(settings, "SETTINGS"))
        self.emit(r)
        return None, r

    def c_types(self, config, ep):
        r = self.zarn.ep_dynamic_types(self.ref(config), self.ref(ep))
        self.emit(r)
        return None, r

    def c_inject(self, config, ep, type_text, data):
        self.zarn.ep_inject_event(self.ref(config), self.ref(ep), type_text, parse_json(data, "DATA"))
        return None, None

    def c_replay(self, path):
        from . import tcfsh  # only replay needs the script reader
        try:
            with open(path) as f:
                script = tcfsh.parse_script(f.read())
        except OSError as exc:
            raise UsageError("cannot read %s: %s" % (path, exc)) from None
        except tcfsh.ScriptError as exc:
            raise UsageError("%s: %s" % (path, exc)) from None
        try:
            variables = tcfsh.replay(script, self.zarn)
        except tcfsh.ScriptError as exc:
            raise UsageError("%s: %s" % (path, exc)) from None
        config = variables.get("session_id")
        self.emit(variables)
        return config, variables

    def c_sleep(self, seconds):
        time.sleep(float(seconds))
        return None, None

    def c_record(self, upload, path, seconds=None):
        n = upload[1:] if upload.startswith("@") else ""
        if not n.isdigit() or not 1 <= int(n) <= len(self.done) or self.done[int(n) - 1][0] != "ep-create":
            raise UsageError("record needs the @N of an ep-create of tcf_upload")
        made = self.done[int(n) - 1][3]
        vs_id = setting_results(made["results"]).get("vs_id")
        if not isinstance(vs_id, str):
            raise UsageError("%s has no vs_id setting result (not a tcf_upload?)" % upload)
        config = made["config"]
        limit = float(seconds) if seconds is not None else None
        # Connect before the start: bytes beyond the buffer would otherwise
        # be dropped as lost while nobody reads.
        self.streams.connect(vs_id)
        outcome = {}
        written = [0]
        # Set at the stream's end (or the pump's failure) and at an
        # epStopped of the configuration after its start.
        wake = sync.Event()
        started = [None]

        def on_event(msg):
            if msg.service == "Zarn" and msg.name == "epStopped" and started[0] is not None:
                fields, _ = msg.fields()
                if fields and fields[0] == started[0]:
                    wake.set()
        with open(path, "wb") as f:
            def sink(data):
                f.write(data)
                written[0] += len(data)

            # The reads go out from here and are answered on the channel's
            # reader thread: no thread of its own to start first.
            pump = self.streams.start_read_to_eos(vs_id, sink, size=RECORD_READ_SIZE, on_end=wake.set)
            start_seq = self.channel.next_seq()
            started[0] = jsontext.dumps(config).encode()
            self.channel.add_listener(on_event)
            self.zarn.config_start(config)
            deadline = None if limit is None else time.monotonic() + limit

            # One stop before the listener was there is found in the log.
            if any(ev.seq > start_seq and ev.config == config for ev in self.zarn.events("epStopped")):
                wake.set()
            while not self.interrupted and not wake.is_set():
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    break
                # In slices, so that Ctrl-C is seen.
                wake.wait(0.25 if left is None else min(left, 0.25))
            # Deleting the configuration ends the stream: the reader gets
            # everything still buffered, then the end of stream.
            self.zarn.config_delete(config)
            try:
                # A read waits at the peer until data comes: no short timeout.
                outcome["lost"] = pump.wait(READ_WAIT)
            except Exception as exc:  # reported below, once the file is closed
                outcome["error"] = exc
        if "error" in outcome:
            raise outcome["error"]
        # Read to its end, the stream is gone with its configuration; the
        # channel's close takes this reader off it in any case.
        summary = {"file": path, "bytes": written[0], "lost": outcome.get("lost", 0)}
        self.emit(summary)
        return None, summary


COMMANDS = {
    "list": (0, 0, Session.c_list),
    "eps": (0, 0, Session.c_eps),
    "caps": (0, 0, Session.c_caps),
    "create": (0, 1, Session.c_create),
    "describe": (1, 1, Session.c_describe),
    "start": (1, 1, Session.c_start),
    "stop": (1, 1, Session.c_stop),
    "delete": (1, 1, Session.c_delete),
    "describe-ep": (1, 1, Session.c_describe_ep),
    "ep-create": (2, 3, Session.c_ep_create),
    "ep-delete": (2, 2, Session.c_ep_delete),
    "connect": (3, 3, Session.c_connect),
    "disconnect": (3, 3, Session.c_disconnect),
    "enable": (2, 1000, Session.c_enable),
    "disable": (2, 1000, Session.c_disable),
    "set": (3, 3, Session.c_set),
    "types": (2, 2, Session.c_types),
    "inject": (4, 4, Session.c_inject),
    "sleep": (1, 1, Session.c_sleep),
    "replay": (1, 1, Session.c_replay),
    "record": (2, 3, Session.c_record),
}


def parse_argv(argv):
    opts = {"host": "127.0.0.1", "port": None, "timeout": 30.0, "events": False}
    i = 0
    while i < len(argv) and argv[i].startswith("-") and argv[i] != "-":
        a = argv[i]
        if a in ("-h", "--help"):
            write_out(__doc__)
            sys.exit(0)
        if a == "-e":
            opts["events"] = True
            i += 1
            continue
        if a in ("-H", "-p", "-t") and i + 1 < len(argv):
            v = argv[i + 1]
            try:
                if a == "-H":
                    opts["host"] = v
                elif a == "-p":
                    opts["port"] = int(v)
                else:
                    opts["timeout"] = float(v)
            except ValueError:
                raise UsageError("bad value for %s: %s" % (a, v)) from None
            i += 2
            continue
        raise UsageError("unknown option %s" % a)
    if opts["port"] is None:
        raise UsageError("-p PORT is required")
    cmds = [[]]
    for a in argv[i:]:
        if a == "+":
            cmds.append([])
        else:
            cmds[-1].append(a)
    if any(not c for c in cmds):
        raise UsageError("empty command")
    return opts, cmds


def main(argv):
    try:
        opts, cmds = parse_argv(argv)
        for c in cmds:
            if c[0] not in COMMANDS:
                raise UsageError("unknown command %r" % c[0])
    except UsageError as exc:
        sys.stderr.write("zarn-tcf: %s\n(zarn-tcf -h for help)\n" % exc)
        return 2
    try:
        # Streams data then comes as raw bytes, not base64 text.
        channel = connect(opts["host"], opts["port"], timeout=opts["timeout"], services=CLIENT_SERVICES + [ZERO_COPY])
    except (OSError, TimeoutError, ChannelClosed, ProtocolError) as exc:
        sys.stderr.write("zarn-tcf: cannot open a channel to %s:%s: %s\n" % (opts["host"], opts["port"], exc))
        return 3
    session = Session(channel, sys.stdout)
    if "Zarn" not in channel.peer_services:
        sys.stderr.write("zarn-tcf: the peer offers no Zarn service (it offers %s)\n" % channel.peer_services)
        channel.close()
        return 3
    if opts["events"]:
        def show(msg):
            if msg.service == "Zarn":
                sys.stderr.write("event %s %s\n" % (msg.name, msg.data.replace(b"\0", b" ").decode("utf-8", "replace")))
        channel.add_listener(show)

    def on_int(signum, frame):
        session.interrupted = True
    _signal.signal(_signal.SIGINT, on_int)
    status = 0
    for n, c in enumerate(cmds, 1):
        try:
            session.run(c[0], c[1:])
        except OutputError:
            raise
        except UsageError as exc:
            sys.stderr.write("zarn-tcf: command %d (%s): %s\n" % (n, c[0], exc))
            status = 2
            break
        except ReplyError as exc:
            sys.stderr.write("zarn-tcf: command %d (%s): %s\n" % (n, c[0], exc))
            status = 1
            break
        except (ChannelClosed, ProtocolError, TimeoutError, OSError) as exc:
            sys.stderr.write("zarn-tcf: command %d (%s): %s\n" % (n, c[0], exc))
            status = 1
            break
    channel.close()
    return status


def run(argv):
    """main, and a failure to write standard output (a full disk, a closed
    pipe) as a one-line message and status 1."""
    try:
        status = main(argv)
        write_out("")
    except OutputError as exc:
        # The interpreter's own flush at exit would fail again.
        import os  # only here: it adds to every start-up
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except OSError:
            pass
        sys.stderr.write("zarn-tcf: cannot write standard output: %s\n" % exc)
        return 1
    return status
