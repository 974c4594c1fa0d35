"""Replay of the TCF-shell (Lua mode) scripts that zarn-script writes.

Only the lines the writer produces are understood:
    connect TCP:<host>:<port>
    zarn_config_create <name>
    set <var> result          set <var> result[1]
    zarn_ep_create <cfg var> <spec> {<settings>}
    zarn_event_enable <cfg var> <ep var> {"word",...}
    zarn_ep_connect <cfg var> <source var> <sink var>
    zarn_config_start <cfg var>
Lua tables become JSON arrays.  Inside a quoted text only \\" is an escape
(the writer does not escape backslashes), so every other backslash is kept
as it stands.  A setting written without a value (blob and dictionary
settings have no text form) is left out.
"""

import re

from .errors import ProtocolError


class ScriptError(Exception):
    def __init__(self, line_no, text):
        super().__init__("line %d: %s" % (line_no, text))
        self.line_no = line_no


_EMPTY = object()


def lua_table_to_json(text):
    """Parse one Lua table literal of strings, integers and tables.

    Returns (value, rest of the text).  An element position left empty by
    a trailing comma, or the value slot of a {"name",} pair, yields no item.
    """
    pos = 0
    n = len(text)

    def skip():
        nonlocal pos
        while pos < n and text[pos] in " \t":
            pos += 1

    def value():
        nonlocal pos
        skip()
        if pos >= n:
            raise ValueError("table ends early")
        c = text[pos]
        if c == "{":
            pos += 1
            items = []
            while True:
                skip()
                if pos < n and text[pos] == "}":
                    pos += 1
                    return items
                v = value()
                if v is not _EMPTY:
                    items.append(v)
                skip()
                if pos < n and text[pos] == ",":
                    pos += 1
                    continue
                if pos < n and text[pos] == "}":
                    pos += 1
                    return items
                raise ValueError("expected , or } at %d" % pos)
        if c == '"':
            pos += 1
            out = []
            while True:
                if pos >= n:
                    raise ValueError("unterminated text")
                c = text[pos]
                if c == "\\" and pos + 1 < n and text[pos + 1] == '"':
                    out.append('"')
                    pos += 2
                elif c == '"':
                    pos += 1
                    return "".join(out)
                else:
                    out.append(c)
                    pos += 1
        m = re.compile(r"-?[0-9]+").match(text, pos)
        if m:
            pos = m.end()
            return int(m.group(0))
        if c in ",}":
            return _EMPTY
        raise ValueError("unexpected %r at %d" % (c, pos))

    v = value()
    if v is _EMPTY:
        raise ValueError("no table")
    return v, text[pos:]


def settings_from_table(table):
    """The settings array of an ep_create table: pairs without value dropped."""
    return [pair for pair in table if not (isinstance(pair, list) and len(pair) == 1)]


def parse_script(text):
    """The script as a list of (line number, command, arguments)."""
    out = []
    for no, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        rest = rest.strip()
        try:
            if word == "connect":
                m = re.fullmatch(r"TCP:(.*):([0-9]+)", rest)
                if not m:
                    raise ValueError("connect needs TCP:<host>:<port>")
                out.append((no, word, (m.group(1), int(m.group(2)))))
            elif word == "set":
                m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\s+result(\[1\])?", rest)
                if not m:
                    raise ValueError("set needs <var> result or result[1]")
                out.append((no, word, (m.group(1), bool(m.group(2)))))
            elif word == "zarn_config_create":
                out.append((no, word, (rest,)))
            elif word == "zarn_ep_create":
                cfg, spec, table = rest.split(None, 2)
                value, tail = lua_table_to_json(table)
                if tail.strip():
                    raise ValueError("text after the settings table")
                out.append((no, word, (cfg, spec, settings_from_table(value))))
            elif word == "zarn_event_enable":
                cfg, ep, table = rest.split(None, 2)
                value, tail = lua_table_to_json(table)
                if tail.strip() or not all(isinstance(w, str) for w in value):
                    raise ValueError("enable needs a table of texts")
                out.append((no, word, (cfg, ep, value)))
            elif word == "zarn_ep_connect":
                args = rest.split()
                if len(args) != 3:
                    raise ValueError("connect needs three variables")
                out.append((no, word, tuple(args)))
            elif word == "zarn_config_start":
                args = rest.split()
                if len(args) != 1:
                    raise ValueError("start needs one variable")
                out.append((no, word, tuple(args)))
            else:
                raise ValueError("unknown command %r" % word)
        except ValueError as exc:
            raise ScriptError(no, str(exc)) from None
    return out


def replay(script, zarn):
    """Run a parsed script through a ZarnClient.  Returns the variables;
    "session_id" style variables hold configuration handles."""
    variables = {}
    result = None

    def var(no, name):
        if name not in variables:
            raise ScriptError(no, "variable %s is not set" % name)
        return variables[name]

    for no, cmd, args in script:
        if cmd == "connect":
            continue
        if cmd == "set":
            name, first = args
            if result is None:
                raise ScriptError(no, "no result to set")
            if first:
                if not isinstance(result, (list, tuple)) or not result:
                    raise ScriptError(no, "result[1] of a command without results")
                variables[name] = result[0]
            else:
                variables[name] = result
            continue
        if cmd == "zarn_config_create":
            result = zarn.config_create(args[0])
        elif cmd == "zarn_ep_create":
            result = zarn.ep_create(var(no, args[0]), args[1], args[2])
        elif cmd == "zarn_event_enable":
            zarn.event_enable(var(no, args[0]), var(no, args[1]), args[2])
            result = None
        elif cmd == "zarn_ep_connect":
            zarn.ep_connect(var(no, args[0]), var(no, args[1]), var(no, args[2]))
            result = None
        elif cmd == "zarn_config_start":
            zarn.config_start(var(no, args[0]))
            result = None
        else:
            raise ProtocolError("unhandled %s" % cmd)
    return variables
