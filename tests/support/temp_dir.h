// A fresh directory under /tmp for one test, removed with everything in it
// when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qorv_test {

class temp_dir {
public:
    // Makes /tmp/<prefix>-XXXXXX. root() is its resolved path, free of
    // symbolic links. Throws std::runtime_error when the directory cannot be
    // made, which fails the test that owns it (gtest reports the exception);
    // nothing is ever removed on a failed construction.
    explicit temp_dir(const std::string &prefix = "qorv-test")
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
        char real[PATH_MAX];
        if (::realpath(tmpl.c_str(), real) == nullptr) {
            const int err = errno;
            std::error_code ec;
            std::filesystem::remove(tmpl, ec);
            throw std::runtime_error("realpath " + tmpl + ": " + std::strerror(err));
        }
        root_ = real;
    }
    // Removes the tree; symbolic links inside are removed, not followed.
    // A failure to remove it fails the running test.
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        EXPECT_FALSE(ec) << "removing " << root_ << ": " << ec.message();
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &root() const { return root_; }
    // A path below the directory: root() + "/" + relative.
    std::string path(const std::string &relative) const { return root_ + "/" + relative; }

private:
    std::string root_;
};

} // namespace qorv_test
