// The argument readers and setting writers over byte arrays.
#include "arg_readers.h"

#include <gtest/gtest.h>

#include <string>

#include <zarn/zarn_lock.h>

#include "service.h"

namespace {

using namespace std::string_literals;

struct Input {
    explicit Input(const std::string &s) : text(s) { inp = create_byte_array_input_stream(&buf, text.data(), text.size()); }
    std::string text;
    ByteArrayInputStream buf;
    InputStream *inp;
};

TEST(ArgReaders, FixedStrings)
{
    struct Case {
        std::string in;
        size_t size;
        std::string want;
        int status;
    } cases[] = {
        {"\"a\\u00e9b\"", 64, "a\xc3\xa9" "b", 0},
        {"\"\\u20ac\\n\\\"\\/\\\\\"", 64, "\xe2\x82\xac\n\"/\\", 0},
        {"null", 64, "", 0},
        {"  \"x\"", 64, "x", 0},
        {"nul", 64, "", ERR_JSON_SYNTAX},
        {"\"abc", 64, "abc", ERR_JSON_SYNTAX},
        {"\"a\\q\"", 64, "a", ERR_JSON_SYNTAX},
        {"\"\\u00g0\"", 64, "", ERR_JSON_SYNTAX},
        {"\"\\ud83d\\ude00\"", 64, "\xf0\x9f\x98\x80", 0},
        {"\"a\\uD800\\uDC00b\"", 64, "a\xf0\x90\x80\x80" "b", 0},
        {"\"\\ud83d\"", 64, "", ERR_JSON_SYNTAX},
        {"\"\\ude00\"", 64, "", ERR_JSON_SYNTAX},
        {"\"\\ud83d\\u0041\"", 64, "", ERR_JSON_SYNTAX},
        {"\"\\ud83dab\"", 64, "", ERR_JSON_SYNTAX},
        {"12", 64, "", ERR_JSON_SYNTAX},
        // A cut never leaves part of a character behind.
        {"\"" + std::string(62, 'a') + "\xc3\xa9\"", 64, std::string(62, 'a'), 0},
        {"\"" + std::string(61, 'a') + "\xc3\xa9" "b\"", 64, std::string(61, 'a') + "\xc3\xa9", 0},
        {"\"" + std::string(61, 'a') + "\\ud83d\\ude00\"", 64, std::string(61, 'a'), 0},
        {"\"" + std::string(60, 'a') + "\xe2\x82\xac\xe2\x82\xac\"", 64, std::string(60, 'a') + "\xe2\x82\xac", 0},
        {"\"ab\xc3\xa9\"", 4, "ab", 0},
        {"", 64, "", ERR_JSON_SYNTAX},
    };
    for (const Case &c : cases) {
        Input in(c.in);
        char buf[64];
        int st = 0;
        arg_read_fixed_string(in.inp, buf, c.size, &st);
        EXPECT_EQ(st, c.status) << c.in;
        if (st == 0) {
            EXPECT_EQ(std::string(buf), c.want) << c.in;
        }
    }
}

TEST(ArgReaders, LongStringIsCutAndTheNextArgumentStillReads)
{
    Input in("\"" + std::string(70, 'x') + "\"\0\"next\"\0"s);
    char buf[64];
    int st = 0;
    arg_read_fixed_string(in.inp, buf, sizeof buf, &st);
    arg_read_separator(in.inp, &st);
    EXPECT_EQ(std::string(buf), std::string(63, 'x'));
    arg_read_fixed_string(in.inp, buf, sizeof buf, &st);
    arg_read_separator(in.inp, &st);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(buf, "next");
    arg_read_separator(in.inp, &st);
    EXPECT_EQ(st, ERR_JSON_SYNTAX);
}

TEST(ArgReaders, StatusAlreadySetIsKept)
{
    Input in("x");
    char buf[8];
    int st = ERR_PROTOCOL;
    arg_read_fixed_string(in.inp, buf, sizeof buf, &st);
    EXPECT_EQ(st, ERR_PROTOCOL);
}

TEST(ArgReaders, StringArrays)
{
    {
        Input in("[\"a\", null ,\"bc\"]");
        int n, st = 0;
        char **a = arg_read_string_array(in.inp, &n, &st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(n, 3);
        EXPECT_STREQ(a[0], "a");
        EXPECT_STREQ(a[1], "");
        EXPECT_STREQ(a[2], "bc");
        EXPECT_EQ(a[3], nullptr);
        loc_free(a);
    }
    struct Case {
        std::string in;
        int status;
    } bad[] = {{"{}", ERR_PROTOCOL}, {"[1]", ERR_JSON_SYNTAX}, {"[\"a\"", ERR_JSON_SYNTAX}, {"[\"a\";]", ERR_JSON_SYNTAX}};
    for (const Case &c : bad) {
        Input in(c.in);
        int n, st = 0;
        EXPECT_EQ(arg_read_string_array(in.inp, &n, &st), nullptr);
        EXPECT_EQ(st, c.status) << c.in;
    }
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &ns_), 0);
        ASSERT_EQ(spec_types_parse("N[zarn.setting]N[zarn.setting_result]S[r,v[x,i]]",
                                   "S[w,v[q,Q,n[zarn.setting]]v[l,L,n[zarn.setting]]v[i,i,n[zarn.setting]]"
                                   "v[b,?,n[zarn.setting]]v[s,s,n[zarn.setting]]v[d,d,n[zarn.setting]]"
                                   "v[blob,b,n[zarn.setting]]v[tables,a[s],n[zarn.setting]]"
                                   "v[recs,a[t[r]],n[zarn.setting]]v[state,L]"
                                   "v[res,s,n[zarn.setting_result]]v[count,I,n[zarn.setting_result]]]",
                                   ns_, &wa_),
                  0);
        ASSERT_NE(wa_, nullptr);
    }
    void TearDown() override { zarn_namespace_delete(ns_); }
    // Reads a settings argument; the stdout diagnostics into *out.
    int read(const std::string &text, config_settings *v, std::string *out = nullptr)
    {
        *v = config_settings{wa_, 0, 0, nullptr, 1};
        Input in(text);
        int st = 0;
        testing::internal::CaptureStdout();
        arg_read_array(in.inp, read_settings, v, &st);
        std::string printed = testing::internal::GetCapturedStdout();
        if (out)
            *out = printed;
        return st;
    }
    zarn_namespace *ns_ = nullptr;
    zarn_type *wa_ = nullptr;
};

TEST_F(Settings, ValuesByKind)
{
    config_settings v;
    ASSERT_EQ(read("[[\"q\",5], [\"l\",-1],[\"i\",-7],[\"b\",true],[\"s\",\"t\\u00e9\"],[\"d\",2.5],"
                   "[\"q\",4294967296],[\"l\",4294967297],[\"tables\",[\"S[t,v[a,i]]\"]]]",
                   &v),
              0);
    ASSERT_EQ(v.count, 9u);
    EXPECT_EQ(zarn_slot_get_u64(&v.entries[0].value), 5u);
    EXPECT_EQ(zarn_slot_get_u64(&v.entries[1].value), 4294967295u);
    EXPECT_EQ(zarn_slot_get_i64(&v.entries[2].value), -7);
    EXPECT_EQ(zarn_slot_get_u64(&v.entries[3].value), 1u);
    EXPECT_STREQ(static_cast<const char *>(zarn_slot_get_ptr(&v.entries[4].value, 0)), "t\xc3\xa9");
    EXPECT_EQ(zarn_slot_get_double(&v.entries[5].value), 2.5);
    EXPECT_EQ(zarn_slot_get_u64(&v.entries[6].value), 4294967296u);
    // A 32-bit kind wraps.
    EXPECT_EQ(zarn_slot_get_u64(&v.entries[7].value), 1u);
    EXPECT_EQ(v.entries[8].value.w[1], 1u);
    char *first;
    memcpy(&first, zarn_slot_get_ptr(&v.entries[8].value, 2), sizeof first);
    EXPECT_STREQ(first, "S[t,v[a,i]]");
    settings_release(wa_, v.count, v.entries);
}

TEST_F(Settings, NullIsNoSettingsAndObjectIsNoArray)
{
    config_settings v;
    EXPECT_EQ(read("null", &v), 0);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(read("{}", &v), ERR_PROTOCOL);
    EXPECT_EQ(read("[]", &v), 0);
    EXPECT_EQ(v.count, 0u);
}

TEST_F(Settings, FailuresWithTheirDiagnostics)
{
    struct Case {
        std::string in;
        std::string printed;
    } cases[] = {
        {"[[\"x\",1]]", "JSON syntax error: unrecognized parameter name (x) (read_settings: 1140)\n"},
        {"[[null,1]]", "JSON syntax error: unrecognized parameter name ((null)) (read_settings: 1140)\n"},
        // Not a setting: the processor's own state.
        {"[[\"state\",1]]", "JSON syntax error: unrecognized parameter name (state) (read_settings: 1140)\n"},
        {"[\"q\",1]", "JSON syntax error: missing open bracket (read_settings: 1124)\n"},
        {"[[\"q\" 1]]", "JSON syntax error: missing comma (read_settings: 1143)\n"},
        {"[[\"q\",1}]", "JSON syntax error: missing end bracket (read_settings: 1151)\n"},
        {"[[\"blob\",1]]", "JSON syntax error: unhandled setting type (read_settings: 1147)\n"},
        {"[[\"recs\",[1]]]", "JSON syntax error: unhandled setting type (read_dynarray: 912)\n"},
        {"[[\"b\",tru]]", ""},
        {"[[\"q\",-]]", ""},
        {"[[\"q\",1],[\"s\",\"unterminated", ""},
        {"[[\"q\",1] [\"q\",2]]", ""},
    };
    for (const Case &c : cases) {
        config_settings v;
        std::string printed;
        EXPECT_EQ(read(c.in, &v, &printed), ERR_JSON_SYNTAX) << c.in;
        EXPECT_EQ(printed, c.printed) << c.in;
        settings_release(wa_, v.count, v.entries);
    }
}

TEST_F(Settings, ResultsInDeclarationOrder)
{
    zarn_value *val;
    ASSERT_EQ(zarn_value_create2(wa_, nullptr, &val), 0);
    zarn_slot s = {};
    zarn_slot_set_ptr(&s, 0, "id \"1\"");
    ASSERT_EQ(zarn_value_store(wa_, zarn_value_data(val), "res", &s, zarn_stdlib_allocator), 0);
    zarn_slot_set_u64(&s, 3);
    ASSERT_EQ(zarn_value_store(wa_, zarn_value_data(val), "count", &s, zarn_stdlib_allocator), 0);
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    write_setting_results(out, wa_, zarn_value_data(val));
    write_setting_results(out, nullptr, nullptr);
    char *data;
    size_t size;
    get_byte_array_output_stream_data(&buf, &data, &size);
    EXPECT_EQ(std::string(data, size), "[[\"res\",\"id \\\"1\\\"\"],[\"count\",3]]\0[]\0"s);
    loc_free(data);
    zarn_value_delete(val);
}

}  // namespace
