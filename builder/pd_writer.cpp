// Writer of compiled pattern database files.
#include "builder/pd_writer.h"

#include "qorv/pd_database.h"
#include "shared-storage/in_place.h"

#include <hs/hs.h>
#include <pcre.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <algorithm>

namespace qorv::builder {
namespace {

// Lets unique_ptr own C allocations: the buffer from hs_serialize_database, which comes from
// malloc unless another allocator is set, and the block from std::aligned_alloc. Both must be
// released with free, not delete.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// Compiles one scanning database and returns its in-memory image as it must
// lie in the file: made at a 64-byte aligned address, so that copied to a
// 64-byte aligned file offset its bytecode keeps that alignment.
std::vector<unsigned char> compile_image(const pd_scan_db &sdb, size_t index,
                                         const hs_platform_info_t *platform)
{
    // An empty pattern list is refused here so that the error can name the index of the scanning
    // database.
    if (sdb.patterns.empty())
        throw pd_build_error("scanning database " + std::to_string(index) + " has no pattern");
    // Passing no platform to Hyperscan would tune the code for the machine that runs the build.
    // This generic target, without CPU features, takes its place when the caller gives none.
    hs_platform_info_t generic{};
    generic.tune = HS_TUNE_FAMILY_GENERIC;
    generic.cpu_features = 0;
    // The form of each pattern in use: 0 its expression, k its fallback k - 1.
    std::vector<size_t> form(sdb.patterns.size(), 0);
    // The runtime's parse refuses most forms it cannot compile, far more
    // cheaply than a compile of the whole image.
    for (size_t i = 0; i < sdb.patterns.size(); ++i) {
        const pd_pattern &p = sdb.patterns[i];
        // The loop stops at the last fallback without probing it, because there would be nothing
        // left to move on to. A pattern without fallbacks is not probed at all, and its errors
        // surface in the compile below.
        for (; form[i] < p.fallbacks.size(); ++form[i]) {
            const char *expr =
                form[i] == 0 ? p.expression.c_str() : p.fallbacks[form[i] - 1].first.c_str();
            const unsigned f = form[i] == 0 ? p.flags : p.fallbacks[form[i] - 1].second;
            hs_expr_info_t *info = nullptr;
            hs_compile_error_t *err = nullptr;
            if (hs_expression_info(expr, f, &info, &err) == HS_SUCCESS) {
                // The info block is allocated by the library for the caller. Only the verdict
                // matters here, so it is dropped at once.
                std::free(info);
                break;
            }
            hs_free_compile_error(err);
        }
    }
    hs_database_t *db = nullptr;
    // Each round either succeeds, moves one pattern to its next fallback, or throws. Since forms
    // only move forward and each list is finite, the loop ends.
    for (;;) {
        // The arrays are rebuilt in each round because the form of a pattern may have changed.
        // They hold pointers into the strings of sdb, which stay in place throughout.
        std::vector<const char *> exprs;
        std::vector<unsigned int> flags, ids;
        for (size_t i = 0; i < sdb.patterns.size(); ++i) {
            const pd_pattern &p = sdb.patterns[i];
            exprs.push_back(form[i] == 0 ? p.expression.c_str()
                                         : p.fallbacks[form[i] - 1].first.c_str());
            flags.push_back(form[i] == 0 ? p.flags : p.fallbacks[form[i] - 1].second);
            ids.push_back(p.id);
        }
        hs_compile_error_t *err = nullptr;
        if (hs_compile_multi(exprs.data(), flags.data(), ids.data(),
                             static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                             platform ? platform : &generic, &db, &err) == HS_SUCCESS)
            break;
        // Hyperscan reports the index of the offending expression, or a negative number when the
        // error belongs to no single one. A negative index must not reach form or patterns, so
        // such an error goes straight to the throw.
        const int bad = err ? err->expression : -1;
        if (bad >= 0 && form[static_cast<size_t>(bad)] <
                            sdb.patterns[static_cast<size_t>(bad)].fallbacks.size()) {
            // Refused: the next form of that pattern, and the image again.
            ++form[static_cast<size_t>(bad)];
            hs_free_compile_error(err);
            continue;
        }
        // The message is copied into a string before the error block that holds it is freed.
        std::string msg = "scanning database " + std::to_string(index) + ": " +
                          (err && err->message ? err->message : "compile failed");
        if (bad >= 0)
            msg += " in '" + std::string(exprs[static_cast<size_t>(bad)]) + "'";
        hs_free_compile_error(err);
        throw pd_build_error(msg);
    }
    char *ser = nullptr;
    size_t ser_len = 0, size = 0;
    hs_error_t rc = hs_serialize_database(db, &ser, &ser_len);
    // The serialised copy is all that is needed from here on. Freeing the database before rc is
    // examined keeps the failure path from leaking it.
    hs_free_database(db);
    std::unique_ptr<char, free_deleter> ser_owner(ser);
    // The size asked for here is that of the database once deserialised, which is what the aligned
    // block must hold, not the length of the serialised stream.
    if (rc != HS_SUCCESS || hs_serialized_database_size(ser, ser_len, &size) != HS_SUCCESS)
        throw pd_build_error("scanning database " + std::to_string(index) +
                             ": serialisation failed");
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 1000
    // bytes become (1000 + 63) / 64 * 64 = 1024.
    std::unique_ptr<void, free_deleter> mem(std::aligned_alloc(64, (size + 63) / 64 * 64));
    if (!mem)
        throw pd_build_error("out of memory");
    auto placed = static_cast<hs_database_t *>(mem.get());
    // Deserialising at the aligned address lays the bytecode out for that alignment. The size is
    // then read again from the placed database, so that the rounding bytes at the end of the block
    // stay out of the image.
    if (hs_deserialize_database_at(ser, ser_len, placed) != HS_SUCCESS ||
        hs_database_size(placed, &size) != HS_SUCCESS)
        throw pd_build_error("scanning database " + std::to_string(index) + ": placement failed");
    auto bytes = static_cast<const unsigned char *>(mem.get());
    return {bytes, bytes + size};
}

// The set of all 256 byte values, bit b % 64 of word b / 64. It is the answer for "not known", as
// it rules out no input.
constexpr std::array<uint64_t, 4> every_byte = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0},
                                                ~uint64_t{0}};

// The first bytes of the non-empty texts on which the confirmation can
// match, run anchored at their start: its fixed first byte (with the other
// case of a letter) or its study's table of starting bytes; every byte when
// the library knows neither (the expression may match the empty text, start
// at a line start, be anchored itself...).
std::array<uint64_t, 4> first_bytes_of(const pd_confirm &c)
{
    const char *err = nullptr;
    int err_off = 0;
    pcre *re = pcre_compile(c.expression.c_str(), c.options, &err, &err_off, nullptr);
    if (re == nullptr)
        return every_byte; // refused with its reason when the records are written
    std::array<uint64_t, 4> out{};
    // Byte 'a' (97) sets bit 33 of word 1, and its other case 'A' (65) sets bit 1 of the same
    // word.
    auto add = [&](unsigned b) { out[b / 64] |= uint64_t{1} << (b % 64); };
    int flags = 0;
    uint32_t first = 0;
    unsigned long options = 0;
    // The options are read back from the compiled expression rather than from c.options, since a
    // pattern can switch on UTF-8 itself with a leading (*UTF8).
    pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, &options);
    const uint32_t first_max = (options & PCRE_UTF8) ? 128 : 256; // beyond: not one byte
    // A flags value of 1 means that PCRE found a fixed first character. Value 2 (matches only at
    // the start or after a newline) and 0 (nothing known) go on to the study below.
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &flags) == 0 && flags == 1 &&
        pcre_fullinfo(re, nullptr, PCRE_INFO_FIRSTCHARACTER, &first) == 0 && first < first_max) {
        add(first);
        // The other case is added whether or not the expression ignores case. The set may be too
        // wide, but it must not miss a byte that can start a match.
        if (std::isalpha(static_cast<int>(first)))
            add(static_cast<unsigned>(first ^ 0x20));
        pcre_free(re);
        return out;
    }
    // pcre_study returns null when it has nothing to add, as well as on an error. Both end in the
    // full set, as does a study without a table of starting bytes.
    pcre_extra *study = pcre_study(re, 0, &err);
    const unsigned char *table = nullptr;
    if (study == nullptr || pcre_fullinfo(re, study, PCRE_INFO_FIRSTTABLE, &table) != 0 ||
        table == nullptr) {
        out = every_byte;
    } else {
        // PCRE's table has one bit per byte value in 32 bytes, lowest bit first. It is carried
        // over bit by bit into the 64-bit words, which does not depend on the byte order of the
        // machine.
        for (unsigned b = 0; b < 256; ++b)
            if (table[b / 8] & (1u << (b % 8)))
                add(b);
    }
    // The table lies inside the study data, so this can only be freed after the loop above has
    // read it.
    pcre_free_study(study);
    pcre_free(re);
    return out;
}

// Returns the compiled expression as raw bytes. PCRE keeps a compiled pattern in one block whose
// length is PCRE_INFO_SIZE, so a plain copy holds all of it.
std::vector<unsigned char> compile_confirm(const pd_confirm &c)
{
    const char *err = nullptr;
    int err_off = 0;
    pcre *re = pcre_compile(c.expression.c_str(), c.options, &err, &err_off, nullptr);
    if (re == nullptr)
        throw pd_build_error("confirmation of id " + std::to_string(c.id) + ": '" + c.expression +
                             "': " + (err ? err : "does not compile"));
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    auto bytes = reinterpret_cast<const unsigned char *>(re);
    std::vector<unsigned char> out(bytes, bytes + size);
    pcre_free(re);
    return out;
}

// Builds the file in one growing byte buffer. Places are kept as offsets, not pointers, because
// each growth may move the buffer. Records are written as they are reached, while references to
// scanning images are only noted and filled in at the end, when the images have their offsets. An
// object serves for a single build(), which moves the buffer out and leaves the lookup tables
// filled.
class layout {
public:
    explicit layout(const pd_database &db) : db_(db)
    {
        // Checked before the conversion to size_t, where a negative count would turn into a huge
        // one. Every mask size and record length below is computed from cw_.
        if (db.cond_words < 1 || db.cond_words > QORV_PD_MAX_COND_WORDS)
            throw pd_build_error("cond_words " + std::to_string(db.cond_words) + " out of range");
        cw_ = static_cast<size_t>(db.cond_words);
    }

    std::vector<unsigned char> build()
    {
        // Scanning databases with the same patterns share one image.
        std::vector<std::vector<unsigned char>> images;
        std::vector<size_t> first_of; // a scanning database of each image
        {
            std::map<std::string, size_t> seen;
            for (size_t i = 0; i < db_.scan_dbs.size(); ++i) {
                // images.size() is the index the new image will get if the key is new; otherwise
                // the stored index is kept. For scanning databases A, B, A this gives image_of_ =
                // 0, 1, 0 and first_of = 0, 1.
                auto [it, added] = seen.emplace(key_of(db_.scan_dbs[i]), images.size());
                if (added) {
                    images.push_back(compile_image(db_.scan_dbs[i], i, db_.platform));
                    first_of.push_back(i);
                }
                image_of_.push_back(it->second);
            }
        }

        // Header and its function list.
        reserve(sizeof(qorv_pd_header) + 8 * (db_.listed_funcs.size() + 1), 8);
        put64(offsetof(qorv_pd_header, magic), QORV_PD_MAGIC);
        put64(offsetof(qorv_pd_header, format_version), QORV_PD_FORMAT_VERSION);
        put32(offsetof(qorv_pd_header, db_sig), static_cast<uint32_t>(db_.db_sig));
        put32(offsetof(qorv_pd_header, cond_words), static_cast<uint32_t>(db_.cond_words));
        put32(offsetof(qorv_pd_header, first_confirm_id), db_.first_confirm_id);
        put64(sizeof(qorv_pd_header) + 8 * db_.listed_funcs.size(), QORV_PD_ABSENT);

        // All function entries are written before any offset is stored in the header or its list,
        // since both look them up in func_off by index.
        std::vector<uint64_t> func_off;
        for (const pd_func &f : db_.funcs)
            func_off.push_back(write_func(f));
        for (size_t i = 0; i < db_.listed_funcs.size(); ++i)
            put64(sizeof(qorv_pd_header) + 8 * i, func_off.at(check_func(db_.listed_funcs[i])));
        if (db_.rinit_func)
            put64(offsetof(qorv_pd_header, rinit_func_off), func_off[check_func(*db_.rinit_func)]);
        if (db_.open_mode_func)
            put64(offsetof(qorv_pd_header, open_mode_func_off),
                  func_off[check_func(*db_.open_mode_func)]);
        if (db_.exclude_db)
            image_ref(offsetof(qorv_pd_header, exclude_db_off), *db_.exclude_db);
        if (db_.domain_db)
            image_ref(offsetof(qorv_pd_header, domain_db_off), *db_.domain_db);

        // Unlike the masks of rules and suppressions, this set is not zero-filled when short: its
        // size must match exactly. Left empty, it writes nothing and its header offset stays 0.
        if (!db_.init_cond.empty()) {
            if (db_.init_cond.size() != cw_)
                throw pd_build_error("initial condition set must have cond_words words");
            uint64_t at = reserve(8 * cw_, 8);
            for (size_t i = 0; i < cw_; ++i)
                put64(at + 8 * i, db_.init_cond[i]);
            put64(offsetof(qorv_pd_header, init_cond_off), at);
        }
        write_confirms();

        if (db_.list_scan_dbs && !images.empty()) {
            // One slot per distinct image and one for the end mark. image_ref takes the index of a
            // scanning database, so each image is named through the first database that uses it.
            uint64_t at = reserve(8 * (images.size() + 1), 8);
            for (size_t i = 0; i < images.size(); ++i)
                image_ref(at + 8 * i, first_of[i]);
            put64(at + 8 * images.size(), QORV_PD_ABSENT);
            put64(offsetof(qorv_pd_header, hs_db_list_off), at);
        }

        if (db_.image_bits && !images.empty())
            write_image_bits(first_of);

        // The images come last because nothing is appended after them and their offsets are needed
        // only by the pass below.
        std::vector<uint64_t> image_off;
        for (const auto &img : images) {
            uint64_t at = reserve(img.size(), 64);
            std::memcpy(out_.data() + at, img.data(), img.size());
            image_off.push_back(at);
        }
        // Two steps lead from a noted reference to an offset: scanning database to image, then
        // image to place. With image_of_ = 0, 1, 0, a reference to database 2 receives the offset
        // of image 0.
        for (const auto &[at, index] : image_refs_)
            put64(at, image_off[image_of_[index]]);
        return std::move(out_);
    }

private:
    // Appends len zero bytes at the next multiple of align and returns their offset. With 13 bytes
    // written and align 8, the block starts at (13 + 7) / 8 * 8 = 16. Fields that are not written
    // afterwards therefore read as 0, which the absent offsets rely on.
    uint64_t reserve(size_t len, size_t align)
    {
        size_t at = (out_.size() + align - 1) / align * align;
        out_.resize(at + len, 0);
        return at;
    }

    // The source must lie outside out_, because reserve may move the buffer before the copy is
    // made.
    uint64_t append(const void *p, size_t len, size_t align)
    {
        uint64_t at = reserve(len, align);
        if (len)
            std::memcpy(out_.data() + at, p, len);
        return at;
    }

    uint64_t append_string(const std::string &s) { return append(s.c_str(), s.size() + 1, 1); }

    void put64(uint64_t at, uint64_t v) { in_place::store(out_.data(), at, v); }
    void put32(uint64_t at, uint32_t v) { in_place::store(out_.data(), at, v); }

    size_t check_func(size_t index) const
    {
        if (index >= db_.funcs.size())
            throw pd_build_error("function index " + std::to_string(index) + " out of range");
        return index;
    }

    // Notes that the 8 bytes at `at` are to hold the offset of an image. The index is checked now,
    // so the final pass of build() can use it unchecked; until then the slot holds 0.
    void image_ref(uint64_t at, size_t index)
    {
        if (index >= db_.scan_dbs.size())
            throw pd_build_error("scanning database index " + std::to_string(index) +
                                 " out of range");
        image_refs_.emplace_back(at, index);
    }

    // The caller must have reserved cw_ words at `at`. Words beyond a shorter mask keep the zeros
    // from reserve.
    void put_mask(uint64_t at, const std::vector<uint64_t> &mask, const char *what)
    {
        if (mask.size() > cw_)
            throw pd_build_error(std::string(what) + " mask longer than cond_words");
        for (size_t i = 0; i < mask.size(); ++i)
            put64(at + 8 * i, mask[i]);
    }

    uint64_t write_func(const pd_func &f)
    {
        const size_t sups = f.suppress.size() + f.suppress_refs.size();
        const size_t rules = f.rules.size() + f.rule_refs.size();
        // The entry and its two lists form one block: suppression offsets, end mark, rule offsets,
        // end mark. Two suppressions and three rules take 2 + 1 + 3 + 1 = 7 words, 56 bytes. The
        // whole block is reserved first, so the records written while filling it land behind it.
        uint64_t at = reserve(sizeof(qorv_pd_func) + 8 * (sups + 1 + rules + 1), 8);
        out_[at + offsetof(qorv_pd_func, code)] = static_cast<unsigned char>(f.code);
        put64(at + offsetof(qorv_pd_func, flags), f.flags);
        // The order must be that of the offset fields in qorv_pd_func, which are addressed as five
        // consecutive 8-byte slots starting at flow_db_off.
        const std::optional<size_t> *dbs[] = {&f.flow_db, &f.params_db, &f.script_db, &f.param1_db,
                                              &f.param2_db};
        for (size_t i = 0; i < 5; ++i)
            if (*dbs[i])
                image_ref(at + offsetof(qorv_pd_func, flow_db_off) + 8 * i, **dbs[i]);
        uint64_t list = at + sizeof(qorv_pd_func);
        // Stores one record offset in the next list slot. The record is written while the argument
        // is evaluated, and `list` is an offset, so growth of the buffer in between does no harm.
        auto name = [&](uint64_t rec) {
            put64(list, rec);
            list += 8;
        };
        for (const pd_suppress &s : f.suppress)
            name(suppress_record(s));
        for (size_t i : f.suppress_refs)
            name(
                shared(i, db_.suppressions, shared_sups_, &layout::suppress_record, "suppression"));
        // Ends the suppression list and leaves the cursor at the start of the rule list, so the
        // order of these loops is the layout itself.
        name(QORV_PD_ABSENT);
        for (const pd_rule &r : f.rules)
            name(rule_record(r));
        for (size_t i : f.rule_refs)
            name(shared(i, db_.rules, shared_rules_, &layout::rule_record, "rule"));
        put64(list, QORV_PD_ABSENT);
        if (f.name)
            put64(at + offsetof(qorv_pd_func, name_off), append_string(*f.name));
        return at;
    }

    // The record of shared item `i` of `items`, written at its first naming.
    template <class T>
    uint64_t shared(size_t i, const std::vector<T> &items, std::vector<uint64_t> &written,
                    uint64_t (layout::*write)(const T &), const char *what)
    {
        if (i >= items.size())
            throw pd_build_error(std::string("shared ") + what + " index " + std::to_string(i) +
                                 " out of range");
        // Sizes the table on the first call and changes nothing later, as the item list does not
        // change during a build.
        written.resize(items.size(), 0);
        // Offset 0 belongs to the header, so it can stand for "not written yet". The writer called
        // here also looks for an equal record, so a shared item and an equal one held by an entry
        // end up as one.
        if (written[i] == 0)
            written[i] = (this->*write)(items[i]);
        return written[i];
    }

    // Entries that hold the same suppression share its record.
    uint64_t suppress_record(const pd_suppress &s)
    {
        if (s.mask.size() > cw_)
            throw pd_build_error("suppression mask longer than cond_words");
        std::string key = std::to_string(s.bit);
        for (uint64_t w : s.mask)
            key += ' ' + std::to_string(w);
        if (auto it = sups_.find(key); it != sups_.end())
            return it->second;
        // The mask words follow the fixed fields, so the record length depends on cond_words.
        uint64_t rec = reserve(sizeof(qorv_pd_suppress) + 8 * cw_, 8);
        put32(rec + offsetof(qorv_pd_suppress, bit), static_cast<uint32_t>(s.bit));
        put_mask(rec + offsetof(qorv_pd_suppress, mask), s.mask, "suppression");
        sups_.emplace(std::move(key), rec);
        return rec;
    }

    // Entries that hold the same rule share its record.
    uint64_t rule_record(const pd_rule &r)
    {
        // key_of also refuses a mask that is too long, before any space is reserved for the
        // record.
        std::string key = key_of(r);
        if (auto it = rules_.find(key); it != rules_.end())
            return it->second;
        uint64_t rec = reserve(sizeof(qorv_pd_rule) + 8 * cw_, 8);
        rules_.emplace(std::move(key), rec);
        put32(rec + offsetof(qorv_pd_rule, id), static_cast<uint32_t>(r.id));
        put32(rec + offsetof(qorv_pd_rule, action_mode), static_cast<uint32_t>(r.action_mode));
        put32(rec + offsetof(qorv_pd_rule, level), static_cast<uint32_t>(r.level));
        put_mask(rec + offsetof(qorv_pd_rule, mask), r.mask, "rule");
        // The group gets a record of its own behind the rule. Without a group, or without an info
        // below, the offset in the rule stays 0.
        if (r.group) {
            uint64_t g = reserve(sizeof(qorv_pd_group), 8);
            put32(g + offsetof(qorv_pd_group, func_id), static_cast<uint32_t>(r.group->func_id));
            put32(g + offsetof(qorv_pd_group, is_group), static_cast<uint32_t>(r.group->is_group));
            put64(rec + offsetof(qorv_pd_rule, group_off), g);
        }
        if (r.info)
            put64(rec + offsetof(qorv_pd_rule, info_off), append_string(*r.info));
        return rec;
    }

    // For each image, every condition bit its hits can set; the records
    // name the images through image_ref like every other place.
    void write_image_bits(const std::vector<size_t> &first_of)
    {
        std::map<unsigned int, std::pair<int32_t, std::array<uint64_t, 4>>> confirm_bit;
        for (const pd_confirm &c : db_.confirms) // the last one of an id, as in the table
            confirm_bit.insert_or_assign(c.id, std::make_pair(c.bit, first_bytes_of(c)));
        // A record is the image offset (8 bytes), the set of first bytes (32) and the condition
        // bits (8 per word). With two condition words it takes 56 bytes, the bits starting at
        // offset 40.
        const size_t rec_len = 8 + 32 + 8 * cw_;
        uint64_t at = reserve(sizeof(qorv_pd_image_bits) + rec_len * first_of.size(), 8);
        put64(at + offsetof(qorv_pd_image_bits, tag), QORV_PD_IMAGE_BITS_TAG);
        put64(at + offsetof(qorv_pd_image_bits, count), first_of.size());
        for (size_t i = 0; i < first_of.size(); ++i) {
            const uint64_t rec = at + sizeof(qorv_pd_image_bits) + rec_len * i;
            image_ref(rec, first_of[i]);
            std::vector<uint64_t> bits(cw_, 0);
            // Takes a signed 64-bit value so that both pattern ids and the int32_t bits of
            // confirmations fit. Bits outside the condition words are skipped; bit 70 becomes bit
            // 6 of word 1.
            auto set = [&](int64_t b) {
                if (b >= 0 && static_cast<uint64_t>(b) < 64 * cw_)
                    bits[static_cast<size_t>(b / 64)] |= uint64_t{1} << (b % 64);
            };
            std::array<uint64_t, 4> first{};
            auto add_first = [&](const std::array<uint64_t, 4> &f) {
                for (size_t w = 0; w < 4; ++w)
                    first[w] |= f[w];
            };
            for (const pd_pattern &p : db_.scan_dbs[first_of[i]].patterns) {
                // Below first_confirm_id the pattern id is itself the condition bit. From there on
                // the bit comes from the confirmation, and an id without one adds neither a bit
                // nor first bytes.
                if (p.id < db_.first_confirm_id) {
                    set(p.id);
                    // One pattern with unknown first bytes widens the set of the whole image to
                    // every byte.
                    add_first(p.first_bytes.value_or(every_byte));
                } else if (auto it = confirm_bit.find(p.id); it != confirm_bit.end()) {
                    set(it->second.first);
                    add_first(it->second.second);
                }
            }
            for (size_t w = 0; w < 4; ++w)
                put64(rec + 8 + 8 * w, first[w]);
            for (size_t w = 0; w < cw_; ++w)
                put64(rec + 40 + 8 * w, bits[w]);
        }
        put64(offsetof(qorv_pd_header, reserved1), at);
    }

    void write_confirms()
    {
        if (db_.confirms.empty())
            return;
        // The table is indexed by id - first_confirm_id, so the highest id sets its length. With
        // first_confirm_id 1000 and ids 1000 and 1003 it has four slots, and the two in the middle
        // stay 0.
        uint64_t max_index = 0;
        for (const pd_confirm &c : db_.confirms) {
            // Without this check the unsigned subtraction below would wrap around and ask for an
            // enormous table.
            if (c.id < db_.first_confirm_id)
                throw pd_build_error("confirmation of id " + std::to_string(c.id) +
                                     " below first_confirm_id");
            max_index = std::max<uint64_t>(max_index, c.id - db_.first_confirm_id);
        }
        uint64_t table = reserve(8 * (max_index + 1), 8);
        put64(offsetof(qorv_pd_header, confirm_table_off), table);
        for (const pd_confirm &c : db_.confirms) {
            std::vector<unsigned char> re = compile_confirm(c);
            // The expression must follow its record directly: it is appended with alignment 1 and
            // no offset to it is stored. Nothing may be reserved between these two calls.
            uint64_t rec = reserve(sizeof(qorv_pd_confirm), 8);
            append(re.data(), re.size(), 1);
            put32(rec + offsetof(qorv_pd_confirm, bit), static_cast<uint32_t>(c.bit));
            // A limit of zero leaves its flag clear, so PCRE's own default applies. The block is
            // written even when both limits are zero.
            if (c.extra) {
                pcre_extra extra{};
                if (c.match_limit) {
                    extra.flags |= PCRE_EXTRA_MATCH_LIMIT;
                    extra.match_limit = c.match_limit;
                }
                if (c.match_limit_recursion) {
                    extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
                    extra.match_limit_recursion = c.match_limit_recursion;
                }
                // Aligned again, because the expression before it can end at any byte.
                put64(rec + offsetof(qorv_pd_confirm, extra_off), append(&extra, sizeof extra, 8));
            }
            put64(table + 8 * (c.id - db_.first_confirm_id), rec);
        }
    }

    // The bytes that tell scanning databases, and rules, apart.
    static std::string key_of(const pd_scan_db &sdb)
    {
        // Each expression is preceded by its length, so that spaces or digits inside it cannot
        // make two different lists look alike. Id 7 with flags 0 and expression "ab" gives "7 0 2
        // ab". The fallbacks belong to the key because they can decide which form is compiled.
        std::string k;
        for (const pd_pattern &p : sdb.patterns) {
            k += std::to_string(p.id) + ' ' + std::to_string(p.flags) + ' ' +
                 std::to_string(p.expression.size()) + ' ';
            k += p.expression;
            for (const auto &[expr, flags] : p.fallbacks)
                k += ' ' + std::to_string(flags) + ' ' + std::to_string(expr.size()) + ' ' + expr;
        }
        return k;
    }
    std::string key_of(const pd_rule &r) const
    {
        if (r.mask.size() > cw_)
            throw pd_build_error("rule mask longer than cond_words");
        std::string k = std::to_string(r.id) + ' ' + std::to_string(r.action_mode) + ' ' +
                        std::to_string(r.level) + ' ';
        // The mask is padded to cw_ words, so with two words {5} and {5, 0} give the same key, as
        // they give the same record.
        for (size_t i = 0; i < cw_; ++i)
            k += std::to_string(i < r.mask.size() ? r.mask[i] : 0) + ' ';
        // The letters g and i tell an absent group or info from one that is zero or empty. The
        // info comes last, so its free text cannot run into another field. Id 5, mode 1, level 2,
        // mask {3} and group 4, 0 give "5 1 2 3 g4 0 ".
        if (r.group)
            k += 'g' + std::to_string(r.group->func_id) + ' ' + std::to_string(r.group->is_group);
        k += ' ';
        if (r.info)
            k += 'i' + *r.info;
        return k;
    }

    // Held by reference: the description must outlive the layout and stay unchanged during the
    // build.
    const pd_database &db_;
    size_t cw_ = 1;
    std::vector<size_t> image_of_;          // the image of each scanning database
    std::map<std::string, uint64_t> rules_; // rule records written, by key_of
    std::map<std::string, uint64_t> sups_;  // suppression records written, by bit and mask
    std::vector<uint64_t> shared_rules_, shared_sups_; // records of the shared ones, 0: not yet
    // The file image so far; every offset in this class counts from its start.
    std::vector<unsigned char> out_;
    // Places awaiting an image offset, each with the index of a scanning database (not of an
    // image).
    std::vector<std::pair<uint64_t, size_t>> image_refs_;
};

} // namespace

std::vector<unsigned char> build_pd_database(const pd_database &db)
{
    return layout(db).build();
}

void write_pd_database(const pd_database &db, const std::string &path)
{
    // The image is complete before the file is opened, so a description that fails to build leaves
    // an existing file at `path` untouched.
    std::vector<unsigned char> bytes = build_pd_database(db);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw pd_build_error("cannot create " + path);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first in the condition so that it runs even after a short write. Its result
    // counts too, since buffered bytes may reach the disk only here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        throw pd_build_error("cannot write " + path);
}

} // namespace qorv::builder
