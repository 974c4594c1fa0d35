// A process without the bounds-checked string functions cannot load
// libwopa: the failure comes at load, not at the first report.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

TEST(WopaLoad, MissingStringFunctionsFailTheLoad) {
    void *h = dlopen(WOPA_LIBRARY_PATH, RTLD_LAZY | RTLD_LOCAL);
    const char *err = dlerror();
    EXPECT_EQ(h, nullptr);
    ASSERT_NE(err, nullptr);
    std::string e = err;
    EXPECT_NE(e.find("undefined symbol"), std::string::npos) << e;
    EXPECT_NE(e.find("_s"), std::string::npos) << e;
    if (h)
        dlclose(h);
}
