// Loading of the exclude-list file: one compiled regular expression, read
// whole into the heap and replaced only by a strictly newer file.
#include "qorv/exclude_list.h"

#include "qorv/install_dir.h"
#include "util/data_dir.h"
#include "util/install_layout.h"
#include "rules/region_check.h"
#include "shared-storage/file_io.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

qorv_exclude_list_state qorv_exclude_list = {nullptr, 0, 0, {0}, 1};

namespace {

// True when `buf` (`size` bytes) holds one complete compiled expression in
// host byte order, so that pcre_exec never reads past the buffer.
bool is_complete_expression(unsigned char *buf, size_t size)
{
    if (!qorv::expression_sound(buf, size, qorv::expression_order::host))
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

    constexpr std::string_view name = qorv::layout::exclude_list_file;
    // The published name of the exclude list is the layout's.
    static_assert(name == QORV_EXCLUDE_LIST_FILE);
    char path[QORV_INSTALL_DIR_MAX + qorv::generation_max + name.size() + 5];
    if (qorv::data_path(path, sizeof path, name.data()) < 0)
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
    qorv::opened_file f = qorv::open_regular(path, QORV_EXCLUDE_LIST_MAX_SIZE);
    if (!f || f.size == 0)
        return;
    size_t size = static_cast<size_t>(f.size);
    std::unique_ptr<unsigned char, decltype(&std::free)> buf(
        static_cast<unsigned char *>(std::calloc(size, 1)), std::free);
    if (buf == nullptr || !qorv::read_at(f.fd.get(), buf.get(), size, 0) ||
        !is_complete_expression(buf.get(), size))
        return;
    x.pattern = buf.release();
}

extern "C" void qorv_free_exclude_list(void)
{
    drop_pattern();
}

extern "C" void qorv_set_exclude_list_opt(int enabled)
{
    qorv_exclude_list.enabled = enabled;
}
