// The PathMap service's rule table. Rules are kept in the order added.
#include "tcf_pathmap.h"

#include <string.h>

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

// Writes a JSON text that was stored as given; it came from our own writer
// or a peer's reader, so it is written back unchanged.
void write_rules(OutputStream *out)
{
    write_stream(out, '[');
    for (size_t i = 0; i < rules.size(); i++) {
        if (i)
            write_stream(out, ',');
        write_stream(out, '{');
        bool first = true;
        for (PathMapRuleAttribute *a = rules[i]->attrs; a; a = a->next) {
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

void command_get(char *token, Channel *c, void *)
{
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_rules(&c->out);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

}  // namespace

extern "C" void ini_path_map_service(Protocol *proto, BroadcastGroup *bcg)
{
    (void)bcg;
    add_command_handler2(proto, "PathMap", "get", command_get, nullptr);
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
            free_attrs(rule->attrs);
            loc_free(rule);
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
