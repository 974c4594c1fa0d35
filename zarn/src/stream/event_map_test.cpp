// Stream ids bound to the reading instrument's events.
#include <gtest/gtest.h>

#include "stream_test_fixture.h"

using namespace zarn_stream_test;

namespace {

TEST_F(Stream, EventMapBindsOnce)
{
    zarn_event_map *map = zarn_event_map_create(rins_);
    ASSERT_NE(map, nullptr);
    char t1[] = "S[ex.one,v[x,q]]", t2[] = "q";
    char *texts1[] = {t1};
    char *texts2[] = {t2};
    zarn_slog_metadata md = {7, {1, 1, texts1}};
    zarn_remote_event *e = nullptr;
    EXPECT_EQ(zarn_event_map_add_event(map, &md, (void *)1, &e), 0);
    ASSERT_NE(e, nullptr);
    zarn_event *first = e->event;
    md.event_data.elements = texts2;
    EXPECT_EQ(zarn_event_map_add_event(map, &md, (void *)2, &e), 1);
    EXPECT_EQ(zarn_event_map_lookup(map, 7)->event, first);
    EXPECT_EQ(zarn_event_map_lookup(map, 7)->client_data, (void *)1);
    EXPECT_EQ(zarn_event_map_lookup(map, 8), nullptr);
    char empty[] = "";
    char *texts3[] = {empty};
    md.eid = 9;
    md.event_data.elements = texts3;
    EXPECT_EQ(zarn_event_map_add_event(map, &md, nullptr, nullptr), ZARN_ERR_UNRESOLVED);
    int n = 0;
    zarn_event_map_iter(map, [](void *u, zarn_remote_event *) { return ++*(int *)u, 1; }, &n);
    EXPECT_EQ(n, 1);
    zarn_event_map_destroy(map);
    zarn_event_map_destroy(nullptr);
}

} // namespace
