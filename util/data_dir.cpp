// The generation of the installation directory that the loaded set comes from.
#include "util/data_dir.h"

#include "qorv/install_dir.h"
#include "util/install_generation.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room for the longest target, its '/' and the NUL.
char generation[qorv::generation_max + 2];
uint64_t generation_install_dir = 0; // install_dir_generation() when it was set
uint64_t changes = 0;

bool well_formed(const char *target, size_t len)
{
    constexpr std::string_view prefix = qorv::layout::generations_prefix;
    constexpr size_t plen = prefix.size();
    // At least one digit must follow the prefix.
    if (len <= plen || len > qorv::generation_max || std::memcmp(target, prefix.data(), plen) != 0)
        return false;
    for (size_t i = plen; i < len; ++i)
        if (target[i] < '0' || target[i] > '9')
            return false;
    return true;
}

} // namespace

qorv::generation_state qorv::read_generation(char *sub, size_t size) noexcept
{
    char link[4096];
    sub[0] = '\0';
    if (qorv_install_path(link, sizeof link, layout::generation_link) < 0)
        return generation_state::none;
    // One byte more than is accepted: readlink cuts longer targets silently, and a cut one fills
    // all 41 bytes and fails the length test.
    char target[generation_max + 1];
    ssize_t n = ::readlink(link, target, sizeof target);
    if (n < 0) {
        struct stat st;
        // Only a missing entry means no link; a regular file of that name, or an lstat that fails
        // otherwise, is malformed.
        return ::lstat(link, &st) != 0 && errno == ENOENT ? generation_state::none
                                                          : generation_state::malformed;
    }
    // The 2 covers the added '/' and the NUL.
    if (!well_formed(target, static_cast<size_t>(n)) || static_cast<size_t>(n) + 2 > size)
        return generation_state::malformed;
    std::memcpy(sub, target, static_cast<size_t>(n));
    sub[n] = '/';
    sub[n + 1] = '\0';
    return generation_state::found;
}

void qorv::set_data_generation(const char *sub) noexcept
{
    size_t n = sub == nullptr ? 0 : strnlen(sub, sizeof generation - 1);
    std::memcpy(generation, sub == nullptr ? "" : sub, n);
    generation[n] = '\0';
    // Ties the text to the present installation directory; data_generation gives "" once that
    // number has moved.
    generation_install_dir = install_dir_generation();
    ++changes;
}

const char *qorv::data_generation() noexcept
{
    return generation_install_dir == install_dir_generation() ? generation : "";
}

uint64_t qorv::data_dir_changes() noexcept
{
    // Both counters only grow, so a change of either moves the sum.
    return changes + install_dir_generation();
}

int qorv::data_path(char *out, size_t out_size, const char *relative) noexcept
{
    const char *gen = data_generation();
    size_t glen = std::strlen(gen);
    size_t rlen = relative == nullptr ? 0 : std::strlen(relative);
    // Checked before copying, since `rel` has this fixed size.
    if (glen + rlen + 1 > sizeof(char[8192]))
        return -1;
    char rel[8192];
    std::memcpy(rel, gen, glen);
    if (rlen != 0)
        std::memcpy(rel + glen, relative, rlen);
    rel[glen + rlen] = '\0';
    return qorv_install_path(out, out_size, rel);
}
