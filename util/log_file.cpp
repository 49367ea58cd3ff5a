// The debug log file: opening it safely, writing one piece, and the base
// path of the library's own lines. Kept apart from the rest of the debug log
// so that the lowest modules can write a line without depending on the
// request state.
#include "qorv/log_file.h"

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
    size_t message_len = m < 0 ? 0
                               : (static_cast<size_t>(m) < sizeof message ? static_cast<size_t>(m)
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
