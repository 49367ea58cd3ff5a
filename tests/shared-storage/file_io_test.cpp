/*
 * Exercises opening of regular files, owners of descriptors and mappings, and process-wide record
 * locks against real files. Each test builds its files in a directory owned by the fixture, calls
 * the library, then checks the outcome independently through fcntl, mincore or a forked child. The
 * child matters because record locks conflict only between processes, so the holder could not
 * observe its own lock. Scopes inside the tests are deliberate: the checks after a closing brace
 * verify what a destructor released.
 */
#include "shared-storage/file_io.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qorv::open_status;

// F_GETFD reads only the descriptor's flags and fails once the number is closed. The answer
// concerns the number, not the file, so ask before another open can reuse it.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

class FileIo : public ::testing::Test {
protected:
    std::string make(const char *name, const std::string &text)
    {
        std::string p = dir_.path(name);
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path is used.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    qorv_test::temp_dir dir_{"qorv_file_io_test"};
};

// Every kind of file a planted or damaged path may hold: only a regular file
// within the maximum is opened, and nothing blocks (a FIFO without a writer
// would block a plain open forever).
TEST_F(FileIo, OpenRegularRefusesWhatIsNotARegularFile)
{
    const std::string small = make("small", "hello");
    const std::string fifo = dir_.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string loop = dir_.path("loop");
    // The link names itself, so resolving it fails with ELOOP; the table expects this to count as
    // missing.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const std::string to_fifo = dir_.path("to_fifo");
    ASSERT_EQ(symlink(fifo.c_str(), to_fifo.c_str()), 0);
    const std::string sparse = dir_.path("sparse");
    {
        std::ofstream(sparse) << "";
    }
    // The size is 2^32 + 1, which cut to 32 bits would read as 1 and pass the 2^30 maximum.
    ASSERT_EQ(truncate(sparse.c_str(), (off_t(1) << 32) + 1), 0);

    struct Case {
        const char *name;
        std::string path;
        uint64_t max;
        open_status want;
    } cases[] = {
        {"regular", small, 5, open_status::ok},
        {"one byte over the maximum", small, 4, open_status::too_large},
        {"large sparse file", sparse, uint64_t(1) << 30, open_status::too_large},
        {"missing", dir_.path("none"), 100, open_status::missing},
        {"FIFO", fifo, 100, open_status::not_regular},
        {"link to a FIFO", to_fifo, 100, open_status::not_regular},
        {"directory", dir_.root(), 1u << 20, open_status::not_regular},
        {"device", "/dev/zero", 100, open_status::not_regular},
        {"link loop", loop, 100, open_status::missing},
    };
    for (const Case &c : cases) {
        qorv::opened_file f = qorv::open_regular(c.path.c_str(), c.max);
        EXPECT_EQ(f.status, c.want) << c.name;
        EXPECT_EQ(bool(f.fd), c.want == open_status::ok) << c.name;
        if (f) {
            EXPECT_EQ(f.size, 5u);
            EXPECT_EQ(fcntl(f.fd.get(), F_GETFL) & O_NONBLOCK, 0) << "handed out blocking";
            EXPECT_NE(fcntl(f.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
            char buf[8] = {};
            EXPECT_TRUE(qorv::read_at(f.fd.get(), buf, 5, 0));
            EXPECT_STREQ(buf, "hello");
            // Only one byte remains at offset 4 of the 5-byte file, so a short read must count as
            // failure.
            EXPECT_FALSE(qorv::read_at(f.fd.get(), buf, 2, 4)) << "read past the end";
        }
    }
    EXPECT_EQ(qorv::open_regular(nullptr, 1).status, open_status::missing);
}

TEST_F(FileIo, OwnersReleaseWhatTheyHold)
{
    int raw = open(make("f", std::string(4096, 'x')).c_str(), O_RDONLY);
    ASSERT_GE(raw, 0);
    {
        qorv::unique_fd a(raw);
        qorv::unique_fd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        qorv::unique_mapping m =
            qorv::unique_mapping::map(nullptr, 4096, PROT_READ, MAP_PRIVATE, b.get());
        ASSERT_TRUE(m);
        EXPECT_EQ(m.bytes()[4095], 'x');
        // Saved now because m gives up its address in the move below.
        void *addr = m.get();
        qorv::unique_mapping n;
        n = std::move(m);
        EXPECT_FALSE(m);
        n.reset();
        unsigned char vec;
        // mincore fails with ENOMEM on an unmapped page, which proves the release without touching
        // memory that would fault.
        EXPECT_EQ(mincore(addr, 4096, &vec), -1) << "unmapped";
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw)) << "closed at the end of its owner";

    qorv::unique_fd kept(open(dir_.root().c_str(), O_RDONLY));
    // After release the owner no longer closes the descriptor, so the test must.
    int given = kept.release();
    EXPECT_TRUE(is_open(given));
    close(given);
}

// Whether another process could take a write lock on `path` now.
bool write_lock_free(const std::string &path)
{
    // A forked child does not inherit the parent's record locks, so its request conflicts with
    // them like any other process's.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        // Zero start and length with SEEK_SET cover the whole file, however far it grows.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Closing any descriptor of a locked file drops the process's lock, so a
// reader must not open the lock file (under any name) while it is held.
TEST_F(FileIo, HeldLockFileIsNotOpenedAgain)
{
    const std::string lock_path = make("lock", "");
    const std::string alias = dir_.path("alias");
    ASSERT_EQ(symlink(lock_path.c_str(), alias.c_str()), 0);
    {
        qorv::record_lock lock;
        ASSERT_TRUE(lock.open(lock_path.c_str(), qorv::record_lock::shared));
        // The descriptor opened here is closed at the end of the statement, before the lock is
        // taken, so it cannot drop it.
        EXPECT_EQ(qorv::open_regular(alias.c_str(), 10).status, open_status::ok)
            << "not locked yet";
        ASSERT_TRUE(lock.lock());
        EXPECT_FALSE(write_lock_free(lock_path));
        EXPECT_EQ(qorv::open_regular(lock_path.c_str(), 10).status, open_status::lock_file);
        // The link has a different path, so comparing names would not be enough to recognise the
        // locked file.
        EXPECT_EQ(qorv::open_regular(alias.c_str(), 10).status, open_status::lock_file);
        EXPECT_FALSE(write_lock_free(lock_path)) << "the refused opens kept the lock";
        EXPECT_EQ(qorv::open_regular(make("other", "x").c_str(), 10).status, open_status::ok);
    }
    EXPECT_TRUE(write_lock_free(lock_path)) << "released with its owner";
    EXPECT_EQ(qorv::open_regular(lock_path.c_str(), 10).status, open_status::ok);

    const std::string fifo = dir_.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    qorv::record_lock refused;
    EXPECT_FALSE(refused.open(fifo.c_str(), qorv::record_lock::shared));
    EXPECT_FALSE(refused.open(dir_.root().c_str(), qorv::record_lock::shared));
    // Both opens were refused, so there is no file to lock.
    EXPECT_FALSE(refused.lock());
}

} // namespace
