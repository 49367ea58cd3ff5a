// The installation directory setting and the paths derived from it.
#include "qorv/install_dir.h"

#include "util/install_generation.h"

#include <cstring>

namespace {

constexpr char default_dir[] = QORV_DEFAULT_INSTALL_DIR;
static_assert(sizeof default_dir > 1 && sizeof default_dir - 1 <= QORV_INSTALL_DIR_MAX,
              "the default installation directory must be a non-empty, accepted directory");

// The directory with its trailing '/', NUL-terminated.
char install_dir[QORV_INSTALL_DIR_MAX + 2];
bool install_dir_set = false;
uint64_t generation = 0;

void store(const char *dir, size_t len)
{
    // Trailing slashes are dropped and one is put back, so "/a//" becomes "/a/" and "/" stays "/".
    // The buffer's two spare bytes hold that slash and the NUL.
    while (len > 1 && dir[len - 1] == '/')
        --len;
    std::memcpy(install_dir, dir, len);
    if (len == 0 || install_dir[len - 1] != '/')
        install_dir[len++] = '/';
    install_dir[len] = '\0';
    install_dir_set = true;
}

} // namespace

uint64_t qorv::install_dir_generation() noexcept
{
    return generation;
}

extern "C" int qorv_set_install_dir(const char *dir)
{
    if (dir == nullptr || dir[0] == '\0')
        return -1;
    size_t len = std::strlen(dir);
    if (len > QORV_INSTALL_DIR_MAX)
        return -1;
    store(dir, len);
    // Moves even when the same directory is set again; a refused one leaves both directory and
    // number alone.
    ++generation;
    return 0;
}

extern "C" const char *qorv_get_install_dir(void)
{
    // The default is stored at first use without moving the generation, so paths already derived
    // from it stay valid.
    if (!install_dir_set)
        store(default_dir, sizeof(default_dir) - 1);
    return install_dir;
}

extern "C" int qorv_install_path(char *out, size_t out_size, const char *relative)
{
    const char *dir = qorv_get_install_dir();
    size_t dlen = std::strlen(dir);
    size_t rlen = relative ? std::strlen(relative) : 0;
    if (out == nullptr || out_size == 0)
        return -1;
    // The extra 1 is for the NUL, which the returned length leaves out: "/a/" with "b" needs 5
    // bytes and returns 4.
    if (dlen + rlen + 1 > out_size) {
        out[0] = '\0';
        return -1;
    }
    std::memcpy(out, dir, dlen);
    if (rlen)
        std::memcpy(out + dlen, relative, rlen);
    out[dlen + rlen] = '\0';
    return static_cast<int>(dlen + rlen);
}
