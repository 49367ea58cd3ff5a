// Databases written by the writer and read back through the core's own
// lookups, in memory, from the relocatable dump and from the mapped dump.

#include "builder/rules_writer.h"

#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qorv/dump.h"
#include "qorv/region.h"
#include "qorv/rev_ordered_set.h"
#include "qorv/rules_layout.h"
#include "qorv/string_map.h"
#include "tests/support/temp_dir.h"

namespace b = qorv::builder;
using qorv_test::temp_dir;

namespace {

// A database that uses every kind of member.
b::database sample_database()
{
    b::database db;
    db.param_patterns.push_back({b::regex{"eval\\s*\\(", 0, true}, 0});
    db.param_patterns.push_back({b::regex{"base64_decode", 0, false}, 1});
    // The explicit length 3 keeps the zero byte inside the "eval" info, where a plain C string
    // would end after "e". An info of another length is rejected by the build, as the "short
    // function info" row of BadDescriptionsAreNamedErrors shows.
    db.func_dict = {{"system", std::string("x\x01\x02", 3)},
                    {"exec", std::string("x\x03\x04", 3)},
                    {"eval", std::string("e\x00\x05", 3)}};
    db.domain_black_list = {"evil.example", "bad.example"};
    db.code_dict = {{"x", "exec"}, {"e", "eval"}};
    db.extra_funcs = {"assert", "create_function"};
    // Negative and too large for 32 bits, so a lost sign or a cut to four bytes would show up in
    // verify_sample().
    db.db_sig = -1234567890123LL;
    db.targets = {"wp-config.php", ".htaccess"};

    b::rule r0; // flow pattern, studied, with fp lists and function set
    // Bit 32 is set on purpose: an id squeezed into 32 bits would come back as plain 1001.
    r0.id = 0x100000000ULL + 1001;
    r0.info_text = "chain 1001";
    r0.flow.text = "v";
    r0.flow.re = b::regex{"v\\|e\\|", 0, true};
    r0.mark_mode = 1;
    r0.param_match = b::text_matcher::expression("passthru|shell_exec", true);
    r0.param0_filter = b::text_matcher::literal("/tmp/");
    // A bare kind with neither pattern nor text; verify_sample() checks that the number 7 comes
    // through unchanged.
    r0.param1_filter.kind = 7;
    r0.param_suffix = ".php";
    r0.script_kind = 2;
    r0.script_re = b::regex{"upload", 0, true}; // stored unstudied
    r0.level = 3;
    r0.funcs = std::vector<std::string>{"system", "exec"};
    r0.funcs_only = 1;
    r0.action_mode = 4;
    r0.rule_type = 2;
    r0.param_paths_only = 1;
    r0.param_paths = {"/etc/passwd", "shadow"};
    b::rule fp_a;
    fp_a.flow.text = "q";
    fp_a.flow.re = b::regex{"q\\|", 0, false};
    b::rule fp_b;
    fp_b.flow.re = b::regex{"z\\|", 0, true};
    // The empty "***" entry must keep its place in the script set while its list head is null.
    // fp_b stands under two scripts, second in one list and first in the other, so its next link
    // has to be right in both.
    r0.fps.items = {{"admin/upload.php", {fp_a, fp_b}}, {"***", {}}, {"cron.php", {fp_b}}};
    r0.flags = 1 | 2;

    b::rule r1; // literal prefix
    r1.id = 2002;
    r1.info = 77;
    r1.flow_kind = 1;
    r1.prefix = "e|e|";
    r1.script_kind = 1;
    r1.script_text = "index.php";
    r1.flags = 8;

    b::rule r2; // first character
    r2.id = 3003;
    r2.flow_kind = 2;
    r2.first_char = 'x';
    r2.mail_heuristic = 1;

    db.rules = {r0, r1, r2};
    // The numbers in braces are positions in db.rules. Rule 2 belongs to both groups and the
    // second group lists 2 before 1, which checks that rules can be shared and that the given
    // order is kept.
    db.groups = {{17, "exec group", 0, {0, 2}}, {0, "all calls", 1, {2, 1}}};

    b::rule dfp;
    dfp.flow.text = "d";
    dfp.flow.re = b::regex{"d\\|", 0, false};
    // The same rule twice under one script must come back as two chained entries, not as one.
    db.default_fp_list.items = {{"***", {dfp}}, {"vendor/lib.php", {dfp, dfp}}};
    return db;
}

// Compares addresses as integers, because < on pointers into unrelated objects has no defined
// result. The range is half open: base itself is inside, base + size is not. The test covers the
// start of an object and not its length.
bool inside(const void *p, const void *base, uint64_t size)
{
    auto a = reinterpret_cast<uintptr_t>(p), lo = reinterpret_cast<uintptr_t>(base);
    return a >= lo && a < lo + size;
}

// Matches at the start of the subject or not at all. pcre_exec returns a positive count on a match
// and a negative code for no match or an error, so a damaged pattern counts as "does not run"
// here. The subject is measured with strlen and so cannot contain a NUL.
bool runs(const qorv_pattern &p, const char *subject)
{
    int ov[30];
    return pcre_exec(p.re, static_cast<const pcre_extra *>(p.re_extra), subject,
                     static_cast<int>(std::strlen(subject)), 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30) > 0;
}

// Everything sample_database() put in, read through the core's own lookups.
// Returns a description of the first difference, or "" (usable in a child).
#define REQUIRE(cond)                                                                              \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return std::string("failed: ") + #cond;                                                \
    } while (0)

// Takes its bounds from the region's own size field and follows the root pointer, number 0, to
// everything else. The first difference ends the run, so later lines may rely on what earlier ones
// required, such as a pointer being non-null. Gtest macros are avoided because a failure recorded
// in a forked child would not reach the parent.
std::string verify_sample(brp_region *region)
{
    const uint64_t size = region->size;
    auto *g = static_cast<qorv_global_data *>(brp_get_pointer_with_number(region, 0));
    REQUIRE(g != nullptr && inside(g, region, size));
    REQUIRE(reinterpret_cast<uintptr_t>(g) % 8 == 0);
    qorv_rules_fix_byte_order(g); // host order already: must change nothing
    REQUIRE(g->db_sig == -1234567890123LL);

    // Maps, after the checks a loader runs on them.
    REQUIRE(map_check_in_range_(&g->func_dict.table, region, size, 3) == 1);
    REQUIRE(map_check_in_range_(&g->domain_black_list.table, region, size, 4) == 1);
    REQUIRE(map_check_in_range_(&g->extra_funcs.table, region, size, 4) == 1);
    // The names stored here take 5 bytes with their NUL, as "exec" does, and 5 is the number
    // passed. func_dict holds 3-byte infos and passes 3.
    REQUIRE(map_check_in_range_(&g->code_dict.table, region, size, 5) == 1);
    auto *info = static_cast<const char *>(map_get_(&g->func_dict.table, "system"));
    REQUIRE(info != nullptr && std::memcmp(info, "x\x01\x02", 3) == 0);
    info = static_cast<const char *>(map_get_(&g->func_dict.table, "eval"));
    // memcmp is needed because the middle byte is zero; a string comparison would stop after "e"
    // and miss a wrong last byte.
    REQUIRE(info != nullptr && std::memcmp(info, "e\x00\x05", 3) == 0);
    REQUIRE(map_get_(&g->func_dict.table, "printf") == nullptr);
    // Three nodes sit in four buckets. LargeDatabasesGrowTheRegion sees the same rule at a larger
    // size: 3000 nodes in 4096 buckets, the next power of two.
    REQUIRE(g->func_dict.table.node_count == 3 && g->func_dict.table.bucket_count == 4);
    auto *name = static_cast<const char *>(map_get_(&g->code_dict.table, "x"));
    REQUIRE(name != nullptr && std::strcmp(name, "exec") == 0);
    REQUIRE(map_get_(&g->domain_black_list.table, "evil.example") != nullptr);
    REQUIRE(map_get_(&g->domain_black_list.table, "good.example") == nullptr);
    REQUIRE(map_get_(&g->extra_funcs.table, "create_function") != nullptr);
    // A map that the description leaves empty has no bucket array, so code that walks buckets must
    // cope with null.
    REQUIRE(g->rules_whitelist.table.buckets == nullptr &&
            g->rules_whitelist.table.node_count == 0);

    REQUIRE(qorv_rev_ordered_set_check_in_range(&g->targets, region, size) == 1);
    // The partial lookup finds a stored name at the end of a longer path: "wp-config.php" is the
    // tail of this 22-character subject. A hit gives the item's position, which may be 0, and a
    // miss gives -1, so the result must not be tested as a boolean.
    REQUIRE(qorv_rev_ordered_find_partial(&g->targets, "/var/www/wp-config.php", 22) >= 0);
    REQUIRE(qorv_rev_ordered_find_partial(&g->targets, "/var/www/index.php", 18) == -1);
    // The set keeps a pointer to the region that holds it. When a dump is loaded at another
    // address, this holds only if that word was moved along with the rest.
    REQUIRE(g->targets.region == region);

    // Parameter patterns.
    qorv_param_pattern *pp = g->param_patterns;
    REQUIRE(pp != nullptr && pp->re_size > 0 && pp->re_extra != nullptr && pp->rce_mode == 0);
    // The study data must have been copied into the region. A pointer left at the library's own
    // heap block would still work in the building process and fail in one that loads the dump.
    REQUIRE(inside(pp->re_extra->study_data, region, size));
    int ov[30];
    const char *subject = "eval (x)";
    REQUIRE(pcre_exec(pp->re, pp->re_extra, subject, 8, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE,
                      ov, 30) > 0);
    size_t real_size = 0;
    REQUIRE(pcre_fullinfo(pp->re, nullptr, PCRE_INFO_SIZE, &real_size) == 0);
    // The library reads the size from the compiled pattern itself, so this compares the recorded
    // re_size with an independent source.
    REQUIRE(real_size == static_cast<size_t>(pp->re_size));
    pp = pp->next;
    // The second pattern was described as unstudied, which shows as a null re_extra; pcre_exec
    // accepts null there.
    REQUIRE(pp != nullptr && pp->re_extra == nullptr && pp->rce_mode == 1 && pp->next == nullptr);

    // Rules, in description order on all_rules.
    qorv_rule *r0 = g->all_rules;
    REQUIRE(r0 != nullptr && r0->next != nullptr && r0->next->next != nullptr);
    qorv_rule *r1 = r0->next, *r2 = r1->next;
    REQUIRE(r2->next == nullptr);
    REQUIRE(r0->id == 0x100000000ULL + 1001 && r1->id == 2002 && r2->id == 3003);
    // info serves two purposes: for a rule with info_text it holds the address of the text,
    // otherwise the plain number, such as 77 in r1. The address form has to be relocated with the
    // region, the number must not be touched.
    REQUIRE(std::strcmp(reinterpret_cast<const char *>(static_cast<uintptr_t>(r0->info)),
                        "chain 1001") == 0);
    REQUIRE(inside(reinterpret_cast<void *>(static_cast<uintptr_t>(r0->info)), region, size));
    REQUIRE(r1->info == 77);
    REQUIRE(r0->flow.text != nullptr && r0->flow.text[0] == 'v' && r0->flow.re_extra != nullptr);
    REQUIRE(runs(r0->flow, "v|e|x|") && !runs(r0->flow, "e|v|"));
    REQUIRE(r0->mark_mode == 1);
    REQUIRE(r0->param_match.kind == QORV_MATCH_PATTERN && r0->param_match.pat.re_extra != nullptr);
    REQUIRE(runs(r0->param_match.pat, "shell_exec('id')"));
    // A literal matcher keeps its text in the pattern record with re_size 0 and a length without
    // the NUL: "/tmp/" gives 5.
    REQUIRE(r0->param0_filter.kind == QORV_MATCH_LITERAL && r0->param0_filter.text_len == 5);
    REQUIRE(std::strcmp(r0->param0_filter.pat.text, "/tmp/") == 0 &&
            r0->param0_filter.pat.re_size == 0);
    REQUIRE(r0->param1_filter.kind == 7);
    REQUIRE(std::strcmp(r0->param_suffix, ".php") == 0 && r0->param_suffix_len == 4);
    REQUIRE(r0->script_kind == 2 && r0->script_re_size > 0 && r0->script_re != nullptr);
    // Searches without PCRE_ANCHORED, unlike runs(), because "upload" begins at offset 3 of this
    // path. No study data is passed, since the script pattern is stored without it.
    REQUIRE(pcre_exec(r0->script_re, nullptr, "/a/upload/x.php", 15, 0, PCRE_NO_START_OPTIMIZE, ov,
                      30) > 0);
    REQUIRE(r0->level == 3 && r0->funcs_only == 1 && r0->action_mode == 4 && r0->rule_type == 2);
    REQUIRE(r0->funcs != nullptr && map_check_in_range_(&r0->funcs->table, region, size, 4) == 1);
    // "eval" is in the database's func_dict but not in this rule's list, so the miss shows that
    // the rule has a set of its own.
    REQUIRE(map_get_(&r0->funcs->table, "exec") != nullptr &&
            map_get_(&r0->funcs->table, "eval") == nullptr);
    REQUIRE(r0->param_paths_only == 1 &&
            qorv_rev_ordered_find_partial(&r0->param_paths, "/etc/shadow", 11) >= 0);
    REQUIRE(r0->flags == 3 && r0->flow_kind == 0 && r0->prefix == nullptr && r0->prefix_len == 0);

    // The rule's fp list: lists[i] belongs to scripts item i.
    const qorv_fp_list &fl = r0->fp_list;
    REQUIRE(fl.count == 3 && fl.scripts.count == 3);
    REQUIRE(qorv_rev_ordered_set_check_in_range(&fl.scripts, region, size) == 1);
    // Positions are looked up rather than written down, because the set arranges scripts in its
    // own order and not in the order of the description. The position found is then the index into
    // lists.
    int up = qorv_rev_ordered_find_partial(&fl.scripts, "/srv/admin/upload.php", 21);
    int wild = qorv_rev_ordered_find(&fl.scripts, "***", 3);
    int cron = qorv_rev_ordered_find(&fl.scripts, "cron.php", 8);
    REQUIRE(up >= 0 && wild >= 0 && cron >= 0);
    REQUIRE(fl.lists[wild] == nullptr);
    qorv_rule *e = fl.lists[up];
    REQUIRE(e != nullptr && e->flow.text[0] == 'q' && runs(e->flow, "q|x|"));
    // fp_b has a pattern but no text, so the two parts of a flow are stored independently and text
    // may be null beside a working pattern.
    REQUIRE(e->next != nullptr && e->next->flow.text == nullptr && runs(e->next->flow, "z|"));
    REQUIRE(e->next->next == nullptr);
    REQUIRE(fl.lists[cron] != nullptr && runs(fl.lists[cron]->flow, "z|"));

    // Five bytes are compared to include the NUL after "e|e|", while prefix_len counts the four
    // characters alone.
    REQUIRE(r1->flow_kind == 1 && r1->prefix_len == 4 && std::memcmp(r1->prefix, "e|e|", 5) == 0);
    REQUIRE(r1->script_kind == 1 && r1->script_text_len == 9 &&
            std::strcmp(r1->script_text, "index.php") == 0);
    // A rule without a function list has a null funcs pointer, not an empty set, so readers must
    // check it before using the table.
    REQUIRE(r1->flags == 8 && r1->flow.re_size == 0 && r1->funcs == nullptr);
    REQUIRE(r1->fp_list.count == 0 && r1->fp_list.lists == nullptr);
    REQUIRE(r2->flow_kind == 2 && r2->first_char == 'x' && r2->mail_heuristic == 1);

    // Groups refer to the same rule records.
    qorv_rule_group *g0 = g->groups;
    REQUIRE(g0 != nullptr && g0->func_id == 17 && g0->is_group == 0 &&
            std::strcmp(g0->name, "exec group") == 0);
    // Comparing addresses proves that the group points at the records on all_rules and not at
    // copies. The group chains its own link nodes, since a rule's next field is already taken by
    // all_rules and r2 is in two groups.
    REQUIRE(g0->rules != nullptr && g0->rules->rule == r0 && g0->rules->next->rule == r2 &&
            g0->rules->next->next == nullptr);
    qorv_rule_group *g1 = g0->next;
    REQUIRE(g1 != nullptr && g1->is_group == 1 && g1->next == nullptr);
    REQUIRE(g1->rules->rule == r2 && g1->rules->next->rule == r1);

    // The database-wide list.
    const qorv_fp_list &dl = g->default_fp_list;
    REQUIRE(dl.count == 2);
    int lib = qorv_rev_ordered_find_partial(&dl.scripts, "/app/vendor/lib.php", 19);
    REQUIRE(lib >= 0 && dl.lists[lib] != nullptr && dl.lists[lib]->next != nullptr);
    REQUIRE(runs(dl.lists[lib]->next->flow, "d|"));
    return "";
}

TEST(RulesWriter, DatabaseReadsBackInMemory)
{
    b::built_region built = b::build_rules_database(sample_database());
    EXPECT_EQ(verify_sample(built.region()), "");
    EXPECT_EQ(built.size(), built.region()->size);
}

TEST(RulesWriter, DatabaseReadsBackFromTheRelocatableDump)
{
    temp_dir dir;
    b::write_rules_database(sample_database(), dir.path(".rules"));
    brp_region *r = brp_restore_dump(dir.path(".rules").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(verify_sample(r), "");
    // A region from brp_restore_dump is one heap block that the caller frees. The mapped form is
    // given back through the release function it comes with instead.
    std::free(r);
}

// The rules tool builds a dump once and writes it into each directory it
// fills: every write must give the same file, which restores to the database.
TEST(RulesWriter, BuiltDumpWrittenTwiceGivesTheSameFiles)
{
    temp_dir dir;
    const b::built_dump dump = b::build_rules_dump(sample_database());
    EXPECT_EQ(dump.size(), b::build_rules_database(sample_database()).size());
    // With two paths the dump is written in both forms, relocatable first and mapped second; with
    // one path only the relocatable file is made.
    dump.write(dir.path("a.rules"), dir.path("a.rulesdump"));
    dump.write(dir.path("b.rules"));
    auto bytes = [&](const std::string &name) {
        std::ifstream in(dir.path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Without this check the comparison below would also pass if both files were missing, since
    // both would read as empty strings.
    EXPECT_FALSE(bytes("a.rules").empty());
    EXPECT_EQ(bytes("a.rules"), bytes("b.rules"));
    EXPECT_FALSE(bytes("a.rulesdump").empty());
    brp_region *r = brp_restore_dump(dir.path("b.rules").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(verify_sample(r), "");
    std::free(r);
    EXPECT_THROW(dump.write(dir.path("missing/c.rules")), b::build_error);
}

TEST(RulesWriter, DatabaseReadsBackFromTheMappedDumpInAnotherProcess)
{
    temp_dir dir;
    b::write_rules_database(sample_database(), dir.path(".rules"), dir.path(".rulesdump"));
    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        brp_release_fn release = nullptr;
        brp_region *r = brp_restore_mmap_dump(dir.path(".rulesdump").c_str(), &release);
        // The loader hands back the function that must release this region. A different one would
        // mean the file was not loaded as a mapping, so it counts as a failed restore.
        if (r == nullptr || release != mmapdumpfile_free)
            _exit(2);
        std::string err = verify_sample(r);
        if (!err.empty()) {
            // stderr is unbuffered, so the message is out before _exit, which does not flush
            // stdio. _exit also keeps the child from returning into the test runner and from
            // running the destructor of dir, which the parent still uses.
            std::fprintf(stderr, "%s\n", err.c_str());
            _exit(3);
        }
        release(r);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Fails when the child was killed by a signal, as it would be if a bad pointer led outside the
    // mapping. The exit status has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not restored, 3: contents differ";
}

// Every pointer word of the built region is 8-aligned; the restored region
// must hold each of them moved to the new base and every other byte as built.
TEST(RulesWriter, RestoredDumpDiffersFromTheBuildOnlyByTheBase)
{
    temp_dir dir;
    const b::database db = sample_database();
    b::built_region built = b::build_rules_database(db);
    // The file comes from a second build of the same description, so the comparison also requires
    // that two builds lay out their data identically, apart from the base address.
    b::write_rules_database(db, dir.path(".rules"));
    brp_region *r = brp_restore_dump(dir.path(".rules").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->size, built.size());
    const auto *a = reinterpret_cast<const unsigned char *>(built.region());
    const auto *c = reinterpret_cast<const unsigned char *>(r);
    const uintptr_t base_a = reinterpret_cast<uintptr_t>(a),
                    base_c = reinterpret_cast<uintptr_t>(c);
    // The root pointers table is a block of its own and need not be aligned.
    const uint64_t table = reinterpret_cast<uintptr_t>(built.region()->pointers_table) - base_a;
    const uint64_t table_end = table + 8 * built.region()->pointers_count;
    // The words of the table are skipped below, so the root entry is checked here, as an offset
    // from the base of its region.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(brp_get_pointer_with_number(r, 0)) - base_c,
              reinterpret_cast<uintptr_t>(built.root()) - base_a);
    size_t pointers = 0, mismatches = 0;
    for (uint64_t off = 0; off + 8 <= built.size(); off += 8) {
        // True for a word that overlaps the table, even partly. With a table of one pointer at
        // offset 20, it covers 20 to 27: the words at 16 and 24 come here, bytes 16 to 19 and 28
        // to 31 are compared, and the table's own bytes are left out.
        if (off + 8 > table && off < table_end) {
            for (uint64_t i = off; i < off + 8; ++i) {
                if (i < table || i >= table_end) {
                    EXPECT_EQ(a[i], c[i]) << "byte " << i;
                }
            }
            continue;
        }
        uint64_t wa = 0, wc = 0;
        std::memcpy(&wa, a + off, 8);
        std::memcpy(&wc, c + off, 8);
        // A word counts as a pointer when its value falls inside the built region. With bases
        // 0x1000 and 0x9000, a built word 0x1040 must read 0x9040 after the restore.
        if (wa >= base_a && wa < base_a + built.size()) {
            ++pointers;
            if (wc != wa - base_a + base_c)
                ADD_FAILURE() << "pointer word at " << off << " of " << built.size(), ++mismatches;
        } else if (wa != wc) {
            ADD_FAILURE() << "data word at " << off << " of " << built.size();
            ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // Guards against a pass in which the loop recognised no pointers and so proved nothing about
    // relocation.
    EXPECT_GT(pointers, 100u);
    std::free(r);
}

// Values that do not come from our code: the hash of the node, the set
// order, offsets counted by hand, the compiled form's own header.
TEST(RulesWriter, LayoutMatchesHandCountedValues)
{
    b::database db;
    db.func_dict = {{"abc", "abc"}};
    db.targets = {".htaccess", "config.php"};
    // Eight different bytes, so a swapped or shifted field cannot look right by chance. The lowest
    // byte, 8, is expected first in memory.
    db.db_sig = 0x0102030405060708LL;
    b::built_region built = b::build_rules_database(db);
    auto *g = built.database_root();
    ASSERT_NE(g, nullptr);
    const auto *raw = reinterpret_cast<const unsigned char *>(g);
    const unsigned char sig[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(raw + 2360, sig, 8), 0);
    // Target set at 2368: items, count 2 at 2376.
    uint32_t count = 0;
    std::memcpy(&count, raw + 2376, 4);
    EXPECT_EQ(count, 2u);
    char **items = nullptr;
    std::memcpy(&items, raw + 2368, 8);
    // Items are stored reversed, which turns a search for the end of a path into a search for a
    // prefix. They are ordered by that reversed text: "php.gifnoc" comes before "sseccath."
    // because p sorts before s, although config.php was given second.
    EXPECT_STREQ(items[0], "php.gifnoc");
    EXPECT_STREQ(items[1], "sseccath.");
    // func_dict at 8: one bucket, one node with the hash of "abc".
    map_node **buckets = nullptr;
    std::memcpy(&buckets, raw + 8, 8);
    const auto *node = reinterpret_cast<const unsigned char *>(buckets[0]);
    uint32_t hash = 0;
    std::memcpy(&hash, node, 4);
    // The hash starts at 5381 and, for each byte of the key, multiplies by 33 and then XORs the
    // byte in: 177604 after "a", 5860902 after "b", 193409669 after "c". The core's lookup relies
    // on this stored value, so writer and core must compute the same one.
    EXPECT_EQ(hash, 193409669u);
    EXPECT_STREQ(reinterpret_cast<const char *>(node + 24), "abc");
    void *value = nullptr;
    std::memcpy(&value, node + 8, 8);
    EXPECT_EQ(value, node + 32); // key of 4 bytes rounds up to 8
    EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % 8, 0u);
}

// Patterns written in the other byte order are refused by the library until
// the load-time fix has run, and are then the same as host-order ones.
TEST(RulesWriter, ForeignByteOrderPatternsAreFixedAtLoad)
{
    b::database host, foreign;
    // Both databases get the same rule and differ in the byte-order flag alone, so the host build
    // can serve as the expected result for the foreign one.
    for (b::database *db : {&host, &foreign}) {
        const bool f = db == &foreign;
        b::rule r;
        r.flow.re = b::regex{"(a|b)+\\|", PCRE_CASELESS, true, f};
        r.param1_filter = b::text_matcher::expression("x+y", true);
        // The expression() helper is not given a byte order here, so the flag is set on the
        // pattern it produced.
        r.param1_filter.pat.re->foreign_byte_order = f;
        r.script_re = b::regex{"upload", 0, false, f};
        db->rules = {r};
        db->param_patterns.push_back({b::regex{"p[0-9]", 0, true, f}, 0});
    }
    b::built_region h = b::build_rules_database(host);
    b::built_region f = b::build_rules_database(foreign);
    qorv_rule *hr = h.database_root()->all_rules, *fr = f.database_root()->all_rules;
    int ov[30];
    EXPECT_EQ(pcre_exec(fr->flow.re, fr->flow.re_extra, "AB|", 3, 0, 0, ov, 30),
              PCRE_ERROR_BADENDIANNESS);
    // The study block is 44 bytes: three 4-byte numbers and a 32-byte table of possible first
    // characters. The swapped numbers make the two blocks differ before the fix.
    EXPECT_NE(std::memcmp(fr->flow.re_extra->study_data, hr->flow.re_extra->study_data, 44), 0);
    // Works in place on the region, so the pointers taken above stay valid and now lead to the
    // corrected patterns.
    qorv_rules_fix_byte_order(f.database_root());
    EXPECT_TRUE(runs(fr->flow, "AbA|"));
    EXPECT_TRUE(runs(fr->param1_filter.pat, "xxy"));
    const qorv_param_pattern *pp = f.database_root()->param_patterns;
    EXPECT_GT(pcre_exec(pp->re, pp->re_extra, "p7", 2, 0, PCRE_NO_START_OPTIMIZE, ov, 30), 0);
    // Equal sizes first, because the byte comparison on the next line reads the host pattern's
    // length from both.
    EXPECT_EQ(fr->flow.re_size, hr->flow.re_size);
    EXPECT_EQ(std::memcmp(fr->flow.re, hr->flow.re, static_cast<size_t>(hr->flow.re_size)), 0);
    EXPECT_EQ(std::memcmp(fr->flow.re_extra->study_data, hr->flow.re_extra->study_data, 44), 0);
    // The script pattern is not part of the fix.
    EXPECT_EQ(pcre_exec(fr->script_re, nullptr, "upload", 6, 0, 0, ov, 30),
              PCRE_ERROR_BADENDIANNESS);
}

TEST(RulesWriter, ExcludeListIsOneCompiledExpression)
{
    temp_dir dir;
    b::write_exclude_list(dir.path("pd-combined-compiled"), "^/var/www/(cache|tmp)/");
    std::ifstream in(dir.path("pd-combined-compiled"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure the two 4-byte header fields read below are there.
    ASSERT_GE(bytes.size(), 8u);
    uint32_t magic = 0, size = 0;
    std::memcpy(&magic, bytes.data(), 4);
    std::memcpy(&size, bytes.data() + 4, 4);
    EXPECT_EQ(magic, 0x50435245u); // "PCRE"
    // The pattern's own size field equals the file length, so the file is the compiled form alone,
    // with nothing before or after it.
    EXPECT_EQ(size, bytes.size());
    int ov[30];
    // The pattern is used where it lies in the string, so bytes must stay unchanged for as long as
    // re is used.
    const auto *re = reinterpret_cast<const pcre *>(bytes.data());
    EXPECT_GT(pcre_exec(re, nullptr, "/var/www/tmp/a", 14, 0, PCRE_NO_START_OPTIMIZE, ov, 30), 0);
    EXPECT_LT(pcre_exec(re, nullptr, "/var/www/html/a", 15, 0, PCRE_NO_START_OPTIMIZE, ov, 30), 0);
}

TEST(RulesWriter, ScriptMapAndRuleFilesReadBack)
{
    temp_dir dir;
    b::write_script_map({{"/var/www/a.php", "a_rules"}, {"*", "any"}}, dir.path("autorules.slist"),
                        dir.path("autorules.slistdump"));
    b::rule s0;
    s0.id = 9;
    s0.flow.re = b::regex{"m\\|", 0, false};
    b::rule s1;
    s1.id = 10;
    s1.flow_kind = 2;
    s1.first_char = 'm';
    b::write_script_rules({s0, s1}, dir.path("a_rules.srule"), dir.path("a_rules.sruledump"));

    brp_region *m = brp_restore_dump(dir.path("autorules.slist").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(m, nullptr);
    auto *map = static_cast<map_ptr_t *>(brp_get_pointer_with_number(m, 0));
    ASSERT_NE(map, nullptr);
    // The values in this map are pointers, hence 8. map_get_ returns the address of the stored
    // value, so one more dereference leads to the name.
    ASSERT_EQ(map_check_in_range_(&map->table, m, m->size, 8), 1);
    auto **base = static_cast<const char **>(map_get_(&map->table, "/var/www/a.php"));
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(*base, "a_rules");
    // The name itself must lie in the restored region, which shows that the pointer held as a
    // value was relocated too.
    EXPECT_TRUE(inside(*base, m, m->size));
    base = static_cast<const char **>(map_get_(&map->table, "*"));
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(*base, "any");
    std::free(m);

    brp_region *s = brp_restore_dump(dir.path("a_rules.srule").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(s, nullptr);
    // Here the root pointer is the first rule itself, without a qorv_global_data record around it;
    // the remaining rules follow through next.
    auto *first = static_cast<qorv_rule *>(brp_get_pointer_with_number(s, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 9u);
    EXPECT_TRUE(runs(first->flow, "m|"));
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->first_char, 'm');
    EXPECT_EQ(first->next->next, nullptr);
    std::free(s);

    struct stat st {};
    EXPECT_EQ(stat(dir.path("a_rules.sruledump").c_str(), &st), 0);
    EXPECT_EQ(stat(dir.path("autorules.slistdump").c_str(), &st), 0);
}

TEST(RulesWriter, EmptyDescriptionsAndTheNullRoot)
{
    // An empty description still produces a root record, with null lists and maps that answer
    // lookups with null. That differs from the case below, where the dump restores but root
    // pointer 0 is null.
    b::built_region empty = b::build_rules_database({});
    auto *g = empty.database_root();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->groups, nullptr);
    EXPECT_EQ(g->all_rules, nullptr);
    EXPECT_EQ(g->targets.count, 0u);
    EXPECT_EQ(map_get_(&g->func_dict.table, "eval"), nullptr);

    b::database broken;
    broken.empty_root_pointer = true;
    temp_dir dir;
    b::write_rules_database(broken, dir.path(".rules"));
    brp_region *r = brp_restore_dump(dir.path(".rules").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(r, 0), nullptr);
    std::free(r);

    b::built_region no_rules = b::build_script_rules({});
    EXPECT_EQ(no_rules.first_rule(), nullptr);
}

TEST(RulesWriter, BadDescriptionsAreNamedErrors)
{
    struct row {
        const char *name;
        b::database db;
        // A piece of the expected message. The rows check the wording as well as the throw, so
        // that the error names the faulty entry.
        const char *needle;
    };
    std::vector<row> rows;
    {
        b::database db;
        db.rules.emplace_back();
        // The group is left open, so the compiler notices at the end of the four characters,
        // offset 4.
        db.rules[0].flow.re = b::regex{"abc(", 0, false};
        rows.push_back({"flow pattern", db, "'abc(' does not compile at offset 4"});
    }
    {
        b::database db;
        db.param_patterns.push_back({b::regex{"[z-a]", 0, true}, 0});
        rows.push_back({"parameter pattern", db, "'[z-a]' does not compile at offset 3"});
    }
    {
        b::database db;
        // Refers to position 0 while the database has no rules, hence "rule 0 of 0".
        db.groups.push_back({1, "g", 0, {0}});
        rows.push_back({"missing rule", db, "refers to rule 0 of 0"});
    }
    {
        b::database db;
        db.func_dict = {{"system", "xy"}};
        rows.push_back({"short function info", db, "'system' is not 3 bytes"});
    }
    {
        b::database db;
        // Lists are found by a script's position in the set, so a repeated name would leave two
        // lists for one script.
        db.default_fp_list.items = {{"a.php", {}}, {"a.php", {}}};
        rows.push_back({"repeated fp script", db, "names a script twice"});
    }
    for (const row &r : rows) {
        try {
            b::build_rules_database(r.db);
            ADD_FAILURE() << r.name << ": no error";
        } catch (const b::build_error &e) {
            EXPECT_NE(std::string(e.what()).find(r.needle), std::string::npos)
                << r.name << ": " << e.what();
        }
    }
    temp_dir dir;
    EXPECT_THROW(b::write_rules_database({}, dir.path("missing/dir/.rules")), b::build_error);
}

TEST(RulesWriter, LargeDatabasesGrowTheRegion)
{
    b::database db;
    for (int i = 0; i < 3000; ++i) {
        b::rule r;
        r.id = static_cast<uint64_t>(i);
        std::string re = "a"; // appended: GCC 12 -O3 false -Wrestrict on a + chain
        re += std::to_string(i);
        // The closing bar keeps neighbours apart: without it the pattern for rule 1, "a1", would
        // also match the start of "a10|".
        re += "\\|";
        r.flow.re = b::regex{re, 0, true};
        db.rules.push_back(r);
        db.func_dict.emplace_back("func_" + std::to_string(i), "abc");
    }
    temp_dir dir;
    b::write_rules_database(db, dir.path(".rules"));
    brp_region *r = brp_restore_dump(dir.path(".rules").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(r, nullptr);
    auto *g = static_cast<qorv_global_data *>(brp_get_pointer_with_number(r, 0));
    ASSERT_NE(g, nullptr);
    int n = 0;
    // n is both the position in the list and the number expected in the pattern, so a rule that is
    // missing or out of order fails at its own place.
    for (qorv_rule *x = g->all_rules; x != nullptr; x = x->next, ++n) {
        if (!runs(x->flow, ("a" + std::to_string(n) + "|").c_str())) {
            ADD_FAILURE() << "rule " << n;
            break;
        }
    }
    EXPECT_EQ(n, 3000);
    // The last entry added must still be reachable after the region and the bucket array have
    // grown around the earlier ones.
    EXPECT_NE(map_get_(&g->func_dict.table, "func_2999"), nullptr);
    EXPECT_EQ(g->func_dict.table.bucket_count, 4096u);
    std::free(r);
}

} // namespace
