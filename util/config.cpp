// Internal configuration store, guarded environment read and test-mode flag.
#include "qorv/config.h"

#include "qorv/str_helpers.h"
#include "shared-storage/file_io.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
qorv_config_map qorv_internal_config;
int32_t qorv_test_env_enabled;
}

namespace {

struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// Parses one piece of a line (NUL-terminated, its newline included when it
// has one) and stores its entry; pieces without '=' are skipped.
void store_piece(char *piece)
{
    if (piece[0] == '\0' || piece[0] == '\n')
        return;
    // Splits at the first '=', so "a=b=c" has key "a" and value "b=c".
    char *eq = piece;
    while (*eq != '\0' && *eq != '\n' && *eq != '=')
        ++eq;
    if (*eq != '=')
        return;
    *eq = '\0';
    heap_text key(qorv_my_strtrim(piece));
    heap_text value(qorv_my_strtrim(eq + 1));
    if (!key || !value)
        return;

    map_table *table = &qorv_internal_config.table;
    qorv_internal_config.found = static_cast<char *>(map_get_(table, key.get()));
    // The old entry goes before the new one is added, so the last line for a key wins and map_set_
    // does not meet an entry sized for another value. `found` is cleared because it pointed into
    // the removed entry.
    if (qorv_internal_config.found != nullptr) {
        map_remove_(table, key.get());
        qorv_internal_config.found = nullptr;
    }
    size_t size = std::strlen(value.get()) + 1;
    map_set_(table, key.get(), value.get(), static_cast<int>(size));
}

// Accepts letters, digits, '-' and '_'. The cast to unsigned char is needed because isalnum is
// undefined for negative values.
bool is_plain_env_value(const char *v)
{
    for (; *v != '\0'; ++v) {
        unsigned char c = static_cast<unsigned char>(*v);
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

char *copy_text(const char *s)
{
    size_t n = std::strlen(s) + 1;
    char *out = static_cast<char *>(std::malloc(n));
    if (out != nullptr)
        std::memcpy(out, s, n);
    return out;
}

} // namespace

extern "C" int qorv_read_internal_config(const char *path)
{
    // The store is emptied before anything can fail, so after a failed open it is empty rather
    // than stale; the result is 0 either way.
    qorv_free_internal_config();
    if (path == nullptr)
        return 0;
    // A FIFO, device or oversized file is passed over like a missing one.
    qorv::opened_file opened = qorv::open_regular(path, QORV_CONFIG_MAX_SIZE);
    if (!opened)
        return 0;
    std::unique_ptr<std::FILE, file_closer> f(fdopen(opened.fd.get(), "r"));
    if (!f)
        return 0;
    // From here the FILE closes the descriptor; without the release it would be closed twice.
    opened.fd.release();
    // A line is read in pieces of at most QORV_CONFIG_PIECE_MAX bytes.
    char piece[QORV_CONFIG_PIECE_MAX + 1] = {};
    // A longer line continues in the next piece, which is parsed as a line of its own and skipped
    // if it has no '='.
    while (std::fgets(piece, sizeof piece, f.get()) != nullptr)
        store_piece(piece);
    return 0;
}

// Returns the store's own pointer, not a copy, so it must not be used after the configuration is
// read again or freed.
extern "C" const char *qorv_get_config_key(const char *key)
{
    if (key == nullptr)
        return nullptr;
    qorv_internal_config.found = static_cast<char *>(map_get_(&qorv_internal_config.table, key));
    return qorv_internal_config.found;
}

extern "C" void qorv_free_internal_config(void)
{
    if (qorv_internal_config.table.buckets != nullptr || qorv_internal_config.table.node_count != 0)
        map_deinit_(&qorv_internal_config.table);
    // The zeroed store can be filled again, and a second free finds nothing to release.
    std::memset(&qorv_internal_config, 0, sizeof qorv_internal_config);
}

// Returns a malloc copy that the caller frees, or null. A value such as "/tmp" fails the character
// test and gives way to the fallback, which is not tested itself.
extern "C" char *qorv_getenv(const char *name, const char *fallback)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    const char *v = std::getenv(name);
    if (v != nullptr && v[0] != '\0' && is_plain_env_value(v))
        return copy_text(v);
    if (fallback != nullptr && fallback[0] != '\0')
        return copy_text(fallback);
    return nullptr;
}

extern "C" void qorv_check_test_enabled(void)
{
    qorv_test_env_enabled = 0;
}

extern "C" int qorv_is_test_env_enabled(void)
{
    return qorv_test_env_enabled;
}
