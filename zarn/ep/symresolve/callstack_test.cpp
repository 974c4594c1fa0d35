// Call stacks resolved into frame records, and the placeholder's row in
// the symbol index table.
#include "symresolve_test_util.h"

using namespace symresolve_test;

namespace {

const char all_fields[] =
    "S[frame,v[object_name,s]v[object_address,Q]v[symbol_name,s]v[symbol_offset,Q]v[symbol_index,Q]"
    "v[lineinfo_index,Q]v[stack_index,Q]v[original_address,Q]v[source_name,s]v[line_number,Q]v[column_number,Q]]";

struct Frame {
    const char *object_name;
    uint64_t object_address;
    const char *symbol_name;
    uint64_t symbol_offset, symbol_index, lineinfo_index, stack_index, original_address;
    const char *source_name;
    uint64_t line_number, column_number;
};

class CallstackTest : public SymresolveTest {
protected:
    void SetUp() override
    {
        SymresolveTest::SetUp();
        frame_type = type(all_fields);
        ASSERT_EQ(sizeof(Frame), frame_type->size);
    }
    void TearDown() override
    {
        release(frame_type);
        SymresolveTest::TearDown();
    }
    void release(zarn_type *elem)
    {
        for (uint32_t i = 0; i < records.count; i++)
            zarn_value_release(elem, static_cast<char *>(records.elements) + (size_t)i * elem->size);
        fa.table()->free(fa.table(), records.elements);
        records = {};
    }
    int resolve(std::vector<uint64_t> addresses, zarn_type *record_type)
    {
        zarn_dynarray frames = {(uint32_t)addresses.size(), (uint32_t)addresses.size(), addresses.data()};
        return ops()->callstack(st, 7, 5, &frames, record_type, &records);
    }
    const Frame &frame(uint32_t i) { return static_cast<const Frame *>(records.elements)[i]; }

    zarn_type *frame_type = nullptr;
    zarn_dynarray records = {};
};

TEST_F(CallstackTest, EveryFrameIsUnmappedAndMarkersAreSkipped)
{
    const uint64_t user = (uint64_t)-512, kernel = (uint64_t)-128;
    ASSERT_EQ(resolve({0x1000, user, 0x2000, kernel, 0xffffffff81000000}, frame_type), 0);
    ASSERT_EQ(records.count, 3u);
    const uint64_t addr[] = {0x1000, 0x2000, 0xffffffff81000000};
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Frame &f = frame(i);
        EXPECT_STREQ(f.object_name, "[unmapped]");
        EXPECT_STREQ(f.symbol_name, "[unmapped]");
        EXPECT_STREQ(f.source_name, "[SOURCE INFO NOT FOUND]");
        EXPECT_EQ(f.object_address, 0u);
        EXPECT_EQ(f.symbol_offset, addr[i]);
        EXPECT_EQ(f.original_address, addr[i]);
        EXPECT_EQ(f.stack_index, i);
        EXPECT_EQ(f.symbol_index, 0u);
        EXPECT_EQ(f.lineinfo_index, UINT64_MAX);
        EXPECT_EQ(f.line_number, 0u);
        EXPECT_EQ(f.column_number, 0u);
    }
    // Each record owns its strings.
    EXPECT_NE(frame(0).object_name, frame(1).object_name);
}

TEST_F(CallstackTest, SomeFieldsOnlyAndArrayTypeAccepted)
{
    zarn_type *t = type("S[short,v[stack_index,Q]v[original_address,Q]]");
    zarn_type *arr = type("S[holder,v[frames,a[t[short]]]]");
    zarn_type *arr_type = zarn_type_look_through(zarn_type_attr_by_name(arr, "frames")->ident->children->type);
    ASSERT_EQ(resolve({0x1000, (uint64_t)-512, 0x2000}, arr_type), 0);
    ASSERT_EQ(records.count, 2u);
    const uint64_t *r = static_cast<const uint64_t *>(records.elements);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], 0x1000u);
    EXPECT_EQ(r[2], 1u);
    EXPECT_EQ(r[3], 0x2000u);
    release(t);
}

TEST_F(CallstackTest, RecordsArrayIsSizedToTheRecordsWritten)
{
    ASSERT_EQ(resolve({1, 2, 3, 4, 5}, frame_type), 0);
    ASSERT_EQ(resolve({(uint64_t)-512, 9}, frame_type), 0);
    ASSERT_EQ(records.count, 1u);
    EXPECT_EQ(frame(0).original_address, 9u);
    EXPECT_EQ(frame(0).stack_index, 0u);
    ASSERT_EQ(resolve({}, frame_type), 0);
    EXPECT_EQ(records.count, 0u);
}

TEST_F(CallstackTest, BadRecordTypesAreRefused)
{
    const char *bad[] = {
        "S[b1,v[stack_index,Q]v[caller,Q]]",      // unknown name
        "S[b2,v[object_name,Q]]",                 // string field as a number
        "S[b3,v[stack_index,s]]",                 // number field as a string
        "S[b4,v[stack_index,i]]",                 // narrower number
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        zarn_type *t = type(text);
        EXPECT_EQ(resolve({0x1000}, t), 1);
        EXPECT_EQ(records.count, 0u);
    }
    EXPECT_EQ(resolve({0x1000}, type("Q")), 1);
    // An empty struct takes any frames.
    zarn_type *empty = type("S[nothing]");
    EXPECT_EQ(resolve({0x1000, 0x2000}, empty), 0);
    EXPECT_EQ(records.count, 2u);
    release(empty);
}

TEST_F(CallstackTest, PlaceholderRowWrittenOnce)
{
    type("S[normalized_symbol_entry,k[index,Q]v[name,s]v[object_name,s]v[object_address,Q,n[zarn.ADDRESS]]]");
    zarn_value *table = nullptr;
    ASSERT_EQ(zarn_value_create2(type("D[t[normalized_symbol_entry]]"), nullptr, &table), 0);
    values.push_back(table);
    zarn_dict *d = static_cast<zarn_dict *>(zarn_value_data(table));
    ops()->set_symindex(st, d);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(resolve({0x1000, 0x2000}, frame_type), 0);
    ASSERT_EQ(d->count, 1u);
    struct Row {
        uint64_t index;
        const char *name, *object_name;
        uint64_t object_address;
    };
    zarn_dict_iter it;
    const Row *row = static_cast<const Row *>(zarn_value_data(zarn_dict_first(d, &it)));
    EXPECT_EQ(row->index, 0u);
    EXPECT_STREQ(row->name, "[unmapped]");
    EXPECT_STREQ(row->object_name, "[unmapped]");
    EXPECT_EQ(row->object_address, 0u);
    // A snapshot clears the table; the next resolution puts the row back.
    zarn_dict_reset(d);
    ASSERT_EQ(resolve({0x1000}, frame_type), 0);
    EXPECT_EQ(d->count, 1u);
    ops()->set_symindex(st, nullptr);
    ASSERT_EQ(resolve({0x1000}, frame_type), 0);
}

TEST_F(CallstackTest, FailedAllocationsReportOutOfMemory)
{
    type("S[normalized_symbol_entry,k[index,Q]v[name,s]v[object_name,s]v[object_address,Q,n[zarn.ADDRESS]]]");
    zarn_value *table = nullptr;
    ASSERT_EQ(zarn_value_create2(type("D[t[normalized_symbol_entry]]"), nullptr, &table), 0);
    values.push_back(table);
    zarn_dict *d = static_cast<zarn_dict *>(zarn_value_data(table));
    ops()->set_symindex(st, d);
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        zarn_dict_reset(d);
        release(frame_type);
        fa.fail_at(n);
        int status = resolve({0x1000, 0x2000}, frame_type);
        fa.fail_never();
        if (fa.failures() == 0) {
            EXPECT_EQ(status, 0);
            break;
        }
        EXPECT_EQ(status, 2);
        EXPECT_EQ(records.count, 0u);
        EXPECT_LE(d->count, 1u);
    }
}

} // namespace
