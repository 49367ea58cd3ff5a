// The one-time check of a mapped compiled pattern database: every offset the
// readers follow lies inside the file, and every scanning image is whole,
// intact and of a platform this processor runs.
#include "rules/pd_file_check.h"

#include "rules/image_checksum.h"
#include "rules/pd_reader.h"
#include "shared-storage/in_place.h"

#include <hs/hs.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <unordered_set>

namespace {

using qorv::pd::absent;
using qorv::pd::i32;
using qorv::pd::u64;

// Bytes of a scanning image that must be present before the runtime may read
// its header (the header itself is shorter; its bytecode starts at 64).
constexpr uint64_t hs_header_min = 64;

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
                    ok = hs_deserialize_database_at(
                             bytes, bytes_len, static_cast<hs_database_t *>(mem)) == HS_SUCCESS;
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

} // namespace

bool qorv::pd_file_sound(const unsigned char *map, uint64_t size)
{
    return file_check(map, size).run();
}
