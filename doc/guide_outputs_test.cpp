// The guide's member tables against the processor records: every table
// headed "| output | members |" under a processor's heading lists that
// processor's outputs with their members, and the tables headed
// "| type | members |" list types some processor declares.  A processor
// whose outputs the kernel decides (linux_trace) lists a choice of them;
// every other lists all.  On a mismatch the test prints the table as the
// records have it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_builtin_eps.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_types.h>

namespace {

// name -> members, each "`label` TYPE", ", " between them.
typedef std::map<std::string, std::string> Rows;

struct GuideTable {
    std::string section; // the "### " heading above it
    std::string kind;    // "output" or "type"
    Rows rows;
    int line;
};

std::string unquote(std::string s)
{
    while (!s.empty() && s.front() == ' ')
        s.erase(0, 1);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`')
        s = s.substr(1, s.size() - 2);
    return s;
}

std::vector<GuideTable> guide_tables(const std::string &path)
{
    std::ifstream in(path);
    std::vector<GuideTable> tables;
    std::string line, section;
    GuideTable *open = nullptr;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        if (line.compare(0, 4, "### ") == 0) {
            section = line.substr(4);
            open = nullptr;
        } else if (line == "| output | members |" || line == "| type | members |") {
            tables.push_back({section, line == "| output | members |" ? "output" : "type", {}, n});
            open = &tables.back();
        } else if (open && line.compare(0, 2, "|-") == 0) {
        } else if (open && line.compare(0, 1, "|") == 0) {
            size_t bar = line.find(" | ");
            if (bar == std::string::npos || line.back() != '|') {
                ADD_FAILURE() << path << ":" << n << ": not a row of two cells: " << line;
                continue;
            }
            std::string name = unquote(line.substr(1, bar - 1));
            std::string members = unquote(line.substr(bar + 3, line.size() - bar - 4));
            members = members == "(none)" ? "" : members;
            EXPECT_EQ(open->rows.count(name), 0u) << path << ":" << n << ": " << name << " twice";
            open->rows[name] = members;
        } else {
            open = nullptr;
        }
    }
    return tables;
}

// The members of a struct type as the guide writes them.
std::string members_of(zarn_type *type)
{
    std::string out;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(type, &it); a; a = zarn_type_next_attr(&it)) {
        zarn_type *mt = a->ident->children ? a->ident->children->type : nullptr;
        char *ref = mt ? zarn_type_ref_str(mt) : nullptr;
        out += std::string(out.empty() ? "" : ", ") + "`" + a->ident->name + "` " + (ref ? ref : "?");
        if (ref)
            zarn_type_allocator(mt)->free(zarn_type_allocator(mt), ref);
    }
    return out;
}

std::string name_of(zarn_type *type)
{
    char *name = zarn_type_name_str(type);
    std::string s = name ? name : "?";
    if (name)
        zarn_type_allocator(type)->free(zarn_type_allocator(type), name);
    return s;
}

std::string table_text(const std::string &kind, const Rows &rows)
{
    std::string t = "| " + kind + " | members |\n|---|---|\n";
    for (const auto &r : rows)
        t += "| `" + r.first + "` | " + (r.second.empty() ? "(none)" : r.second) + " |\n";
    return t;
}

class GuideOutputs : public testing::Test {
protected:
    void SetUp() override
    {
        zarn_lock();
        const zarn_builtin_ep *row;
        for (uint32_t k = 0; (row = zarn_builtin_ep_at(ZARN_BUILTIN_SCRIPT, 0, k)); k++)
            row->register_fn(); // linux_trace only for root: its tables are then not checked
        ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &ns_), 0);
    }
    void TearDown() override
    {
        if (ns_)
            zarn_namespace_delete(ns_);
        const zarn_builtin_ep *row;
        for (uint32_t k = 0; (row = zarn_builtin_ep_at(ZARN_BUILTIN_SCRIPT, 1, k)); k++)
            row->unregister_fn();
        zarn_unlock();
    }
    // The outputs of spec whose first type is a struct: name -> members.
    Rows outputs_of(zarn_ep_spec *spec)
    {
        Rows rows;
        EXPECT_EQ(zarn_ep_spec_complete(spec), 0);
        declare(spec);
        for (uint32_t i = 0; i < spec->output_count; i++) {
            zarn_type *t = parse(spec->outputs[i].type);
            if (t)
                rows[name_of(t)] = members_of(t);
        }
        return rows;
    }
    void declare(zarn_ep_spec *spec)
    {
        zarn_type *t = nullptr;
        const char *cur = spec->types;
        if (cur) {
            EXPECT_EQ(zarn_type_parse2(ns_, &cur, nullptr, &t), 0) << spec->name;
        }
    }
    // The first type of a type list, looked through to its struct.
    zarn_type *parse(const char *text)
    {
        zarn_type *t = nullptr;
        const char *cur = text;
        std::string first(text, strcspn(text, ","));
        if (first.find('[') != std::string::npos && strchr(first.c_str(), ']') == nullptr)
            first = text; // a comma inside the first type's brackets
        cur = first.c_str();
        if (zarn_type_parse2(ns_, &cur, nullptr, &t) != 0 || !t)
            return nullptr;
        t = zarn_type_look_through(t);
        return t && t->kind == ZARN_KIND_STRUCT ? t : nullptr;
    }
    zarn_namespace *ns_ = nullptr;
};

TEST_F(GuideOutputs, TablesMatchTheProcessorRecords)
{
    const std::string path = std::string(ZARN_SRC_DIR) + "/doc/guide.md";
    std::vector<GuideTable> tables = guide_tables(path);
    ASSERT_GE(tables.size(), 5u) << "no member tables found in " << path;
    // Every registered processor's types, for the type tables.
    void *iter = nullptr;
    for (zarn_ep_spec *s = zarn_ep_spec_iter_first(&iter); s; s = zarn_ep_spec_iter_next(&iter))
        if (zarn_ep_spec_complete(s) == 0)
            declare(s);
    for (const GuideTable &g : tables) {
        Rows have;
        bool all = true;
        if (g.kind == "output") {
            zarn_ep_spec *spec = zarn_ep_spec_find(g.section.c_str());
            if (!spec && g.section == "linux_trace")
                continue; // not registered without root
            ASSERT_NE(spec, nullptr) << path << ":" << g.line << ": no processor " << g.section;
            have = outputs_of(spec);
            all = g.section != "linux_trace";
        } else {
            for (const auto &r : g.rows) {
                zarn_type *t = parse(("t[" + r.first + "]").c_str());
                if (t)
                    have[r.first] = members_of(t);
            }
        }
        Rows want = have;
        if (!all)
            for (auto it = want.begin(); it != want.end();)
                it = g.rows.count(it->first) ? std::next(it) : want.erase(it);
        EXPECT_EQ(g.rows, want) << path << ":" << g.line << ": the table of " << g.section
                                << " should read:\n"
                                << table_text(g.kind, all ? have : want);
    }
}

} // namespace
