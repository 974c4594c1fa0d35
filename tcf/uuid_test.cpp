#include "tcf_uuid.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

namespace {

TEST(Uuid, TextFormAndUniqueness)
{
    std::set<std::string> ids;
    for (int i = 0; i < 100; i++) {
        char buf[37];
        create_uuid(buf, sizeof buf);
        ASSERT_EQ(strlen(buf), 36u);
        for (int j = 0; j < 36; j++) {
            if (j == 8 || j == 13 || j == 18 || j == 23)
                EXPECT_EQ(buf[j], '-');
            else
                EXPECT_TRUE(isxdigit(static_cast<unsigned char>(buf[j]))) << buf;
        }
        ids.insert(buf);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(Uuid, ShortBufferIsCutAndTerminated)
{
    char buf[9];
    memset(buf, 'x', sizeof buf);
    create_uuid(buf, sizeof buf);
    EXPECT_EQ(strlen(buf), 8u);
    create_uuid(buf, 0);
}

}  // namespace
