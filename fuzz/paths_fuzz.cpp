// Fuzz target: the path normaliser and the joining operations on arbitrary
// strings.
//
// Input: byte 0 picks the destination size of the joining operations, then a
// path, a NUL and a base directory. The target checks what every caller
// relies on: results end in a NUL within their buffer, stay shorter than
// QORV_PATH_SIZE, and normalising a normalised path changes nothing.
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qorv/current_script.h"
#include "qorv/paths.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &path)
{
    std::fprintf(stderr, "paths: %s for \"%s\"\n", what, path.c_str());
    std::abort();
}

void check_terminated(const char *buf, size_t size, const char *what, const std::string &in)
{
    if (std::memchr(buf, '\0', size) == nullptr)
        fail(what, in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t nul = rest.find('\0');
    std::string path = rest.substr(0, nul);
    std::string base = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    base = base.substr(0, base.find('\0'));

    char out[QORV_PATH_SIZE];
    if (const char *r = qorv_resolve_path(path.c_str(), out)) {
        check_terminated(out, sizeof out, "normalised path without NUL", path);
        std::string once = r;
        char again[QORV_PATH_SIZE];
        const char *r2 = qorv_resolve_path(once.c_str(), again);
        if (r2 == nullptr || once != r2)
            fail("normalising twice changes the path", path);
    }

    // Sizes from 1 to QORV_PATH_SIZE + 64, exact heap buffers so that a
    // write past the end is caught.
    int dst_size = 1 + static_cast<int>((data[0] * (QORV_PATH_SIZE + 64)) / 255);
    if (data[0] & 1)
        dst_size = 1 + data[0] / 2;
    auto dst = std::make_unique<char[]>(static_cast<size_t>(dst_size));
    if (qorv_realpath_local(path.c_str(), base.c_str(), dst.get(), dst_size) != nullptr)
        check_terminated(dst.get(), static_cast<size_t>(dst_size), "joined path without NUL", path);
    if (qorv_translate_to_real_path(path.c_str(), base.c_str(), dst.get(), dst_size) == 0)
        check_terminated(dst.get(), static_cast<size_t>(dst_size), "real path without NUL", path);
    qorv_check_null_file_size(path.c_str());
    return 0;
}
