// Record layouts of the rules database, the loaded root and the byte-order fix walk.

#include "qorv/rules_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The walk's conversion calls land here instead of in the library, so the test
// sees exactly which slots are converted and in which order.
namespace {
// Pattern and extra addresses in call order, never dereferenced. The tests share this log, so a
// test clears it before it runs the walk.
std::vector<std::pair<const void *, const void *>> g_converted;
}

// Name, C linkage and signature must match the library's declaration, or the walk's calls would
// not bind to this function.
extern "C" int pcre_pattern_to_host_byte_order(pcre *re, pcre_extra *extra,
                                               const unsigned char *tables)
{
    // A non-null table pointer is charged to whichever test is running the walk at that moment.
    EXPECT_EQ(tables, nullptr);
    g_converted.emplace_back(re, extra);
    return -1; // a failure, which the walk must ignore
}

namespace {

// A field written as raw bytes at a hand-given offset must read back
// through the record's named field.
template <typename Rec, typename Field>
void expect_field_at(Rec &rec, Field Rec::*field, size_t offset, const char *name)
{
    // Clearing the whole record keeps earlier checks on the same object from leaking in, and
    // leaves zeros in the field if the bytes below land somewhere else.
    std::memset(&rec, 0, sizeof rec);
    unsigned char raw[sizeof(Field)];
    // Neighbouring bytes differ: an 8-byte pointer field gets A1, A2 and so on up to A8, so a
    // field that is even one byte off compares unequal. The array takes its size from the declared
    // field type, so what is tested is where the field starts, not how wide it is.
    for (size_t i = 0; i < sizeof raw; ++i)
        raw[i] = static_cast<unsigned char>(0xA1 + i);
    // The caller must give an offset at which the whole field still fits inside the record, since
    // the copy runs for the field's full size.
    std::memcpy(reinterpret_cast<unsigned char *>(&rec) + offset, raw, sizeof raw);
    // Comparing bytes lets pointers, numbers and embedded records share one test, and the made-up
    // pointer values are never followed.
    EXPECT_EQ(std::memcmp(&(rec.*field), raw, sizeof raw), 0) << name << " not at " << offset;
}

// The named values of the rule fields are stored numbers of the file format.
TEST(RulesLayout, NamedValuesKeepTheirStoredNumbers)
{
    // Both columns are long so that constants of different types fit one table. The target flags
    // are single bits and QORV_RULE_FLAG_TARGET_TESTS is their union, 1 | 2 | 4 = 7, which leaves
    // out the RINIT bit, 8. Renumbering a constant would change the meaning of rules already
    // stored.
    const struct {
        const char *name;
        long value, stored;
    } rows[] = {
        {"QORV_RULE_TYPE_CHAIN", QORV_RULE_TYPE_CHAIN, 0},
        {"QORV_RULE_TYPE_DANGER_FILE", QORV_RULE_TYPE_DANGER_FILE, 1},
        {"QORV_RULE_TYPE_DANGER_OR_EXCLUSION", QORV_RULE_TYPE_DANGER_OR_EXCLUSION, 2},
        {"QORV_RULE_FLAG_TARGET_IN_SCRIPT", QORV_RULE_FLAG_TARGET_IN_SCRIPT, 1},
        {"QORV_RULE_FLAG_TARGET_ANY", QORV_RULE_FLAG_TARGET_ANY, 2},
        {"QORV_RULE_FLAG_TARGET_UNLESS_READ", QORV_RULE_FLAG_TARGET_UNLESS_READ, 4},
        {"QORV_RULE_FLAG_RINIT", QORV_RULE_FLAG_RINIT, 8},
        {"QORV_RULE_FLAG_TARGET_TESTS", QORV_RULE_FLAG_TARGET_TESTS, 7},
        {"QORV_RULE_MARK_NONE", QORV_RULE_MARK_NONE, 0},
        {"QORV_RULE_MARK_AND_MATCH", QORV_RULE_MARK_AND_MATCH, 1},
        {"QORV_RULE_MARK_THEN_FP", QORV_RULE_MARK_THEN_FP, 2},
        {"QORV_RULE_ACTION_DEFAULT", QORV_RULE_ACTION_DEFAULT, 0},
        {"QORV_RULE_ACTION_ONE", QORV_RULE_ACTION_ONE, 1},
        {"QORV_RULE_ACTION_NO_ESCALATE", QORV_RULE_ACTION_NO_ESCALATE, 4},
        {"QORV_RULE_FUNCS_ANY", QORV_RULE_FUNCS_ANY, 0},
        {"QORV_RULE_FUNCS_LISTED", QORV_RULE_FUNCS_LISTED, 1},
        {"QORV_RULE_PARAM_PATHS_ANY", QORV_RULE_PARAM_PATHS_ANY, 0},
        {"QORV_RULE_PARAM_PATHS_LISTED", QORV_RULE_PARAM_PATHS_LISTED, 1},
        {"QORV_LEVEL_ALL", QORV_LEVEL_ALL, 0},
        {"QORV_FLOW_PATTERN", QORV_FLOW_PATTERN, 0},
        {"QORV_FLOW_PREFIX", QORV_FLOW_PREFIX, 1},
        {"QORV_FLOW_FIRST_CHAR", QORV_FLOW_FIRST_CHAR, 2},
        {"QORV_SCRIPT_NONE", QORV_SCRIPT_NONE, 0},
        {"QORV_SCRIPT_SUFFIX", QORV_SCRIPT_SUFFIX, 1},
        {"QORV_SCRIPT_PATTERN", QORV_SCRIPT_PATTERN, 2},
        {"QORV_RULE_MAIL", QORV_RULE_MAIL, 1},
    };
    // EXPECT lets the loop go on after a mismatch, so one run names all the rows that are wrong.
    for (const auto &r : rows)
        EXPECT_EQ(r.value, r.stored) << r.name;
}

// The numbers hold for 8-byte pointers. A changed size also moves the fields behind an embedded
// record: a text matcher is 8 bytes of kind and length plus a 48-byte pattern, 56 in all, and a
// rule holds three of them in a row at 72, 128 and 184, so param_suffix follows at 240.
TEST(RulesLayout, RecordSizes)
{
    struct row {
        const char *name;
        size_t size, expected;
    };
    const row rows[] = {
        {"qorv_global_data", sizeof(qorv_global_data), 2392},
        {"qorv_rule", sizeof(qorv_rule), 464},
        {"qorv_pattern", sizeof(qorv_pattern), 48},
        {"qorv_text_matcher", sizeof(qorv_text_matcher), 56},
        {"qorv_fp_list", sizeof(qorv_fp_list), 40},
        {"qorv_param_pattern", sizeof(qorv_param_pattern), 56},
        {"qorv_rule_group", sizeof(qorv_rule_group), 40},
        {"qorv_rule_ref", sizeof(qorv_rule_ref), 16},
        {"qorv_rev_ordered_set", sizeof(qorv_rev_ordered_set), 24},
        {"typed map", sizeof(qorv_func_info_map), 32},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.size, r.expected) << r.name;
}

TEST(RulesLayout, RootFieldsAtTheirOffsets)
{
    // One object can serve all the checks because expect_field_at clears it at the start of a
    // call.
    static qorv_global_data g;
    expect_field_at(g, &qorv_global_data::param_patterns, 0, "param_patterns");
    expect_field_at(g, &qorv_global_data::func_dict, 8, "func_dict");
    expect_field_at(g, &qorv_global_data::domain_black_list, 40, "domain_black_list");
    expect_field_at(g, &qorv_global_data::all_rules, 96, "all_rules");
    expect_field_at(g, &qorv_global_data::groups, 104, "groups");
    expect_field_at(g, &qorv_global_data::code_dict, 112, "code_dict");
    expect_field_at(g, &qorv_global_data::rules_whitelist, 144, "rules_whitelist");
    expect_field_at(g, &qorv_global_data::extra_funcs, 240, "extra_funcs");
    expect_field_at(g, &qorv_global_data::default_fp_list, 272, "default_fp_list");
    expect_field_at(g, &qorv_global_data::db_sig, 2360, "db_sig");
    expect_field_at(g, &qorv_global_data::targets, 2368, "targets");
    // The embedded fp list's count and the set's count, reached through the root.
    std::memset(&g, 0, sizeof g);
    // The list starts at 272 in the root and its count is 32 bytes into the list, so the number is
    // written at byte 304. Its four bytes all differ, which exposes a shift, and copying a native
    // int32_t keeps the check independent of the machine's byte order.
    const int32_t count = 0x01020304;
    std::memcpy(reinterpret_cast<unsigned char *>(&g) + 272 + 32, &count, 4);
    EXPECT_EQ(g.default_fp_list.count, count);
}

TEST(RulesLayout, RuleFieldsAtTheirOffsets)
{
    // The jump from 8 to 64 here spans the embedded flow pattern, whose fields are checked in the
    // table further down.
    static qorv_rule r;
    expect_field_at(r, &qorv_rule::id, 0, "id");
    expect_field_at(r, &qorv_rule::info, 8, "info");
    expect_field_at(r, &qorv_rule::mark_mode, 64, "mark_mode");
    expect_field_at(r, &qorv_rule::param_suffix, 240, "param_suffix");
    expect_field_at(r, &qorv_rule::param_suffix_len, 248, "param_suffix_len");
    expect_field_at(r, &qorv_rule::script_kind, 256, "script_kind");
    expect_field_at(r, &qorv_rule::script_text, 264, "script_text");
    expect_field_at(r, &qorv_rule::script_text_len, 272, "script_text_len");
    expect_field_at(r, &qorv_rule::script_re_size, 280, "script_re_size");
    expect_field_at(r, &qorv_rule::script_re, 288, "script_re");
    expect_field_at(r, &qorv_rule::mail_heuristic, 320, "mail_heuristic");
    expect_field_at(r, &qorv_rule::level, 324, "level");
    expect_field_at(r, &qorv_rule::funcs, 336, "funcs");
    expect_field_at(r, &qorv_rule::funcs_only, 344, "funcs_only");
    expect_field_at(r, &qorv_rule::action_mode, 348, "action_mode");
    expect_field_at(r, &qorv_rule::rule_type, 352, "rule_type");
    expect_field_at(r, &qorv_rule::param_paths_only, 356, "param_paths_only");
    expect_field_at(r, &qorv_rule::param_paths, 360, "param_paths");
    expect_field_at(r, &qorv_rule::next, 424, "next");
    expect_field_at(r, &qorv_rule::flags, 432, "flags");
    expect_field_at(r, &qorv_rule::first_char, 436, "first_char");
    expect_field_at(r, &qorv_rule::prefix, 440, "prefix");
    expect_field_at(r, &qorv_rule::prefix_len, 448, "prefix_len");
    expect_field_at(r, &qorv_rule::flow_kind, 456, "flow_kind");

    // Embedded slots, at the absolute offsets a reader of the file uses.
    struct row {
        const char *name;
        size_t offset;
        const void *field;
    };
    std::memset(&r, 0, sizeof r);
    // Subtracting byte pointers gives distances in bytes, which is the unit of the offsets in the
    // table.
    const auto *base = reinterpret_cast<const unsigned char *>(&r);
    // A pointer to member can name flow but not flow.text, so nested fields are checked by address
    // instead. Example: param0_filter starts at 128, its pattern 8 bytes later, and re is 16 bytes
    // into the pattern, which gives 152.
    const row rows[] = {
        {"flow.text", 16, &r.flow.text},
        {"flow.re_size", 24, &r.flow.re_size},
        {"flow.re", 32, &r.flow.re},
        {"flow.re_extra", 48, &r.flow.re_extra},
        {"param_match.kind", 72, &r.param_match.kind},
        {"param_match.text_len", 76, &r.param_match.text_len},
        {"param_match.literal", 80, &r.param_match.pat.text},
        {"param_match.re_size", 88, &r.param_match.pat.re_size},
        {"param_match.re", 96, &r.param_match.pat.re},
        {"param_match.re_extra", 112, &r.param_match.pat.re_extra},
        {"param0_filter.kind", 128, &r.param0_filter.kind},
        {"param0_filter.literal", 136, &r.param0_filter.pat.text},
        {"param0_filter.re_size", 144, &r.param0_filter.pat.re_size},
        {"param0_filter.re", 152, &r.param0_filter.pat.re},
        {"param0_filter.re_extra", 168, &r.param0_filter.pat.re_extra},
        {"param1_filter.kind", 184, &r.param1_filter.kind},
        {"param1_filter.text_len", 188, &r.param1_filter.text_len},
        {"param1_filter.literal", 192, &r.param1_filter.pat.text},
        {"param1_filter.re_size", 200, &r.param1_filter.pat.re_size},
        {"param1_filter.re", 208, &r.param1_filter.pat.re},
        {"param1_filter.re_extra", 224, &r.param1_filter.pat.re_extra},
        {"fp_list.scripts", 384, &r.fp_list.scripts},
        {"fp_list.lists", 408, &r.fp_list.lists},
        {"fp_list.count", 416, &r.fp_list.count},
    };
    for (const row &x : rows) {
        // The pointer difference is signed, so the expected offset is converted to the same type
        // before the comparison.
        EXPECT_EQ(static_cast<const unsigned char *>(x.field) - base,
                  static_cast<ptrdiff_t>(x.offset))
            << x.name;
    }
}

TEST(RulesLayout, SmallRecordsAtTheirOffsets)
{
    // Offsets here are relative to the small record and add up with those of its parent: the fp
    // list's count at 32 becomes 416 in a rule, whose list starts at 384.
    static qorv_rule_group g;
    expect_field_at(g, &qorv_rule_group::func_id, 0, "group.func_id");
    expect_field_at(g, &qorv_rule_group::name, 8, "group.name");
    expect_field_at(g, &qorv_rule_group::is_group, 20, "group.is_group");
    expect_field_at(g, &qorv_rule_group::rules, 24, "group.rules");
    expect_field_at(g, &qorv_rule_group::next, 32, "group.next");
    static qorv_rule_ref ref;
    expect_field_at(ref, &qorv_rule_ref::rule, 0, "ref.rule");
    expect_field_at(ref, &qorv_rule_ref::next, 8, "ref.next");
    static qorv_param_pattern p;
    expect_field_at(p, &qorv_param_pattern::re, 8, "param.re");
    expect_field_at(p, &qorv_param_pattern::re_extra, 24, "param.re_extra");
    expect_field_at(p, &qorv_param_pattern::re_size, 40, "param.re_size");
    expect_field_at(p, &qorv_param_pattern::rce_mode, 44, "param.rce_mode");
    expect_field_at(p, &qorv_param_pattern::next, 48, "param.next");
    static qorv_fp_list f;
    expect_field_at(f, &qorv_fp_list::lists, 24, "fp.lists");
    expect_field_at(f, &qorv_fp_list::count, 32, "fp.count");
    static qorv_text_matcher m;
    expect_field_at(m, &qorv_text_matcher::kind, 0, "matcher.kind");
    expect_field_at(m, &qorv_text_matcher::text_len, 4, "matcher.text_len");
}

TEST(LoadedRoot, CachedMembersFollowTheRootAndClear)
{
    static qorv_global_data g;
    // The loaded root is global state, so the test starts from an emptied one and not from what an
    // earlier test left behind.
    qorv_loaded_root_clear();
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
    qorv_loaded_root.global_data = &g;
    // The cached pointers are worked out during this call, not when global_data is assigned, so
    // the assignment has to come first.
    qorv_loaded_root_cache_members();
    const auto *b = reinterpret_cast<unsigned char *>(&g);
    // The cached pointers must be addresses inside the root itself, at the member offsets, and not
    // copies of the members: func_dict lies 8 bytes in.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(qorv_loaded_root.func_dict_ptr), b + 8);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(qorv_loaded_root.domain_black_list_ptr), b + 40);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(qorv_loaded_root.extra_funcs_ptr), b + 240);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(qorv_loaded_root.default_fp_list_ptr), b + 272);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(qorv_loaded_root.targets_ptr), b + 2368);
    // With a null root the cached members must become null as well, not an offset from null such
    // as 8. They still hold addresses from the step before, so a call that merely returned early
    // would be caught.
    qorv_loaded_root.global_data = nullptr;
    qorv_loaded_root_cache_members();
    EXPECT_EQ(qorv_loaded_root.func_dict_ptr, nullptr);
    EXPECT_EQ(qorv_loaded_root.targets_ptr, nullptr);
    // Filled once more so that the clear below has non-null pointers to reset.
    qorv_loaded_root.global_data = &g;
    qorv_loaded_root_cache_members();
    qorv_loaded_root_clear();
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
    EXPECT_EQ(qorv_loaded_root.default_fp_list_ptr, nullptr);
}

// Fake pattern addresses: the walk only passes them on.
struct fake_patterns {
    // The first 32 bytes supply pattern addresses and the last 32 extra addresses, so an index
    // must stay below 32 for the two ranges not to overlap. Different indexes give different
    // addresses, which lets the log identify a slot.
    unsigned char bytes[64] = {};
    pcre *re(int i) { return reinterpret_cast<pcre *>(bytes + i); }
    pcre_extra *ex(int i) { return reinterpret_cast<pcre_extra *>(bytes + 32 + i); }
};

// Leaves the pattern's text alone. The size is what makes a slot count as present: the walk passes
// over sizes of 0 and below even when re is set.
void set_pattern(qorv_pattern &p, pcre *re, pcre_extra *ex, int32_t size)
{
    p.re = re;
    p.re_extra = ex;
    p.re_size = size;
}

TEST(ByteOrderFix, VisitsEveryRunPatternInOrderAndSkipsTheRest)
{
    fake_patterns f;
    static qorv_global_data g;
    std::memset(&g, 0, sizeof g);

    // Parameter patterns: the second has no pattern.
    static qorv_param_pattern pp[3];
    std::memset(pp, 0, sizeof pp);
    // Positional values: the empty braces stand for the members before re, between re and
    // re_extra, and before re_size. The last three values are re_size, rce_mode and next. The
    // second record has an address but size 0, so the size must cause the skip, and the third
    // proves that a skip does not end the chain.
    pp[0] = {{}, f.re(0), {}, f.ex(0), {}, 10, 0, &pp[1]};
    pp[1] = {{}, f.re(1), {}, nullptr, {}, 0, 0, &pp[2]};
    pp[2] = {{}, f.re(2), {}, nullptr, {}, 5, 1, nullptr};
    g.param_patterns = pp;

    // Rule A: flow, a literal matcher with a pattern (skipped), a pattern
    // matcher, a pattern matcher of size 0 (skipped), script_re (never), and
    // an fp list of three chains, the middle one null.
    static qorv_rule a, b, fp1, fp2, fp3, dfp1, dfp2;
    // Static objects keep their contents if the test is run again in the same process, so they are
    // cleared here as well.
    for (qorv_rule *r : {&a, &b, &fp1, &fp2, &fp3, &dfp1, &dfp2})
        std::memset(r, 0, sizeof *r);
    set_pattern(a.flow, f.re(3), f.ex(3), 7);
    a.param_match.kind = QORV_MATCH_LITERAL;
    // Address and size are both valid here, so the literal kind alone must cause the skip.
    set_pattern(a.param_match.pat, f.re(4), nullptr, 7);
    a.param0_filter.kind = QORV_MATCH_PATTERN;
    set_pattern(a.param0_filter.pat, f.re(5), f.ex(5), 7);
    a.param1_filter.kind = QORV_MATCH_PATTERN;
    // The reverse case: the kind asks for a pattern, and the size of 0 alone must cause the skip.
    set_pattern(a.param1_filter.pat, f.re(6), nullptr, 0);
    a.script_re = f.re(7);
    a.script_re_size = 9;
    set_pattern(fp1.flow, f.re(8), nullptr, 3);
    fp1.next = &fp2;
    set_pattern(fp2.flow, f.re(9), nullptr, -1); // absent: skipped
    set_pattern(fp3.flow, f.re(10), f.ex(10), 3);
    // The null chain sits in the middle so that a walk which stopped at it would miss fp3.
    static qorv_rule *a_lists[3] = {&fp1, nullptr, &fp3};
    a.fp_list.lists = a_lists;
    a.fp_list.count = 3;
    a.next = &b;

    // Rule B: no flow pattern, param1 pattern only; fp list whose count is 0
    // (its chain must not be visited).
    b.param1_filter.kind = QORV_MATCH_PATTERN;
    set_pattern(b.param1_filter.pat, f.re(11), nullptr, 4);
    static qorv_rule *b_lists[1] = {&fp1};
    b.fp_list.lists = b_lists;
    // The array is valid and leads to fp1, so following it in spite of the count would log re(8) a
    // second time.
    b.fp_list.count = 0;
    g.all_rules = &a;

    set_pattern(dfp1.flow, f.re(12), nullptr, 2);
    dfp1.next = &dfp2;
    set_pattern(dfp2.flow, f.re(13), f.ex(13), 2);
    // Here the null chain comes first, and dfp1 leads on to dfp2 through next.
    static qorv_rule *d_lists[2] = {nullptr, &dfp1};
    g.default_fp_list.lists = d_lists;
    g.default_fp_list.count = 2;

    g_converted.clear();
    qorv_rules_fix_byte_order(&g);
    const std::vector<std::pair<const void *, const void *>> expected = {
        {f.re(0), f.ex(0)},  {f.re(2), nullptr},  {f.re(3), f.ex(3)},
        {f.re(5), f.ex(5)},  {f.re(8), nullptr},  {f.re(10), f.ex(10)},
        {f.re(11), nullptr}, {f.re(12), nullptr}, {f.re(13), f.ex(13)},
    };
    EXPECT_EQ(g_converted, expected);
}

TEST(ByteOrderFix, EmptyAndNullRootsConvertNothing)
{
    static qorv_global_data g;
    std::memset(&g, 0, sizeof g);
    g_converted.clear();
    qorv_rules_fix_byte_order(nullptr);
    qorv_rules_fix_byte_order(&g);
    g.default_fp_list.count = 4; // a count with no array is not followed
    qorv_rules_fix_byte_order(&g);
    // The log is not cleared between the three calls, so this one check covers them all.
    EXPECT_TRUE(g_converted.empty());
}

} // namespace
