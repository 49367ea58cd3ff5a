// Danger marks: entries of the malware directory named by the SHA-256 of a
// file's path, looked up through a directory descriptor that stays open.
#include "qorv/danger_marks.h"

#include "qorv/paths.h"

// The low-level digest runs in a context on the caller's stack; the one-shot
// SHA256() of this library generation allocates a context on every call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *qorv_malware_dir_path = nullptr;
int qorv_malware_dir_fd = -1;

namespace {

constexpr size_t path_size = QORV_PATH_SIZE;

// The module's own copy behind qorv_malware_dir_path.
char *malware_dir_copy = nullptr;

// Mark name of `len` bytes at `data`, NUL-terminated.
void mark_name(const void *data, size_t len, char (&name)[QORV_MARK_NAME_LEN + 1])
{
    qorv_make_sha256_ex(data, len, name);
    name[QORV_MARK_NAME_LEN] = '\0';
}

// True when the mark of `path` exists in `dirfd` (symbolic links followed).
bool has_mark(int dirfd, const char *path)
{
    char name[QORV_MARK_NAME_LEN + 1];
    mark_name(path, std::strlen(path), name);
    struct stat st;
    return fstatat(dirfd, name, &st, 0) == 0;
}

// Replaces `p` by its directory part by the POSIX dirname rules, in place.
void dirname_in_place(char *p)
{
    size_t n = std::strlen(p);
    while (n > 1 && p[n - 1] == '/')
        --n;
    while (n > 0 && p[n - 1] != '/')
        --n;
    if (n == 0) {
        std::strcpy(p, ".");
        return;
    }
    while (n > 1 && p[n - 1] == '/')
        --n;
    p[n] = '\0';
}

} // namespace

extern "C" void qorv_set_malware_directory_config(const char *path)
{
    char *copy = path ? strdup(path) : nullptr;
    std::free(malware_dir_copy);
    malware_dir_copy = copy;
    qorv_malware_dir_path = copy;
    if (qorv_malware_dir_fd >= 0)
        close(qorv_malware_dir_fd);
    qorv_malware_dir_fd = -1;
    if (copy != nullptr && copy[0] != '\0')
        qorv_malware_dir_fd = open(copy, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

extern "C" int qorv_check_if_file_marked_as_danger(const char *path, const char *base_file,
                                                   int dirfd)
{
    if (dirfd < 0 || path == nullptr || base_file == nullptr)
        return 0;

    char base_dir[path_size];
    std::strncpy(base_dir, base_file, path_size - 1);
    base_dir[path_size - 1] = '\0';
    dirname_in_place(base_dir);

    char cand[path_size];
    if (qorv_realpath_local(path, base_dir, cand, sizeof cand) == nullptr)
        return 0;
    if (has_mark(dirfd, cand))
        return 1;

    struct stat st;
    if (lstat(cand, &st) != 0 || !S_ISLNK(st.st_mode))
        return 0;
    char target[path_size];
    ssize_t n = readlink(cand, target, path_size - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    if (target[0] == '/')
        return has_mark(dirfd, target) ? 1 : 0;

    // A relative target lives in the link's directory; a link directly under
    // the root keeps "/" so the target stays absolute.
    char link_dir[path_size];
    std::memcpy(link_dir, cand, std::strlen(cand) + 1);
    char *slash = std::strrchr(link_dir, '/');
    if (slash == nullptr || slash == link_dir)
        std::strcpy(link_dir, "/");
    else
        *slash = '\0';
    char resolved[path_size];
    if (qorv_realpath_local(target, link_dir, resolved, sizeof resolved) == nullptr)
        return 0;
    return has_mark(dirfd, resolved) ? 1 : 0;
}

extern "C" int qorv_precheck_params_for_inclusion_rinit(const char *path)
{
    if (qorv_malware_dir_path == nullptr || path == nullptr ||
        std::strstr(path, "index.php") != nullptr)
        return 0;
    return qorv_check_if_file_marked_as_danger(path, path, qorv_malware_dir_fd);
}

extern "C" void qorv_make_sha256_ex(const void *data, uint64_t len, char *out)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, static_cast<size_t>(len));
    SHA256_Final(md, &ctx);
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        unsigned hi = md[i] >> 4;
        unsigned lo = md[i] & 15u;
        out[2 * i] = static_cast<char>(hi <= 9 ? hi + 48 : hi + 87);
        out[2 * i + 1] = static_cast<char>(lo <= 9 ? lo + 48 : lo + 87);
    }
}
