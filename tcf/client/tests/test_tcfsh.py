"""Replay of TCF-shell scripts: parsing the writer's lines and the
commands they turn into."""

import os
import unittest

from zarntcf.tcfsh import ScriptError, lua_table_to_json, parse_script, replay

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")


class RecordingZarn:
    """Stands in for ZarnClient and records the calls."""

    def __init__(self):
        self.calls = []
        self.n = 0

    def config_create(self, name):
        self.calls.append(("configCreate", name))
        return "AC7"

    def ep_create(self, cfg, spec, settings):
        self.n += 1
        self.calls.append(("epCreate", cfg, spec, settings))
        return "EP%d" % self.n, []

    def event_enable(self, cfg, ep, types):
        self.calls.append(("eventEnable", cfg, ep, types))

    def ep_connect(self, cfg, a, b):
        self.calls.append(("epConnect", cfg, a, b))

    def config_start(self, cfg):
        self.calls.append(("configStart", cfg))


class TcfshTest(unittest.TestCase):
    def test_lua_tables(self):
        cases = [
            ("{}", []),
            ('{{"a",1},{"b","x"}}', [["a", 1], ["b", "x"]]),
            ('{{"n",-5}}', [["n", -5]]),
            ('{"a\\"b"}', ['a"b']),
            ('{"c:\\dir\\n"}', ["c:\\dir\\n"]),
            ('{{"blob",}}', [["blob"]]),
            ('{ "a" , { } }', ["a", []]),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(lua_table_to_json(text), (want, ""))
        for bad in ("", "{", '{"a"', "{a}", '{"a" "b"}', '{"open}'):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    lua_table_to_json(bad)

    def test_replay_of_a_written_script(self):
        with open(os.path.join(DATA, "replay.tcfsh")) as f:
            script = parse_script(f.read())
        z = RecordingZarn()
        variables = replay(script, z)
        self.assertEqual(variables["session_id"], "AC7")
        self.assertEqual(z.calls, [
            ("configCreate", "test"),
            ("epCreate", "AC7", "text_file_provider", [["filename", '/tmp/feed "one".txt']]),
            ("epCreate", "AC7", "file_stream_writer", [["filename", "C:\\dir\\out.zlog"], ["unbuffered", 1]]),
            ("epCreate", "AC7", "print", []),
            ("epCreate", "AC7", "zarn_aggregator", [["add_types", ["S[a,v[x,i]]"]], ["add_tables", ["S[t,v[a,i]]"]],
                                                     ["add_actions", [["t[a]", "", "", "snapshot", ""]]]]),
            ("eventEnable", "AC7", "EP1", ["S[zarn_test.rec,v[n,i]]", "-1"]),
            ("epConnect", "AC7", "EP1", "EP3"),
            ("epConnect", "AC7", "EP3", "EP2"),
            ("configStart", "AC7"),
        ])

    def test_bad_scripts(self):
        cases = [
            ("frob x", 1),
            ("connect UDP:h:1", 1),
            ("zarn_config_create t\nset s result\nzarn_ep_create s print {{\"a\",1}", 3),
            ("zarn_ep_connect s a", 1),
            ("set x result[2]", 1),
            ("zarn_event_enable s e {1}", 1),
        ]
        for text, line in cases:
            with self.subTest(text=text):
                with self.assertRaises(ScriptError) as cm:
                    parse_script(text)
                self.assertEqual(cm.exception.line_no, line)
        for text in ("zarn_config_start s", "set s result", "zarn_config_create t\nset s result\nset e result[1]"):
            with self.subTest(text=text):
                with self.assertRaises(ScriptError):
                    replay(parse_script(text), RecordingZarn())


if __name__ == "__main__":
    unittest.main()
