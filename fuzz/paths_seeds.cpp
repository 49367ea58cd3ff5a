// Seeds of the path target: relative and absolute names with every kind of
// component, and names near the length limit.
#include "fuzz/fuzz_support.h"

namespace qorv_fuzz {

namespace {

seed make(const std::string &name, unsigned char size_byte, const std::string &path,
          const std::string &base)
{
    return {name,
            std::string(1, static_cast<char>(size_byte)) + path + std::string(1, '\0') + base};
}

} // namespace

std::vector<seed> seeds()
{
    std::string deep;
    while (deep.size() < 4080)
        deep += "/abcdefgh";
    return {
        make("absolute", 255, "//var/./www//a/../b/./index.php/", "/"),
        make("relative", 200, "../x/./y/../z.php", "/srv/site/app"),
        make("dots", 128, "./../.././a/..", "/a/b/c/d"),
        make("root_climb", 254, "/../../..", ""),
        make("small_dst", 9, "a/b/c/d/e/f", "/base"),
        make("long_absolute", 255, deep, "/"),
        make("long_relative", 254, "x/y/z", deep),
        make("trailing", 100, "/a/b/.", "/c"),
        make("proc", 254, "/proc/self/cwd/../exe", "/"),
    };
}

} // namespace qorv_fuzz
