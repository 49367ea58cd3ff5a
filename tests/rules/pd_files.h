// Test helpers for compiled pattern database files: a temporary installation
// directory and byte-level access to file images.
#pragma once

#include "qorv/install_dir.h"
#include "tests/support/install_tree.h"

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

// A fresh installation directory (see tests/support/install_tree.h) with the
// two locations of the compiled pattern database file.
class install_dir : public qorv_test::install_tree {
public:
    std::string versioned() const { return install_tree::versioned(".rules.v2"); }
    std::string top() const { return path(".rules.v2"); }
};

inline void write_file(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    ASSERT_TRUE(f.good()) << path;
}

using qorv_test::set_mtime;

inline uint64_t get64(const bytes &b, uint64_t at)
{
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

inline void put64(bytes &b, uint64_t at, uint64_t v)
{
    std::memcpy(b.data() + at, &v, 8);
}
inline void put32(bytes &b, uint64_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}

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

} // namespace pd_test
