// A temporary installation directory for tests: made under /tmp with the
// sigs/PA_RULES_VERSION/ folder, made the library's installation directory
// while it lives, and removed afterwards.
#pragma once

#include "qorv/install_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace qorv_test {

class install_tree {
  public:
    install_tree()
    {
        char tmpl[] = "/tmp/qorv-install-XXXXXX";
        const char *made = ::mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        root_ = made ? made : "/tmp/qorv-install-failed";
        std::filesystem::create_directories(root_ + "/sigs/PA_RULES_VERSION");
        EXPECT_EQ(qorv_set_install_dir(root_.c_str()), 0);
    }
    ~install_tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        qorv_set_install_dir(QORV_DEFAULT_INSTALL_DIR);
    }
    install_tree(const install_tree &) = delete;
    install_tree &operator=(const install_tree &) = delete;

    const std::string &root() const { return root_; }
    // A path below the tree; "sigs/PA_RULES_VERSION/.rules" style names.
    std::string path(const std::string &relative) const { return root_ + "/" + relative; }
    std::string versioned(const std::string &name) const
    {
        return root_ + "/sigs/PA_RULES_VERSION/" + name;
    }

  private:
    std::string root_;
};

// Sets both times of `path` to `sec` whole seconds (and `nsec`).
inline void set_mtime(const std::string &path, time_t sec, long nsec = 0)
{
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

} // namespace qorv_test
