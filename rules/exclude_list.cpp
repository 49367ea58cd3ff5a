// Loading of the exclude-list file: one compiled regular expression, read
// whole into the heap and replaced only by a strictly newer file.
#include "qorv/exclude_list.h"

#include "qorv/install_dir.h"

#include <pcre.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

qorv_exclude_list_state qorv_exclude_list = {nullptr, 0, 0, {0}, 1};

namespace {

// The compiled form of an expression starts with a fixed header: the magic
// number, the size of the whole block, then options, limits, sixteen-bit
// fields and two pointers (64 bytes on this platform). The name table follows
// at name_table_offset (name_count entries of name_entry_size bytes), then
// the code.
constexpr uint32_t pcre_magic = 0x50435245u; // "PCRE" read as a host integer
constexpr size_t compiled_header_size = 6 * 4 + 12 * 2 + 2 * sizeof(void *);
static_assert(compiled_header_size == 64, "compiled-pattern header of 64-bit PCRE 8");
constexpr size_t name_table_offset_at = 34;
constexpr size_t name_entry_size_at = 36;
constexpr size_t name_count_at = 38;
// The shortest code: the outer bracket with its link, its closing bracket
// with its link, and the end.
constexpr size_t min_code_size = 7;

uint16_t read_u16(const unsigned char *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when `buf` (`size` bytes) holds one complete compiled expression in
// host byte order, so that pcre_exec never reads past the buffer.
bool is_complete_expression(unsigned char *buf, size_t size)
{
    if (size < compiled_header_size)
        return false;
    uint32_t magic;
    uint32_t recorded;
    std::memcpy(&magic, buf, sizeof magic);
    std::memcpy(&recorded, buf + 4, sizeof recorded);
    if (magic != pcre_magic || recorded < compiled_header_size || recorded > size)
        return false;
    // The matcher starts reading the code after the name table: both must lie
    // inside the recorded block.
    size_t code_start = read_u16(buf + name_table_offset_at) +
                        size_t{read_u16(buf + name_count_at)} * read_u16(buf + name_entry_size_at);
    if (code_start + min_code_size > recorded)
        return false;
    // The header may carry the address of the character tables of the process
    // that compiled it; clear it so that matching uses the built-in tables.
    return pcre_pattern_to_host_byte_order(reinterpret_cast<pcre *>(buf), nullptr, nullptr) == 0;
}

void drop_pattern()
{
    std::free(qorv_exclude_list.pattern);
    qorv_exclude_list.pattern = nullptr;
}

} // namespace

extern "C" void qorv_load_exclude_list(const char *root_dir)
{
    qorv_exclude_list_state &x = qorv_exclude_list;
    std::strncpy(x.root_dir, root_dir ? root_dir : "/", sizeof x.root_dir - 1);
    x.root_dir[sizeof x.root_dir - 1] = '\0';

    char path[QORV_INSTALL_DIR_MAX + sizeof QORV_EXCLUDE_LIST_FILE + 2];
    if (qorv_install_path(path, sizeof path, QORV_EXCLUDE_LIST_FILE) < 0)
        return;
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 0)
        return;
    int64_t file_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    int64_t seen_ns = x.mtime_sec * 1000000000 + x.mtime_nsec;
    if (file_ns <= seen_ns)
        return;
    // Recorded before reading, so a file that fails to load is not retried
    // until it changes again.
    x.mtime_sec = st.st_mtim.tv_sec;
    x.mtime_nsec = st.st_mtim.tv_nsec;

    drop_pattern();
    size_t size = static_cast<size_t>(st.st_size);
    auto *buf = static_cast<unsigned char *>(std::calloc(size, 1));
    if (buf == nullptr)
        return;
    std::FILE *f = std::fopen(path, "rb");
    bool ok = f != nullptr && std::fread(buf, 1, size, f) == size;
    if (f != nullptr)
        std::fclose(f);
    if (!ok || !is_complete_expression(buf, size)) {
        std::free(buf);
        return;
    }
    x.pattern = buf;
}

extern "C" void qorv_free_exclude_list(void)
{
    drop_pattern();
}

extern "C" void qorv_set_exclude_list_opt(int enabled)
{
    qorv_exclude_list.enabled = enabled;
}
