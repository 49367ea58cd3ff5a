// Owners of system resources and the one way every reader of the library
// opens a file.
//
// - unique_fd owns a descriptor, unique_mapping a memory mapping, and
//   record_lock a descriptor of a lock file together with the POSIX record
//   lock held on it; each releases what it owns when it goes away.
// - open_regular opens a file for reading without ever blocking: a FIFO, a
//   device, a directory or a file above the caller's size maximum is refused
//   before a byte is read, so no reader hangs on a planted special file or
//   allocates for a size it would refuse anyway.
//
// POSIX record locks belong to the process and the file, not to the
// descriptor: closing any descriptor of the locked file, even one opened
// elsewhere for another reason, drops the process's lock. While a
// record_lock is held, open_regular therefore refuses its file.
#ifndef QORV_SHARED_STORAGE_FILE_IO_H
#define QORV_SHARED_STORAGE_FILE_IO_H

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

namespace qorv {

// A descriptor, closed when the owner goes away or is reset.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// A mapping of `size` bytes at `data`, unmapped when the owner goes away or
// is reset.
class unique_mapping {
public:
    unique_mapping() = default;
    unique_mapping(void *data, size_t size) noexcept : data_(data), size_(size) {}
    unique_mapping(const unique_mapping &) = delete;
    unique_mapping &operator=(const unique_mapping &) = delete;
    unique_mapping(unique_mapping &&other) noexcept : data_(other.data_), size_(other.size_)
    {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    unique_mapping &operator=(unique_mapping &&other) noexcept
    {
        if (this != &other) {
            reset(other.data_, other.size_);
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~unique_mapping() { reset(); }

    // Maps `size` bytes of `fd` from offset 0 (see mmap); an empty owner when
    // that fails (errno tells why).
    static unique_mapping map(void *hint, size_t size, int prot, int flags, int fd) noexcept;

    void *get() const noexcept { return data_; }
    unsigned char *bytes() const noexcept { return static_cast<unsigned char *>(data_); }
    size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    // Gives the mapping up without unmapping it.
    void *release() noexcept
    {
        void *p = data_;
        data_ = nullptr;
        size_ = 0;
        return p;
    }
    // Unmaps what is held (if any) and takes the mapping given.
    void reset(void *data = nullptr, size_t size = 0) noexcept;

private:
    void *data_ = nullptr;
    size_t size_ = 0;
};

// Why open_regular gave no descriptor.
enum class open_status {
    ok,
    missing,     // no such file, or it could not be opened (rights, loop, ...)
    not_regular, // a FIFO, device, socket or directory
    too_large,   // larger than the maximum the caller allows
    lock_file,   // the lock file of the record_lock held in the process
};

// A file opened for reading by open_regular.
struct opened_file {
    unique_fd fd;
    open_status status = open_status::missing;
    struct stat st {};
    uint64_t size = 0; // st.st_size, never negative

    explicit operator bool() const noexcept { return status == open_status::ok; }
};

// Opens `path` read-only (close-on-exec, no controlling terminal) without
// blocking, then requires a regular file of at most `max_size` bytes; the
// descriptor it hands out is back in blocking mode. A null path is missing.
// While a record_lock is held its lock file is refused (one more stat).
// Costs an open, an fstat and two fcntl calls; never reads or allocates.
opened_file open_regular(const char *path, uint64_t max_size);

// Reads exactly `len` bytes at offset `at` of `fd`, going on after short
// reads and signals. False on an error or when the file ends first.
bool read_at(int fd, void *buf, uint64_t len, uint64_t at);

// Reads from the current position of `fd` until `len` bytes are in or the
// file ends, going on after short reads and signals; returns the bytes read
// (fewer on an error or an early end).
size_t read_up_to(int fd, void *buf, size_t len);

// Whether two stat results name the same file.
inline bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A POSIX record lock over a whole lock file, held through a descriptor that
// this owner opened and keeps. Going away closes the descriptor, which is
// what releases the lock. While it is held, open_regular refuses the lock
// file (by any name), so that no reader opens and closes a second descriptor
// of it and drops the lock by accident. One lock at a time per process.
class record_lock {
public:
    enum kind { shared, exclusive };

    record_lock() = default;
    record_lock(const record_lock &) = delete;
    record_lock &operator=(const record_lock &) = delete;
    ~record_lock();

    // Opens the lock file (a regular file only, never blocking on the open:
    // read-only for a shared lock, read-write for an exclusive one). False
    // when it is missing or not a regular file.
    bool open(const char *path, kind k);

    // Waits for the lock. A wait that a signal interrupts is a failed request,
    // not retried, so that a caller can bound the wait with a timer.
    bool lock();

    bool locked() const noexcept { return locked_; }

private:
    unique_fd fd_;
    struct stat st_ {};
    kind kind_ = shared;
    bool locked_ = false;
};

} // namespace qorv

#endif
