// Region dump files: writing relocatable dumps, restoring them, converting
// them into mapped dumps and mapping those at their recorded address.
//
// Every header field and every relocation entry is checked against the file
// and the region before it is followed; all counts are 64-bit.
#include "qorv/dump.h"

#include "shared-storage/in_place.h"
#include "shared-storage/dumper/dump_limits.h"
#include "shared-storage/file_io.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <new>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static_assert(sizeof(brp_dump_header) == BRP_DUMP_HEADER_SIZE);
static_assert(offsetof(brp_dump_header, size) == 1 && offsetof(brp_dump_header, crc) == 9 &&
              offsetof(brp_dump_header, relocation_count) == 13);
static_assert(sizeof(brp_dump_relocation) == BRP_DUMP_RELOCATION_SIZE);
static_assert(offsetof(brp_dump_relocation, target) == 8);
static_assert(sizeof(mmapdumpfile_header) == BRP_MMAP_HEADER_SIZE);
static_assert(offsetof(mmapdumpfile_header, mmap_ptr) == 8 &&
              offsetof(mmapdumpfile_header, data_offset) == 16 &&
              offsetof(mmapdumpfile_header, data_size) == 24);
static_assert(QORV_BUILD_DUMP_KEY >= 0 && QORV_BUILD_DUMP_KEY <= 0xFF, "the dump key is one byte");

namespace {

using byte = unsigned char;

constexpr uint64_t region_header = BRP_REGION_HEADER_SIZE;
constexpr uint64_t dump_header = BRP_DUMP_HEADER_SIZE;
constexpr uint64_t entry_size = BRP_DUMP_RELOCATION_SIZE;
constexpr uint64_t mmap_header = BRP_MMAP_HEADER_SIZE;
constexpr uint64_t none = UINT64_MAX;
constexpr size_t chunk = 64 * 1024;

constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

using qorv::in_place::inside;
using qorv::in_place::load;
using qorv::in_place::store;

// Scrambles a stream of region bytes: each output byte mixes in the key and
// the two scrambled bytes before it.
struct scrambler {
    byte key;
    uint64_t index = 0;
    byte prev1 = 0, prev2 = 0;

    void run(const byte *in, byte *out, size_t len)
    {
        for (size_t i = 0; i < len; ++i, ++index) {
            byte c = in[i] ^ key;
            if (index >= 2)
                c ^= prev1 ^ prev2;
            out[i] = c;
            prev2 = prev1;
            prev1 = c;
        }
    }
};

// Unscrambles in place, front to back, keeping the scrambled neighbours.
void unscramble(byte *data, uint64_t len, byte key)
{
    byte c1 = 0, c2 = 0;
    for (uint64_t i = 0; i < len; ++i) {
        byte c = data[i];
        data[i] = i >= 2 ? static_cast<byte>(c ^ key ^ c1 ^ c2) : static_cast<byte>(c ^ key);
        c2 = c1;
        c1 = c;
    }
}

// An opened relocatable dump whose header has been checked against the file.
struct source {
    qorv::unique_fd fd;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint64_t count = 0;
};

// Opens the relocatable dump at `path` (a regular file of at most `max_size`
// bytes) and checks its header against the file.
bool open_source(const char *path, source &src, uint64_t max_size)
{
    qorv::opened_file f = qorv::open_regular(path, max_size);
    if (!f)
        return false;
    src.fd = std::move(f.fd);
    byte h[dump_header];
    if (!qorv::read_at(src.fd.get(), h, dump_header, 0))
        return false;
    uint64_t file = f.size;
    src.size = load<uint64_t>(h, 1);
    src.crc = load<uint32_t>(h, 9);
    src.count = load<uint64_t>(h, 13);
    if (h[0] != BRP_DUMP_FORMAT || src.size == 0 || src.crc == 0)
        return false;
    // The region must hold its own header, and the table and data must be in
    // the file: a cut file is refused here rather than read as zeros.
    if (src.size < region_header || file < dump_header)
        return false;
    uint64_t after_header = file - dump_header;
    if (src.count > after_header / entry_size || src.size > after_header - src.count * entry_size)
        return false;
    return true;
}

// Reads, unscrambles and checks the region of `src` into `base` (src.size
// bytes), then applies its relocations for a region that will live at
// `address` (base itself unless the bytes are prepared for another place).
// Nothing is written outside [base, base + size).
bool load_region(const source &src, byte *base, byte key, uintptr_t address)
{
    uint64_t n = src.size;
    uint64_t data_at = dump_header + src.count * entry_size;
    if (!qorv::read_at(src.fd.get(), base, n, data_at))
        return false;
    unscramble(base, n, key);
    if (brp_dump_crc32(0, base, n) != src.crc)
        return false;

    std::array<byte, 4096> buf;
    uint64_t done = 0;
    while (done < src.count) {
        uint64_t batch = src.count - done;
        if (batch > buf.size() / entry_size)
            batch = buf.size() / entry_size;
        if (!qorv::read_at(src.fd.get(), buf.data(), batch * entry_size,
                           dump_header + done * entry_size))
            return false;
        for (uint64_t i = 0; i < batch; ++i) {
            uint64_t offset = load<uint64_t>(buf.data(), i * entry_size);
            uint64_t target = load<uint64_t>(buf.data(), i * entry_size + 8);
            if (!inside(n, offset, 8) || target >= n)
                return false;
            store<uint64_t>(base, offset, address + target);
        }
        done += batch;
    }
    // The region's own size bounds every walk of the allocator and of the
    // readers. It is checked after the relocations, which lie outside the
    // checksum and could otherwise rewrite it.
    return load<uint64_t>(base, offsetof(brp_region, size)) <= n;
}

// Offset of the pointer word that covers the differing byte at `pos`, or
// `none`. A word starts at most 6 bytes before the byte and not before
// `low` (the end of the word found last, so that no two entries share a
// byte), lies wholly inside the region and holds an address inside it.
uint64_t find_word(const byte *r, uint64_t n, uint64_t pos, uint64_t low)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(r);
    for (uint64_t k = 0; k <= 6 && k <= pos - low; ++k) {
        uint64_t s = pos - k;
        if (!inside(n, s, 8))
            continue;
        uint64_t v = load<uint64_t>(r, s);
        if (v >= base && v - base < n)
            return s;
    }
    return none;
}

// Walks the pointer words of `r` (found where it differs from `shadow`) and
// calls `emit(offset, target)` for each.
template <class Emit>
void walk_pointers(const byte *r, const byte *shadow, uint64_t n, Emit emit)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(r);
    uint64_t pos = 0, low = 0;
    while (pos < n) {
        if (inside(n, pos, 8) && load<uint64_t>(r, pos) == load<uint64_t>(shadow, pos)) {
            pos += 8;
            continue;
        }
        if (r[pos] == shadow[pos]) {
            ++pos;
            continue;
        }
        uint64_t s = find_word(r, n, pos, low);
        if (s == none) {
            ++pos;
            continue;
        }
        emit(s, load<uint64_t>(r, s) - base);
        pos = low = s + 8;
    }
}

bool write_all(std::FILE *f, const void *p, size_t len)
{
    return std::fwrite(p, 1, len, f) == len;
}

void unmap_reporting(void *p, uint64_t len)
{
    if (munmap(p, len) != 0)
        std::perror("munmap()");
}

// Reserved range for the fixed addresses of mapped dumps: far below where the
// system places shared libraries and mappings (near the top of the user half)
// and above executables and their heap, so that a worker is unlikely to have
// anything there.
constexpr uint64_t mmap_range_start = 0x400000000000ull;
constexpr uint64_t mmap_range_end = 0x500000000000ull;
// A process's first conversion starts at a random multiple of this, so that
// conversions in different processes rarely meet.
constexpr uint64_t mmap_slot = 1ull << 30;
// Alignment and gap between successive dumps of one process.
constexpr uint64_t mmap_align = 2ull << 20;

uint64_t mmap_cursor = 0;

uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

// The fixed address of the next mapped dump of `len` bytes. Successive calls
// hand out disjoint ranges, each followed by a gap; the range wraps to its
// start when it runs out. Not for concurrent calls in one process.
uint64_t next_mmap_address(uint64_t len)
{
    if (mmap_cursor == 0) {
        uint64_t r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
            r = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                reinterpret_cast<uintptr_t>(&r);
        mmap_cursor =
            mmap_range_start + r % ((mmap_range_end - mmap_range_start) / mmap_slot) * mmap_slot;
    }
    uint64_t span = align_up(len, mmap_align) + mmap_align;
    if (span > mmap_range_end - mmap_range_start)
        span = mmap_range_end - mmap_range_start;
    if (mmap_cursor + span > mmap_range_end || mmap_cursor + span < mmap_cursor)
        mmap_cursor = mmap_range_start;
    uint64_t address = mmap_cursor;
    mmap_cursor += span;
    return address;
}

// A file written under a temporary name in the directory of `target`, then
// synced and renamed onto it. Removed when not committed.
struct staged_file {
    static constexpr size_t path_max = 4096;
    static constexpr char suffix[] = ".tmp-XXXXXX";
    const char *target;
    char temp[path_max] = {};
    qorv::unique_fd fd;
    bool committed = false;

    explicit staged_file(const char *path) : target(path) {}
    staged_file(const staged_file &) = delete;
    staged_file &operator=(const staged_file &) = delete;

    bool create()
    {
        size_t n = std::strlen(target);
        if (n + sizeof suffix > sizeof temp) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(temp, target, n);
        std::memcpy(temp + n, suffix, sizeof suffix);
        fd.reset(mkostemp(temp, O_CLOEXEC));
        if (!fd) {
            temp[0] = '\0';
            return false;
        }
        if (fchmod(fd.get(), 0644) != 0) {
            int err = errno;
            discard();
            errno = err;
            return false;
        }
        return true;
    }

    // Syncs the data, renames it onto the target and syncs the directory.
    bool commit()
    {
        if (fsync(fd.get()) != 0) {
            std::perror("fsync()");
            return false;
        }
        // Closed here rather than by the owner: its result tells whether
        // the data reached the file.
        if (close(fd.release()) != 0) {
            std::perror("close()");
            return false;
        }
        if (rename(temp, target) != 0) {
            std::perror("rename()");
            return false;
        }
        committed = true;
        char dir[path_max];
        const char *slash = std::strrchr(target, '/');
        size_t len = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
        std::memcpy(dir, len == 0 ? "." : target, len == 0 ? 2 : len);
        if (len != 0)
            dir[len] = '\0';
        qorv::unique_fd dfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dfd)
            (void)fsync(dfd.get());
        return true;
    }

    void discard()
    {
        fd.reset();
        if (temp[0] != '\0' && !committed)
            unlink(temp);
        committed = true;
    }

    ~staged_file() { discard(); }
};

} // namespace

extern "C" {

uint32_t brp_dump_crc32(uint32_t crc, const void *data, uint64_t len)
{
    const byte *p = static_cast<const byte *>(data);
    for (uint64_t i = 0; i < len; ++i)
        crc = (crc << 8) ^ crc_table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

int brp_dump_area(brp_region *region, brp_region *shadow, const char *path, unsigned char key)
{
    uint64_t n = brp_get_region_size(region);
    if (n == 0)
        return 0;
    const byte *r = reinterpret_cast<const byte *>(region);
    const byte *sh = reinterpret_cast<const byte *>(shadow);
    if (sh == nullptr || path == nullptr || load<uint64_t>(sh, offsetof(brp_region, size)) < n)
        return -1;
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        return -1;

    uint64_t count = 0;
    walk_pointers(r, sh, n, [&](uint64_t, uint64_t) { ++count; });

    byte h[dump_header];
    h[0] = BRP_DUMP_FORMAT;
    store<uint64_t>(h, 1, n);
    uint32_t crc = brp_dump_crc32(0, r, n);
    store<uint32_t>(h, 9, crc);
    store<uint64_t>(h, 13, count);
    bool ok = write_all(f, h, sizeof h);

    walk_pointers(r, sh, n, [&](uint64_t offset, uint64_t target) {
        byte e[entry_size];
        store<uint64_t>(e, 0, offset);
        store<uint64_t>(e, 8, target);
        ok = ok && write_all(f, e, sizeof e);
    });

    scrambler s{key};
    std::unique_ptr<byte[]> out(new (std::nothrow) byte[chunk]);
    ok = ok && out != nullptr;
    for (uint64_t at = 0; ok && at < n; at += chunk) {
        size_t len = n - at < chunk ? static_cast<size_t>(n - at) : chunk;
        s.run(r + at, out.get(), len);
        ok = write_all(f, out.get(), len);
    }
    if (std::fclose(f) != 0)
        ok = false;
    return ok ? 0 : -1;
}

brp_region *brp_restore_dump(const char *path, unsigned char key)
{
    return qorv::restore_dump(path, key, BRP_DUMP_MAX_FILE_SIZE);
}

int brp_create_mmap_dump(const char *dump_path, const char *mmap_path)
{
    source src;
    if (!open_source(dump_path, src, BRP_DUMP_MAX_FILE_SIZE) || mmap_path == nullptr)
        return -1;
    // The new dump is written beside the target and renamed over it: a
    // process that has the old file mapped keeps its pages, whereas writing
    // into the old file would change (or cut) a database in use.
    staged_file staged(mmap_path);
    if (!staged.create()) {
        std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
        return -1;
    }
    uint64_t len = src.size + mmap_header;
    if (ftruncate(staged.fd.get(), static_cast<off_t>(len)) != 0) {
        std::perror("ftruncate()");
        return -1;
    }
    qorv::unique_mapping m = qorv::unique_mapping::map(nullptr, len, PROT_READ | PROT_WRITE,
                                                       MAP_SHARED, staged.fd.get());
    if (!m) {
        std::perror("mmap()");
        return -1;
    }

    byte *map = m.bytes();
    uint64_t address = next_mmap_address(len);
    mmapdumpfile_header h{};
    h.format = BRP_DUMP_FORMAT;
    h.mmap_ptr = address;
    h.data_offset = mmap_header;
    h.data_size = src.size;
    std::memcpy(map, &h, sizeof h);
    std::memset(map + mmap_header, 0, src.size);

    bool ok = load_region(src, map + mmap_header, BRP_DUMP_KEY, address + mmap_header);
    unmap_reporting(m.release(), len);
    if (!ok)
        return -1;
    return staged.commit() ? 0 : -1;
}

brp_region *brp_restore_mmap_dump(const char *path, brp_release_fn *release)
{
    return qorv::restore_mmap_dump(path, release, BRP_DUMP_MAX_FILE_SIZE);
}

void mmapdumpfile_free(void *region)
{
    if (region == nullptr)
        return;
    byte *header = static_cast<byte *>(region) - mmap_header;
    uint64_t offset = load<uint64_t>(header, offsetof(mmapdumpfile_header, data_offset));
    uint64_t size = load<uint64_t>(header, offsetof(mmapdumpfile_header, data_size));
    unmap_reporting(header, offset + size);
}

int stat_wrap(const char *path, struct stat *st)
{
    return stat(path, st);
}

} // extern "C"

namespace qorv {

brp_region *restore_dump(const char *path, unsigned char key, uint64_t max_size)
{
    source src;
    if (!open_source(path, src, max_size))
        return nullptr;
    std::unique_ptr<byte, decltype(&std::free)> mem(static_cast<byte *>(std::calloc(1, src.size)),
                                                    std::free);
    if (mem == nullptr || !load_region(src, mem.get(), key, reinterpret_cast<uintptr_t>(mem.get())))
        return nullptr;
    return reinterpret_cast<brp_region *>(mem.release());
}

brp_region *restore_mmap_dump(const char *path, brp_release_fn *release, uint64_t max_size)
{
    opened_file f = open_regular(path, max_size);
    if (!f)
        return nullptr;
    mmapdumpfile_header h;
    if (!read_at(f.fd.get(), &h, sizeof h, 0))
        return nullptr;
    // The converter's address came from mmap, so it is a page boundary; any
    // other address is a damaged header, refused without a message.
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (h.format != BRP_DUMP_FORMAT || h.mmap_ptr == 0 || h.mmap_ptr % page != 0 ||
        h.data_offset != mmap_header || h.data_size < region_header || f.size < mmap_header ||
        h.data_size > f.size - mmap_header)
        return nullptr;
    uint64_t len = h.data_offset + h.data_size;
    void *want = reinterpret_cast<void *>(h.mmap_ptr);
    // Never replace a mapping: the kernel refuses a taken range, and on
    // kernels that read the flag as a mere hint the address is checked below.
    // When the exact request fails (a taken range, an address the process
    // cannot have), the address is asked for once more as a plain hint; only
    // a failure of that is reported. Landing elsewhere is a quiet refusal.
    unique_mapping m = unique_mapping::map(want, len, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_FIXED_NOREPLACE, f.fd.get());
    if (!m)
        m = unique_mapping::map(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd.get());
    if (!m) {
        std::perror("mmap()");
        return nullptr;
    }
    f.fd.reset();
    if (m.get() != want) {
        unmap_reporting(m.release(), len);
        return nullptr;
    }
    byte *region = m.bytes() + mmap_header;
    if (load<uint64_t>(region, offsetof(brp_region, size)) > h.data_size) {
        unmap_reporting(m.release(), len);
        return nullptr;
    }
    m.release();
    if (release != nullptr)
        *release = mmapdumpfile_free;
    return reinterpret_cast<brp_region *>(region);
}

} // namespace qorv
