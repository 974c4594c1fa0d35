// Handle text: the prefix and the whole decimal address.
#include <gtest/gtest.h>

#include <string>

#include "service.h"

namespace {

TEST(Handles, Parse)
{
    struct Case {
        const char *text;
        int ok;
        unsigned long addr;
    } cases[] = {
        {"AC12", 1, 12},
        {"AC12x", 1, 12},
        {"XX12", 0, 0},
        {"AC", 0, 0},
        {"AC-5", 0, 0},
        {"AC 5", 0, 0},
        {"AC123456789012345678901", 0, 0},
        {"EP7", 0, 0},
    };
    for (const Case &c : cases) {
        unsigned long a = 0;
        EXPECT_EQ(config_handle_parse(CONFIG_PREFIX, c.text, &a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.addr);
        }
    }
}

TEST(Handles, WrittenFromTheWholeAddress)
{
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    const void *p = reinterpret_cast<const void *>(~(uintptr_t)0);
    config_handle_write(out, EP_PREFIX, p);
    char *data;
    size_t size;
    get_byte_array_output_stream_data(&buf, &data, &size);
    EXPECT_EQ(std::string(data, size), "\"EP" + std::to_string(~(uintptr_t)0) + "\"");
    unsigned long a;
    EXPECT_EQ(config_handle_parse(EP_PREFIX, std::string(data + 1, size - 2).c_str(), &a), 1);
    EXPECT_EQ(a, (unsigned long)~(uintptr_t)0);
    loc_free(data);
}

}  // namespace
