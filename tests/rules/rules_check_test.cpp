// The door check of a rules database: a sound database passes, and each kind
// of damage a file can carry is refused before anything follows it.

#include <gtest/gtest.h>
#include <pcre.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builder/rules_writer.h"
#include "qorv/region.h"
#include "qorv/rules_layout.h"
#include "rules/region_check.h"
#include "rules/rules_check.h"

namespace b = qorv::builder;

namespace {

// Each part the damage cases reach into has to exist here: two rules, a group with two cells,
// studied patterns, both kinds of false-positive list. Removing a piece makes some case follow a
// null pointer or damage nothing.
b::database small_database()
{
    b::database db;
    // Cases below write through re_extra of this pattern and of the first rule's flow, so both
    // must come out of the builder with study data.
    db.param_patterns.push_back({b::regex{"eval", 0, true}, 1});
    db.func_dict = {{"system", "xab"}};
    db.code_dict = {{"x", "system"}};
    db.domain_black_list = {"evil.example"};
    db.extra_funcs = {"assert"};
    db.targets = {"wp-config.php"};
    b::rule r;
    r.id = 1;
    r.flow.text = "x";
    r.flow.re = b::regex{"x\\|", 0, true};
    r.param_match = b::text_matcher::literal("/etc/");
    r.param0_filter = b::text_matcher::expression("passwd", true);
    r.prefix = "x|";
    r.funcs = std::vector<std::string>{"system"};
    r.param_paths = {"passwd"};
    b::rule fp;
    fp.flow.re = b::regex{"y\\|", 0, false};
    // Only "a.php" gets an entry; "***" is listed with an empty chain. The list therefore has two
    // scripts, and the case that sets its count to 3 goes one past them.
    r.fps.items = {{"a.php", {fp}}, {"***", {}}};
    // The same rule is stored twice so that all_rules has a second element: cases damage
    // all_rules->next to show that the check goes on past the first rule.
    db.rules = {r, r};
    db.groups = {{3, "grp", 0, {1, 0}}};
    db.default_fp_list.items = {{"b.php", {fp}}};
    return db;
}

// Payload size of the region block whose payload `text` starts.
uint64_t block_payload(const char *text)
{
    // Valid only for a pointer to the first payload byte, since the size is found by stepping back
    // over the block header. The eight size bytes start at offset 2 of that header, so they are
    // copied out instead of being read through a possibly misaligned pointer.
    uint64_t size = 0;
    std::memcpy(&size, text - BRP_BLOCK_HEADER_SIZE + 2, 8);
    return size;
}

// One case: `apply` edits a freshly built region in place, then the check must return `expected`,
// 1 for accepted and 0 for refused. Harmless edits belong here too, as they pin down what the
// check must not refuse.
struct damage {
    const char *name;
    std::function<void(qorv_global_data *, brp_region *)> apply;
    int expected;
};

// An address 64 bytes past the region's end. It depends on the size stored in the region, so that
// field must still be intact, and the tests only store the result without reading through it.
void *outside(brp_region *r)
{
    return reinterpret_cast<char *>(r) + r->size + 64;
}

// The size word of a compiled pattern, written in place.
void set_compiled_size(pcre *re, uint32_t v)
{
    // The word at offset 4 is what the pattern says of its own length. It is separate from
    // re_size, the slot length kept in the rule, and the cases set the two apart or equal as
    // needed.
    std::memcpy(reinterpret_cast<char *>(re) + 4, &v, 4);
}

// A 16-bit word of a compiled pattern's header, written in host order.
void set_header_u16(pcre *re, size_t at, uint16_t v)
{
    std::memcpy(reinterpret_cast<char *>(re) + at, &v, 2);
}

// Gives a compiled pattern one name table entry, long enough that only `left`
// bytes of the block its size word records follow the table.
void leave_after_name_table(pcre *re, uint32_t left)
{
    // Code begins after the name table, at offset + entry size * count. With a recorded size of
    // 100, a table offset of 64 and `left` 7, the entry size becomes 29, so code starts at 93 and
    // 7 bytes remain. The pattern must be in host order and size - offset must be at least `left`,
    // or the subtraction wraps.
    uint32_t size = 0;
    uint16_t offset = 0;
    std::memcpy(&size, reinterpret_cast<char *>(re) + 4, 4);
    std::memcpy(&offset, reinterpret_cast<char *>(re) + 34, 2);
    set_header_u16(re, 36, static_cast<uint16_t>(size - offset - left));
    set_header_u16(re, 38, 1);
}

// Reverses the bytes of the header words the door check reads (magic, size,
// name table offset, entry size and count at 0, 4, 34, 36, 38) and of the
// study data's size word, as a writer of the other byte order stores them.
void to_other_order(pcre *re, pcre_extra *extra)
{
    // The words are reversed where they lie and the rest of the header is left alone, so this is
    // enough for the door check but does not make a full foreign pattern. Calling it twice
    // restores the first state.
    auto *raw = reinterpret_cast<unsigned char *>(re);
    std::reverse(raw, raw + 4);
    std::reverse(raw + 4, raw + 8);
    for (size_t at : {34, 36, 38})
        std::reverse(raw + at, raw + at + 2);
    // A null `extra` skips the study data, which one case uses on purpose to leave its size in
    // host order.
    if (extra != nullptr) {
        auto *study = static_cast<unsigned char *>(extra->study_data);
        std::reverse(study, study + 4);
    }
}

TEST(RulesCheck, SoundAndDamagedDatabases)
{
    // The table mixes refusals with near misses that must pass. Where a limit is exact, a pair of
    // cases sits on either side of it, such as 7 and 6 bytes left for code.
    const std::vector<damage> cases = {
        {"sound database", [](qorv_global_data *, brp_region *) {}, 1},
        {"pattern in the other byte order",
         [](qorv_global_data *g, brp_region *) {
             // Magic, sizes and name table words all agree on the other order, so the pattern is
             // sound and only waits for conversion.
             to_other_order(g->all_rules->flow.re, g->all_rules->flow.re_extra);
         },
         1},
        {"other byte order with the name table left in host order",
         [](qorv_global_data *g, brp_region *) {
             qorv_pattern &p = g->all_rules->flow;
             to_other_order(p.re, p.re_extra);
             // 0x0040 read in the other order puts the code 16 KiB out.
             for (size_t at : {34, 36, 38}) {
                 // The second reversal puts only the three 16-bit words back in host order; magic
                 // and size stay foreign. The check has to read every word in the order the magic
                 // announces, and then these no longer fit.
                 auto *raw = reinterpret_cast<unsigned char *>(p.re) + at;
                 std::reverse(raw, raw + 2);
             }
         },
         0},
        {"other byte order with the study size left in host order",
         [](qorv_global_data *g, brp_region *) {
             // A small size left in host order turns huge when read in the pattern's order: 44
             // would become 0x2C000000, or 738197504 bytes.
             qorv_pattern &p = g->all_rules->flow;
             to_other_order(p.re, nullptr);
         },
         0},
        {"header without code",
         [](qorv_global_data *g, brp_region *) {
             // Slot size and recorded size are both set to 64, so they agree with each other. What
             // remains to refuse is that the header takes all 64 bytes and no code follows.
             g->all_rules->flow.re_size = 64;
             set_compiled_size(g->all_rules->flow.re, 64);
         },
         0},
        {"name table beyond the block",
         [](qorv_global_data *g, brp_region *) {
             // One entry of 255 bytes after the header: the code would start
             // past the recorded end.
             set_header_u16(g->param_patterns->re, 36, 255);
             // The count matters as much as the entry size: "eval" has no named group, and 255 * 0
             // would not move the start of the code at all.
             set_header_u16(g->param_patterns->re, 38, 1);
         },
         0},
        {"name table just fitting before the shortest code",
         [](qorv_global_data *g, brp_region *) {
             // Seven bytes after the table are the least the check accepts as code. Together with
             // the next case this fixes the limit exactly.
             leave_after_name_table(g->all_rules->next->flow.re, 7);
         },
         1},
        {"name table one byte into the shortest code",
         [](qorv_global_data *g, brp_region *) {
             leave_after_name_table(g->all_rules->next->flow.re, 6);
         },
         0},
        {"next rule outside the region",
         [](qorv_global_data *g, brp_region *r) {
             // The pointer must be refused before the rule behind it is read, as that memory does
             // not belong to the region.
             g->all_rules->next = static_cast<qorv_rule *>(outside(r));
         },
         0},
        {"rule list that loops",
         [](qorv_global_data *g, brp_region *) { g->all_rules->next->next = g->all_rules; }, 0},
        {"rule pointer one byte off",
         [](qorv_global_data *g, brp_region *) {
             // An odd address is no fault in itself, since the unaligned build further down
             // passes. The check has to notice that the record does not hold up when read from
             // here.
             g->all_rules->next =
                 reinterpret_cast<qorv_rule *>(reinterpret_cast<char *>(g->all_rules->next) + 1);
         },
         0},
        {"pattern size past the region end",
         [](qorv_global_data *g, brp_region *r) {
             // The pattern starts some way into the region, so a slot as long as the whole region
             // must end past it.
             g->all_rules->flow.re_size = static_cast<int32_t>(r->size);
         },
         0},
        {"pattern without the magic",
         [](qorv_global_data *g, brp_region *) { std::memset(g->all_rules->flow.re, 'A', 4); }, 0},
        {"pattern recording more than its slot",
         [](qorv_global_data *g, brp_region *) {
             // Off by one on purpose: the slot itself still lies where the builder put it, but the
             // pattern claims one byte more than the slot holds.
             set_compiled_size(g->all_rules->flow.re,
                               static_cast<uint32_t>(g->all_rules->flow.re_size) + 1);
         },
         0},
        {"slot too small for a pattern header",
         [](qorv_global_data *g, brp_region *) { g->all_rules->flow.re_size = 10; }, 0},
        {"absent pattern with a wild pointer",
         [](qorv_global_data *g, brp_region *r) {
             // Size 0 means there is no pattern, so the pointer is never followed and its value
             // must not cause a refusal.
             g->all_rules->flow.re_size = 0;
             g->all_rules->flow.re = static_cast<pcre *>(outside(r));
         },
         1},
        {"study block asking for compiled code",
         [](qorv_global_data *g, brp_region *) {
             // With this flag set, pcre_exec would jump to machine code through a pointer taken
             // from the file, so the flag alone has to be enough for a refusal.
             g->all_rules->flow.re_extra->flags |= PCRE_EXTRA_EXECUTABLE_JIT;
         },
         0},
        {"study block asking to write a mark",
         [](qorv_global_data *g, brp_region *) {
             // This flag makes pcre_exec store through the block's mark pointer, which would let
             // the file choose an address to write to.
             g->param_patterns->re_extra->flags |= PCRE_EXTRA_MARK;
         },
         0},
        {"study data outside the region",
         [](qorv_global_data *g, brp_region *r) {
             g->param_patterns->re_extra->study_data = outside(r);
         },
         0},
        {"study data recording more than the region holds",
         [](qorv_global_data *g, brp_region *r) {
             // The study data starts after the region's first byte, so a recorded size equal to
             // the whole region runs past its end.
             auto size = static_cast<uint32_t>(r->size);
             std::memcpy(g->param_patterns->re_extra->study_data, &size, 4);
         },
         0},
        {"study block naming tables inside the region",
         [](qorv_global_data *g, brp_region *r) {
             // The tables lie inside the region here, yet the case is refused: tables named by a
             // study block are not accepted wherever they point. Tables named by the pattern
             // header, in the next cases, are judged by their bounds.
             g->all_rules->flow.re_extra->flags |= PCRE_EXTRA_TABLES;
             g->all_rules->flow.re_extra->tables = reinterpret_cast<const unsigned char *>(r);
         },
         0},
        {"pattern tables inside the region",
         [](qorv_global_data *g, brp_region *r) {
             // Offset 48 of the header holds the pattern's tables pointer. Pointing it at the
             // region's start leaves room for a full set of tables, so the bounds hold.
             void *t = r;
             std::memcpy(reinterpret_cast<char *>(g->param_patterns->re) + 48, &t, 8);
         },
         1},
        {"pattern tables running past the region end",
         [](qorv_global_data *g, brp_region *r) {
             // PCRE's character tables take 1088 bytes. Starting 1087 bytes before the end leaves
             // them one byte short.
             void *t = reinterpret_cast<char *>(r) + r->size - 1087;
             std::memcpy(reinterpret_cast<char *>(g->param_patterns->re) + 48, &t, 8);
         },
         0},
        {"pattern tables outside the region",
         [](qorv_global_data *g, brp_region *r) {
             void *t = outside(r);
             std::memcpy(reinterpret_cast<char *>(g->param_patterns->re) + 48, &t, 8);
         },
         0},
        {"parameter pattern list that loops",
         [](qorv_global_data *g, brp_region *) { g->param_patterns->next = g->param_patterns; }, 0},
        {"literal of negative length (never matches, never read)",
         [](qorv_global_data *g, brp_region *) { g->all_rules->param_match.text_len = -1; }, 1},
        {"literal longer than the region",
         [](qorv_global_data *g, brp_region *r) {
             // The text begins inside the region, so a length equal to the region's size must
             // reach past its end.
             g->all_rules->param_match.text_len = static_cast<int32_t>(r->size);
         },
         0},
        {"matcher pattern past the region",
         [](qorv_global_data *g, brp_region *r) {
             g->all_rules->param0_filter.pat.re = static_cast<pcre *>(outside(r));
         },
         0},
        {"prefix length past the region",
         [](qorv_global_data *g, brp_region *) { g->all_rules->prefix_len = UINT64_MAX; }, 0},
        {"script pattern outside the region",
         [](qorv_global_data *g, brp_region *r) {
             // Both fields are set because small_database gives no script pattern, and a pattern
             // of size 0 counts as absent whatever its pointer holds.
             g->all_rules->script_re_size = 100;
             g->all_rules->script_re = static_cast<pcre *>(outside(r));
         },
         0},
        {"function set outside the region",
         [](qorv_global_data *g, brp_region *r) {
             g->all_rules->funcs = static_cast<qorv_name_set_map *>(outside(r));
         },
         0},
        {"function dictionary with a wrong node count",
         [](qorv_global_data *g, brp_region *) { g->func_dict.table.node_count = 5; }, 0},
        {"code dictionary bucket array outside",
         [](qorv_global_data *g, brp_region *r) {
             g->code_dict.table.buckets = static_cast<map_node **>(outside(r));
         },
         0},
        {"target set counting past its capacity",
         [](qorv_global_data *g, brp_region *) { g->targets.count = g->targets.capacity + 1; }, 0},
        {"fp list with more chains than scripts",
         [](qorv_global_data *g, brp_region *) { g->all_rules->fp_list.count = 3; }, 0},
        {"fp list array outside the region",
         [](qorv_global_data *g, brp_region *r) {
             g->default_fp_list.lists = static_cast<qorv_rule **>(outside(r));
         },
         0},
        {"fp entry chain that loops",
         [](qorv_global_data *g, brp_region *) {
             // The entry becomes its own successor. The walk over a chain needs a bound, or this
             // case would hang instead of failing.
             qorv_rule *e = g->default_fp_list.lists[0];
             e->next = e;
         },
         0},
        {"empty fp list with a wild array",
         [](qorv_global_data *g, brp_region *r) {
             // The script set is emptied together with the count so that the two still agree. With
             // no chains to read, the wild array pointer does not matter.
             g->all_rules->next->fp_list.count = 0;
             g->all_rules->next->fp_list.scripts = {};
             g->all_rules->next->fp_list.lists = static_cast<qorv_rule **>(outside(r));
         },
         1},
        {"group name outside the region",
         [](qorv_global_data *g, brp_region *r) {
             g->groups->name = static_cast<const char *>(outside(r));
         },
         0},
        {"group name running on into the next block",
         [](qorv_global_data *g, brp_region *) {
             // The next block's header holds zero bytes: only the bound of
             // the name's own block refuses it.
             char *name = const_cast<char *>(g->groups->name);
             std::memset(name, 'x', block_payload(name));
         },
         0},
        {"group name ending on its block's last byte",
         [](qorv_global_data *g, brp_region *) {
             char *name = const_cast<char *>(g->groups->name);
             const uint64_t n = block_payload(name);
             // The counterpart of the case before: for a payload of 16 bytes, 0 to 14 become 'x'
             // and byte 15 ends the string. The terminator still lies in the name's own block, so
             // the last byte must be allowed.
             std::memset(name, 'x', n - 1);
             name[n - 1] = '\0';
         },
         1},
        {"group name starting inside a block",
         [](qorv_global_data *g, brp_region *) { g->groups->name += 1; }, 1},
        {"flow text running on into the next block",
         [](qorv_global_data *g, brp_region *) {
             // The same overrun as for the group name, on the second rule's flow text, so the
             // block bound has to hold for rule strings too.
             char *text = const_cast<char *>(g->all_rules->next->flow.text);
             std::memset(text, 'x', block_payload(text));
         },
         0},
        {"group cell without a rule",
         [](qorv_global_data *g, brp_region *) { g->groups->rules->rule = nullptr; }, 0},
        {"group rule outside all_rules, damaged",
         [](qorv_global_data *g, brp_region *) {
             // The group's rule is checked wherever it lies.
             g->groups->rules->next->rule->flow.re_size = 1;
         },
         0},
        {"group list that loops",
         [](qorv_global_data *g, brp_region *) { g->groups->next = g->groups; }, 0},
        {"whitelist map is not looked at",
         [](qorv_global_data *g, brp_region *r) {
             // A bucket count of 8 makes the map look filled, so a check that did visit it would
             // follow the wild array. Passing shows that a result of 1 says nothing about this
             // map.
             g->rules_whitelist.table.buckets = static_cast<map_node **>(outside(r));
             g->rules_whitelist.table.bucket_count = 8;
         },
         1},
    };
    for (const damage &c : cases) {
        // Damage is written into the region itself, so each case needs its own build; sharing one
        // would carry a fault over into the next case.
        b::built_region built = b::build_rules_database(small_database());
        qorv_global_data *g = built.database_root();
        ASSERT_NE(g, nullptr);
        c.apply(g, built.region());
        EXPECT_EQ(qorv_rules_check_database(g, built.region(), built.size()), c.expected) << c.name;
    }
}

// Here the builder stores the patterns in the other order, instead of a test helper swapping a few
// words. The false-positive entries keep host order, so the check must settle the order for each
// pattern and not once for the database.
TEST(RulesCheck, DatabaseWrittenInTheOtherByteOrder)
{
    b::database db = small_database();
    for (b::param_pattern &p : db.param_patterns)
        p.re.foreign_byte_order = true;
    for (b::rule &r : db.rules) {
        r.flow.re->foreign_byte_order = true;
        r.param0_filter.pat.re->foreign_byte_order = true;
    }
    b::built_region built = b::build_rules_database(db);
    qorv_global_data *g = built.database_root();
    // PCRE's magic is 0x50435245 in host order. Reading the reversed value first proves that the
    // builder option took effect; otherwise the check would pass on an ordinary database and show
    // nothing.
    uint32_t magic = 0;
    std::memcpy(&magic, g->all_rules->flow.re, 4);
    ASSERT_EQ(magic, 0x45524350u) << "stored in the other order";
    EXPECT_EQ(qorv_rules_check_database(g, built.region(), built.size()), 1);
}

TEST(RulesCheck, RootItselfMustLieInsideTheRegion)
{
    b::built_region built = b::build_rules_database(small_database());
    qorv_global_data *g = built.database_root();
    EXPECT_EQ(qorv_rules_check_database(nullptr, built.region(), built.size()), 0);
    // The region is said to be only 100 bytes long, so the root does not fit within the stated
    // bounds although its memory is fine.
    EXPECT_EQ(qorv_rules_check_database(g, built.region(), 100), 0);
    // The region is said to begin 8 bytes after the root, which puts the root before its start:
    // the lower bound is tested as well as the upper.
    EXPECT_EQ(qorv_rules_check_database(g, reinterpret_cast<char *>(g) + 8, built.size()), 0);
}

} // namespace

namespace {

// A database of `rules` rules, each on every one of `groups` groups.
b::database shared_rules_database(size_t rules, size_t groups)
{
    // Starts from small_database to keep its dictionaries, sets and default list, then replaces
    // rules and groups. Groups name rules by index, so 4 rules and 3 groups give 12 references to
    // 4 addresses.
    b::database db = small_database();
    db.rules.clear();
    for (size_t i = 0; i < rules; ++i) {
        b::rule r = small_database().rules.front();
        r.id = i + 1;
        db.rules.push_back(r);
    }
    db.groups.clear();
    for (size_t g = 0; g < groups; ++g) {
        b::group gr{static_cast<uint32_t>(g), std::string("g").append(std::to_string(g)), 0, {}};
        // Counts down without wrapping the unsigned index: the test reads `i` before the
        // decrement, so 4 rules give 3, 2, 1, 0 and the loop ends.
        for (size_t i = rules; i-- > 0;)
            gr.rules.push_back(i);
        db.groups.push_back(gr);
    }
    return db;
}

// Cuts the last rule off all_rules, so that only the groups reach it; returns it.
qorv_rule *cut_last_rule(qorv_global_data *g)
{
    // Needs at least two rules, as r->next is read without a test. With four, the walk stops at
    // the third and unlinks the fourth, whose record stays in the region and is still referenced
    // by the groups.
    qorv_rule *r = g->all_rules;
    while (r->next->next != nullptr)
        r = r->next;
    qorv_rule *last = r->next;
    r->next = nullptr;
    return last;
}

// A rule reached again through another group is taken as checked only when
// the reference holds the very address of a rule that passed the full rule
// check; anything else it points at is checked as a rule there and then.
TEST(RulesCheck, RulesSharedByGroupsAreCheckedOncePerAddress)
{
    const std::vector<damage> cases = {
        {"every rule on every group", [](qorv_global_data *, brp_region *) {}, 1},
        {"a later group pointing at a false-positive entry with a wild matcher",
         [](qorv_global_data *g, brp_region *r) {
             // Entries are checked for flow and next only; read as a rule the
             // matcher would run a pattern outside the region.
             // The entry hangs on a rule of all_rules, so it is checked
             // before any group is.
             const qorv_fp_list &l = g->all_rules->fp_list;
             // Of the two scripts in this list only one has an entry, and the slot it lands in is
             // up to the builder, so the chain that is not null is taken.
             qorv_rule *e = l.lists[0] != nullptr ? l.lists[0] : l.lists[1];
             e->param_match.kind = QORV_MATCH_PATTERN;
             e->param_match.pat.re_size = 100;
             e->param_match.pat.re = static_cast<pcre *>(outside(r));
             // The second group is used, so the first has already been walked with proper rules.
             // An address merely seen before, as this entry's was, must not count as a checked
             // rule.
             g->groups->next->rules->rule = e;
         },
         0},
        {"a group pointing one byte into a checked rule",
         [](qorv_global_data *g, brp_region *) {
             // The address lies within a rule that has already passed, so a lookup by range or by
             // rounded address would wrongly accept it.
             qorv_rule_ref *ref = g->groups->next->rules->next;
             ref->rule = reinterpret_cast<qorv_rule *>(reinterpret_cast<char *>(ref->rule) + 1);
         },
         0},
        {"a group pointing at a damaged rule that is not on all_rules",
         [](qorv_global_data *g, brp_region *) { cut_last_rule(g)->flow.re_size = 1; }, 0},
        {"a rule off all_rules reached from every group, sound",
         [](qorv_global_data *g, brp_region *) { cut_last_rule(g); }, 1},
        {"a group reference whose rule runs past the region end",
         [](qorv_global_data *g, brp_region *r) {
             // The last byte the check would read falls one past the end: with a region of 1000
             // bytes and a read size of 200, the rule would start at 801 and need 1001.
             g->groups->next->rules->rule = reinterpret_cast<qorv_rule *>(
                 reinterpret_cast<char *>(r) + r->size - qorv::rule_read_size + 1);
         },
         0},
    };
    for (const damage &c : cases) {
        b::built_region built = b::build_rules_database(shared_rules_database(4, 3));
        qorv_global_data *g = built.database_root();
        ASSERT_NE(g, nullptr);
        c.apply(g, built.region());
        EXPECT_EQ(qorv_rules_check_database(g, built.region(), built.size()), c.expected) << c.name;
    }
}

// Many groups over one set of rules: the whole database passes, at records
// placed aligned and at odd addresses alike.
TEST(RulesCheck, ManyGroupsReferringToTheSameRules)
{
    // 200 groups of 64 rules make 12800 references to 64 records. Unaligned placement matters
    // because remembering checked addresses must also work when they are odd.
    for (b::placement where : {b::placement::aligned, b::placement::unaligned}) {
        b::built_region built = b::build_rules_database(shared_rules_database(64, 200), where);
        EXPECT_EQ(qorv_rules_check_database(built.database_root(), built.region(), built.size()),
                  1);
    }
}

} // namespace

namespace {

// The check tells the loader whether the byte-order fix has anything to do:
// an expression in the other order, or one naming character tables, anywhere
// the fix reaches. Missing one would leave it unconverted.
TEST(RulesCheck, TellsWhetherTheByteOrderFixHasWork)
{
    // Unlike `damage`, a change edits the description before the build, so the result is a sound
    // database that differs only in the byte order of one expression.
    struct change {
        const char *name;
        std::function<void(b::database &)> apply;
        bool needs_fix;
    };
    // The rule cases change rules[1], not the first rule, so a scan that gives up after one rule
    // would miss them.
    const std::vector<change> cases = {
        {"all in host order", [](b::database &) {}, false},
        {"parameter pattern",
         [](b::database &db) { db.param_patterns[0].re.foreign_byte_order = true; }, true},
        {"rule flow", [](b::database &db) { db.rules[1].flow.re->foreign_byte_order = true; },
         true},
        {"pattern matcher",
         [](b::database &db) { db.rules[1].param0_filter.pat.re->foreign_byte_order = true; },
         true},
        {"entry of a rule's own list",
         [](b::database &db) { db.rules[1].fps.items[0].entries[0].flow.re->foreign_byte_order = true; },
         true},
        {"entry of the default list",
         [](b::database &db) {
             db.default_fp_list.items[0].entries[0].flow.re->foreign_byte_order = true;
         },
         true},
    };
    for (const change &c : cases) {
        b::database db = small_database();
        c.apply(db);
        b::built_region built = b::build_rules_database(db);
        // Starts as the opposite of the expected answer, so the case fails if the check leaves the
        // flag untouched, for false as well as for true.
        bool needs_fix = !c.needs_fix;
        EXPECT_TRUE(qorv::rules_database_sound(built.database_root(), built.region(),
                                               built.size(), &needs_fix))
            << c.name;
        EXPECT_EQ(needs_fix, c.needs_fix) << c.name;
    }

    // A host-order expression naming tables: the fix stores null there.
    b::built_region built = b::build_rules_database(small_database());
    qorv_global_data *g = built.database_root();
    void *t = built.region();
    // The pointer goes into the tables field at offset 48 of the second rule's flow. It points at
    // the region's start, so the database still counts as sound and only the flag has to change.
    std::memcpy(reinterpret_cast<char *>(g->all_rules->next->flow.re) + 48, &t, 8);
    bool needs_fix = false;
    EXPECT_TRUE(qorv::rules_database_sound(g, built.region(), built.size(), &needs_fix));
    EXPECT_TRUE(needs_fix);
}

} // namespace
