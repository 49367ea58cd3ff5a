#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qorv_fuzz {

namespace {

// Under $TMPDIR when set, else /tmp.
std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qorv-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp()");
        std::abort();
    }
    return tmpl;
}

void remove_temp_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(temp_dir(), ec);
}

} // namespace

const std::string &temp_dir()
{
    // Never destroyed, so that the exit handler can still read it.
    static const std::string *dir = [] {
        auto *d = new std::string(make_temp_dir());
        return d;
    }();
    static const bool removal_registered = std::atexit(remove_temp_dir) == 0;
    (void)removal_registered;
    return *dir;
}

void write_new_file(const std::string &path, const uint8_t *data, size_t size)
{
    // A new file each time: truncating or renaming over a file that holds
    // data makes some file systems flush it on close, which costs
    // milliseconds per input. The fuzzer's timer interrupts calls with
    // signals: every call is retried on EINTR.
    ::unlink(path.c_str());
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        std::perror("open()");
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::perror("write()");
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string write_temp_file(const std::string &name, const uint8_t *data, size_t size)
{
    std::string path = temp_dir() + "/" + name;
    write_new_file(path, data, size);
    return path;
}

std::string write_temp_file(const std::string &name, const std::string &bytes)
{
    return write_temp_file(name, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string missing_path()
{
    return temp_dir() + "/missing-file";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t load_le(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

void store_le(uint8_t *p, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; ++i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

} // namespace qorv_fuzz
