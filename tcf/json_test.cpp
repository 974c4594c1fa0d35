#include "tcf_json.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "tcf_alloc.h"
#include "tcf_errors.h"

namespace {

std::string written(void (*f)(OutputStream *))
{
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    f(out);
    char *data;
    size_t size;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data ? data : "", size);
    loc_free(data);
    return s;
}

// Runs f over text; returns the error raised (0 when none) and leaves the
// reader in *rest_out as the bytes not consumed.
template <typename F>
int read_text(const std::string &text, F f, std::string *rest_out = nullptr)
{
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    Trap trap;
    int err = 0;
    if (set_trap(&trap)) {
        f(inp);
        clear_trap(&trap);
    } else {
        err = trap.error;
    }
    if (rest_out) {
        rest_out->clear();
        int ch;
        while ((ch = read_stream(inp)) >= 0)
            rest_out->push_back(static_cast<char>(ch));
    }
    return err;
}

TEST(JsonWrite, StringsEscapeQuotesBackslashesAndControls)
{
    EXPECT_EQ(written([](OutputStream *o) { json_write_string(o, "a\"b\\c\n\x01/"); }),
              "\"a\\\"b\\\\c\\u000a\\u0001/\"");
    EXPECT_EQ(written([](OutputStream *o) { json_write_string(o, nullptr); }), "null");
    EXPECT_EQ(written([](OutputStream *o) { json_write_string(o, ""); }), "\"\"");
    EXPECT_EQ(written([](OutputStream *o) { json_write_string(o, "\xc3\xa9"); }), "\"\xc3\xa9\"");
}

TEST(JsonWrite, Numbers)
{
    EXPECT_EQ(written([](OutputStream *o) { json_write_int64(o, INT64_MIN); }), "-9223372036854775808");
    EXPECT_EQ(written([](OutputStream *o) { json_write_uint64(o, UINT64_MAX); }), "18446744073709551615");
    EXPECT_EQ(written([](OutputStream *o) { json_write_long(o, -5); }), "-5");
    EXPECT_EQ(written([](OutputStream *o) { json_write_ulong(o, 7); }), "7");
    EXPECT_EQ(written([](OutputStream *o) { json_write_double(o, 0.5); }), "0.5");
    EXPECT_EQ(written([](OutputStream *o) { json_write_double(o, NAN); }), "null");
    EXPECT_EQ(written([](OutputStream *o) { json_write_boolean(o, 1); }), "true");
    EXPECT_EQ(written([](OutputStream *o) { json_write_boolean(o, 0); }), "false");
}

TEST(JsonWrite, BinaryIsBase64AndReadsBack)
{
    // Short tails, and lengths about the encoder's block boundaries.
    std::vector<size_t> lens = {0, 1, 2, 3, 4, 5, 6, 7, 3066, 3067, 3068, 3069, 3070, 3071, 3072, 3073, 6141, 6142, 6143, 10000};
    for (size_t len : lens) {
        std::string data;
        for (size_t i = 0; i < len; i++)
            data.push_back(static_cast<char>(i < 8 ? "\x00\xff\x03zq\x80\x7f!"[i] : (i * 37 + 11) & 0xff));
        ByteArrayOutputStream buf;
        OutputStream *out = create_byte_array_output_stream(&buf);
        json_write_binary(out, data.data(), data.size());
        char *text;
        size_t size;
        get_byte_array_output_stream_data(&buf, &text, &size);
        std::string s(text, size);
        loc_free(text);
        EXPECT_EQ(s.size(), 2 + (len + 2) / 3 * 4);
        char *back = nullptr;
        size_t back_size = 0;
        EXPECT_EQ(read_text(s, [&](InputStream *i) { json_read_binary(i, &back, &back_size); }), 0);
        EXPECT_EQ(std::string(back, back_size), data);
        loc_free(back);
    }
    EXPECT_EQ(written([](OutputStream *o) { json_write_binary(o, "Man", 3); }), "\"TWFu\"");
}

TEST(JsonRead, Strings)
{
    struct Case {
        std::string text;
        int err;
        std::string value;
        std::string rest;
    } cases[] = {
        {std::string("\"abc\"\0x", 7), 0, "abc", std::string("\0x", 2)},
        {"  \"a\\u00e9b\"", 0, "a\xc3\xa9" "b", ""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", 0, "\"\\/\b\f\n\r\t", ""},
        {"null", 0, "", ""},
        {"\"\\u20ac\"", 0, "\xe2\x82\xac", ""},
        // An escaped surrogate pair is one code point in four bytes.
        {"\"\\ud83d\\ude00!\"", 0, "\xf0\x9f\x98\x80!", ""},
        {"\"\\uDBFF\\uDFFF\"", 0, "\xf4\x8f\xbf\xbf", ""},
        // Surrogates on their own have no UTF-8 form.
        {"\"\\ud83d\"", ERR_JSON_SYNTAX, "", ""},
        {"\"\\ud83dx\"", ERR_JSON_SYNTAX, "", ""},
        {"\"\\ud83d\\n\"", ERR_JSON_SYNTAX, "", ""},
        {"\"\\ud83d\\u0041\"", ERR_JSON_SYNTAX, "", ""},
        {"\"\\ude00\"", ERR_JSON_SYNTAX, "", ""},
        {"\"\\ud83d\\ud83d\"", ERR_JSON_SYNTAX, "", ""},
        {"\"abc", ERR_JSON_SYNTAX, "", ""},
        {"\"a\\q\"", ERR_JSON_SYNTAX, "", "\""},
        {"\"\\u12g4\"", ERR_JSON_SYNTAX, "", "4\""},
        {"nul", ERR_JSON_SYNTAX, "", ""},
        {"123", ERR_JSON_SYNTAX, "", "23"},
        {"", ERR_JSON_SYNTAX, "", ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        std::string rest;
        int err = read_text(c.text, [&](InputStream *i) { json_read_string(i, buf, sizeof buf); }, &rest);
        EXPECT_EQ(get_error_code(err), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(std::string(buf), c.value) << c.text;
            EXPECT_EQ(rest, c.rest) << c.text;
        }
    }
}

TEST(JsonRead, LongStringIsCutToTheBufferAndReadingGoesOn)
{
    std::string s(70, 'x');
    char buf[64];
    int len = 0;
    std::string rest;
    EXPECT_EQ(read_text("\"" + s + "\"," , [&](InputStream *i) { len = json_read_string(i, buf, sizeof buf); }, &rest),
              0);
    EXPECT_EQ(len, 70);
    EXPECT_EQ(std::string(buf), s.substr(0, 63));
    EXPECT_EQ(rest, ",");
}

TEST(JsonRead, AllocStringNullIsNull)
{
    char *p = reinterpret_cast<char *>(1);
    EXPECT_EQ(read_text("null", [&](InputStream *i) { p = json_read_alloc_string(i); }), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(read_text("\"\"", [&](InputStream *i) { p = json_read_alloc_string(i); }), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    loc_free(p);
}

TEST(JsonRead, Numbers)
{
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    EXPECT_EQ(read_text(" -42", [&](InputStream *i) { i64 = json_read_int64(i); }), 0);
    EXPECT_EQ(i64, -42);
    EXPECT_EQ(read_text("18446744073709551615", [&](InputStream *i) { u64 = json_read_uint64(i); }), 0);
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_EQ(read_text("-1.5e2", [&](InputStream *i) { d = json_read_double(i); }), 0);
    EXPECT_EQ(d, -150.0);
    std::string rest;
    EXPECT_EQ(read_text("12,", [&](InputStream *i) { i64 = json_read_long(i); }, &rest), 0);
    EXPECT_EQ(rest, ",");
    EXPECT_EQ(read_text("-", [&](InputStream *i) { json_read_int64(i); }), ERR_JSON_SYNTAX);
    EXPECT_EQ(read_text("x", [&](InputStream *i) { json_read_uint64(i); }), ERR_JSON_SYNTAX);
    EXPECT_EQ(read_text("1e", [&](InputStream *i) { json_read_double(i); }), ERR_JSON_SYNTAX);
    EXPECT_EQ(read_text(std::string(100, '1'), [&](InputStream *i) { json_read_double(i); }), ERR_JSON_SYNTAX);
}

TEST(JsonRead, Booleans)
{
    int b = -1;
    EXPECT_EQ(read_text("true", [&](InputStream *i) { b = json_read_boolean(i); }), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(read_text(" false", [&](InputStream *i) { b = json_read_boolean(i); }), 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(read_text("tru", [&](InputStream *i) { json_read_boolean(i); }), ERR_JSON_SYNTAX);
    EXPECT_EQ(read_text("1", [&](InputStream *i) { json_read_boolean(i); }), ERR_JSON_SYNTAX);
}

struct Members {
    std::string names;
    int64_t sum = 0;
};

void member(InputStream *inp, const char *name, void *arg)
{
    Members *m = static_cast<Members *>(arg);
    m->names += name;
    m->names += ";";
    if (peek_stream(inp) >= '0' && peek_stream(inp) <= '9')
        m->sum += json_read_int64(inp);
    else
        json_skip_object(inp);
}

TEST(JsonRead, StructsCallBackPerMemberAndSkipNested)
{
    Members m;
    int r = -1;
    std::string rest;
    EXPECT_EQ(read_text("{ \"a\" : 1, \"b\":{\"x\":[1,{\"y\":null}]},\"c\":2 }\0",
                        [&](InputStream *i) { r = json_read_struct(i, member, &m); }, &rest),
              0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(m.names, "a;b;c;");
    EXPECT_EQ(m.sum, 3);
    EXPECT_EQ(read_text("null", [&](InputStream *i) { r = json_read_struct(i, member, &m); }), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_text("{}", [&](InputStream *i) { r = json_read_struct(i, member, &m); }), 0);
    EXPECT_EQ(r, 1);
    for (const char *bad : {"{", "{\"a\" 1}", "{\"a\":1", "{\"a\":1;}", "{1:2}", "[]"}) {
        Members n;
        EXPECT_EQ(read_text(bad, [&](InputStream *i) { json_read_struct(i, member, &n); }), ERR_JSON_SYNTAX) << bad;
    }
}

TEST(JsonRead, StringArrays)
{
    int count = -1;
    char **list = nullptr;
    EXPECT_EQ(read_text("[\"a\", null ,\"bc\"]", [&](InputStream *i) { list = json_read_alloc_string_array(i, &count); }),
              0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "");
    EXPECT_STREQ(list[2], "bc");
    EXPECT_EQ(list[3], nullptr);
    loc_free(list);
    EXPECT_EQ(read_text("null", [&](InputStream *i) { list = json_read_alloc_string_array(i, &count); }), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(read_text("[\"a\",1]", [&](InputStream *i) { list = json_read_alloc_string_array(i, &count); }),
              ERR_JSON_SYNTAX);
    EXPECT_EQ(read_text("[\"a\"", [&](InputStream *i) { list = json_read_alloc_string_array(i, &count); }),
              ERR_JSON_SYNTAX);
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash)
{
    std::string deep(100000, '[');
    EXPECT_EQ(read_text(deep, [](InputStream *i) { json_skip_object(i); }), ERR_JSON_SYNTAX);
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(read_text(ok, [](InputStream *i) { json_skip_object(i); }), 0);
}

TEST(JsonRead, BadBase64)
{
    char *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(read_text("\"TWF\"", [&](InputStream *i) { json_read_binary(i, &data, &size); }), ERR_BASE64);
    EXPECT_EQ(read_text("\"TW=u\"", [&](InputStream *i) { json_read_binary(i, &data, &size); }), ERR_BASE64);
    EXPECT_EQ(read_text("\"T*Fu\"", [&](InputStream *i) { json_read_binary(i, &data, &size); }), ERR_BASE64);
    EXPECT_EQ(read_text("null", [&](InputStream *i) { json_read_binary(i, &data, &size); }), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(ErrorReports, SuccessIsNullAndErrorsAreObjects)
{
    EXPECT_EQ(written([](OutputStream *o) { write_errno(o, 0); }), std::string("null\0", 5));
    std::string s = written([](OutputStream *o) { write_errno(o, set_errno(ERR_SYM_NOT_FOUND, "no \"such\"")); });
    EXPECT_EQ(s.substr(0, 17), "{\"Code\":22,\"Time\"");
    EXPECT_NE(s.find(",\"Format\":\"no \\\"such\\\"\"}"), std::string::npos) << s;
    EXPECT_EQ(s.back(), '\0');
    // Application codes would collide with standard ones: sent beside "other".
    s = written([](OutputStream *o) { write_error_object(o, set_errno(10, "busy")); });
    EXPECT_EQ(s.substr(0, 10), "{\"Code\":1,");
    EXPECT_NE(s.find("\"AltCode\":10,\"AltOrg\":\"Zarn\"}"), std::string::npos) << s;
}

TEST(ErrorReports, ReadBackKeepsCodeAndMessage)
{
    struct Case {
        std::string text;
        int code;
        std::string msg;
    } cases[] = {
        {"null", 0, ""},
        {std::string("\0", 1), 0, ""},
        {"", 0, ""},
        {"{\"Code\":2,\"Time\":1,\"Format\":\"bad json\"}", ERR_JSON_SYNTAX, "bad json"},
        {"{\"Code\":1,\"Format\":\"busy\",\"AltCode\":10,\"AltOrg\":\"Zarn\"}", 10, "busy"},
        {"{\"Code\":22,\"Params\":[1,\"x\"],\"CausedBy\":{\"Code\":1}}", ERR_SYM_NOT_FOUND, ""},
        {"{\"Code\":-5}", ERR_OTHER, ""},
    };
    for (const Case &c : cases) {
        int err = -1;
        EXPECT_EQ(read_text(c.text, [&](InputStream *i) { err = read_errno(i); }), 0) << c.text;
        EXPECT_EQ(get_error_code(err), c.code) << c.text;
        if (!c.msg.empty()) {
            EXPECT_EQ(std::string(errno_to_str(err)), c.msg);
        }
    }
    EXPECT_EQ(read_text("{\"Code\":", [](InputStream *i) { read_errno(i); }), ERR_JSON_SYNTAX);
}

}  // namespace
