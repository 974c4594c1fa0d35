#include "tcf_pathmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tcf_alloc.h"
#include "tcf_trace.h"

namespace {

PathMapRuleAttribute *attr(PathMapRuleAttribute *next, const char *name, const char *json)
{
    auto *a = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
    a->next = next;
    a->name = loc_strdup(name);
    a->value = loc_strdup(json);
    return a;
}

TEST(PathMap, RulesKeepTheirAttributesInOrder)
{
    int before = path_map_rule_count();
    PathMapRule *r1 = create_path_mapping(attr(attr(nullptr, "Destination", "\"c\""), "Source", "\"a;b\""));
    PathMapRule *r2 = create_path_mapping(attr(attr(nullptr, "Destination", "\"/x\\\\y\""), "Source", "\"/src\""));
    ASSERT_EQ(path_map_rule_count(), before + 2);
    EXPECT_EQ(path_map_rule_at(before), r1);
    EXPECT_EQ(path_map_rule_at(before + 1), r2);
    EXPECT_EQ(path_map_rule_at(before + 2), nullptr);
    EXPECT_STREQ(get_path_map_rule_attribute(r1, PATH_MAP_SOURCE), "\"a;b\"");
    char *src = get_path_map_rule_string(r1, PATH_MAP_SOURCE);
    char *dst = get_path_map_rule_string(r2, PATH_MAP_DESTINATION);
    EXPECT_STREQ(src, "a;b");
    EXPECT_STREQ(dst, "/x\\y");
    loc_free(src);
    loc_free(dst);
    EXPECT_EQ(get_path_map_rule_attribute(r1, "Host"), nullptr);
    delete_path_mapping(r1);
    delete_path_mapping(r2);
    EXPECT_EQ(path_map_rule_count(), before);
}

TEST(PathMap, BadJsonValueReadsAsNoString)
{
    PathMapRule *r = create_path_mapping(attr(nullptr, "Source", "\"unterminated"));
    EXPECT_EQ(get_path_map_rule_string(r, "Source"), nullptr);
    delete_path_mapping(r);
}

TEST(PathMap, AddingARuleIsTraced)
{
    std::string path = "/tmp/tcf_pathmap_test." + std::to_string(getpid());
    open_log_file(path.c_str());
    log_mode = LOG_PATHMAP;
    PathMapRule *r = create_path_mapping(attr(attr(nullptr, "Destination", "\"c\""), "Source", "\"a;b\""));
    close_log_file();
    log_mode = 0;
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    EXPECT_NE(line.find("pathmap: add rule Source=\"a;b\", Destination=\"c\""), std::string::npos) << line;
    delete_path_mapping(r);
    unlink(path.c_str());
}

}  // namespace
