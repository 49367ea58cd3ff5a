// Lays rule-record databases, script rule files and script maps out in a
// region and writes them as dumps.

#include "builder/rules_writer.h"
#include "builder/regex_compile.h"

#include <pcre.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include "qorv/dump.h"
#include "qorv/region.h"
#include "qorv/rev_ordered_set.h"
#include "qorv/string_map.h"
#include "shared-storage/in_place.h"

namespace qorv::builder {

// The memory comes from std::aligned_alloc and so has to go back through std::free, not delete.
void built_region::free_deleter::operator()(void *p) const
{
    std::free(p);
}

// A default-constructed or moved-from object holds no region and answers null without calling the
// region library.
void *built_region::root() const
{
    return mem_ ? brp_get_pointer_with_number(region(), 0) : nullptr;
}

// Both public classes name this struct as a friend, which lets the builders in this file hand over
// memory without a public setter.
struct region_access {
    // Takes ownership of mem and frees whatever b held before. The size is the one given to the
    // allocator, not the rounded size of the memory block.
    static void adopt(built_region &b, void *mem, uint64_t size)
    {
        b.mem_.reset(mem);
        b.size_ = size;
    }
    static built_region &first(built_dump &d) { return d.a_; }
    static built_region &second(built_dump &d) { return d.b_; }
};

namespace {

// The region ran out of room: the build is retried in a larger one.
struct out_of_space {};

// Doubling from 64 KiB reaches 2 GiB exactly, so fitting_size tries at most 16 sizes.
constexpr uint64_t k_first_size = 64 * 1024;
constexpr uint64_t k_max_size = uint64_t{1} << 31; // the dump code counts in 32 bits
constexpr int32_t k_member_value = 1;              // value of membership-only maps

// Places the records of one description into one region. Every call
// sequence is deterministic, so two regions of one size built from the same
// description differ only in their pointer words. Records are filled in
// aligned memory and copied to their place (place()); what lies in the region
// is only ever written in place (shared-storage/in_place.h), so the writer
// works for records at any address.
class layout {
public:
    layout(brp_region *r, placement where) : r_(r), where_(where) {}

    // `n` zeroed bytes: 8-byte aligned, or at an odd address with
    // placement::unaligned (payloads themselves carry no alignment).
    void *alloc(size_t n)
    {
        // The 7 extra bytes leave room to move the start forward. A payload at an address that is
        // 3 modulo 8 moves by 5; one already at a multiple of 8 stays put, since the outer modulo
        // turns 8 into 0. For unaligned placement an even address moves by 1 and an odd one stays.
        auto *p = static_cast<unsigned char *>(brp_malloc(r_, n + 7));
        if (p == nullptr)
            throw out_of_space{};
        auto addr = reinterpret_cast<uintptr_t>(p);
        p += where_ == placement::aligned ? (8 - addr % 8) % 8 : (addr % 2 == 0 ? 1 : 0);
        // Callers rely on this: list records and pcre_extra blocks have just some of their fields
        // set, and the rest must read as zero.
        std::memset(p, 0, n);
        return p;
    }

    // The returned address may be odd for T, so fill a local T and place() it, or set single
    // fields with QORV_SET, rather than writing through the pointer.
    template <typename T>
    T *record()
    {
        return static_cast<T *>(alloc(sizeof(T)));
    }

    // Copies a record filled in aligned memory to its place in the region.
    template <typename T>
    static void place(T *at, const T &v)
    {
        std::memcpy(at, &v, sizeof v);
    }

    // Appends the placed record `at` to a list linked by `next`: after `last`,
    // or as the list's `head` when it is empty. `last` becomes `at`.
    template <typename T>
    static void append(T *&head, T *&last, T *at)
    {
        // The head is a field of a local, aligned record and takes a plain assignment, while prev
        // lies in the region and needs the in-place write. Place a record before appending its
        // successor, or the copy would wipe the link.
        if (T *prev = last; prev != nullptr)
            QORV_SET(prev, next, at);
        else
            head = at;
        last = at;
    }

    // A NUL-terminated copy of `s` (which may itself hold NULs).
    const char *text(const std::string &s)
    {
        // Characters need no alignment, so this bypasses alloc() and its padding under both
        // placements.
        auto *p = static_cast<char *>(brp_malloc(r_, s.size() + 1));
        if (p == nullptr)
            throw out_of_space{};
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        return p;
    }

    // An absent text becomes null, whereas an empty one becomes a pointer to a single NUL, so the
    // two stay distinguishable.
    const char *text(const std::optional<std::string> &s) { return s ? text(*s) : nullptr; }

    // Compiles `rx` into the region. Returns the compiled pattern, its size
    // and, when studied, the region copy of its pcre_extra and study data.
    pcre *expression(const regex &rx, int32_t *size_out, pcre_extra **extra_out)
    {
        // This heap copy is released on leaving the function, including when alloc() throws for
        // lack of room.
        compiled_regex c;
        compile_regex(rx, c);
        auto *re = static_cast<pcre *>(alloc(c.size));
        std::memcpy(re, c.re, c.size);
        *size_out = static_cast<int32_t>(c.size);
        // Stays null for an expression without study data, which makes the byte swap below leave
        // that part out.
        void *study = nullptr;
        if (extra_out != nullptr) {
            *extra_out = nullptr;
            if (c.extra != nullptr) {
                // One block holds both the pcre_extra and the study data right behind it, so the
                // study pointer must be computed from the block's new address and not copied from
                // the heap version.
                auto *ex = static_cast<pcre_extra *>(alloc(sizeof(pcre_extra) + c.study_size));
                study = reinterpret_cast<unsigned char *>(ex) + sizeof(pcre_extra);
                std::memcpy(study, c.extra->study_data, c.study_size);
                // With just this flag set, PCRE looks at study_data and ignores the other, zeroed
                // fields.
                QORV_SET(ex, flags, PCRE_EXTRA_STUDY_DATA);
                QORV_SET(ex, study_data, study);
                *extra_out = ex;
            }
        }
        // The swap comes after the copying and touches the region's bytes alone. The pcre_extra
        // fields and the size returned to the caller stay in host order.
        if (rx.foreign_byte_order)
            to_foreign_order(re, study);
        return re;
    }

    // Without an expression the three compiled fields are left untouched, so out must arrive
    // zeroed.
    void fill(qorv_pattern &out, const pattern &in)
    {
        out.text = text(in.text);
        if (in.re)
            out.re = expression(*in.re, &out.re_size, &out.re_extra);
    }

    void fill(qorv_text_matcher &out, const text_matcher &in)
    {
        out.kind = in.kind;
        // An explicit text_len is stored as given, without comparison to the text. Otherwise "abc"
        // yields 3, and a matcher with no text yields 0.
        size_t len = in.pat.text ? in.pat.text->size() : 0;
        if (in.text_len) {
            out.text_len = *in.text_len;
        } else {
            if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                throw build_error("literal too long for its matcher");
            out.text_len = static_cast<int32_t>(len);
        }
        fill(out.pat, in.pat);
    }

    // A suffix set holding `members`, ordered by the set's own insertion.
    void fill(qorv_rev_ordered_set &out, const std::vector<std::string> &members)
    {
        // Duplicates collapse before the capacity is chosen, so the members b, a, b give a
        // capacity of 2. Sorting also makes the insertion order independent of the order in the
        // description.
        std::vector<std::string> unique = members;
        std::sort(unique.begin(), unique.end());
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        if (unique.size() > std::numeric_limits<uint32_t>::max() / 8)
            throw build_error("suffix set too large");
        // Order the members with the set code on the heap, then copy the
        // array and strings into the region, aligned.
        qorv_rev_ordered_set heap{};
        const auto cap = static_cast<uint32_t>(unique.size());
        qorv_initialize_rev_ordered_set(&heap, cap, nullptr);
        for (const std::string &m : unique) {
            // The size test must come first, because the insertion receives the length narrowed to
            // 32 bits.
            if (m.size() > std::numeric_limits<uint32_t>::max() ||
                qorv_rev_ordered_set_insert(&heap, m.data(), static_cast<uint32_t>(m.size())) < 0) {
                qorv_deallocated_rev_ordered_set(&heap);
                throw build_error("suffix set member " + quoted(m) + " cannot be inserted");
            }
        }
        // The heap set has no destructor, so each way out must release it. Rethrowing keeps
        // out_of_space visible to try_build, which then reports that the region is too small.
        try {
            // An empty set still gets one zeroed slot, so items is not null once this function has
            // run.
            auto **items = static_cast<char **>(alloc(sizeof(char *) * (cap == 0 ? 1 : cap)));
            for (uint32_t i = 0; i < heap.count; ++i) {
                char *item = const_cast<char *>(text(std::string(heap.items[i])));
                // The array itself may start at an odd address, so each pointer is stored by byte
                // offset instead of through items[i].
                in_place::store(items, sizeof(char *) * i, item);
            }
            out.items = items;
            out.count = heap.count;
            out.capacity = cap;
            out.region = r_;
        } catch (...) {
            qorv_deallocated_rev_ordered_set(&heap);
            throw;
        }
        qorv_deallocated_rev_ordered_set(&heap);
    }

    // Index of `member` in a set filled above.
    static int32_t index_of(const qorv_rev_ordered_set &set, const std::string &member)
    {
        // A negative result means that the member is not in the set; the false-positive list
        // filler checks for it.
        return qorv_rev_ordered_find(&set, member.data(), static_cast<uint32_t>(member.size()));
    }

    // Copies a heap map into `dst` with the map's own clone, aligned blocks.
    void clone_map(map_table &dst, const map_table &src, size_t value_size)
    {
        // The allocation callback turns out_of_space into null, so no C++ exception has to travel
        // through the map code. A failed clone is turned back into out_of_space below. The lambda
        // captures nothing and receives the layout through ctx.
        auto take = [](void *ctx, size_t n) -> void * {
            try {
                return static_cast<layout *>(ctx)->alloc(n);
            } catch (const out_of_space &) {
                return nullptr;
            }
        };
        if (map_clone_(&dst, &src, value_size, take, this) != 0)
            throw out_of_space{};
    }

    // Builds a map on the heap with map_set_ (so the region copy has the
    // map's own bucket and chain order), then clones it into `dst`.
    void fill_map(map_table &dst, const std::vector<std::pair<std::string, std::string>> &kv,
                  size_t value_size, const char *what)
    {
        map_table heap{};
        std::string value;
        for (const auto &[key, val] : kv) {
            // Keys are handed over as C strings, so a key with an inner NUL would be cut short
            // there and could coincide with another.
            if (key.find('\0') != std::string::npos) {
                map_deinit_(&heap);
                throw build_error(std::string(what) + " key holds a NUL");
            }
            value.assign(val);
            // Brings each value to the map's fixed width: "ab" with a width of 4 becomes a, b,
            // NUL, NUL. A longer value would be cut, so callers check or compute the width
            // beforehand.
            value.resize(value_size, '\0');
            if (map_set_(&heap, key.c_str(), value.data(), static_cast<int>(value_size)) != 0) {
                map_deinit_(&heap);
                throw build_error(std::string(what) + ": out of memory");
            }
        }
        // The clone is taken once the heap map is complete, so the region receives no blocks from
        // intermediate growth of the map.
        try {
            clone_map(dst, heap, value_size);
        } catch (...) {
            map_deinit_(&heap);
            throw;
        }
        map_deinit_(&heap);
    }

    void fill_members(map_table &dst, const std::vector<std::string> &keys, const char *what)
    {
        std::vector<std::pair<std::string, std::string>> kv;
        // The bytes of the 32-bit value 1 in host order, exactly as wide as the value size passed
        // to fill_map.
        std::string one(reinterpret_cast<const char *>(&k_member_value), sizeof k_member_value);
        for (const std::string &k : keys)
            kv.emplace_back(k, one);
        fill_map(dst, kv, sizeof k_member_value, what);
    }

    void fill(qorv_fp_list &out, const fp_list &in)
    {
        // Duplicates are refused because two items with one script would share a single slot in
        // lists, and the later chain would replace the earlier one.
        std::vector<std::string> scripts;
        for (const fp_item &it : in.items)
            scripts.push_back(it.script);
        std::vector<std::string> sorted = scripts;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            throw build_error("false-positive list names a script twice");
        // Returning here leaves out as the caller zeroed it, with neither a set nor an array
        // allocated.
        if (in.items.empty())
            return; // an empty list: all zero
        if (in.items.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw build_error("false-positive list too long");
        // The set has to be filled first, because its own ordering decides which slot of lists
        // belongs to which script.
        fill(out.scripts, scripts);
        out.count = static_cast<int32_t>(in.items.size());
        out.lists = static_cast<qorv_rule **>(alloc(sizeof(qorv_rule *) * in.items.size()));
        for (const fp_item &it : in.items) {
            // The slot follows the set's position, not the item's. If the set puts the second item
            // first, that item's chain goes into lists[0].
            int32_t i = index_of(out.scripts, it.script);
            if (i < 0)
                throw build_error("false-positive script " + quoted(it.script) + " lost");
            // chain() fills whole rules, which may carry false-positive lists of their own, so
            // this can recurse as deep as the description nests.
            in_place::store(out.lists, sizeof(qorv_rule *) * static_cast<size_t>(i),
                            chain(it.entries));
        }
    }

    // A chain of rules linked by next; null for none.
    qorv_rule *chain(const std::vector<rule> &rules)
    {
        // All records are reserved before any is filled, so each successor's address is known in
        // time. For three rules, the first points at the second, the second at the third, and the
        // third at null.
        std::vector<qorv_rule *> recs;
        for (size_t i = 0; i < rules.size(); ++i)
            recs.push_back(record<qorv_rule>());
        for (size_t i = 0; i < rules.size(); ++i) {
            qorv_rule rec{};
            fill(rec, rules[i]);
            rec.next = i + 1 < rules.size() ? recs[i + 1] : nullptr;
            place(recs[i], rec);
        }
        return recs.empty() ? nullptr : recs.front();
    }

    // out is a zeroed local record in aligned memory, so plain assignments are fine. Texts,
    // expressions and sets go to the region, and out keeps their addresses.
    void fill(qorv_rule &out, const rule &in)
    {
        out.id = in.id;
        // The field holds either a plain number or the address of a text stored as an integer.
        // When both are described, the text wins.
        out.info = in.info_text ? reinterpret_cast<uintptr_t>(text(*in.info_text)) : in.info;
        fill(out.flow, in.flow);
        out.mark_mode = in.mark_mode;
        fill(out.param_match, in.param_match);
        fill(out.param0_filter, in.param0_filter);
        fill(out.param1_filter, in.param1_filter);
        out.param_suffix = text(in.param_suffix);
        // The length leaves out the terminating NUL and is 0 for an absent text, so ".txt" is
        // stored with 4.
        out.param_suffix_len = in.param_suffix ? in.param_suffix->size() : 0;
        out.script_kind = in.script_kind;
        out.script_text = text(in.script_text);
        out.script_text_len = in.script_text ? in.script_text->size() : 0;
        if (in.script_re) {
            // Studying is switched off in a copy because this record has no field for study data,
            // as the null third argument shows.
            regex unstudied = *in.script_re;
            unstudied.study = false;
            out.script_re = expression(unstudied, &out.script_re_size, nullptr);
        }
        out.mail_heuristic = in.mail_heuristic;
        out.level = in.level;
        // A present but empty set still yields a record with an empty map, while an absent one
        // leaves the pointer null.
        if (in.funcs) {
            out.funcs = record<qorv_name_set_map>();
            qorv_name_set_map funcs{};
            fill_members(funcs.table, *in.funcs, "rule function set");
            place(out.funcs, funcs);
        }
        out.funcs_only = in.funcs_only;
        out.action_mode = in.action_mode;
        out.rule_type = in.rule_type;
        out.param_paths_only = in.param_paths_only;
        // Skipped when empty so that the set stays all zero; the filler would otherwise allocate
        // its one-slot array.
        if (!in.param_paths.empty())
            fill(out.param_paths, in.param_paths);
        fill(out.fp_list, in.fps);
        out.flags = in.flags;
        out.first_char = in.first_char;
        out.prefix = text(in.prefix);
        out.prefix_len = in.prefix ? in.prefix->size() : 0;
        out.flow_kind = in.flow_kind;
    }

    void *database(const database &db)
    {
        // Slot 0 has to exist before the root pointer can be stored in it at the end.
        if (brp_make_pointers_table(r_, 1) != 0)
            throw out_of_space{};
        // The root's place is reserved here, but its contents are gathered in g and copied once
        // every field is final.
        auto *root = record<qorv_global_data>();
        qorv_global_data g{};

        qorv_param_pattern *last_pattern = nullptr;
        for (const param_pattern &p : db.param_patterns) {
            auto *at = record<qorv_param_pattern>();
            qorv_param_pattern rec{};
            rec.re = expression(p.re, &rec.re_size, &rec.re_extra);
            rec.rce_mode = p.rce_mode;
            // rec is placed with a null next, and the following append() writes the link into the
            // placed copy. Swapping this order within a longer list would lose nothing here, but
            // placing a record after its successor was appended would.
            place(at, rec);
            append(g.param_patterns, last_pattern, at);
        }

        // Checked up front because fill_map would silently pad or cut an entry of another length.
        for (const auto &[name, info] : db.func_dict) {
            if (info.size() != sizeof(qorv_func_info))
                throw build_error("function info of " + quoted(name) + " is not 3 bytes");
        }
        fill_map(g.func_dict.table, db.func_dict, sizeof(qorv_func_info), "function dictionary");
        fill_members(g.domain_black_list.table, db.domain_black_list, "domain black list");

        // chain() is not used here because it returns just the head, while the groups below need
        // each rule's address by index.
        std::vector<qorv_rule *> rules;
        for (size_t i = 0; i < db.rules.size(); ++i)
            rules.push_back(record<qorv_rule>());
        for (size_t i = 0; i < db.rules.size(); ++i) {
            qorv_rule rec{};
            fill(rec, db.rules[i]);
            rec.next = i + 1 < rules.size() ? rules[i + 1] : nullptr;
            place(rules[i], rec);
        }
        g.all_rules = rules.empty() ? nullptr : rules.front();

        qorv_rule_group *last_group = nullptr;
        for (const group &gr : db.groups) {
            auto *at = record<qorv_rule_group>();
            qorv_rule_group rec{};
            rec.func_id = gr.func_id;
            rec.name = text(gr.name);
            rec.is_group = gr.is_group;
            // The list head lives in the local rec, so the references must be appended before rec
            // is placed.
            qorv_rule_ref *last_ref = nullptr;
            for (size_t idx : gr.rules) {
                // Valid indices run from 0 to one below the rule count: with 3 rules, index 3 is
                // refused.
                if (idx >= rules.size())
                    throw build_error("group " + quoted(gr.name) + " refers to rule " +
                                      std::to_string(idx) + " of " + std::to_string(rules.size()));
                auto *ref = record<qorv_rule_ref>();
                // A reference is written straight into the region, and its next field is already
                // null from the zeroed allocation.
                QORV_SET(ref, rule, rules[idx]);
                append(rec.rules, last_ref, ref);
            }
            place(at, rec);
            append(g.groups, last_group, at);
        }

        // Every name must fit one common value width. For "join" and "concat" the longest is 6 and
        // the width 7, so "join" is followed by three NULs and "concat" by one.
        size_t longest = 0;
        for (const auto &[code, name] : db.code_dict) {
            if (name.find('\0') != std::string::npos)
                throw build_error("code dictionary name " + quoted(name) + " holds a NUL");
            longest = std::max(longest, name.size());
        }
        fill_map(g.code_dict.table, db.code_dict, longest + 1, "code dictionary");
        fill_members(g.extra_funcs.table, db.extra_funcs, "extra functions");
        fill(g.default_fp_list, db.default_fp_list);
        g.db_sig = db.db_sig;
        if (!db.targets.empty())
            fill(g.targets, db.targets);
        // Changes made to g after this copy would not reach the region.
        place(root, g);

        // The flag suppresses just this store; the records are laid out in the same way
        // regardless.
        if (!db.empty_root_pointer)
            brp_set_pointer_to_number(r_, 0, root);
        return root;
    }

    void script_rules(const std::vector<rule> &rules)
    {
        if (brp_make_pointers_table(r_, 1) != 0)
            throw out_of_space{};
        // An empty vector makes chain() return null, which is then stored as the root.
        brp_set_pointer_to_number(r_, 0, chain(rules));
    }

    void script_map(const std::vector<std::pair<std::string, std::string>> &entries)
    {
        if (brp_make_pointers_table(r_, 1) != 0)
            throw out_of_space{};
        // Reserved ahead of the names and map blocks; the finished map header is copied in further
        // down.
        auto *m = record<map_ptr_t>();
        std::vector<std::pair<std::string, std::string>> kv;
        for (const auto &[script, base] : entries) {
            // The map's value is this pointer, not the text, so the name needs a place in the
            // region first. The bytes of its address are then passed to fill_map as an ordinary
            // value of pointer width.
            const char *name = text(base);
            kv.emplace_back(script,
                            std::string(reinterpret_cast<const char *>(&name), sizeof name));
        }
        map_ptr_t map{};
        fill_map(map.table, kv, sizeof(void *), "script map");
        place(m, map);
        brp_set_pointer_to_number(r_, 0, m);
    }

private:
    brp_region *r_;
    placement where_;
};

using fill_fn = std::function<void(layout &)>;

// One region of `size` bytes with `fill` laid out in it, or null when it
// does not fit. The memory is 64-byte aligned so that every build of one
// description pads its records identically.
void *try_build(const fill_fn &fill, uint64_t size, placement where)
{
    // std::aligned_alloc wants a multiple of the alignment: 100 rounds up to 128, and 65536 stays
    // as it is.
    uint64_t rounded = (size + 63) / 64 * 64;
    void *mem = std::aligned_alloc(64, rounded);
    if (mem == nullptr)
        throw build_error("out of memory for a region of " + std::to_string(size));
    // Bytes that no record touches must match between two builds, or the comparison of the copies
    // would see differences that are not pointers.
    std::memset(mem, 0, rounded);
    auto *r = static_cast<brp_region *>(mem);
    if (brp_malloc_init2(r, size) != 0) {
        std::free(mem);
        throw build_error("region of " + std::to_string(size) + " bytes refused");
    }
    // Lack of room is an expected outcome and becomes null, so the caller can choose another size.
    // Other errors would recur at any size and are passed on, with the memory freed first.
    try {
        layout l(r, where);
        fill(l);
    } catch (const out_of_space &) {
        std::free(mem);
        return nullptr;
    } catch (...) {
        std::free(mem);
        throw;
    }
    // Ownership passes to the caller, which must free the block or adopt it into a built_region.
    return mem;
}

// The smallest size the description fits in: grown until it fits, then
// trimmed to what the requests made need.
uint64_t fitting_size(const fill_fn &fill, placement where)
{
    for (uint64_t size = k_first_size; size <= k_max_size; size *= 2) {
        void *mem = try_build(fill, size, where);
        if (mem == nullptr)
            continue;
        // The estimate has to be read before the trial region is freed. Just the size survives,
        // since the region is built again at that size.
        uint64_t need = brp_summary_allocation_size(static_cast<brp_region *>(mem)) + 16;
        std::free(mem);
        // The result cannot exceed the size that has just been shown to fit.
        return std::min(need, size);
    }
    throw build_error("description does not fit a region of 2 GiB");
}

built_region build(const fill_fn &fill, placement where)
{
    // The description is laid out at least twice: once or more to find the size, then again at the
    // final one. A failure at that size is reported rather than retried with a larger one.
    uint64_t size = fitting_size(fill, where);
    void *mem = try_build(fill, size, where);
    if (mem == nullptr)
        throw build_error("region trimmed too far");
    built_region b;
    region_access::adopt(b, mem, size);
    return b;
}

built_dump build_dump(const fill_fn &fill, placement where)
{
    // One size serves both copies, since the layout depends on it and the copies must match apart
    // from their pointer words.
    uint64_t size = fitting_size(fill, where);
    built_dump d;
    // Two copies at two bases: brp_dump_area finds the pointer words where
    // they differ.
    void *ma = try_build(fill, size, where);
    // The first copy is still allocated at this point, which guarantees that the second gets a
    // different base address.
    void *mb = ma ? try_build(fill, size, where) : nullptr;
    // Both blocks are adopted before the null check, so that if one build failed, the throw still
    // frees the other through d.
    region_access::adopt(region_access::first(d), ma, size);
    region_access::adopt(region_access::second(d), mb, size);
    if (ma == nullptr || mb == nullptr)
        throw build_error("region trimmed too far");
    return d;
}

} // namespace

// The lambda holds db by reference and may run several times, but not after build() returns, so db
// needs to live no longer than this call.
built_region build_rules_database(const database &db, placement where)
{
    return build([&](layout &l) { l.database(db); }, where);
}

built_region build_script_rules(const std::vector<rule> &rules, placement where)
{
    return build([&](layout &l) { l.script_rules(rules); }, where);
}

built_region build_script_map(const std::vector<std::pair<std::string, std::string>> &entries,
                              placement where)
{
    return build([&](layout &l) { l.script_map(entries); }, where);
}

// The order matters because the mapped form is converted from the file just written at path. If
// that conversion fails, the relocatable dump is not removed here.
void built_dump::write(const std::string &path, const std::optional<std::string> &mmap_path) const
{
    if (brp_dump_area(a_.region(), b_.region(), path.c_str(), BRP_DUMP_KEY) != 0)
        throw build_error("cannot write dump " + quoted(path));
    if (mmap_path && brp_create_mmap_dump(path.c_str(), mmap_path->c_str()) != 0)
        throw build_error("cannot write mapped dump " + quoted(*mmap_path));
}

built_dump build_rules_dump(const database &db, placement where)
{
    return build_dump([&](layout &l) { l.database(db); }, where);
}

built_dump build_script_rules_dump(const std::vector<rule> &rules, placement where)
{
    return build_dump([&](layout &l) { l.script_rules(rules); }, where);
}

built_dump build_script_map_dump(const std::vector<std::pair<std::string, std::string>> &entries,
                                 placement where)
{
    return build_dump([&](layout &l) { l.script_map(entries); }, where);
}

// The temporary dump owns both copies and frees them at the end of the statement, whether write()
// returns or throws.
void write_rules_database(const database &db, const std::string &path,
                          const std::optional<std::string> &mmap_path, placement where)
{
    build_rules_dump(db, where).write(path, mmap_path);
}

void write_script_rules(const std::vector<rule> &rules, const std::string &path,
                        const std::optional<std::string> &mmap_path, placement where)
{
    build_script_rules_dump(rules, where).write(path, mmap_path);
}

void write_script_map(const std::vector<std::pair<std::string, std::string>> &entries,
                      const std::string &path, const std::optional<std::string> &mmap_path,
                      placement where)
{
    build_script_map_dump(entries, where).write(path, mmap_path);
}

void write_exclude_list(const std::string &path, const std::string &source, int options)
{
    // Compiling comes before opening the file, so a pattern that does not compile leaves an
    // existing file untouched instead of truncated.
    const std::string bytes = compile_pattern_bytes(source, options);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the single check afterwards covers failures to open,
    // to write and to flush.
    out.close();
    if (!out)
        throw build_error("cannot write exclude list " + quoted(path));
}

} // namespace qorv::builder
