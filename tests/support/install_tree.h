// A temporary installation directory for tests: made under /tmp with the
// sigs/PA_RULES_VERSION/ folder, made the library's installation directory
// while it lives, and removed afterwards.
#pragma once

#include "qorv/install_dir.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace qorv_test {

class install_tree {
public:
    install_tree() : dir_("qorv-install")
    {
        std::filesystem::create_directories(dir_.path("sigs/PA_RULES_VERSION"));
        EXPECT_EQ(qorv_set_install_dir(dir_.root().c_str()), 0);
    }
    ~install_tree() { qorv_set_install_dir(QORV_DEFAULT_INSTALL_DIR); }
    install_tree(const install_tree &) = delete;
    install_tree &operator=(const install_tree &) = delete;

    const std::string &root() const { return dir_.root(); }
    // A path below the tree; "sigs/PA_RULES_VERSION/.rules" style names.
    std::string path(const std::string &relative) const { return dir_.path(relative); }
    std::string versioned(const std::string &name) const
    {
        return dir_.path("sigs/PA_RULES_VERSION/" + name);
    }

private:
    temp_dir dir_;
};

// Sets both times of `path` to `sec` whole seconds (and `nsec`).
inline void set_mtime(const std::string &path, time_t sec, long nsec = 0)
{
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

} // namespace qorv_test
