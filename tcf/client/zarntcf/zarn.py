"""The "Zarn" configuration service: one method per command.

Every reply leads with an error report (null on success); results follow,
each a JSON value with its 0 byte.  Failures raise ReplyError, whose report
carries the wire Code: 1 OTHER, 2 JSON syntax, 3 protocol, 22 not found,
and library status codes as Code 1 with AltCode = status, AltOrg "Zarn".

Events: epStarted / epStopped <config> <instance>,
        status <level> <config> <instance> <error object>.
"""

from .errors import ErrorReport, ProtocolError
from .messages import decode_json

SERVICE = "Zarn"

COMMANDS = (
    "configCreate", "configDelete", "configStart", "configStop", "describeConfig",
    "describeEp", "epConnect", "epCreate", "epDelete", "epDisconnect", "epDynamicTypes",
    "epInjectEvent", "epSettingSet", "eventDisable", "eventEnable", "listConfigs",
    "listEps", "getCapabilities",
)


class ZarnEvent:
    """A decoded event of the service."""

    __slots__ = ("seq", "name", "level", "config", "instance", "error")

    def __init__(self, seq, name, level, config, instance, error):
        self.seq = seq
        self.name = name
        self.level = level
        self.config = config
        self.instance = instance
        self.error = error

    def __repr__(self):
        return "ZarnEvent(%s %s %s)" % (self.name, self.config, self.instance)


def parse_event(seq, msg):
    fields, complete = msg.fields()
    if not complete:
        raise ProtocolError("Zarn event without final 0 byte")
    values = [decode_json(f) for f in fields]
    if msg.name in ("epStarted", "epStopped"):
        if len(values) != 2:
            raise ProtocolError("%s needs 2 arguments" % msg.name)
        return ZarnEvent(seq, msg.name, None, values[0], values[1], None)
    if msg.name == "status":
        if len(values) != 4:
            raise ProtocolError("status needs 4 arguments")
        err = ErrorReport(values[3]) if isinstance(values[3], dict) else None
        return ZarnEvent(seq, msg.name, values[0], values[1], values[2], err)
    raise ProtocolError("unknown Zarn event %r" % msg.name)


class ZarnClient:
    def __init__(self, channel):
        self.channel = channel

    def call(self, name, *args, timeout=None):
        """Send a command and return its decoded results (a list)."""
        return self.channel.command(SERVICE, name, *args).result(timeout or self.channel.timeout)

    def _one(self, name, *args):
        res = self.call(name, *args)
        if len(res) != 1:
            raise ProtocolError("%s: expected one result, got %d" % (name, len(res)))
        return res[0]

    def _none(self, name, *args):
        res = self.call(name, *args)
        if res:
            raise ProtocolError("%s: expected no result, got %r" % (name, res))

    # configurations
    def config_create(self, name=None):
        return self._one("configCreate", name)

    def config_delete(self, config):
        self._none("configDelete", config)

    def config_start(self, config):
        self._none("configStart", config)

    def config_stop(self, config):
        self._none("configStop", config)

    def describe_config(self, config):
        return self._one("describeConfig", config)

    def list_configs(self):
        return self._one("listConfigs")

    def list_eps(self):
        return self._one("listEps")

    def get_capabilities(self):
        return self._one("getCapabilities")

    # processors
    def describe_ep(self, spec):
        return self._one("describeEp", spec)

    def ep_create(self, config, spec, settings=None):
        """Returns (instance handle, setting results)."""
        res = self.call("epCreate", config, spec, settings)
        if len(res) != 2:
            raise ProtocolError("epCreate: expected 2 results, got %d" % len(res))
        return res[0], res[1]

    def ep_delete(self, config, instance):
        self._none("epDelete", config, instance)

    def ep_connect(self, config, source, sink):
        self._none("epConnect", config, source, sink)

    def ep_disconnect(self, config, source, sink):
        self._none("epDisconnect", config, source, sink)

    def ep_dynamic_types(self, config, instance):
        return self._one("epDynamicTypes", config, instance)

    def ep_setting_set(self, config, instance, settings):
        return self._one("epSettingSet", config, instance, settings)

    def ep_inject_event(self, config, instance, type_text, data):
        self._none("epInjectEvent", config, instance, type_text, data)

    def event_enable(self, config, instance, types):
        self._none("eventEnable", config, instance, types)

    def event_disable(self, config, instance, types):
        self._none("eventDisable", config, instance, types)

    # events
    def events(self, name=None):
        return [parse_event(s, m) for s, m in self.channel.events(SERVICE, name)]

    def wait_event(self, name, config=None, instance=None, timeout=None):
        def match(m):
            ev = parse_event(0, m)
            return (config is None or ev.config == config) and (instance is None or ev.instance == instance)
        seq, msg = self.channel.wait_event(SERVICE, name, match, timeout)
        return parse_event(seq, msg)


def setting_results(results):
    """The [["name", value], ...] setting results as a dict."""
    out = {}
    for pair in results or []:
        if not isinstance(pair, list) or len(pair) != 2 or not isinstance(pair[0], str):
            raise ProtocolError("malformed setting result %r" % (pair,))
        out[pair[0]] = pair[1]
    return out
