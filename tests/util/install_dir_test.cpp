/*
 * Checks that setting the installation directory normalises it to one trailing slash, and that
 * file paths are built from it. The directory is state shared by the whole process, so each test
 * ends by setting the default again.
 */
#include "qorv/install_dir.h"

#include <gtest/gtest.h>

#include <string>

TEST(InstallDir, DefaultAndChanges)
{
    EXPECT_STREQ(qorv_get_install_dir(), "/usr/share/qorv-php-opts/");

    struct Case {
        const char *name;
        const char *dir;
        int result;
        const char *after;
    } cases[] = {
        {"plain", "/tmp/x", 0, "/tmp/x/"},
        {"trailing slash kept once", "/tmp/y//", 0, "/tmp/y/"},
        {"root", "/", 0, "/"},
        {"null refused", nullptr, -1, "/"},
        {"empty refused", "", -1, "/"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qorv_set_install_dir(c.dir), c.result) << c.name;
        EXPECT_STREQ(qorv_get_install_dir(), c.after) << c.name;
    }
    std::string too_long(QORV_INSTALL_DIR_MAX + 1, 'a');
    EXPECT_EQ(qorv_set_install_dir(too_long.c_str()), -1);
    EXPECT_STREQ(qorv_get_install_dir(), "/") << "a refused directory changes nothing";
    // Exactly QORV_INSTALL_DIR_MAX characters, leading slash included, are still accepted; the
    // slash added at the end does not count.
    std::string longest = "/" + std::string(QORV_INSTALL_DIR_MAX - 1, 'a');
    EXPECT_EQ(qorv_set_install_dir(longest.c_str()), 0);
    EXPECT_EQ(qorv_set_install_dir("/usr/share/qorv-php-opts"), 0);
}

TEST(InstallDir, DerivedPaths)
{
    ASSERT_EQ(qorv_set_install_dir("/opt/q"), 0);
    char buf[32];
    // 7 characters of "/opt/q/" and 10 of the name, without the NUL.
    EXPECT_EQ(qorv_install_path(buf, sizeof buf, ".qorv-lock"), 17);
    EXPECT_STREQ(buf, "/opt/q/.qorv-lock");
    char small[8];
    EXPECT_EQ(qorv_install_path(small, sizeof small, ".qorv-lock"), -1);
    EXPECT_STREQ(small, "");
    // Seven characters and the NUL fill 8 bytes exactly.
    EXPECT_EQ(qorv_install_path(buf, 8, ""), 7);
    EXPECT_EQ(qorv_set_install_dir("/usr/share/qorv-php-opts"), 0);
}
