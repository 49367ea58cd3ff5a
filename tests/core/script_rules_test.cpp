// Script rules: script map loading, the rule file cache with its quick
// slots, the recognizer and the door checks of rule files.

#include "qorv/script_rules.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "rules/rule_file_check.h"
#include "core_fixture.h"
#include "tests/support/install_tree.h"

namespace {

using namespace core_test;

// The ScriptRules tests write a script map and rule files into a temporary install tree, load the
// map, set a current script and compare the id of the rule the recognizer returns. Loaded map,
// file cache and quick slots are state shared between calls, so files are written before the load,
// and a changed file shows only after a reset. The RuleFileCheck tests use no files: they build a
// region in memory, damage one field and compare the verdict of the door check.
class ScriptRules : public core_test_base {
protected:
    // The name is appended without a separator, so the directory constant has to bring its own
    // trailing slash.
    std::string dir(const std::string &name = "") const
    {
        return install_.path(std::string(QORV_SCRIPT_RULES_DIR) + name);
    }
    // The directory has to exist before write_map or write_rules puts a file into it.
    void SetUp() override
    {
        core_test_base::SetUp();
        std::filesystem::create_directories(dir());
    }
    // Each entry pairs a script name, or * for every script, with the base name of a rule file.
    // Without mapped, only the relocatable form is written.
    void write_map(const std::vector<std::pair<std::string, std::string>> &entries,
                   bool mapped = false)
    {
        qb::write_script_map(entries, dir("autorules.slist"),
                             mapped ? std::optional<std::string>(dir("autorules.slistdump"))
                                    : std::nullopt);
    }
    // The base is the same text that a map entry holds as its value; the extension is added here,
    // so callers pass "a" and not "a.srule".
    void write_rules(const std::string &base, const std::vector<qb::rule> &rules)
    {
        qb::write_script_rules(rules, dir(base + ".srule"));
    }
    // Sets the current script from a buffer of our own, so that the raw
    // pointer is under the test's control.
    void use_script(std::string &buf) { qorv_set_cur_php_fname(buf.c_str(), nullptr, 1); }
    // The flow is copied so that the recognizer gets a writable buffer of its own, and the length
    // passed leaves out the terminator.
    const qorv_rule *recognize(const std::string &flow, const char *func = "f")
    {
        std::string buf = flow;
        return qorv_script_default_recognizer(func, buf.data(), buf.size());
    }
    // A missing rule becomes 0, so the rules in these tests use ids from 1 upwards to stay
    // distinct from no match.
    static uint64_t id_of(const qorv_rule *r) { return r == nullptr ? 0 : r->id; }

    qorv_test::install_tree install_;
};

TEST_F(ScriptRules, NoScriptMap)
{
    // Nothing has been written yet, so the load finds an empty directory and leaves the map null.
    // Both the recognizer and the direct lookup have to cope with that.
    qorv_load_script_rules();
    EXPECT_EQ(qorv_script_rules.map, nullptr);
    std::string script = "/s/a.php";
    use_script(script);
    EXPECT_EQ(recognize("x|"), nullptr);
    EXPECT_EQ(qorv_get_script_rules("*", script.c_str()), nullptr);
}

TEST_F(ScriptRules, OwnRulesBeforeRulesForEveryScript)
{
    write_map({{"/s/a.php", "a"}, {"*", "all"}});
    write_rules("a", {first_char_rule(1, 'x')});
    write_rules("all", {first_char_rule(2, 'x'), first_char_rule(3, 'y')});
    qorv_load_script_rules();
    ASSERT_NE(qorv_script_rules.map, nullptr);
    // With the counter saver on, timed_ids() lists the rules that were tried, so the rows check
    // the extent and order of the search as well as its result.
    qorv_counter_saver_set_active(1, 1);
    std::string a = "/s/a.php", b = "/s/b.php";
    struct row {
        const char *name;
        std::string *script;
        const char *flow;
        uint64_t id;
        std::vector<uint32_t> timed;
    };
    // For "y|" in script a, rule 1 wants x and fails, the search moves on to the * file, rule 2
    // wants x and fails, and rule 3 matches: timed ids 1, 2, 3. Script b has no file of its own
    // and starts at rule 2.
    const row rows[] = {
        {"own rule first", &a, "x|", 1, {1}},
        {"then the rules for every script", &a, "y|", 3, {1, 2, 3}},
        {"script without rules of its own", &b, "x|", 2, {2}},
        {"nothing", &b, "z|", 0, {2, 3}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use_script(*r.script);
        // Ids collected for the previous row would otherwise show up in this row's list.
        qorv_counter_saver_reset();
        EXPECT_EQ(id_of(recognize(r.flow)), r.id);
        EXPECT_EQ(timed_ids(), r.timed);
    }
    set_script(nullptr);
    EXPECT_EQ(recognize("x|"), nullptr) << "no current script: not even the rules for every script";
}

TEST_F(ScriptRules, ChainCheckFallsBackToScriptRules)
{
    write_map({{"*", "all"}});
    qb::rule r = first_char_rule(130000, 'x');
    r.action_mode = 1;
    // The value 99 comes back as the last field of the expected verdict, which shows that the
    // verdict was filled from this rule.
    r.info = 99;
    write_rules("all", {r});
    qorv_load_script_rules();
    // The database rule accepts only y and the script rule only x, so each flow has one possible
    // source. "x|" falls through the database chain to rule 130000, "y|" is answered by rule 5 and
    // "z|" by neither.
    published_db db(one_group_db({first_char_rule(5, 'y')}));
    std::string s = "/s/a.php";
    use_script(s);
    expect_verdict(check("x|"), {1, 5, 130000, 1, "Internal recognizer", 99});
    expect_verdict(check("y|"), {1, 4, 5, 0, "Common recognizer"});
    expect_verdict(check("z|"), {0, 0, 0, 0, nullptr});
    // Script rules are not filtered by level or by the request-start bit.
    expect_verdict(check("x|", "f", 0, 1000), {1, 5, 130000, 1, "Internal recognizer", 99});
}

// A request-start rule in a rule file is tried like any other (and timed),
// but flags holding none of the target bits never match a call.
TEST_F(ScriptRules, RequestStartRuleIsTriedAndNeverMatches)
{
    write_map({{"*", "all"}});
    qb::rule start = first_char_rule(1, 'x');
    // This assignment replaces the flags given by first_char_rule, so the request-start bit is the
    // only one left.
    start.flags = QORV_RULE_FLAG_RINIT;
    start.mark_mode = 1;
    write_rules("all", {start, first_char_rule(2, 'x')});
    qorv_load_script_rules();
    qorv_counter_saver_set_active(1, 1);
    std::string s = "/s/a.php";
    use_script(s);
    // Rule 1 fits the first character of "x|" too, so getting 2 shows that its flags ruled it out.
    // The timed ids then show that it was still tried first.
    EXPECT_EQ(id_of(recognize("x|")), 2u);
    EXPECT_EQ(timed_ids(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(ScriptRules, MissingFileIsCachedUntilReset)
{
    write_map({{"/s/m.php", "m"}, {"/s/n.php", "n"}});
    qorv_load_script_rules();
    std::string m = "/s/m.php";
    use_script(m);
    EXPECT_EQ(recognize("x|"), nullptr);
    // The key is cached with the all-ones mark, which the quick slot holds too.
    void **cached = static_cast<void **>(map_get_(&qorv_script_rules.cache.table, "/s/m.php"));
    // The lookup returns the address of the value slot, not the value. A non-null result means the
    // key is present, even though what it holds is only a mark for a missing file.
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*cached), UINTPTR_MAX);
    EXPECT_EQ(qorv_script_rules.script_result, UINTPTR_MAX);
    EXPECT_EQ(qorv_script_rules.script_raw, m.c_str());
    // The file exists from here on, but neither the quick slot nor the cache looks at the disk
    // again until the reset below.
    write_rules("m", {first_char_rule(7, 'x')});
    EXPECT_EQ(recognize("x|"), nullptr) << "same raw pointer: quick slot";
    std::string m2 = m; // same text, another pointer: the cache answers
    use_script(m2);
    EXPECT_EQ(recognize("x|"), nullptr);
    // The reset has to drop both the cached mark and the quick slot. The script pointer is still
    // that of m2, so a leftover slot would go on answering null.
    qorv_reset_script_rules();
    EXPECT_EQ(id_of(recognize("x|")), 7u) << "found after the reset";
    cached = static_cast<void **>(map_get_(&qorv_script_rules.cache.table, "/s/m.php"));
    ASSERT_NE(cached, nullptr);
    // After a successful load the cache holds the record itself, the same pointer that the lookup
    // hands out.
    EXPECT_EQ(*cached, qorv_get_script_rules("/s/m.php", m2.c_str()));
}

TEST_F(ScriptRules, QuickSlotComparesPointers)
{
    write_map({{"/s/a.php", "a"}, {"/s/b.php", "b"}, {"*", "all"}});
    write_rules("a", {first_char_rule(1, 'x')});
    write_rules("b", {first_char_rule(2, 'x')});
    write_rules("all", {first_char_rule(3, 'x')});
    qorv_load_script_rules();
    const char *raw = "raw name";
    qorv_script_rule_file *a = qorv_get_script_rules("/s/a.php", raw);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_rule->id, 1u);
    // The raw pointer equals the one in the slot, so the key is not consulted and the record of
    // a.php comes back for b.php. Callers therefore must not reuse one buffer for different script
    // names without a reset.
    EXPECT_EQ(qorv_get_script_rules("/s/b.php", raw), a) << "same pointer, other key";
    qorv_script_rule_file *all = qorv_get_script_rules("*", raw);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->first_rule->id, 3u) << "the * slot is separate";
    const char *raw2 = "other raw";
    qorv_script_rule_file *b = qorv_get_script_rules("/s/b.php", raw2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->first_rule->id, 2u);
    // The address raw2 + 1 differs from both earlier pointers, so the slot misses and the key
    // decides. The table still holds a.php, hence the identical record and no second load.
    EXPECT_EQ(qorv_get_script_rules("/s/a.php", raw2 + 1), a) << "cached record reused";
    // A null raw pointer gives null even though the key is in the cache.
    EXPECT_EQ(qorv_get_script_rules("/s/a.php", nullptr), nullptr);
}

TEST_F(ScriptRules, MappedFormFirst)
{
    // Each script covers one state of the files on disk: both forms present, an unusable mapped
    // form beside a good one, and a damaged file with no alternative.
    write_map({{"/s/a.php", "a"}, {"/s/b.php", "b"}, {"/s/c.php", "c"}});
    // a: both forms, the mapped one wins.
    qb::write_script_rules({first_char_rule(10, 'x')}, dir("a.tmp"), dir("a.sruledump"));
    // The two forms carry different ids, 10 and 20, so the result tells which one was read. The
    // relocatable output belonging to the mapped form went to a .tmp name and does not overwrite
    // this file.
    write_rules("a", {first_char_rule(20, 'x')});
    // b: a mapped form whose pointer 0 is null, beside a valid relocatable one.
    qb::write_script_rules({}, dir("b.tmp"), dir("b.sruledump"));
    write_rules("b", {first_char_rule(30, 'x')});
    // c: a corrupt relocatable form only.
    qb::write_file(dir("c.srule"), "not a dump at all");
    qorv_load_script_rules();
    struct row {
        std::string script;
        uint64_t id;
    };
    row rows[] = {{"/s/a.php", 10}, {"/s/b.php", 30}, {"/s/c.php", 0}};
    // Each row owns its script string, so every name has its own address and the quick slot cannot
    // answer for the row before.
    for (row &r : rows) {
        SCOPED_TRACE(r.script);
        use_script(r.script);
        EXPECT_EQ(id_of(recognize("x|")), r.id);
    }
}

TEST_F(ScriptRules, ScriptMapForms)
{
    write_rules("a", {first_char_rule(1, 'x')});
    write_rules("b", {first_char_rule(2, 'x')});
    std::string s = "/s/a.php";
    // Relocatable form alone.
    write_map({{"/s/a.php", "a"}});
    qorv_load_script_rules();
    // The release function is stored with the map because the two forms need different ones: free
    // for the relocatable form, mmapdumpfile_free for the mapped one.
    EXPECT_EQ(qorv_script_rules.map_release, &free);
    use_script(s);
    EXPECT_EQ(id_of(recognize("x|")), 1u);
    qorv_script_rule_file *file = qorv_get_script_rules("/s/a.php", s.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->release, &free);
    // A later load without any map file keeps the map in use.
    std::filesystem::remove(dir("autorules.slist"));
    // The map loaded before stays usable here, so a map file that has gone is not treated as an
    // empty map.
    qorv_load_script_rules();
    ASSERT_NE(qorv_script_rules.map, nullptr);
    // A new relocatable map replaces it.
    write_map({{"/s/a.php", "b"}});
    qorv_free_script_rules_map();
    // Freeing the map alone is not enough: the cache still has the record of a.srule under
    // /s/a.php and would answer with rule 1 instead of 2.
    qorv_reset_script_rules();
    qorv_load_script_rules();
    std::string s2 = s;
    use_script(s2);
    EXPECT_EQ(id_of(recognize("x|")), 2u);
    // Both forms: the mapped one is used.
    qorv_free_script_rules_map();
    qorv_reset_script_rules();
    // The relocatable map left on disk still sends the script to b, while this mapped one sends it
    // to a. Rule 1 below can therefore come only from the mapped form.
    qb::write_script_map({{"/s/a.php", "a"}}, dir("m.tmp"), dir("autorules.slistdump"));
    qorv_load_script_rules();
    ASSERT_NE(qorv_script_rules.map, nullptr);
    EXPECT_EQ(qorv_script_rules.map_release, &mmapdumpfile_free);
    std::string s3 = s;
    use_script(s3);
    EXPECT_EQ(id_of(recognize("x|")), 1u);
    // Freeing has to clear both the map pointer and the region pointer, so that nothing refers to
    // the unmapped memory.
    qorv_free_script_rules_map();
    EXPECT_EQ(qorv_script_rules.map, nullptr);
    EXPECT_EQ(qorv_script_rules.map_region, nullptr);
}

TEST_F(ScriptRules, LongBaseNameIsNoFile)
{
    // A base name that does not fit a path is never cut into another name.
    const std::string base(5000, 'b');
    write_map({{"/s/a.php", base}});
    qorv_load_script_rules();
    std::string s = "/s/a.php";
    use_script(s);
    EXPECT_EQ(recognize("x|"), nullptr);
}

// Door checks of rule files, on regions built in memory and then damaged.
TEST(RuleFileCheck, SoundAndDamagedFiles)
{
    // This rule fills many kinds of pointer-bearing field at once, so that each damage below has
    // something real to hit.
    qb::rule full = flow_rule(1, "a(b)c", true);
    full.param_match = qb::text_matcher::literal("/tmp");
    full.param0_filter = qb::text_matcher::expression("x+");
    full.param_suffix = ".php";
    full.script_kind = 2;
    full.script_re = qb::regex{"wp-", 0, false};
    full.funcs = std::vector<std::string>{"system"};
    full.param_paths = {".php", ".inc"};
    full.fps.items = {{"/a.php", {fp_entry("e"), fp_start_entry()}}, {"***", {fp_entry("k")}}};
    full.prefix = "ab";
    // A second rule is needed so that the chain has a next rule, which the cycle case points back
    // to the first.
    qb::rule second = first_char_rule(2, 'x');

    struct row {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // first rule and the region to alter in place.
        void (*damage)(qorv_rule *first, brp_region *region);
        bool sound;
    };
    const row rows[] = {
        {"as built", [](qorv_rule *, brp_region *) {}, true},
        {"text outside the region",
         [](qorv_rule *r, brp_region *) { r->param_suffix = reinterpret_cast<const char *>(8); },
         false},
        {"literal running past the region",
         [](qorv_rule *r, brp_region *g) {
             // The text starts inside the region, so a length equal to the whole region's size
             // must reach past its end.
             r->param_match.text_len = static_cast<int32_t>(brp_get_region_size(g));
         },
         false},
        {"chain with a cycle", [](qorv_rule *r, brp_region *) { r->next->next = r; }, false},
        {"rule outside the region",
         [](qorv_rule *r, brp_region *) { r->next = reinterpret_cast<qorv_rule *>(0x1000); },
         false},
        {"pattern that is no compiled pattern",
         [](qorv_rule *r, brp_region *) { r->flow.re = reinterpret_cast<pcre *>(r); }, false},
        {"pattern in the other byte order",
         [](qorv_rule *r, brp_region *) {
             // The first two 4-byte words of a compiled pattern are its magic number and its size.
             // PCRE stores them reversed when the pattern comes from a machine of the other byte
             // order.
             auto *raw = reinterpret_cast<unsigned char *>(r->flow.re);
             std::reverse(raw, raw + 4);
             std::reverse(raw + 4, raw + 8);
         },
         false},
        {"header without code",
         [](qorv_rule *r, brp_region *) {
             const uint32_t size = 64;
             // The slot size and the size recorded in the pattern are both set to 64, so they
             // agree and only the lack of code after the header is left as a reason to refuse.
             r->flow.re_size = 64;
             std::memcpy(reinterpret_cast<char *>(r->flow.re) + 4, &size, 4);
         },
         false},
        {"name table beyond the block",
         [](qorv_rule *r, brp_region *) {
             // One entry of 255 bytes after the header: the code would start
             // past the recorded end.
             const uint16_t entry_size = 255, count = 1;
             std::memcpy(reinterpret_cast<char *>(r->flow.re) + 36, &entry_size, 2);
             std::memcpy(reinterpret_cast<char *>(r->flow.re) + 38, &count, 2);
         },
         false},
        {"matcher pattern recording more than its slot",
         [](qorv_rule *r, brp_region *) { r->param0_filter.pat.re_size -= 1; }, false},
        {"study block naming tables inside the region",
         [](qorv_rule *r, brp_region *g) {
             // The tables pointer lies inside the region, so a range test alone would accept it.
             // The flag itself has to lead to a refusal.
             r->flow.re_extra->flags |= PCRE_EXTRA_TABLES;
             r->flow.re_extra->tables = reinterpret_cast<const unsigned char *>(g);
         },
         false},
        {"study data recording more than the region holds",
         [](qorv_rule *r, brp_region *g) {
             // The study data begins after the region's start, so a recorded size as large as the
             // region runs past the end.
             const auto size = static_cast<uint32_t>(brp_get_region_size(g));
             std::memcpy(r->flow.re_extra->study_data, &size, 4);
         },
         false},
        {"study block asking for machine code",
         [](qorv_rule *r, brp_region *) { r->flow.re_extra->flags |= PCRE_EXTRA_EXECUTABLE_JIT; },
         false},
        {"absent pattern is not followed",
         [](qorv_rule *r, brp_region *) {
             // A size of 0 marks the pattern as absent. The wild pointer is then left unread and
             // the file stays sound.
             r->script_re_size = 0;
             r->script_re = reinterpret_cast<pcre *>(8);
         },
         true},
        {"false-positive chain outside the region",
         [](qorv_rule *r, brp_region *) {
             r->fp_list.lists[0]->next = reinterpret_cast<qorv_rule *>(16);
         },
         false},
        {"function map outside the region",
         [](qorv_rule *r, brp_region *) {
             r->funcs->table.buckets = reinterpret_cast<map_node **>(8);
         },
         false},
        {"suffix set with an item outside",
         [](qorv_rule *r, brp_region *) {
             const_cast<char **>(r->param_paths.items)[0] = reinterpret_cast<char *>(8);
         },
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The damage is written into the region, so every row starts from a freshly built one.
        qb::built_region built = qb::build_script_rules({full, second});
        qorv_rule *first = built.first_rule();
        ASSERT_NE(first, nullptr);
        r.damage(first, built.region());
        EXPECT_EQ(qorv::rule_file_sound(built.region(), first), r.sound);
    }
}

// A rule file laid out by hand with the region allocator, whose payloads
// start wherever the previous block ends: nothing in it is 8-byte aligned.
class unaligned_rule_file {
public:
    // Copies a compiled pattern, its study data and two rules into the region one block after
    // another. The rules are linked last, because the first needs the address of the second.
    unaligned_rule_file() : mem_(64 * 1024 / 8)
    {
        region_ = reinterpret_cast<brp_region *>(mem_.data());
        EXPECT_EQ(brp_malloc_init2(region_, mem_.size() * 8), 0);

        const char *err = nullptr;
        int err_offset = 0;
        pcre *re = pcre_compile("a(?<n>b)c", 0, &err, &err_offset, nullptr);
        // The flag makes pcre_study return a block even when it finds nothing useful, so there is
        // study data to copy.
        pcre_extra *extra = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &err);
        size_t re_size = 0, study_size = 0;
        EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &re_size), 0);
        EXPECT_EQ(pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size), 0);
        void *re_copy = place(re, re_size);
        // A new block is built instead of copying the one from PCRE, because its study pointer has
        // to lead to the copy inside the region.
        pcre_extra block{};
        block.flags = PCRE_EXTRA_STUDY_DATA;
        block.study_data = place(extra->study_data, study_size);
        void *extra_copy = place(&block, sizeof block);
        // The originals can go now, since the region holds copies of all that the rules will point
        // to.
        pcre_free_study(extra);
        pcre_free(re);

        qorv_rule first{};
        first.id = 1;
        first.flow.text = static_cast<const char *>(place("x", 2));
        first.flow.re_size = static_cast<int32_t>(re_size);
        first.flow.re = static_cast<pcre *>(re_copy);
        first.flow.re_extra = static_cast<pcre_extra *>(extra_copy);
        // The prefix is stored as 2 bytes without a terminator and relies on prefix_len, while the
        // flow text above takes 2 bytes for one letter and its terminator.
        first.prefix = static_cast<const char *>(place("ab", 2));
        first.prefix_len = 2;
        // Space for the first rule is taken before the second is placed, which keeps the second as
        // the last block. Its content follows once the link is known.
        first_ = brp_malloc(region_, sizeof first);
        // The last rule is the region's last block.
        qorv_rule second{};
        second.id = 2;
        second.flow_kind = 2;
        second.first_char = 'x';
        second_ = place(&second, sizeof second);
        first.next = static_cast<qorv_rule *>(second_);
        // The target address is not a multiple of 8, so the bytes are copied instead of being
        // assigned through a qorv_rule pointer.
        std::memcpy(first_, &first, sizeof first);
        // If one of these addresses were a multiple of 8, the test would pass without showing that
        // unaligned data is accepted.
        for (const void *p : std::initializer_list<const void *>{re_copy, extra_copy,
                                                                 block.study_data, first_, second_})
            EXPECT_NE(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "payload happens to be aligned";
    }

    brp_region *region() const { return region_; }
    const qorv_rule *first() const { return static_cast<const qorv_rule *>(first_); }
    // Makes the region end `past_read` bytes after the read part of the last
    // rule (negative: inside it).
    void end_region_after_last_rule(int64_t past_read)
    {
        // The end is the last rule's offset in the region plus the length of its read part. A
        // negative past_read wraps in unsigned arithmetic and still gives the right sum, so -1
        // ends the region one byte earlier.
        const uint64_t end = static_cast<uint64_t>(static_cast<char *>(second_) -
                                                   reinterpret_cast<char *>(region_)) +
                             offsetof(qorv_rule, reserved_460) + past_read;
        // Only the recorded size changes; the memory behind it stays allocated.
        std::memcpy(reinterpret_cast<char *>(region_) + offsetof(brp_region, size), &end, 8);
    }

private:
    void *place(const void *src, size_t n)
    {
        void *p = brp_dup(region_, src, n);
        EXPECT_NE(p, nullptr);
        return p;
    }

    // The 8-byte elements align the region's start, so misaligned payloads come from the block
    // layout and not from the buffer.
    std::vector<uint64_t> mem_;
    brp_region *region_ = nullptr;
    // Kept as void pointers because the blocks lack the alignment of a qorv_rule.
    void *first_ = nullptr;
    void *second_ = nullptr;
};

TEST(RuleFileCheck, UnalignedChainIsAccepted)
{
    unaligned_rule_file file;
    EXPECT_TRUE(qorv::rule_file_sound(file.region(), file.first()));
    // Only the first 460 bytes of a rule are read: the last four may lie past
    // the region's end, but no byte of the read part.
    file.end_region_after_last_rule(0);
    EXPECT_TRUE(qorv::rule_file_sound(file.region(), file.first()));
    file.end_region_after_last_rule(-1);
    EXPECT_FALSE(qorv::rule_file_sound(file.region(), file.first()));
}

TEST(RuleFileCheck, ScriptMap)
{
    qb::built_region built = qb::build_script_map({{"/s/a.php", "a"}, {"*", "all"}});
    EXPECT_TRUE(qorv::script_map_sound(built.region(), built.script_map()));
    // A value pointing outside the region.
    map_ptr_t *map = built.script_map();
    // The lookup gives the address of the value inside the region, so writing through it changes
    // the map that is checked next.
    void **value = static_cast<void **>(map_get_(&map->table, "*"));
    ASSERT_NE(value, nullptr);
    *value = reinterpret_cast<void *>(8);
    EXPECT_FALSE(qorv::script_map_sound(built.region(), map));
}

} // namespace
