// The PathMap service's rule tables: the host's own rules, and one map per
// channel that its peer sets and that goes with the channel. Rules are
// kept in the order added.
#include "tcf_pathmap.h"

#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_json.h"
#include "tcf_trace.h"

struct PathMapRule {
    PathMapRuleAttribute *attrs;
};

namespace {

std::vector<PathMapRule *> rules;
std::map<Channel *, std::vector<PathMapRule *>> channel_rules;
bool listener_added = false;

void free_attrs(PathMapRuleAttribute *a)
{
    while (a) {
        PathMapRuleAttribute *next = a->next;
        loc_free(a->name);
        loc_free(a->value);
        loc_free(a);
        a = next;
    }
}

void free_rule(PathMapRule *rule)
{
    free_attrs(rule->attrs);
    loc_free(rule);
}

// Writes a JSON text that was stored as given; it came from our own writer
// or a peer's reader, so it is written back unchanged.
void write_rules(OutputStream *out, const std::vector<PathMapRule *> &list)
{
    write_stream(out, '[');
    for (size_t i = 0; i < list.size(); i++) {
        if (i)
            write_stream(out, ',');
        write_stream(out, '{');
        bool first = true;
        for (PathMapRuleAttribute *a = list[i]->attrs; a; a = a->next) {
            if (!first)
                write_stream(out, ',');
            first = false;
            json_write_string(out, a->name);
            write_stream(out, ':');
            write_string(out, a->value);
        }
        write_stream(out, '}');
    }
    write_stream(out, ']');
}

const std::vector<PathMapRule *> &rules_of(Channel *c)
{
    static const std::vector<PathMapRule *> none;
    auto it = channel_rules.find(c);
    return it == channel_rules.end() ? none : it->second;
}

void drop_channel_rules(Channel *c)
{
    auto it = channel_rules.find(c);
    if (it == channel_rules.end())
        return;
    for (PathMapRule *r : it->second)
        free_rule(r);
    channel_rules.erase(it);
}

// The channel's own map: what its peer set.
void command_get(char *token, Channel *c, void *)
{
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_rules(&c->out, rules_of(c));
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Reads through to another stream and keeps a copy of every byte read.
struct Recorder {
    InputStream inp;
    InputStream *src;
    std::string *text;
};

int recorder_read(InputStream *inp)
{
    Recorder *r = reinterpret_cast<Recorder *>(inp);
    int ch = read_stream(r->src);
    if (ch >= 0)
        r->text->push_back(static_cast<char>(ch));
    return ch;
}

int recorder_peek(InputStream *inp)
{
    return peek_stream(reinterpret_cast<Recorder *>(inp)->src);
}

// What "set" has read so far; static, since a malformed argument leaves by
// exception.
struct ParsedRule {
    std::vector<std::pair<std::string, std::string>> attrs;
};
std::vector<ParsedRule> parsed;
std::string value_text;

void read_rule_member(InputStream *inp, const char *name, void *)
{
    value_text.clear();
    Recorder r = {{recorder_read, recorder_peek, nullptr, nullptr}, inp, &value_text};
    json_skip_object(&r.inp);
    // The value as it stood, without the white space before it.
    size_t start = value_text.find_first_not_of(" \t\r\n");
    parsed.back().attrs.emplace_back(name, start == std::string::npos ? std::string() : value_text.substr(start));
}

void read_rule(InputStream *inp, void *)
{
    parsed.emplace_back();
    if (!json_read_struct(inp, read_rule_member, nullptr))
        parsed.pop_back();
}

// The rules given replace the channel's map (the host's rules and other
// channels' maps stay); then the channels of the group hear that a map
// changed.
void command_set(char *token, Channel *c, void *data)
{
    parsed.clear();
    json_read_array(&c->inp, read_rule, nullptr);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    drop_channel_rules(c);
    std::vector<PathMapRule *> &mine = channel_rules[c];
    for (const ParsedRule &pr : parsed) {
        PathMapRuleAttribute *head = nullptr;
        PathMapRuleAttribute **tail = &head;
        for (const auto &a : pr.attrs) {
            auto *n = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
            n->name = loc_strdup(a.first.c_str());
            n->value = loc_strdup(a.second.c_str());
            *tail = n;
            tail = &n->next;
        }
        auto *r = static_cast<PathMapRule *>(loc_alloc_zero(sizeof(PathMapRule)));
        r->attrs = head;
        mine.push_back(r);
    }
    trace(LOG_PATHMAP, "pathmap: channel %s set %u rules", c->peer_name, static_cast<unsigned>(mine.size()));
    if (mine.empty())
        channel_rules.erase(c);
    parsed.clear();
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    BroadcastGroup *bcg = static_cast<BroadcastGroup *>(data);
    if (bcg) {
        write_stringz(&bcg->out, "E");
        write_stringz(&bcg->out, "PathMap");
        write_stringz(&bcg->out, "changed");
        write_stream(&bcg->out, MARKER_EOM);
    }
}

}  // namespace

extern "C" void ini_path_map_service(Protocol *proto, BroadcastGroup *bcg)
{
    add_command_handler2(proto, "PathMap", "get", command_get, nullptr);
    add_command_handler2(proto, "PathMap", "set", command_set, bcg);
    if (!listener_added) {
        listener_added = true;
        add_channel_close_listener(drop_channel_rules);
    }
}

extern "C" PathMapRule *create_path_mapping(PathMapRuleAttribute *attrs)
{
    PathMapRule *r = static_cast<PathMapRule *>(loc_alloc_zero(sizeof(PathMapRule)));
    r->attrs = attrs;
    rules.push_back(r);
    if (log_file) {
        const char *src = get_path_map_rule_attribute(r, PATH_MAP_SOURCE);
        const char *dst = get_path_map_rule_attribute(r, PATH_MAP_DESTINATION);
        trace(LOG_PATHMAP, "pathmap: add rule Source=%s, Destination=%s", src ? src : "(none)",
              dst ? dst : "(none)");
    }
    return r;
}

extern "C" void delete_path_mapping(PathMapRule *rule)
{
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (*it == rule) {
            rules.erase(it);
            free_rule(rule);
            return;
        }
    }
}

extern "C" int path_map_rule_count(void)
{
    return static_cast<int>(rules.size());
}

extern "C" PathMapRule *path_map_rule_at(int index)
{
    if (index < 0 || index >= static_cast<int>(rules.size()))
        return nullptr;
    return rules[static_cast<size_t>(index)];
}

extern "C" int path_map_channel_rule_count(Channel *c)
{
    return static_cast<int>(rules_of(c).size());
}

extern "C" PathMapRule *path_map_channel_rule_at(Channel *c, int index)
{
    const std::vector<PathMapRule *> &v = rules_of(c);
    if (index < 0 || index >= static_cast<int>(v.size()))
        return nullptr;
    return v[static_cast<size_t>(index)];
}

extern "C" const char *get_path_map_rule_attribute(PathMapRule *rule, const char *name)
{
    for (PathMapRuleAttribute *a = rule->attrs; a; a = a->next) {
        if (strcmp(a->name, name) == 0)
            return a->value;
    }
    return nullptr;
}

extern "C" char *get_path_map_rule_string(PathMapRule *rule, const char *name)
{
    const char *v = get_path_map_rule_attribute(rule, name);
    if (!v)
        return nullptr;
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, v, strlen(v));
    char *s = nullptr;
    Trap trap;
    if (set_trap(&trap)) {
        s = json_read_alloc_string(inp);
        clear_trap(&trap);
    }
    return s;
}
