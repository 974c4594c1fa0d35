// Stream ids bound to the reading instrument's events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Many distinct ids, far apart and out of order, each bound to its own
// event and found again.
TEST_F(Stream, EventMapManyDistinctIds)
{
    zarn_event_map *map = zarn_event_map_create(rins_);
    ASSERT_NE(map, nullptr);
    const int n = 5000;
    auto id_of = [](int i) { return (uint64_t)(n - i) * 0x9e3779b97f4a7c15ull >> 1 | 1; };
    std::vector<zarn_event *> events;
    for (int i = 0; i < n; i++) {
        std::string text = "S[many.e" + std::to_string(i) + ",v[x,i]]";
        char *texts[] = {&text[0]};
        zarn_slog_metadata md = {id_of(i), {1, 1, texts}};
        zarn_remote_event *e = nullptr;
        ASSERT_EQ(zarn_event_map_add_event(map, &md, (void *)(uintptr_t)(i + 1), &e), 0) << i;
        events.push_back(e->event);
    }
    for (int i = 0; i < n; i++) {
        zarn_remote_event *e = zarn_event_map_lookup(map, id_of(i));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->event, events[(size_t)i]);
        EXPECT_EQ(e->client_data, (void *)(uintptr_t)(i + 1));
        EXPECT_EQ(std::string(e->event->types[0]->ident->name), "e" + std::to_string(i));
        EXPECT_EQ(zarn_event_map_lookup(map, id_of(i) + 1), nullptr);
    }
    zarn_event_map_destroy(map);
}

} // namespace
