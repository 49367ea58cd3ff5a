// The compiled pattern database file: choice of location, mapping, the
// one-time check of every offset the readers follow, scratch space sizing,
// and the small read operations over the mapping.
#include "qorv/pd_database.h"

#include "qorv/db_location.h"
#include "qorv/install_dir.h"
#include "rules/image_checksum.h"
#include "rules/pd_hold.h"
#include "rules/pd_reader.h"
#include "rules/pd_rule_index.h"
#include "shared-storage/file_io.h"
#include "util/data_dir.h"
#include "util/install_generation.h"

#include <hs/hs.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <unordered_set>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(offsetof(qorv_pd_header, magic) == 0x00);
static_assert(offsetof(qorv_pd_header, format_version) == 0x08);
static_assert(offsetof(qorv_pd_header, db_sig) == 0x10);
static_assert(offsetof(qorv_pd_header, cond_words) == 0x14);
static_assert(offsetof(qorv_pd_header, first_confirm_id) == 0x18);
static_assert(offsetof(qorv_pd_header, init_cond_off) == 0x20);
static_assert(offsetof(qorv_pd_header, confirm_table_off) == 0x30);
static_assert(offsetof(qorv_pd_header, hs_db_list_off) == 0x38);
static_assert(offsetof(qorv_pd_header, exclude_db_off) == 0x40);
static_assert(offsetof(qorv_pd_header, domain_db_off) == 0x48);
static_assert(offsetof(qorv_pd_header, rinit_func_off) == 0x50);
static_assert(offsetof(qorv_pd_header, open_mode_func_off) == 0x58);
static_assert(offsetof(qorv_pd_header, func_offs) == 0x60);
static_assert(sizeof(qorv_pd_header) == 0x60);

static_assert(offsetof(qorv_pd_func, name_off) == 0x00);
static_assert(offsetof(qorv_pd_func, code) == 0x08);
static_assert(offsetof(qorv_pd_func, flags) == 0x10);
static_assert(offsetof(qorv_pd_func, flow_db_off) == 0x18);
static_assert(offsetof(qorv_pd_func, params_db_off) == 0x20);
static_assert(offsetof(qorv_pd_func, script_db_off) == 0x28);
static_assert(offsetof(qorv_pd_func, param1_db_off) == 0x30);
static_assert(offsetof(qorv_pd_func, param2_db_off) == 0x38);
static_assert(offsetof(qorv_pd_func, suppress_offs) == 0x40);
static_assert(sizeof(qorv_pd_func) == 0x40);

static_assert(offsetof(qorv_pd_rule, id) == 0x00);
static_assert(offsetof(qorv_pd_rule, action_mode) == 0x04);
static_assert(offsetof(qorv_pd_rule, level) == 0x08);
static_assert(offsetof(qorv_pd_rule, group_off) == 0x10);
static_assert(offsetof(qorv_pd_rule, info_off) == 0x18);
static_assert(offsetof(qorv_pd_rule, mask) == 0x20);
static_assert(sizeof(qorv_pd_rule) == 0x20);

static_assert(offsetof(qorv_pd_group, func_id) == 0x00);
static_assert(offsetof(qorv_pd_group, is_group) == 0x08);
static_assert(sizeof(qorv_pd_group) == 0x0C);

static_assert(offsetof(qorv_pd_suppress, bit) == 0x00);
static_assert(offsetof(qorv_pd_suppress, mask) == 0x08);
static_assert(sizeof(qorv_pd_suppress) == 0x08);

static_assert(offsetof(qorv_pd_confirm, bit) == 0x00);
static_assert(offsetof(qorv_pd_confirm, extra_off) == 0x08);
static_assert(offsetof(qorv_pd_confirm, pattern) == 0x10);
static_assert(sizeof(qorv_pd_confirm) == 0x10);

namespace {

using qorv::pd::absent;
using qorv::pd::i32;
using qorv::pd::u64;

constexpr size_t path_max = 4096;
// Bytes of a scanning image that must be present before the runtime may read
// its header (the header itself is shorter; its bytecode starts at 64).
constexpr uint64_t hs_header_min = 64;

// Process-wide state of the mapped database.
struct pd_state {
    const char *paths[2] = {nullptr, nullptr};
    const unsigned char *map = nullptr;
    uint64_t map_len = 0;
    int fd = -1;
    hs_scratch_t *scratch = nullptr;
    const qorv::pd_rule_index *rule_index = nullptr;
};
pd_state pd;

// The derived default locations, and the installation directory's generation
// they were derived at (none yet: they are derived on first use).
char default_versioned[path_max];
char default_top[path_max];
bool paths_ready = false;
uint64_t paths_generation = 0;
uint64_t data_changes = 0; // qorv::data_dir_changes() when the defaults were derived

// Database selection state shared with the rule-record loader.
int database_version = 0;
char current_db_path[path_max];

void derive_defaults();

void ensure_paths()
{
    if (!paths_ready) {
        qorv_pd_reset_default_paths();
    } else if (paths_generation != qorv::install_dir_generation()) {
        qorv_pd_reset_default_paths();
    } else if (data_changes != qorv::data_dir_changes()) {
        // Another generation of the same directory: the default paths follow
        // it, paths set by the caller stay.
        derive_defaults();
    }
}

// Checks a mapped file once: every offset the readers follow lies inside it.
class file_check {
public:
    file_check(const unsigned char *base, uint64_t size) : base_(base), size_(size) {}

    bool run()
    {
        if (size_ < sizeof(qorv_pd_header) + 8)
            return false;
        int32_t cw = i32(base_, offsetof(qorv_pd_header, cond_words));
        if (cw < 1 || cw > QORV_PD_MAX_COND_WORDS)
            return false;
        mask_bytes_ = static_cast<uint64_t>(cw) * 8;
        uint64_t init = u64(base_, offsetof(qorv_pd_header, init_cond_off));
        if (!absent(init) && !span(init, mask_bytes_))
            return false;
        uint64_t table = u64(base_, offsetof(qorv_pd_header, confirm_table_off));
        if (!absent(table) && !span(table, 0))
            return false;
        if (!list(offsetof(qorv_pd_header, hs_db_list_off), &file_check::image_present))
            return false;
        if (!image(u64(base_, offsetof(qorv_pd_header, exclude_db_off))) ||
            !image(u64(base_, offsetof(qorv_pd_header, domain_db_off))))
            return false;
        for (size_t field : {offsetof(qorv_pd_header, rinit_func_off),
                             offsetof(qorv_pd_header, open_mode_func_off)}) {
            uint64_t off = u64(base_, field);
            if (!absent(off) && !func(off))
                return false;
        }
        uint64_t end = 0;
        return walk(offsetof(qorv_pd_header, func_offs), &file_check::func, &end) &&
               platforms_accepted();
    }

private:
    using item_check = bool (file_check::*)(uint64_t);

    // [off, off + len) inside the file; off itself must be a byte of it.
    bool span(uint64_t off, uint64_t len) const
    {
        return off < size_ && qorv::in_place::inside(size_, off, len);
    }

    bool string(uint64_t off) const
    {
        return off < size_ && std::memchr(base_ + off, 0, size_ - off) != nullptr;
    }

    // A scanning image used in place: aligned, whole, accepted by the runtime.
    bool image(uint64_t off) const
    {
        if (absent(off))
            return true;
        if (off % 8 != 0 || !span(off, hs_header_min))
            return false;
        size_t len = 0;
        auto db = reinterpret_cast<const hs_database_t *>(base_ + off);
        return hs_database_size(db, &len) == HS_SUCCESS && span(off, len) &&
               bytecode_inside(off, len) && intact(off, len);
    }

    // The runtime's database header gives the bytecode's length (32 bits at 8)
    // and its offset from the header (32 bits at 36); the runtime follows both
    // unchecked, so the bytecode must lie inside the image.
    bool bytecode_inside(uint64_t off, uint64_t len) const
    {
        const auto code_len = qorv::pd::load<uint32_t>(base_, off + 8);
        const auto code_off = qorv::pd::load<uint32_t>(base_, off + 36);
        return code_off >= 40 && qorv::in_place::inside(len, code_off, code_len);
    }

    // Whether the image's bytecode still has the checksum the runtime gave it
    // when it was compiled (32 bits at 24). Used in place, an image is never
    // checksummed by the runtime, and damaged bytecode crashes it: one
    // streaming pass over the bytecode in the mapping, no copy. Each image is
    // checked once however often the file names it. The image's platform
    // (64 bits at 16) is noted for platforms_accepted.
    bool intact(uint64_t off, uint64_t len) const
    {
        for (size_t i = 0; i < intact_count_ && i < max_remembered; ++i)
            if (intact_[i] == off)
                return true;
        const auto code_len = qorv::pd::load<uint32_t>(base_, off + 8);
        const auto code_off = qorv::pd::load<uint32_t>(base_, off + 36);
        if (qorv::image_checksum(base_ + off + code_off, code_len) !=
            qorv::pd::load<uint32_t>(base_, off + 24))
            return false;
        if (!note_platform(qorv::pd::load<uint64_t>(base_, off + 16), off, len))
            return false;
        if (intact_count_ < max_remembered)
            intact_[intact_count_++] = off;
        return true;
    }

    // Keeps, for each platform the images name, the smallest image naming it.
    // More platforms than a file of one writer holds: refused.
    bool note_platform(uint64_t platform, uint64_t off, uint64_t len) const
    {
        for (size_t i = 0; i < platform_count_; ++i)
            if (platforms_[i].platform == platform) {
                if (len < platforms_[i].len)
                    platforms_[i] = {platform, off, len};
                return true;
            }
        if (platform_count_ == max_platforms)
            return false;
        platforms_[platform_count_++] = {platform, off, len};
        return true;
    }

    // Whether the runtime runs images of every platform noted: the smallest
    // image of each goes through the runtime's own check of a serialised
    // copy (which tests the platform against this processor). Copies one
    // small image per platform, at open time only.
    bool platforms_accepted() const
    {
        for (size_t i = 0; i < platform_count_; ++i) {
            auto db = reinterpret_cast<const hs_database_t *>(base_ + platforms_[i].off);
            char *bytes = nullptr;
            size_t bytes_len = 0;
            if (hs_serialize_database(db, &bytes, &bytes_len) != HS_SUCCESS)
                return false;
            size_t need = 0;
            bool ok = false;
            if (hs_serialized_database_size(bytes, bytes_len, &need) == HS_SUCCESS) {
                // The runtime wants its database memory 8-byte aligned.
                if (void *mem = std::aligned_alloc(64, (need + 63) / 64 * 64)) {
                    ok = hs_deserialize_database_at(bytes, bytes_len,
                                                    static_cast<hs_database_t *>(mem)) ==
                         HS_SUCCESS;
                    std::free(mem);
                }
            }
            std::free(bytes);
            if (!ok)
                return false;
        }
        return true;
    }

    bool image_present(uint64_t off) { return image(off); }

    // Walks 8-byte offsets from `at` up to an absent one, checking each item;
    // `*end` receives the position after the end mark.
    bool walk(uint64_t at, item_check check, uint64_t *end)
    {
        for (;; at += 8) {
            if (!span(at, 8))
                return false;
            uint64_t off = u64(base_, at);
            if (absent(off)) {
                *end = at + 8;
                return true;
            }
            if (!(this->*check)(off))
                return false;
        }
    }

    // A list whose start is named by the header field at `field`.
    bool list(size_t field, item_check check)
    {
        uint64_t off = u64(base_, field);
        uint64_t end = 0;
        return absent(off) || walk(off, check, &end);
    }

    // A function entry and everything it names. Each entry is checked once
    // however often the file names it (a file that names one long entry many
    // times costs the entry once, not once per naming).
    bool func(uint64_t off)
    {
        if (checked_funcs_.count(off) != 0)
            return true;
        if (!func_once(off))
            return false;
        try {
            checked_funcs_.insert(off);
        } catch (const std::bad_alloc &) {
            // Not remembered: a later naming checks the entry again.
        }
        return true;
    }

    bool func_once(uint64_t off)
    {
        if (!span(off, sizeof(qorv_pd_func)))
            return false;
        const unsigned char *e = base_ + off;
        uint64_t name = u64(e, offsetof(qorv_pd_func, name_off));
        if (!absent(name) && !string(name))
            return false;
        for (size_t field :
             {offsetof(qorv_pd_func, flow_db_off), offsetof(qorv_pd_func, params_db_off),
              offsetof(qorv_pd_func, script_db_off), offsetof(qorv_pd_func, param1_db_off),
              offsetof(qorv_pd_func, param2_db_off)})
            if (!image(u64(e, field)))
                return false;
        uint64_t rules_at = 0, end = 0;
        return walk(off + sizeof(qorv_pd_func), &file_check::suppress, &rules_at) &&
               walk(rules_at, &file_check::rule, &end);
    }

    bool suppress(uint64_t off) { return span(off, sizeof(qorv_pd_suppress) + mask_bytes_); }

    bool rule(uint64_t off)
    {
        if (!span(off, sizeof(qorv_pd_rule) + mask_bytes_))
            return false;
        uint64_t group = u64(base_ + off, offsetof(qorv_pd_rule, group_off));
        if (!absent(group) && !span(group, sizeof(qorv_pd_group)))
            return false;
        uint64_t info = u64(base_ + off, offsetof(qorv_pd_rule, info_off));
        return absent(info) || span(info, 0);
    }

    const unsigned char *base_;
    uint64_t size_;
    uint64_t mask_bytes_ = 0;
    // Offsets of images already found intact (a file naming more images than
    // this is still checked whole, only more slowly).
    static constexpr size_t max_remembered = 64;
    mutable uint64_t intact_[max_remembered] = {};
    mutable size_t intact_count_ = 0;
    struct platform_image {
        uint64_t platform, off, len;
    };
    static constexpr size_t max_platforms = 8;
    mutable platform_image platforms_[max_platforms] = {};
    mutable size_t platform_count_ = 0;
    std::unordered_set<uint64_t> checked_funcs_;
};

void release_mapping()
{
    qorv::pd_held held = qorv::pd_detach();
    qorv::pd_release(held);
}

bool header_matches(const unsigned char *map, uint64_t size)
{
    return size >= 16 && u64(map, offsetof(qorv_pd_header, magic)) == QORV_PD_MAGIC &&
           u64(map, offsetof(qorv_pd_header, format_version)) == QORV_PD_FORMAT_VERSION;
}

// One scratch space grown over every image of the list; null when the list
// is absent or an allocation fails.
hs_scratch_t *build_scratch(const unsigned char *map)
{
    uint64_t at = u64(map, offsetof(qorv_pd_header, hs_db_list_off));
    if (absent(at))
        return nullptr;
    hs_scratch_t *scratch = nullptr;
    for (;; at += 8) {
        uint64_t off = u64(map, at);
        if (absent(off))
            return scratch;
        auto db = reinterpret_cast<const hs_database_t *>(map + off);
        if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
            if (scratch != nullptr)
                hs_free_scratch(scratch);
            return nullptr;
        }
    }
}

} // namespace

qorv::pd_held qorv::pd_detach()
{
    pd_held held;
    held.map = ::pd.map;
    held.map_len = ::pd.map_len;
    held.fd = ::pd.fd;
    held.scratch = ::pd.scratch;
    held.rule_index = ::pd.rule_index;
    ::pd.scratch = nullptr;
    ::pd.rule_index = nullptr;
    ::pd.map = nullptr;
    ::pd.map_len = 0;
    ::pd.fd = -1;
    return held;
}

void qorv::pd_attach(const pd_held &held)
{
    release_mapping();
    ::pd.map = held.map;
    ::pd.map_len = held.map_len;
    ::pd.fd = held.fd;
    ::pd.scratch = held.scratch;
    ::pd.rule_index = held.rule_index;
}

void qorv::pd_release(pd_held &held)
{
    if (held.scratch != nullptr)
        hs_free_scratch(held.scratch);
    pd_free_rule_index(held.rule_index);
    unique_mapping map(const_cast<unsigned char *>(held.map), held.map_len);
    unique_fd fd(held.fd);
    held = pd_held{};
}

namespace {
void derive_defaults()
{
    qorv::data_path(default_versioned, sizeof default_versioned,
                    "sigs/PA_RULES_VERSION/.rules.v2");
    qorv::data_path(default_top, sizeof default_top, ".rules.v2");
    data_changes = qorv::data_dir_changes();
}
} // namespace

extern "C" void qorv_pd_reset_default_paths(void)
{
    derive_defaults();
    pd.paths[0] = default_versioned;
    pd.paths[1] = default_top;
    paths_ready = true;
    paths_generation = qorv::install_dir_generation();
}

extern "C" void qorv_pd_set_v2_database_paths(const char *versioned_path, const char *top_path)
{
    ensure_paths();
    if (versioned_path != nullptr)
        pd.paths[0] = versioned_path;
    if (top_path != nullptr)
        pd.paths[1] = top_path;
}

extern "C" const char *qorv_pd_get_versioned_path(void)
{
    ensure_paths();
    return pd.paths[0];
}

extern "C" const char *qorv_pd_get_top_path(void)
{
    ensure_paths();
    return pd.paths[1];
}

extern "C" int qorv_pd_database_init(void)
{
    ensure_paths();
    // A result of 0 always leaves nothing mapped, so an earlier database is
    // released even when no file is found or the processor is refused.
    void *hint = const_cast<unsigned char *>(pd.map);
    const char *chosen = qorv_choose_db_location(pd.paths[0], pd.paths[1]);
    if (chosen == nullptr) {
        release_mapping();
        return 0;
    }
    qorv_set_current_db_path(chosen);
    if (hs_valid_platform() != HS_SUCCESS) {
        release_mapping();
        return 0;
    }
    release_mapping();

    qorv::opened_file f = qorv::open_regular(chosen, QORV_PD_DATABASE_MAX_SIZE);
    if (!f || f.size == 0)
        return 0;
    qorv::unique_mapping m =
        qorv::unique_mapping::map(hint, f.size, PROT_READ, MAP_PRIVATE, f.fd.get());
    if (!m)
        return 0;
    const unsigned char *map = m.bytes();
    if (!header_matches(map, f.size) || !file_check(map, f.size).run())
        return 0;
    // From here the process-wide state owns the mapping and the descriptor;
    // pd_release gives them back to owners when the database goes.
    pd.map = static_cast<const unsigned char *>(m.release());
    pd.map_len = f.size;
    pd.fd = f.fd.release();
    pd.scratch = build_scratch(map);
    pd.rule_index = qorv::pd_build_rule_index(
        map, static_cast<uint64_t>(i32(map, offsetof(qorv_pd_header, cond_words))));
    return 1;
}

extern "C" void qorv_pd_database_deinit(void)
{
    release_mapping();
}

extern "C" int qorv_pd_database_is_mapped(void)
{
    return pd.map != nullptr;
}

const qorv::pd_rule_index *qorv::pd_current_rule_index() noexcept
{
    return ::pd.rule_index;
}

extern "C" const qorv_pd_header *qorv_pd_database_header(void)
{
    return reinterpret_cast<const qorv_pd_header *>(pd.map);
}

extern "C" const unsigned char *qorv_pd_database_map(void)
{
    return pd.map;
}

extern "C" uint64_t qorv_pd_database_map_len(void)
{
    return pd.map_len;
}

extern "C" int qorv_pd_database_fd(void)
{
    return pd.fd;
}

extern "C" struct hs_scratch *qorv_pd_database_scratch(void)
{
    return pd.scratch;
}

extern "C" const void *qorv_pd_database_span(uint64_t off, uint64_t len)
{
    if (absent(off) || off >= pd.map_len || !qorv::in_place::inside(pd.map_len, off, len))
        return nullptr;
    return pd.map + off;
}

extern "C" void qorv_set_database_version(int version)
{
    database_version = version;
}

extern "C" int qorv_get_database_version(void)
{
    return database_version;
}

extern "C" const char *qorv_get_current_db_path(void)
{
    return current_db_path;
}

extern "C" void qorv_set_current_db_path(const char *path)
{
    if (path == nullptr)
        return;
    size_t len = strnlen(path, path_max - 1);
    std::memmove(current_db_path, path, len);
    current_db_path[len] = '\0';
}

extern "C" int qorv_pd_database_is_db_func(const qorv_pd_func *entry)
{
    if (entry == nullptr)
        return 0;
    return (u64(entry, offsetof(qorv_pd_func, flags)) & QORV_PD_F_DB_FUNC) != 0;
}

extern "C" void qorv_pd_database_make_info(const qorv_pd_func *entry, char *info)
{
    uint64_t flags = u64(entry, offsetof(qorv_pd_func, flags));
    info[0] = qorv::pd::load<char>(entry, offsetof(qorv_pd_func, code));
    info[1] = flags == 0 ? '0' : 'd';
    char c = 0x30;
    if (flags & QORV_PD_F_LISTED)
        c += 0x10;
    if (flags & QORV_PD_F_PARAM_TESTS)
        c += 0x10;
    info[2] = c;
}

extern "C" int qorv_pd_database_func_foreach(qorv_func_foreach_cb cb)
{
    if (pd.map == nullptr)
        return 0;
    auto report = [cb](uint64_t off) {
        auto entry = reinterpret_cast<const qorv_pd_func *>(pd.map + off);
        uint64_t name = u64(entry, offsetof(qorv_pd_func, name_off));
        uint64_t flags = u64(entry, offsetof(qorv_pd_func, flags));
        char code = qorv::pd::load<char>(entry, offsetof(qorv_pd_func, code));
        cb(absent(name) ? nullptr : reinterpret_cast<const char *>(pd.map + name), nullptr,
           code != 0 ? 1 : 0, static_cast<int>(flags & QORV_PD_F_LISTED), entry);
    };
    uint64_t fopen_off = u64(pd.map, offsetof(qorv_pd_header, open_mode_func_off));
    if (!absent(fopen_off))
        report(fopen_off);
    for (uint64_t at = offsetof(qorv_pd_header, func_offs);; at += 8) {
        uint64_t off = u64(pd.map, at);
        if (absent(off))
            break;
        report(off);
    }
    return 1;
}
