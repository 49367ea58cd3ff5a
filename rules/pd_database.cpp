// The compiled pattern database file: choice of location, mapping, the
// one-time check of every offset the readers follow, scratch space sizing,
// and the small read operations over the mapping.
#include "qorv/pd_database.h"

#include "qorv/db_location.h"
#include "qorv/install_dir.h"
#include "rules/pd_file_check.h"
#include "rules/pd_hold.h"
#include "rules/pd_reader.h"
#include "rules/pd_rule_index.h"
#include "shared-storage/file_io.h"
#include "util/data_dir.h"
#include "util/install_generation.h"

#include <hs/hs.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The readers below fetch fields with offsetof from raw mapped bytes, so a compiler that laid
// these structs out differently would read the wrong bytes without any error. func_offs starts at
// 0x60, which is also the struct's size, so the function offsets follow the fixed header directly.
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

// The size of 0x0C is not a multiple of 8, so the struct's alignment is at most 4 and an array of
// these records steps by 12 bytes.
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

// Process-wide state of the mapped database.
struct pd_state {
    // Index 0 is the versioned location and index 1 the top one. Only pointers are kept, so a
    // string given by a caller must outlive its use here.
    const char *paths[2] = {nullptr, nullptr};
    // Null means no database is in use; the length, descriptor, scratch space and rule index
    // belong to this mapping and are replaced together with it.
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

// Called before each use of the paths. A changed installation directory resets both entries,
// dropping paths set by the caller, while a changed data generation only rewrites the default
// buffers.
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

// Going through a detach empties the process-wide state before anything is freed, so the globals
// never point at a released mapping.
void release_mapping()
{
    qorv::pd_held held = qorv::pd_detach();
    qorv::pd_release(held);
}

bool header_matches(const unsigned char *map, uint64_t size)
{
    // The 16 bytes cover the two 8-byte reads that follow, at offsets 0x00 and 0x08; the size test
    // must stay first so that a shorter file is not read past its end.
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
    // The list is a run of 8-byte offsets ended by an absent entry, with no stored count. Nothing
    // here bounds the walk, so it may run only on a file that pd_file_sound has accepted.
    for (;; at += 8) {
        uint64_t off = u64(map, at);
        if (absent(off))
            return scratch;
        auto db = reinterpret_cast<const hs_database_t *>(map + off);
        // Hyperscan enlarges an existing scratch space when the next database needs more, so
        // passing the same pointer each time leaves one that fits every image.
        if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
            if (scratch != nullptr)
                hs_free_scratch(scratch);
            return nullptr;
        }
    }
}

} // namespace

// Hands over ownership of the mapping and all that depends on it. The paths, the version and the
// current database path stay as they are.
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

// Whatever is mapped now is released first. `held` is const and keeps its pointers, so after this
// call the caller must not release it too.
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
    // These owners unmap the file and close the descriptor at the end of the function, after the
    // scratch space and the rule index have gone.
    unique_mapping map(const_cast<unsigned char *>(held.map), held.map_len);
    unique_fd fd(held.fd);
    // Clearing the struct keeps the caller from holding pointers to what has just been freed.
    held = pd_held{};
}

namespace {
void derive_defaults()
{
    // The buffers are rewritten in place, so an entry of pd.paths that points at one shows the new
    // path without being assigned again, and an entry set by the caller is untouched.
    qorv::data_path(default_versioned, sizeof default_versioned, qorv::layout::versioned_compiled);
    qorv::data_path(default_top, sizeof default_top, qorv::layout::compiled_file);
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
    // Must come before the assignments: otherwise the first later use would derive the defaults
    // and overwrite the paths set here.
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
    // Recorded before the processor and the file are checked, so a result of 0 can still leave the
    // current path changed.
    qorv_set_current_db_path(chosen);
    if (hs_valid_platform() != HS_SUCCESS) {
        release_mapping();
        return 0;
    }
    // The old mapping has to go before the new one is made, so that its address, passed as the
    // hint, is free to be used again. It is only a hint: the kernel may choose another address.
    release_mapping();

    qorv::opened_file f = qorv::open_regular(chosen, QORV_PD_DATABASE_MAX_SIZE);
    if (!f || f.size == 0)
        return 0;
    qorv::unique_mapping m =
        qorv::unique_mapping::map(hint, f.size, PROT_READ, MAP_PRIVATE, f.fd.get());
    if (!m)
        return 0;
    const unsigned char *map = m.bytes();
    // The cheap header test runs first and keeps the full check to files of the expected format.
    // On failure nothing has been published yet, and the local owners clean up.
    if (!header_matches(map, f.size) || !qorv::pd_file_sound(map, f.size))
        return 0;
    // From here the process-wide state owns the mapping and the descriptor;
    // pd_release gives them back to owners when the database goes.
    pd.map = static_cast<const unsigned char *>(m.release());
    pd.map_len = f.size;
    pd.fd = f.fd.release();
    // A null scratch space does not fail the load: the function still returns 1, so users of the
    // scratch must allow for null.
    pd.scratch = build_scratch(map);
    pd.rule_index = qorv::pd_build_rule_index(
        map, f.size, static_cast<uint64_t>(i32(map, offsetof(qorv_pd_header, cond_words))));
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
    // The header sits at offset 0 of the file, so this is null exactly when nothing is mapped;
    // qorv_get_current_db_sig relies on that to fall back to the loaded root.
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
    // An offset equal to the length is refused even for an empty span: with 4096 bytes mapped,
    // offset 4096 and length 0 give null. With nothing mapped the length is 0, so every offset is
    // refused.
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
    // A path longer than 4095 bytes is cut to leave room for the terminator. memmove allows the
    // argument to be the very buffer that qorv_get_current_db_path returns.
    size_t len = strnlen(path, path_max - 1);
    std::memmove(current_db_path, path, len);
    current_db_path[len] = '\0';
}

extern "C" int qorv_pd_database_is_db_func(const qorv_pd_func *entry)
{
    if (entry == nullptr)
        return 0;
    // The comparison is made in 64 bits; returning the masked flags as an int could lose a high
    // bit.
    return (u64(entry, offsetof(qorv_pd_func, flags)) & QORV_PD_F_DB_FUNC) != 0;
}

// Writes exactly three characters and no terminator. Unlike qorv_pd_database_is_db_func, it needs
// a non-null entry.
extern "C" void qorv_pd_database_make_info(const qorv_pd_func *entry, char *info)
{
    uint64_t flags = u64(entry, offsetof(qorv_pd_func, flags));
    info[0] = qorv::pd::load<char>(entry, offsetof(qorv_pd_func, code));
    info[1] = flags == 0 ? '0' : 'd';
    // Each of the two flags adds 0x10 to '0' (0x30): one gives '@' (0x40), both give 'P' (0x50).
    // With '@' alone, the caller cannot tell which flag was set.
    char c = 0x30;
    if (flags & QORV_PD_F_LISTED)
        c += 0x10;
    if (flags & QORV_PD_F_PARAM_TESTS)
        c += 0x10;
    info[2] = c;
}

extern "C" int qorv_pd_database_func_foreach(qorv_func_foreach_cb cb)
{
    // The 0 tells qorv_func_foreach to walk the loaded root's maps instead; a mapped database
    // returns 1 even if it lists no functions.
    if (pd.map == nullptr)
        return 0;
    auto report = [cb](uint64_t off) {
        auto entry = reinterpret_cast<const qorv_pd_func *>(pd.map + off);
        uint64_t name = u64(entry, offsetof(qorv_pd_func, name_off));
        uint64_t flags = u64(entry, offsetof(qorv_pd_func, flags));
        char code = qorv::pd::load<char>(entry, offsetof(qorv_pd_func, code));
        // The listed argument is the masked flag bit itself, so callbacks should test it for
        // non-zero and not compare it with 1.
        cb(absent(name) ? nullptr : reinterpret_cast<const char *>(pd.map + name), nullptr,
           code != 0 ? 1 : 0, static_cast<int>(flags & QORV_PD_F_LISTED), entry);
    };
    // This entry has its own header field and is reported before those of the function list.
    uint64_t fopen_off = u64(pd.map, offsetof(qorv_pd_header, open_mode_func_off));
    if (!absent(fopen_off))
        report(fopen_off);
    // Reads offsets at 0x60, 0x68, 0x70 and so on until an absent one ends the list.
    for (uint64_t at = offsetof(qorv_pd_header, func_offs);; at += 8) {
        uint64_t off = u64(pd.map, at);
        if (absent(off))
            break;
        report(off);
    }
    return 1;
}
