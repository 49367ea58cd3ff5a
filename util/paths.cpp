// Lexical path normalisation, joining onto a base directory, and the
// realpath-backed translation used by the target and empty-file tests.
#include "qorv/paths.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr size_t path_size = QORV_PATH_SIZE;

static_assert(PATH_MAX <= QORV_PATH_SIZE, "realpath needs a PATH_MAX buffer");

// Copies `src` into `dst` (size bytes): at most size - 1 bytes, NUL padded up
// to size - 1, and a NUL in the last byte so the result is always terminated.
void copy_bounded(char *dst, const char *src, size_t size)
{
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

// Joins `path` onto `base_dir` and normalises into `cand` (path_size bytes).
// `work` is a second path_size scratch buffer. Returns the candidate: `cand`,
// or `path` itself for an absolute path too long to normalise; null when a
// relative path cannot be joined.
const char *join_candidate(const char *path, const char *base_dir, char *work, char *cand)
{
    if (path[0] == '/')
        return qorv_resolve_path(path, cand) ? cand : path;

    if (!qorv_resolve_path(base_dir ? base_dir : "", work))
        return nullptr;
    size_t blen = std::strlen(work);
    size_t plen = std::strlen(path);
    size_t sep = blen ? 1 : 0;
    if (blen + sep + plen > path_size - 1)
        return nullptr;
    if (sep)
        work[blen] = '/';
    std::memcpy(work + blen + sep, path, plen + 1);
    return qorv_resolve_path(work, cand) ? cand : nullptr;
}

} // namespace

extern "C" char *qorv_resolve_path(const char *path, char *out)
{
    if (path == nullptr || out == nullptr)
        return nullptr;
    size_t o = 0;
    const char *p = path;
    while (*p) {
        if (*p == '/') {
            if (p[1] == '/') { // "//": drop the first slash
                ++p;
                continue;
            }
            if (p[1] == '\0') { // trailing slash: kept only as the root
                if (o == 0)
                    out[o++] = '/';
                ++p;
                continue;
            }
            if (p[1] == '.' && p[2] == '/') { // "/./": go on at the second slash
                p += 2;
                continue;
            }
            if (p[1] == '.' && p[2] == '.' && p[3] == '/') { // "/../": drop one component
                while (o > 0 && out[o - 1] != '/')
                    --o;
                if (o > 0)
                    --o;
                p += 3;
                continue;
            }
        }
        if (o == path_size - 1)
            return nullptr;
        out[o++] = *p++;
    }
    out[o] = '\0';
    return out;
}

extern "C" char *qorv_realpath_local(const char *path, const char *base_dir, char *dst, int size)
{
    if (path == nullptr || dst == nullptr || size < 1)
        return nullptr;
    char work[path_size];
    char cand[path_size];
    const char *c = join_candidate(path, base_dir, work, cand);
    if (c == nullptr)
        return nullptr;
    copy_bounded(dst, c, static_cast<size_t>(size));
    return dst;
}

extern "C" int qorv_translate_to_real_path(const char *path, const char *base_dir, char *dst,
                                           int size)
{
    if (path == nullptr || dst == nullptr || size < 1)
        return 1;
    char work[path_size];
    char cand[path_size];
    const char *c = join_candidate(path, base_dir, work, cand);
    if (c == nullptr)
        return 1;
    copy_bounded(dst, c, static_cast<size_t>(size));
    // Resolved whole, never as cut into `dst`: a cut name would resolve to
    // another file. An over-long candidate fails here.
    if (realpath(c, work) == nullptr)
        return 1;
    copy_bounded(dst, work, static_cast<size_t>(size));
    return 0;
}
