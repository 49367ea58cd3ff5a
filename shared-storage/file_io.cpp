// Owners of descriptors, mappings and record locks; the non-blocking open of
// regular files.
#include "shared-storage/file_io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qorv {

// Opens regular files without waiting on special ones, reads them with retries, and takes a POSIX
// lock on a lock file, with descriptors and mappings held by owners that release them.
// open_regular and record_lock::open share open_nonblocking, test the file type through fstat and
// then put the descriptor back into blocking mode. record_lock::lock notes the locked file in the
// global held_lock, open_regular consults that before and after its own open, and ~record_lock
// clears it. A record_lock has to be opened before it can be locked.
void unique_fd::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

unique_mapping unique_mapping::map(void *hint, size_t size, int prot, int flags, int fd) noexcept
{
    void *m = ::mmap(hint, size, prot, flags, fd, 0);
    // mmap reports failure as MAP_FAILED, which is not null; kept as data it would make the owner
    // test true and be unmapped later.
    if (m == MAP_FAILED)
        return unique_mapping();
    return unique_mapping(m, size);
}

void unique_mapping::reset(void *data, size_t size) noexcept
{
    // Passing the address already held keeps the mapping and only replaces the recorded size.
    if (data_ != nullptr && data_ != data)
        ::munmap(data_, size_);
    data_ = data;
    size_ = size;
}

namespace {

// The file of the record lock held in the process, and a descriptor of it
// that an open raced into (closing that one would drop the lock; it is
// closed with the lock instead).
struct held_lock_file {
    bool held = false;
    struct stat st {};
    int parked_fd = -1;
};
held_lock_file held_lock;

bool names_held_lock(const struct stat &st)
{
    return held_lock.held && same_file(st, held_lock.st);
}

// Opens `path` with `flags` plus O_NONBLOCK, so that a FIFO without a writer
// or a device never blocks the open; retries signals.
unique_fd open_nonblocking(const char *path, int flags)
{
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return unique_fd(fd);
}

bool clear_nonblocking(int fd)
{
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

} // namespace

opened_file open_regular(const char *path, uint64_t max_size)
{
    opened_file f;
    if (path == nullptr)
        return f;
    struct stat before;
    // This test has to precede the open: once a second descriptor of the lock file exists, closing
    // it would drop the lock.
    if (held_lock.held && ::stat(path, &before) == 0 && names_held_lock(before)) {
        f.status = open_status::lock_file;
        return f;
    }
    unique_fd fd = open_nonblocking(path, O_RDONLY);
    if (!fd)
        return f;
    if (::fstat(fd.get(), &f.st) != 0)
        return f;
    if (names_held_lock(f.st)) {
        // Renamed into place since the stat: keep the descriptor open.
        if (held_lock.parked_fd < 0)
            held_lock.parked_fd = fd.release();
        f.status = open_status::lock_file;
        return f;
    }
    // A negative st_size has to be turned away here, since the cast below would make it a huge
    // unsigned size.
    if (!S_ISREG(f.st.st_mode) || f.st.st_size < 0) {
        f.status = open_status::not_regular;
        return f;
    }
    f.size = static_cast<uint64_t>(f.st.st_size);
    if (f.size > max_size) {
        f.status = open_status::too_large;
        return f;
    }
    if (!clear_nonblocking(fd.get()))
        return f;
    f.fd = static_cast<unique_fd &&>(fd);
    f.status = open_status::ok;
    return f;
}

bool read_at(int fd, void *buf, uint64_t len, uint64_t at)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        // One request is capped at 1 GiB, so 2.5 GiB takes at least three calls: 1, 1 and 0.5.
        size_t want = len > (1u << 30) ? (1u << 30) : static_cast<size_t>(len);
        ssize_t got = ::pread(fd, p, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        at += static_cast<uint64_t>(got);
        len -= static_cast<uint64_t>(got);
    }
    return true;
}

size_t read_up_to(int fd, void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        size_t want = len - done > (1u << 30) ? (1u << 30) : len - done;
        ssize_t got = ::read(fd, p + done, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool record_lock::open(const char *path, kind k)
{
    locked_ = false;
    fd_.reset();
    if (path == nullptr)
        return false;
    unique_fd fd = open_nonblocking(path, k == exclusive ? O_RDWR : O_RDONLY);
    // fd_ takes the descriptor only after these tests pass, so a failed open leaves it empty and
    // lock() returns false.
    if (!fd || ::fstat(fd.get(), &st_) != 0 || !S_ISREG(st_.st_mode) ||
        !clear_nonblocking(fd.get()))
        return false;
    fd_ = static_cast<unique_fd &&>(fd);
    kind_ = k;
    return true;
}

bool record_lock::lock()
{
    if (!fd_)
        return false;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = kind_ == exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Start 0 with length 0 covers the whole file, including bytes appended later.
    fl.l_len = 0;
    locked_ = ::fcntl(fd_.get(), F_SETLKW, &fl) == 0;
    if (locked_) {
        held_lock.held = true;
        held_lock.st = st_;
    }
    return locked_;
}

record_lock::~record_lock()
{
    // An owner without the lock leaves held_lock alone; its fd_ is then closed by the member's own
    // destructor.
    if (!locked_)
        return;
    fd_.reset();
    held_lock.held = false;
    unique_fd parked(held_lock.parked_fd);
    held_lock.parked_fd = -1;
}

} // namespace qorv
