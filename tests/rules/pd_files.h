// Test helpers for compiled pattern database files: a temporary installation
// directory and byte-level access to file images.
#pragma once

#include "qorv/install_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace pd_test {

using bytes = std::vector<unsigned char>;

// A fresh installation directory with sigs/PA_RULES_VERSION/ made in a
// temporary folder; the library's installation directory points at it.
class install_dir {
  public:
    install_dir()
    {
        char tmpl[] = "/tmp/qorv-pd-XXXXXX";
        const char *made = ::mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        root_ = made ? made : "/tmp";
        std::filesystem::create_directories(root_ + "/sigs/PA_RULES_VERSION");
        EXPECT_EQ(qorv_set_install_dir(root_.c_str()), 0);
    }
    ~install_dir() { std::filesystem::remove_all(root_); }
    install_dir(const install_dir &) = delete;
    install_dir &operator=(const install_dir &) = delete;

    std::string versioned() const { return root_ + "/sigs/PA_RULES_VERSION/.rules.v2"; }
    std::string top() const { return root_ + "/.rules.v2"; }
    const std::string &root() const { return root_; }

  private:
    std::string root_;
};

inline void write_file(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    ASSERT_TRUE(f.good()) << path;
}

// Sets the modification time of `path` to `sec` seconds (plus `nsec`).
inline void set_mtime(const std::string &path, time_t sec, long nsec = 0)
{
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline uint64_t get64(const bytes &b, uint64_t at)
{
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

inline void put64(bytes &b, uint64_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline void put32(bytes &b, uint64_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Appends `n` zero bytes at an offset with the given remainder modulo `align`;
// returns that offset.
inline uint64_t append_at(bytes &b, size_t n, size_t align, size_t rem = 0)
{
    size_t at = b.size();
    while (at % align != rem)
        ++at;
    b.resize(at + n, 0);
    return at;
}

}  // namespace pd_test
