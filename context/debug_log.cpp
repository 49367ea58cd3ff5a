// Debug log writes, parameter lines, RCE logger switches and printing of the
// loaded database's dictionaries and groups.
#include "qorv/debug_log.h"

#include "qorv/rce_logger.h"
#include "qorv/string_map.h"
#include "shared-storage/in_place.h"
#include "shared-storage/file_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Room for the time stamp "[seconds.milliseconds] " and the final newline.
constexpr size_t stamp_room = 64;

// Records of a restored region lie in block payloads without alignment, so
// their fields are read and written in place at their byte offsets.
using qorv::in_place::load;
using qorv::in_place::store;

// Appends all of `data` to `fd`, going on after short writes and signals.
void write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Opens the log file of `log_path` and this process for appending. The name
// is predictable and the file holds call parameters, so only a file this
// call creates (mode 0600), or a regular file with one link that belongs to
// the process's user, is written: a symbolic link, a planted hard link, a
// FIFO or a device there makes the write a no-op, and the open never blocks.
qorv::unique_fd open_log(const char *log_path)
{
    char name[QORV_DEBUG_LOG_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s.%d", log_path, static_cast<int>(getpid()));
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd;
    do {
        fd = ::open(name, flags | O_CREAT | O_EXCL, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return qorv::unique_fd(fd);
    if (errno != EEXIST)
        return qorv::unique_fd();
    do {
        fd = ::open(name, flags);
    } while (fd < 0 && errno == EINTR);
    qorv::unique_fd log(fd);
    struct stat st;
    if (!log || ::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid())
        return qorv::unique_fd();
    return log;
}

int vwrite_log(const char *log_path, int type, const char *fmt, va_list ap)
{
    if (log_path == nullptr || fmt == nullptr)
        return 0;
    qorv::unique_fd fd = open_log(log_path);
    if (!fd)
        return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);

    char message[QORV_DEBUG_LOG_MESSAGE_SIZE];
    int m = std::vsnprintf(message, sizeof message, fmt, ap);
    size_t message_len = m < 0 ? 0 : (static_cast<size_t>(m) < sizeof message ? static_cast<size_t>(m)
                                                                                : sizeof message - 1);
    if (m < 0)
        message[0] = '\0';

    // The whole piece goes out in one write, so pieces never mix mid-way.
    char out[QORV_DEBUG_LOG_MESSAGE_SIZE + stamp_room];
    size_t len = 0;
    if (type == QORV_LOG_LINE || type == QORV_LOG_LINE_START) {
        int s = std::snprintf(out, stamp_room, "[%lld.%lld] ", static_cast<long long>(now.tv_sec),
                              static_cast<long long>(now.tv_usec / 1000));
        len = s > 0 ? static_cast<size_t>(s) : 0;
    }
    std::memcpy(out + len, message, message_len);
    len += message_len;
    if (type != QORV_LOG_RAW && type != QORV_LOG_LINE_START)
        out[len++] = '\n';
    write_all(fd.get(), out, len);
    return 0;
}

// The rule-record root while one is loaded, else null.
qorv_global_data *loaded_rules_root()
{
    if (qorv_loaded_root.func_dict_ptr == nullptr)
        return nullptr;
    return qorv_loaded_root.global_data;
}

// Looks `key` up in the typed map at `map` (a map record of the root) and
// leaves the result in its `found`.
void *lookup(void *map, size_t found_offset, const char *key)
{
    void *hit = map_get_(static_cast<const map_table *>(map), key);
    store<void *>(map, found_offset, hit);
    return hit;
}

// Address of the member at `offset` of the root record.
void *member(qorv_global_data *root, size_t offset)
{
    return reinterpret_cast<unsigned char *>(root) + offset;
}

const map_table *func_dict_table(qorv_global_data *root)
{
    return static_cast<const map_table *>(member(root, offsetof(qorv_global_data, func_dict)));
}

void *func_dict_lookup(qorv_global_data *root, const char *name)
{
    return lookup(member(root, offsetof(qorv_global_data, func_dict)), offsetof(qorv_func_info_map, found), name);
}

const char *code_dict_lookup(qorv_global_data *root, char code)
{
    const char key[2] = {code, '\0'};
    return static_cast<const char *>(
        lookup(member(root, offsetof(qorv_global_data, code_dict)), offsetof(qorv_text_map, found), key));
}

char call_code(const map_iter *it)
{
    const void *info = map_value_(it);
    return info != nullptr ? load<char>(info, 0) : '\0';
}

} // namespace

namespace {
char library_log_path[QORV_DEBUG_LOG_NAME_SIZE];
}

extern "C" void qorv_set_debug_log_path(const char *log_path)
{
    size_t n = log_path == nullptr ? 0 : strnlen(log_path, sizeof library_log_path - 1);
    std::memcpy(library_log_path, log_path == nullptr ? "" : log_path, n);
    library_log_path[n] = '\0';
}

extern "C" const char *qorv_get_debug_log_path(void)
{
    return library_log_path[0] != '\0' ? library_log_path : nullptr;
}

extern "C" int qorv_write_debug_log(const char *log_path, int type, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vwrite_log(log_path, type, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" void qorv_print_params(const qorv_func_params *params, const char *func_name, const char *log_path)
{
    if (params == nullptr || log_path == nullptr)
        return;
    qorv_write_debug_log(log_path, QORV_LOG_LINE_START, "FUNC PARAMS %s:", func_name != nullptr ? func_name : "");
    for (const qorv_func_param *p = params->head; p != nullptr; p = p->next)
        qorv_write_debug_log(log_path, QORV_LOG_RAW, "%s,", p->value != nullptr ? p->value : "");
    qorv_write_debug_log(log_path, 3, "%s", "");
}

extern "C" void qorv_print_params_new(const char *func_name, const char *log_path)
{
    int count = qorv_func_param_slots.count;
    if (count > QORV_FUNC_PARAM_SLOTS)
        count = QORV_FUNC_PARAM_SLOTS;
    if (count <= 0 || log_path == nullptr)
        return;
    // A value never runs past its slot, terminated or not.
    constexpr int value_room = QORV_FUNC_PARAM_SLOT_SIZE - QORV_FUNC_PARAM_VALUE_OFFSET;
    qorv_write_debug_log(log_path, QORV_LOG_LINE_START, "FUNC PARAMS %s:", func_name != nullptr ? func_name : "");
    for (int i = 0; i < count; ++i)
        qorv_write_debug_log(log_path, QORV_LOG_RAW, "%.*s,", value_room, QORV_FUNC_PARAM_VALUE(i));
    qorv_write_debug_log(log_path, 3, "%s", "");
}

extern "C" void qorv_set_logger_rce(void)
{
    qorv_rce_logger_mode = 1;
}

extern "C" void qorv_reset_logger_rce(void)
{
    qorv_rce_logger_mode = 0;
}

extern "C" int qorv_is_rce_logger_log_mode(void)
{
    return qorv_rce_logger_mode == 1 ? 1 : 0;
}

extern "C" void qorv_print_func_dict_letter(void)
{
    qorv_global_data *root = loaded_rules_root();
    if (root == nullptr)
        return;
    const map_table *funcs = func_dict_table(root);
    map_iter it = map_iter_();
    while (const char *name = map_next_(funcs, &it))
        std::printf("%c\t%s\n", call_code(&it), name);

    const map_table *codes = static_cast<const map_table *>(member(root, offsetof(qorv_global_data, code_dict)));
    it = map_iter_();
    while (const char *code = map_next_(codes, &it)) {
        const char *name = static_cast<const char *>(map_value_(&it));
        if (name != nullptr && func_dict_lookup(root, name) == nullptr)
            std::printf("%c\t%s\n", code[0], name);
    }
}

extern "C" void qorv_print_func_dict(void)
{
    qorv_global_data *root = loaded_rules_root();
    if (root == nullptr)
        return;
    bool printed[256] = {};
    const map_table *funcs = func_dict_table(root);
    map_iter it = map_iter_();
    while (const char *name = map_next_(funcs, &it)) {
        char code = call_code(&it);
        unsigned char slot = static_cast<unsigned char>(code);
        if (printed[slot])
            continue;
        printed[slot] = true;
        const char *coded = code_dict_lookup(root, code);
        std::printf("%c\t%s\n", code, coded != nullptr ? coded : name);
    }
}

extern "C" void qorv_print_groups_dict(void)
{
    qorv_global_data *root = loaded_rules_root();
    if (root == nullptr)
        return;
    const void *group = load<const void *>(root, offsetof(qorv_global_data, groups));
    while (group != nullptr) {
        if (load<int32_t>(group, offsetof(qorv_rule_group, is_group)) != 0) {
            const char *name = load<const char *>(group, offsetof(qorv_rule_group, name));
            std::printf("%d\t%s\n", static_cast<int>(load<uint32_t>(group, offsetof(qorv_rule_group, func_id))),
                        name != nullptr ? name : "");
        }
        group = load<const void *>(group, offsetof(qorv_rule_group, next));
    }
}

extern "C" qorv_global_data *qorv_get_global_data(void)
{
    return qorv_loaded_root.global_data;
}
