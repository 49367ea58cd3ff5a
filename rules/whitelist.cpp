// Rules whitelist: file reader, listing, release and the whitelist test.

#include "qorv/whitelist.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "qorv/current_script.h"
#include "shared-storage/in_place.h"
#include "shared-storage/file_io.h"

extern "C" {
qorv_rules_wl_t qorv_rules_wl = {3, nullptr, qorv_rules_wl.static_buf, QORV_WL_STATIC_BUF_SIZE, {}};
}

namespace qorv {
namespace {

static_assert(QORV_WL3_IDS_OFFSET == QORV_WL3_NAME_OFFSET + QORV_WL3_NAME_SIZE);
static_assert(QORV_WL3_RECORD_SIZE == QORV_WL3_IDS_OFFSET + 4 * QORV_WL3_ID_COUNT);
// API 3 ids then lie 4-byte aligned in the built-in buffer, as in a heap one.
static_assert(offsetof(qorv_rules_wl_t, static_buf) % 4 == 0);

// Binary search of `id` in `n` ids sorted in descending order (read unaligned).
bool search_desc(const unsigned char *ids, uint32_t n, uint32_t id)
{
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint32_t v = in_place::load<uint32_t>(ids + 4 * static_cast<size_t>(mid));
        if (id < v)
            lo = mid + 1;
        else if (id == v)
            return true;
        else
            hi = mid;
    }
    return false;
}

// One record as the reader sees it.
struct wl_record {
    std::string_view name;      // cut at its NUL, or at the end of its field
    bool name_terminated;       // a NUL follows `name` inside the field
    const unsigned char *entry; // what the map stores
    const unsigned char *ids;
    uint32_t id_count;
    bool empty_form; // listed as "name": []
};

void list_record(int fd, const wl_record &r, bool api3)
{
    int name_len = static_cast<int>(r.name.size());
    if (r.empty_form) {
        dprintf(fd, "\"%.*s\": []\n", name_len, r.name.data());
        return;
    }
    dprintf(fd, "\"%.*s\":\n", name_len, r.name.data());
    const void *first = r.ids;
    if (reinterpret_cast<uintptr_t>(first) % 4 == 0)
        dprintf(fd, "# rules padding ok [%p]\n", first);
    else
        dprintf(fd, "# rules bad padding warning [%p]\n", first);
    for (uint32_t i = 0; i < r.id_count; ++i) {
        uint32_t v = in_place::load<uint32_t>(r.ids + 4 * static_cast<size_t>(i));
        if (api3 && v == 0)
            continue;
        dprintf(fd, "- %u\n", v);
    }
}

void store(map_ptr_t *map, const wl_record &r)
{
    if (map == nullptr)
        return;
    // The map may be a record of a restored root, at any address.
    QORV_SET(map, staged, const_cast<unsigned char *>(r.entry));
    if (r.name_terminated) {
        (void)map_set_(QORV_AT(map, table), r.name.data(), QORV_AT(map, staged), sizeof(void *));
        return;
    }
    // The name fills its whole field: the key needs a terminated copy.
    try {
        std::string key(r.name);
        (void)map_set_(QORV_AT(map, table), key.c_str(), QORV_AT(map, staged), sizeof(void *));
    } catch (const std::bad_alloc &) {
        // Out of memory: the map stays as far as it got.
    }
}

void handle_record(map_ptr_t *map, int fd, const wl_record &r, bool api3)
{
    bool any_nonzero = false;
    for (uint32_t i = 0; i < r.id_count && !any_nonzero; ++i)
        any_nonzero = in_place::load<uint32_t>(r.ids + 4 * static_cast<size_t>(i)) != 0;
    wl_record rec = r;
    rec.empty_form = api3 ? !any_nonzero : r.id_count == 0;
    if (fd >= 0)
        list_record(fd, rec, api3);
    auto sort_ids = [&] {
        std::qsort(const_cast<unsigned char *>(rec.ids), rec.id_count, 4, qorv_wl_item_comp);
    };
    if (rec.name.empty() && qorv_rules_wl.global_entry == nullptr) {
        if (any_nonzero) {
            qorv_rules_wl.global_entry = rec.entry;
            sort_ids();
        } else {
            store(map, rec);
        }
        return;
    }
    if (any_nonzero)
        sort_ids();
    store(map, rec);
}

std::string_view cut_name(const unsigned char *field, size_t size, bool &terminated)
{
    const char *p = reinterpret_cast<const char *>(field);
    const void *nul = std::memchr(p, '\0', size);
    terminated = nul != nullptr;
    return std::string_view(p, terminated ? static_cast<const char *>(nul) - p : size);
}

void read_api3(map_ptr_t *map, int fd, const unsigned char *data, size_t have, uint64_t file_size)
{
    uint32_t size32 = static_cast<uint32_t>(file_size);
    if (size32 < 4 + QORV_WL3_RECORD_SIZE || (size32 - 4) % QORV_WL3_RECORD_SIZE != 0)
        return;
    uint32_t records = (size32 - 4) / QORV_WL3_RECORD_SIZE;
    for (uint32_t k = 0; k < records; ++k) {
        size_t off = 4 + static_cast<size_t>(QORV_WL3_RECORD_SIZE) * k;
        if (off + QORV_WL3_RECORD_SIZE > have)
            return; // the file shrank after its size was taken
        const unsigned char *rec = data + off;
        wl_record r{};
        r.name = cut_name(rec + QORV_WL3_NAME_OFFSET, QORV_WL3_NAME_SIZE, r.name_terminated);
        r.entry = rec + QORV_WL3_IDS_OFFSET;
        r.ids = r.entry;
        r.id_count = QORV_WL3_ID_COUNT;
        handle_record(map, fd, r, true);
    }
}

void read_api4(map_ptr_t *map, int fd, const unsigned char *data, size_t have)
{
    uint64_t end = have;
    uint64_t p = 4;
    for (;;) {
        if (p + 2 >= end)
            return; // the name field would not start before the end
        const uint16_t name_size = in_place::load<uint16_t>(data, p);
        uint64_t count_at = p + 2 + name_size;
        if (count_at + 1 >= end)
            return; // no count byte, or nothing after it
        uint32_t count = data[count_at];
        uint64_t next = count_at + 1 + 4ull * count;
        if (next > end)
            return; // the ids would run past the end
        wl_record r{};
        r.name = cut_name(data + p + 2, name_size, r.name_terminated);
        r.entry = data + count_at;
        r.ids = data + count_at + 1;
        r.id_count = count;
        handle_record(map, fd, r, false);
        p = next;
    }
}

// Frees a heap file buffer. The global entry and the current script's entry
// are dropped when they point into it, so no later test reads freed memory.
void free_heap_buffer()
{
    unsigned char *heap = qorv_rules_wl.buf;
    if (heap == qorv_rules_wl.static_buf || heap == nullptr)
        return;
    auto inside = [heap](const void *p) {
        return in_place::inside(heap, qorv_rules_wl.buf_cap, p, 1);
    };
    if (inside(qorv_rules_wl.global_entry))
        qorv_rules_wl.global_entry = nullptr;
    if (inside(qorv_cur_php_file.wl_entry))
        qorv_set_cur_php_wl_entry(nullptr);
    std::free(heap);
}

// Makes the buffer able to hold `size` bytes; false when allocation failed.
bool reserve_buffer(uint64_t size)
{
    if (static_cast<int64_t>(size) < static_cast<int64_t>(qorv_rules_wl.buf_cap) &&
        qorv_rules_wl.buf != nullptr)
        return true;
    free_heap_buffer();
    qorv_rules_wl.buf = qorv_rules_wl.static_buf;
    qorv_rules_wl.buf_cap = QORV_WL_STATIC_BUF_SIZE;
    if (size > SIZE_MAX)
        return false;
    void *fresh = std::malloc(size ? static_cast<size_t>(size) : 1);
    if (fresh == nullptr)
        return false;
    qorv_rules_wl.buf = static_cast<unsigned char *>(fresh);
    qorv_rules_wl.buf_cap = static_cast<uint32_t>(size);
    return true;
}

int read_whitelist(map_ptr_t *map, const char *path, int fd)
{
    if (path == nullptr)
        return 0;
    // A FIFO, device or oversized file is passed over like a missing one.
    opened_file f = open_regular(path, QORV_WHITELIST_MAX_SIZE);
    if (!f)
        return 0;
    if (fd >= 0)
        dprintf(fd, "---\n");
    uint64_t size = f.size;
    if (reserve_buffer(size)) {
        size_t have = read_up_to(f.fd.get(), qorv_rules_wl.buf, static_cast<size_t>(size));
        // Fewer than 4 bytes hold no version word: nothing is taken.
        if (have >= 4) {
            qorv_rules_wl.api_ver = in_place::load<uint32_t>(qorv_rules_wl.buf);
            if (fd >= 0)
                dprintf(fd, "# API_VER: %u\n", qorv_rules_wl.api_ver);
            if (qorv_rules_wl.api_ver == 3)
                read_api3(map, fd, qorv_rules_wl.buf, have, size);
            else if (qorv_rules_wl.api_ver == 4)
                read_api4(map, fd, qorv_rules_wl.buf, have);
        }
    }
    if (fd >= 0)
        dprintf(fd, "...\n");
    return 0;
}

} // namespace
} // namespace qorv

extern "C" {

void qorv_read_whitelist_from_file2(map_ptr_t *map, const char *path, int fd)
{
    (void)qorv::read_whitelist(map, path, fd < 0 ? -1 : fd);
}

int qorv_read_whitelist_from_file(map_ptr_t *map, const char *path)
{
    return qorv::read_whitelist(map, path, -1);
}

void qorv_free_rules_whitelist(map_ptr_t *map)
{
    // The global and current entries point into the whitelist being dropped;
    // keeping them would let a later test read a reused or freed buffer.
    qorv_rules_wl.global_entry = nullptr;
    qorv_set_cur_php_wl_entry(nullptr);
    if (map == nullptr)
        return;
    static const unsigned char zero[sizeof(map_ptr_t)] = {};
    if (std::memcmp(map, zero, sizeof zero) == 0)
        return;
    for (;;) {
        map_iter it = map_iter_();
        const char *key = map_next_(QORV_AT(map, table), &it);
        if (key == nullptr)
            break;
        map_remove_(QORV_AT(map, table), key);
    }
    map_deinit_(QORV_AT(map, table));
    std::memset(static_cast<void *>(map), 0, sizeof *map);
}

void qorv_free_wl_buffer(void)
{
    if (qorv_rules_wl.buf != qorv_rules_wl.static_buf && qorv_rules_wl.buf != nullptr) {
        qorv::free_heap_buffer();
        qorv_rules_wl.buf = qorv_rules_wl.static_buf;
        qorv_rules_wl.buf_cap = QORV_WL_STATIC_BUF_SIZE;
    }
}

int qorv_is_file_white_listed(uint32_t id)
{
    using qorv::search_desc;
    const auto *e = static_cast<const unsigned char *>(qorv_cur_php_file.wl_entry);
    const auto *g = static_cast<const unsigned char *>(qorv_rules_wl.global_entry);
    uint32_t ver = qorv_rules_wl.api_ver;
    if (e != nullptr) {
        if (ver == 3) {
            if (qorv::in_place::load<uint32_t>(e) == 0 || search_desc(e, QORV_WL3_ID_COUNT, id))
                return 1;
        } else if (ver == 4 && e[0] > 0) {
            if (qorv::in_place::load<uint32_t>(e + 1) == 0 || search_desc(e + 1, e[0], id))
                return 1;
        }
    }
    if (g != nullptr) {
        if (ver == 3) {
            if (search_desc(g, QORV_WL3_ID_COUNT, id))
                return 1;
        } else if (ver == 4 && g[0] > 0) {
            if (search_desc(g + 1, g[0], id))
                return 1;
        }
    }
    return 0;
}

int qorv_wl_item_comp(const void *a, const void *b)
{
    uint32_t x = qorv::in_place::load<uint32_t>(static_cast<const unsigned char *>(a));
    uint32_t y = qorv::in_place::load<uint32_t>(static_cast<const unsigned char *>(b));
    return x < y ? 1 : (x > y ? -1 : 0);
}

} // extern "C"
