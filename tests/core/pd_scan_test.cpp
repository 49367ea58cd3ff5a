// Checks against the compiled pattern database, on files made by the writer
// with real scanning databases.
#include "qorv/pd_scan.h"

#include "builder/pd_writer.h"
#include "qorv/check.h"
#include "qorv/counters.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/func_params.h"
#include "qorv/pd_database.h"
#include "qorv/queue_buffer.h"
#include "tests/core/core_fixture.h"
#include "tests/core/pd_entries.h"
#include "tests/rules/pd_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace qorv::builder;

namespace {

// The argument must be 0 to 63, because a larger shift of a 64-bit value is undefined. Bits past
// 63 live in later condition words: bit 70 is b(6) in word 1, since 70 - 64 = 6.
constexpr uint64_t b(int n)
{
    return uint64_t{1} << n;
}

// Sets the call parameters and the current script as the embedding module would.
void set_call(const std::vector<std::string> &params, const std::string &script = "")
{
    // Parameters are appended, so the old ones have to go first or the second call of a test would
    // still see those of the first. The assertion in the loop leaves only this function when it
    // fails; the caller carries on with the script name unchanged.
    qorv_free_func_params_new();
    for (const std::string &p : params)
        ASSERT_EQ(qorv_add_func_param_new(p.c_str(), p.size()), 0);
    // The whole buffer is zeroed first because the copy brings no terminator of its own and a
    // shorter name would otherwise keep the tail of a longer one. The script must be shorter than
    // fname; its length is not checked here.
    std::memset(qorv_cur_php_file.fname, 0, sizeof qorv_cur_php_file.fname);
    std::memcpy(qorv_cur_php_file.fname, script.c_str(), script.size());
    qorv_cur_php_file.fname_len = script.size();
    qorv_cur_php_file.wl_entry = nullptr;
}

// The defaults make a rule that depends on its mask alone: level 0 passes a call at level 0, and
// the group {0, 1} serves a call whatever its function id. Mask words run in the order of the
// condition words, and a mask may list fewer words than the database has.
pd_rule rule(int32_t id, std::vector<uint64_t> mask, int32_t action_mode = 0, int32_t level = 0,
             std::optional<pd_group> group = pd_group{0, 1},
             std::optional<std::string> info = std::nullopt)
{
    return {id, action_mode, level, group, info, std::move(mask)};
}

// The mapped database, the call parameters, the script name and the malware directory are all
// global, so each test starts from an empty call and TearDown puts everything back. A test loads a
// database, then addresses its entries by their place in listed_funcs. Entry pointers lead into
// the mapping and must be fetched again after each load.
class PdScan : public ::testing::Test {
protected:
    void SetUp() override { set_call({}); }
    void TearDown() override
    {
        // Unmapping happens here, while the installation directory still exists; the dir member is
        // destroyed only after TearDown has returned.
        qorv_pd_database_deinit();
        qorv_free_func_params_new();
        set_call({});
        qorv_set_malware_directory_config(nullptr);
    }

    // Writes `db` into the installation directory and maps it.
    void load(const pd_database &db)
    {
        // May be called more than once in a test: the file is rewritten and mapped anew. The
        // scratch space is required only when the database has scans to run. A failed assertion
        // returns from this function but does not stop the test that called it.
        pd_test::write_file(dir.versioned(), build_pd_database(db));
        ASSERT_EQ(qorv_pd_database_init(), 1);
        if (!db.scan_dbs.empty()) {
            ASSERT_NE(qorv_pd_database_scratch(), nullptr);
        }
    }

    // The function entry of the mapped file listed at position i.
    const qorv_pd_func *listed(size_t i) const
    {
        // The list starts at 0x60 and holds one 8-byte file offset per entry, so position 2 is
        // read at 0x70. The position counts in listed_funcs, not in funcs, and is not checked
        // against the list's length. Copying the offset out avoids relying on the alignment of the
        // mapped bytes.
        const unsigned char *map = qorv_pd_database_map();
        uint64_t off = 0;
        std::memcpy(&off, map + 0x60 + 8 * i, 8);
        return reinterpret_cast<const qorv_pd_func *>(map + off);
    }

    // Condition word 0 at the end of a match that returns no rule.
    uint64_t word0(size_t i, const std::string &subject = "")
    {
        // The word is written only when no rule is returned, so this start value tells the two
        // outcomes apart: if a rule wins by mistake, the null check fails and 0xDEAD also comes
        // back, instead of a set that looks plausible.
        uint64_t out = 0xDEAD;
        EXPECT_EQ(match_rules(listed(i), subject.c_str(), subject.size(), 0, 0, &out), nullptr);
        return out;
    }

    // Holds the directory the database file is written to. Each test gets a new fixture object and
    // with it its own directory.
    pd_test::install_dir dir;
};

// The flow "e|" would set bit 21 and let rule 1 win if the scan ran. It does not, so rule 1 fails,
// rule 2 fails on bit 4 of word 1, and rule 3 finds bits 20 and 1 in word 0 and bit 3 in word 1.
// Rule 4 would pass too but stands later. The second entry shows the initial word coming back
// unchanged.
TEST_F(PdScan, FlagsZeroLeavesTheInitialSetToDecide)
{
    pd_database db;
    db.cond_words = 2;
    db.init_cond = {b(20) | b(1), b(3)};
    db.scan_dbs = {{{{"e", 21, 0}}}};
    pd_func f;
    f.name = "f";
    f.flow_db = 0; // present, but flag bit 2 is off: never run
    f.rules = {rule(1, {b(21)}), rule(2, {b(20), b(4)}), rule(3, {b(20) | b(1), b(3)}),
               rule(4, {b(20)})};
    pd_func none = f;
    none.rules = {rule(1, {b(21)})};
    db.funcs = {f, none};
    db.listed_funcs = {0, 1};
    load(db);

    const qorv_pd_rule *r = match_rules(listed(0), "e|", 2, 0, 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 3); // the first rule whose words are all present
    EXPECT_EQ(word0(1, "e|"), b(20) | b(1));
}

// Every entry carries all five scans but a single flag, so a change in the condition word can only
// come from the scan or test that this flag turns on.
TEST_F(PdScan, EachScanAndTestRunsOnlyUnderItsConditions)
{
    const std::string marked = dir.root() + "/evil.php";
    const std::string malware = dir.root() + "/malware";
    std::filesystem::create_directories(malware);
    // The mark is an empty file whose name is the SHA-256 of the path text, not of the file's
    // contents; evil.php itself need not exist. The buffer holds 64 hex digits and the terminator.
    char hex[65] = {};
    qorv_make_sha256_ex(marked.data(), marked.size(), hex);
    pd_test::write_file(malware + "/" + hex, {});

    pd_database db;
    db.cond_words = 1;
    // These three bits start on because the tests below can only clear them: the exclude scans
    // clear 8 and 9, and the read-only open mode clears 12. Starting from zero would hide a
    // missing removal.
    db.init_cond = {b(8) | b(9) | b(12)};
    db.scan_dbs = {
        {{{"e\\|v", 32, 0}}},             // 0 flow
        {{{"PX", 33, 0}, {"M=", 37, 0}}}, // 1 every parameter
        {{{"SC", 36, 0}}},                // 2 script name
        {{{"P1", 34, 0}}},                // 3 first parameter
        {{{"P2", 35, 0}}},                // 4 second parameter
        {{{"abcd", 1, 0}}},               // 5 exclude list
        {{{"^bad\\.com$", 2, 0}}},        // 6 domain black list
    };
    // The exclude and domain lists belong to the database as a whole, unlike the five scans that
    // each entry names for itself.
    db.exclude_db = 5;
    db.domain_db = 6;
    auto entry = [](const char *name, uint64_t flags) {
        pd_func f;
        f.name = name;
        f.code = 'e';
        f.flags = flags;
        f.flow_db = 0;
        f.params_db = 1;
        f.script_db = 2;
        f.param1_db = 3;
        f.param2_db = 4;
        return f;
    };
    // Entries 8 and 9 differ only in name, and so do 10 and 11. The first pair shows that the mail
    // heuristic looks beyond the flag; the second shows that the open-mode test needs the entry
    // chosen by open_mode_func as well as the flag. The positions are used by number below, so an
    // insertion shifts them.
    db.funcs = {
        entry("flow", QORV_PD_F_FLOW),           // 0
        entry("params", QORV_PD_F_PARAMS),       // 1
        entry("script", QORV_PD_F_SCRIPT),       // 2
        entry("param1", QORV_PD_F_PARAM1),       // 3
        entry("param2", QORV_PD_F_PARAM2),       // 4
        entry("excl", QORV_PD_F_EXCL_ARGS_MISS), // 5
        entry("excls", QORV_PD_F_EXCL_SCRIPT),   // 6
        entry("domain", QORV_PD_F_DOMAIN),       // 7
        entry("mail", QORV_PD_F_MAIL),           // 8
        entry("system", QORV_PD_F_MAIL),         // 9
        entry("fopen", QORV_PD_F_OPEN_MODE),     // 10
        entry("other", QORV_PD_F_OPEN_MODE),     // 11
        entry("danger", QORV_PD_F_DANGER),       // 12
        entry("exclude", QORV_PD_F_EXCLUDE),     // 13
    };
    db.listed_funcs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    db.open_mode_func = 10;
    load(db);
    const uint64_t init = b(8) | b(9) | b(12);

    // Flags 2 to 4 also appear as bits of the set even when their scan finds nothing or has
    // nothing to read, which is why an empty script name still adds b(4). The flags for the first
    // and second parameter leave no such trace: those cases add only the pattern's bit, 34 or 35.
    struct Case {
        const char *name;
        size_t entry;
        std::vector<std::string> params;
        std::string script, flow;
        uint64_t added, removed; // against the initial word
        bool danger_dir = false;
        std::optional<int32_t> count = std::nullopt; // parameter count forced after the call is set
    } cases[] = {
        {"flow scanned", 0, {}, "", "e|v|", b(2) | b(32), 0},
        {"flow without a hit", 0, {}, "", "v|e|", b(2), 0},
        {"every parameter scanned", 1, {"aa", "zzPX"}, "", "", b(3) | b(33), 0},
        {"no parameters, no parameter scan", 1, {}, "", "", b(3), 0},
        {"count above 10 scans slots 0 to 9", 1, std::vector<std::string>(10, "a"), "", "", b(3), 0,
         false, 11},
        {"negative count scans nothing", 3, {"P1"}, "", "", 0, 0, false, -1},
        {"script name scanned", 2, {}, "/w/SC.php", "", b(4) | b(36), 0},
        {"empty script name not scanned", 2, {}, "", "", b(4), 0},
        {"first parameter with none", 3, {}, "", "", 0, 0},
        {"first parameter", 3, {"P1"}, "", "", b(34), 0},
        {"first parameter only", 3, {"x", "P1"}, "", "", 0, 0},
        {"second parameter with one", 4, {"P2"}, "", "", 0, 0},
        {"second parameter", 4, {"x", "P2"}, "", "", b(35), 0},
        {"exclude scan skips 4 bytes", 5, {"abcd"}, "", "", 0, 0},
        {"exclude scan hit", 5, {"abcd", "abcde"}, "", "", b(7), b(8)},
        {"exclude scan skips a 4-byte script name", 6, {}, "abcd", "", 0, 0},
        {"exclude scan of the script", 6, {}, "/x/abcd.php", "", 0, b(9)},
        {"domain of a URL", 7, {"abcd", "http://www.bad.com/x"}, "", "", b(10), 0},
        {"domain not listed", 7, {"http://good.com/"}, "", "", 0, 0},
        {"domain of a short parameter", 7, {"bad."}, "", "", 0, 0},
        {"mail heuristic fires", 8, {}, "", "", b(11), 0},
        {"mail heuristic silent", 9, {}, "", "", 0, 0},
        {"fopen read-only r", 10, {"/f", "r"}, "", "", 0, b(12)},
        {"fopen read-only rb", 10, {"/f", "rb"}, "", "", 0, b(12)},
        {"fopen mode rbx", 10, {"/f", "rbx"}, "", "", 0, 0},
        {"fopen mode w", 10, {"/f", "w"}, "", "", 0, 0},
        {"fopen with one parameter", 10, {"r"}, "", "", 0, 0},
        {"open mode on another entry", 11, {"/f", "r"}, "", "", 0, 0},
        {"danger mark", 12, {"", marked}, "/w/a.php", "", b(13), 0, true},
        {"danger mark, empty script name", 12, {marked}, "", "", 0, 0, true},
        {"danger mark, no directory", 12, {marked}, "/w/a.php", "", 0, 0, false},
        {"unmarked file", 12, {dir.root() + "/good.php"}, "/w/a.php", "", 0, 0, true},
        {"exclude test follows the danger bit",
         13,
         {marked},
         "/w/a.php",
         "",
         b(13) | b(14),
         0,
         true},
        {"exclude test without danger or exclude list", 13, {"/f"}, "/w/a.php", "", 0, 0, true},
    };
    // The order inside the loop matters: set_call rebuilds the parameter list, so a forced count
    // has to be written after it. The malware directory is set in every round, to null where
    // unwanted, so that no case inherits it from the one before.
    for (const Case &c : cases) {
        set_call(c.params, c.script);
        if (c.count)
            qorv_func_param_slots.count = *c.count;
        qorv_set_malware_directory_config(c.danger_dir ? malware.c_str() : nullptr);
        // For "exclude scan hit" the word starts with bits 8, 9 and 12. The 4-byte "abcd" is
        // skipped and "abcde" hits, which adds 7 and removes 8, so 7, 9 and 12 are expected.
        uint64_t want = (init | c.added) & ~c.removed;
        EXPECT_EQ(word0(c.entry, c.flow), want) << c.name;
    }
}

// A scan hit with an id below first_confirm_id sets the bit of that number. From that id on, the
// hit is only a candidate: its confirmation record holds a second expression, tried from the start
// of the scanned bytes, and the bit to set if it matches.
TEST_F(PdScan, ConfirmationsDecideHitsAtOrAboveTheFirstConfirmId)
{
    pd_database db;
    // Two words give bits 0 to 127, so the records' bits 70 and 71 fall in word 1 and bit 200
    // falls outside.
    db.cond_words = 2;
    db.first_confirm_id = 50;
    db.scan_dbs = {{{{"AA", 49, 0}, {"BB", 50, 0}, {"CC", 51, 0}, {"DD", 52, 0}, {"EE", 53, 0}}}};
    db.confirms = {{50, 70, "xBB", false, 0, 0},   // sets bit 70 (word 1)
                   {52, 200, "DD", true, 100, 0},  // a bit outside the set: ignored
                   {53, 71, "EE.+Z", false, 0, 0}, // needs the bytes after the hit
                   {54, -1, "FF", false, 0, 0}};   // for the exclude and domain lists: no bit
    pd_func f;
    f.flags = QORV_PD_F_FLOW;
    f.flow_db = 0;
    // Each rule asks for exactly one bit, so the id of the winning rule tells which bit was set: 7
    // stands for bit 70, 8 for bit 49 and 9 for bit 71. Where no rule wins, word 0 holds only bit
    // 2, copied from the flow flag.
    f.rules = {rule(7, {0, b(6)}), rule(8, {b(49)}), rule(9, {0, b(7)})};
    db.funcs = {f};
    db.listed_funcs = {0};
    load(db);

    struct Case {
        const char *name;
        std::string subject;
        int rule; // 0: none
        uint64_t word0;
    } cases[] = {
        {"id below the first confirm id sets its bit", "..AA", 8, 0},
        {"confirmed at the start", "xBB", 7, 0},
        {"not at the start: no confirmation", "yxBB", 0, b(2)},
        {"absent confirmation entry", "CC", 0, b(2)},
        {"confirmed bit outside the set", "DD", 0, b(2)},
        {"confirmation reads the whole scanned bytes", "EEabcZ", 9, 0},
        {"confirmation fails on the whole bytes", "EEabc", 0, b(2)},
    };
    // The condition word is compared only when no rule was returned, since it is not written
    // otherwise.
    for (const Case &c : cases) {
        uint64_t out = 0;
        const qorv_pd_rule *r =
            match_rules(listed(0), c.subject.c_str(), c.subject.size(), 0, 0, &out);
        EXPECT_EQ(r ? r->id : 0, c.rule) << c.name;
        if (!r) {
            EXPECT_EQ(out, c.word0) << c.name;
        }
    }

    // The handler on its own, over bytes given in its context.
    uint64_t bits[2] = {0, 0};
    const char text[] = "xBB";
    // The context carries the condition words to change and the full scanned bytes with their
    // length, which the confirmation reads. Without a scan around them, the handlers' return
    // values can be checked directly.
    qorv_pd_scan_ctx ctx{bits, text, 3};
    // Id 50 has the confirmation "xBB", which fits the text, so bit 70 goes on as bit 6 of word 1.
    EXPECT_EQ(match_set_index(50, 0, 3, 0, &ctx), 0);
    EXPECT_EQ(bits[1], b(6));
    EXPECT_EQ(match_set_index_exclude_list_args(51, 0, 3, 0, &ctx), 0); // does not count
    // An id of 3 lies below the first confirm id of 50 and counts at once. The handlers for
    // exclude arguments and for domains answer -3 to a hit that counts; the script handler answers
    // 0 either way, as does match_set_index.
    EXPECT_EQ(match_set_index_exclude_list_args(3, 0, 3, 0, &ctx), -3);
    EXPECT_EQ(bits[0], b(7));
    // With 8 and 9 on, the argument handler sets 7 and clears 8, leaving 7 and 9; the script
    // handler then clears 9 and leaves 7. The domain handler after them only adds 10.
    bits[0] = b(8) | b(9);
    EXPECT_EQ(match_set_index_exclude_list_args(3, 0, 3, 0, &ctx), -3);
    EXPECT_EQ(match_set_index_exclude_list_script(3, 0, 3, 0, &ctx), 0);
    EXPECT_EQ(bits[0], b(7));
    EXPECT_EQ(match_set_index_domain_blak_list_args(4, 0, 3, 0, &ctx), -3);
    EXPECT_EQ(bits[0], b(7) | b(10));
    EXPECT_EQ(bits[1], b(6));

    // A confirmed hit counts whatever bit its record names: the list handlers
    // use no bit of it, and a bit outside the set is simply not set.
    const char ff[] = "FF";
    qorv_pd_scan_ctx confirmed{bits, ff, 2};
    bits[0] = b(8) | b(9);
    bits[1] = 0;
    EXPECT_EQ(match_set_index(54, 0, 2, 0, &confirmed), 0);
    EXPECT_EQ(bits[0], b(8) | b(9));
    EXPECT_EQ(bits[1], 0u);
    EXPECT_EQ(match_set_index_exclude_list_args(54, 0, 2, 0, &confirmed), -3);
    EXPECT_EQ(match_set_index_exclude_list_script(54, 0, 2, 0, &confirmed), 0);
    EXPECT_EQ(match_set_index_domain_blak_list_args(54, 0, 2, 0, &confirmed), -3);
    EXPECT_EQ(bits[0], b(7) | b(10));
}

// Mapping accepts these files, so the bounds of confirmation records have to be tested when a hit
// is looked up. Both patterns still hit, but neither bit 40 nor bit 41 may appear.
TEST_F(PdScan, ConfirmationOutsideTheFileDoesNotCount)
{
    pd_database db;
    db.first_confirm_id = 10;
    db.scan_dbs = {{{{"BB", 10, 0}, {"CC", 11, 0}}}};
    db.confirms = {{10, 40, "BB", false, 0, 0}, {11, 41, "CC", true, 0, 0}};
    pd_func f;
    f.flags = QORV_PD_F_FLOW;
    f.flow_db = 0;
    db.funcs = {f};
    db.listed_funcs = {0};
    pd_test::bytes file = build_pd_database(db);
    // The header word at 0x30 locates the confirmation table, which has one 8-byte record offset
    // per id counted from first_confirm_id. Id 10 therefore uses the slot at table + 0 and id 11
    // the one at table + 8.
    const uint64_t table = pd_test::get64(file, 0x30);
    const uint64_t second = pd_test::get64(file, table + 8);
    pd_test::put64(file, table, file.size() - 0x20);   // record cut by the end
    pd_test::put64(file, second + 8, file.size() - 8); // extra block cut by the end
    pd_test::write_file(dir.versioned(), file);
    ASSERT_EQ(qorv_pd_database_init(), 1);
    EXPECT_EQ(word0(0, "BB"), b(2));
    EXPECT_EQ(word0(0, "CC"), b(2));

    // A table that ends before the id's slot.
    pd_test::put64(file, table + 8, 0);
    // Only 8 bytes remain from this offset, enough for the slot of id 10. The slot of id 11 would
    // begin exactly at the end of the file, so a check of the table's start alone would not catch
    // it.
    pd_test::put64(file, 0x30, file.size() - 8);
    pd_test::write_file(dir.versioned(), file);
    ASSERT_EQ(qorv_pd_database_init(), 1);
    EXPECT_EQ(word0(0, "CC"), b(2));
}

// A confirmation expression is used only when it is whole: a name table that
// runs past the block's recorded size makes the hit not count.
TEST_F(PdScan, DamagedConfirmationExpressionDoesNotCount)
{
    pd_database db;
    db.first_confirm_id = 10;
    db.scan_dbs = {{{{"BB", 10, 0}}}};
    db.confirms = {{10, 40, "BB", false, 0, 0}};
    pd_func f;
    f.flags = QORV_PD_F_FLOW;
    f.flow_db = 0;
    db.funcs = {f};
    db.listed_funcs = {0};
    pd_test::bytes file = build_pd_database(db);
    pd_test::write_file(dir.versioned(), file);
    ASSERT_EQ(qorv_pd_database_init(), 1);
    // The undamaged file has to confirm the hit first; otherwise the missing bit 40 at the end
    // could have some cause other than the damage.
    EXPECT_EQ(word0(0, "BB"), b(2) | b(40));

    // Follows two offsets, from the header to the table and from its first slot to the record,
    // then steps to the expression stored inside that record.
    const uint64_t re =
        pd_test::get64(file, pd_test::get64(file, 0x30)) + offsetof(qorv_pd_confirm, pattern);
    // These values claim a name table of 8 * 16384 = 131072 bytes, while the block's recorded size
    // is left as it was.
    const uint16_t entry_size = 8, count = 0x4000; // name table at offset 34, sizes at 36 and 38
    std::memcpy(file.data() + re + 36, &entry_size, 2);
    std::memcpy(file.data() + re + 38, &count, 2);
    pd_test::write_file(dir.versioned(), file);
    ASSERT_EQ(qorv_pd_database_init(), 1);
    EXPECT_EQ(word0(0, "BB"), b(2));
}

TEST_F(PdScan, SuppressionsApplyInOrder)
{
    pd_database db;
    db.init_cond = {b(1) | b(41)};
    pd_func f;
    // Each entry pairs a bit to clear with the mask that must be present, and is tested against
    // the set as the earlier entries left it. Swapping the first two would change the result: 41
    // would go first, 40 would survive, and the third entry would then clear 42, leaving 40 and
    // 43.
    f.suppress = {{40, {b(41)}}, {41, {b(41)}}, {42, {b(40)}}, {43, {b(44)}}};
    db.funcs = {f};
    db.listed_funcs = {0};
    db.init_cond = {b(1) | b(40) | b(41) | b(42) | b(43)};
    load(db);
    // The first clears 40 and bit 1, the second clears 41, the third no
    // longer fires, the fourth never did.
    EXPECT_EQ(word0(0), b(42) | b(43));

    // Suppressions come after every scan and test: they see the bits those set.
    pd_database after;
    after.init_cond = {b(1)};
    after.scan_dbs = {{{{"e", 45, 0}}}};
    pd_func g;
    g.name = "mail";
    g.flags = QORV_PD_F_FLOW | QORV_PD_F_MAIL;
    g.flow_db = 0;
    // Each suppression requires the very bit it clears, so it can fire only if the scan or the
    // mail test has already run. Bits 1, 2, 11 and 45 are on before this step; 45 and 11 go, bit 1
    // goes with the first suppression that fires, and 2 remains.
    g.suppress = {{45, {b(45)}}, {11, {b(11)}}};
    after.funcs = {g};
    after.listed_funcs = {0};
    load(after);
    EXPECT_EQ(word0(0, "e|"), b(2));
}

TEST_F(PdScan, FirstQualifyingRuleWins)
{
    pd_database db;
    db.init_cond = {b(5)};
    pd_func f;
    // A group is a function id and a flag that opens the rule to every call. At level 2 for
    // function 7, rules 1 and 2 fail on their groups, 3 on its level, 4 on the absent bit 6, and 5
    // wins although 6 would pass too. At level 0 the walk already stops at rule 3.
    f.rules = {
        rule(1, {b(5)}, 0, 0, std::nullopt),          // no group: never tried
        rule(2, {b(5)}, 0, 0, pd_group{9, 0}),        // other function id
        rule(3, {b(5)}, 0, 1, pd_group{7, 0}),        // level 1
        rule(4, {b(5) | b(6)}, 0, 5, pd_group{7, 0}), // mask not present
        rule(5, {b(5)}, 0, 5, pd_group{7, 0}),        // qualifies for func_id 7
        rule(6, {b(5)}, 0, 5, pd_group{0, 1}),        // serves every call
    };
    db.funcs = {f};
    db.listed_funcs = {0};
    load(db);
    struct Case {
        const char *name;
        int32_t level, func_id;
        int want;
    } cases[] = {
        {"group by function id", 0, 7, 3},
        {"level above the first", 2, 7, 5},
        {"function id 0 matches no tied group", 2, 0, 6},
        {"other function id", 2, 8, 6},
        {"level above every rule", 6, 7, 0},
    };
    for (const Case &c : cases) {
        uint64_t out = 0xDEAD;
        const qorv_pd_rule *r = match_rules(listed(0), "", 0, c.level, c.func_id, &out);
        EXPECT_EQ(r ? r->id : 0, c.want) << c.name;
        EXPECT_EQ(out, r ? 0xDEADu : b(5)) << c.name << ": word 0 only when no rule is returned";
    }
}

// A winning rule settles the whole verdict: its id picks the recognizer, and its id, action mode
// and mask pick the action. With no winner the result is empty, or a log entry when everything is
// to be logged.
TEST_F(PdScan, VerdictsOfTheCheck)
{
    pd_database db;
    db.init_cond = {b(5)};
    auto single = [](pd_rule r) {
        pd_func f;
        f.code = 'e';
        f.rules = {std::move(r)};
        return f;
    };
    // Bit 14 is on for every entry, yet only rule 1004 gives action 2. It is therefore the rule's
    // own mask asking for bit 14 that matters, not the bit being in the set. Rule 90000 asks for
    // it as well but ends with action 1.
    db.init_cond = {b(5) | b(14)};
    db.funcs = {
        single(rule(1000, {b(5)}, 0, 0, pd_group{0, 1}, std::string("info-1000"))), // 0
        single(rule(120000, {b(5)})),                                               // 1
        single(rule(80000, {b(5)})),                                                // 2
        single(rule(1001, {b(5)}, 1)),                                              // 3
        single(rule(1004, {b(5) | b(14)})),                                         // 4
        single(rule(1003, {b(6)})),             // 5 never matches
        single(rule(90000, {b(5) | b(14)}, 4)), // 6
    };
    db.listed_funcs = {0, 1, 2, 3, 4, 5, 6};
    load(db);

    struct Case {
        const char *name;
        size_t entry;
        int log_all;
        qorv_check_result want;
    } cases[] = {
        {"common recognizer", 0, 0, {1, 4, 1000, 0, 0, "Common recognizer", 0}},
        {"internal above 119999", 1, 0, {1, 5, 120000, 0, 0, "Internal recognizer", 0}},
        {"80000 gives action 1", 2, 0, {1, 4, 80000, 0, 0, "Common recognizer", 1}},
        {"action_mode 1", 3, 0, {1, 4, 1001, 0, 0, "Common recognizer", 1}},
        {"bit 14 gives action 2", 4, 0, {1, 4, 1004, 0, 0, "Common recognizer", 2}},
        {"action_mode 4 keeps action 1", 6, 0, {1, 4, 90000, 0, 0, "Common recognizer", 1}},
        {"nothing", 5, 0, {0, 0, 0, 0, 0, nullptr, 0}},
        {"nothing, log all", 5, 1, {1, 2, 0, 0, 0, "Log recognizer", 0}},
        {"match under log all", 1, 1, {1, 5, 120000, 0, 0, "Internal recognizer", 0}},
    };
    for (const Case &c : cases) {
        qorv_check_result res;
        // Filled with a nonzero pattern so that a field the check forgets to write shows up, above
        // all in the case that expects all zeros.
        std::memset(&res, 0x5A, sizeof res);
        char flow[] = "e|";
        qorv_pd_database_check(&res, listed(c.entry), flow, 2, c.log_all, 0, 0);
        EXPECT_EQ(res.result, c.want.result) << c.name;
        EXPECT_EQ(res.recognizer, c.want.recognizer) << c.name;
        EXPECT_EQ(res.chain_id, c.want.chain_id) << c.name;
        EXPECT_EQ(res.reserved, 0) << c.name;
        EXPECT_EQ(res.action, c.want.action) << c.name;
        if (c.want.message) {
            EXPECT_STREQ(res.message, c.want.message) << c.name;
        } else {
            EXPECT_EQ(res.message, nullptr) << c.name;
        }
        // Only entry 0 has an info text, and its address changes with the mapping, so it is
        // examined separately after the loop.
        if (c.entry != 0) {
            EXPECT_EQ(res.rule_info, 0u) << c.name;
        }
    }

    qorv_check_result res{};
    char flow[] = "e|";
    qorv_pd_database_check(&res, listed(0), flow, 2, 0, 0, 0);
    ASSERT_NE(res.rule_info, 0u);
    // rule_info is an address stored as an integer. It points at text inside the mapped file, as
    // the two range checks below confirm, so it is usable only while that file stays mapped.
    EXPECT_STREQ(reinterpret_cast<const char *>(res.rule_info), "info-1000");
    auto at = reinterpret_cast<const unsigned char *>(res.rule_info);
    EXPECT_GE(at, qorv_pd_database_map());
    EXPECT_LT(at, qorv_pd_database_map() + qorv_pd_database_map_len());

    // In this mode even rule 1000 is reported as recognizer 5, which otherwise takes an id above
    // 119999. The mode is global and TearDown does not restore it, so it is put back straight
    // after the call.
    qorv_rce_logger_mode = 1;
    qorv_pd_database_check(&res, listed(0), flow, 2, 0, 0, 0);
    qorv_rce_logger_mode = 0;
    EXPECT_EQ(res.recognizer, 5);
    EXPECT_EQ(res.chain_id, 1000);
}

// When the winning rule's mask asks for bit 3 or bit 14 of word 0, the newest code in the flow
// queue turns upper case. What counts is the mask of the rule, not which flags or bits happened to
// be on.
TEST_F(PdScan, ParameterRulesMarkTheNewestFlowCode)
{
    pd_database db;
    db.cond_words = 2;
    // Bit 14 is given from the start so that no exclude test has to run. Bit 3 of the second word
    // is bit 67 of the set; it catches a reader that looks for bit 3 in every word.
    db.init_cond = {b(20) | b(14), b(3)};
    auto single = [](uint64_t flags, std::vector<uint64_t> mask) {
        pd_func f;
        f.code = 'e';
        f.flags = flags; // bits 2 to 4 are copied into the set
        f.rules = {rule(1, std::move(mask))};
        return f;
    };
    db.funcs = {
        single(0, {b(20)}),
        single(QORV_PD_F_PARAMS, {b(20) | b(3)}),
        single(QORV_PD_F_PARAMS, {b(20)}),
        single(QORV_PD_F_SCRIPT, {b(20) | b(4)}),
        single(0, {b(14)}),
        single(0, {b(20), b(3)}),
    };
    db.listed_funcs = {0, 1, 2, 3, 4, 5};
    // This entry has the flag and mask of entry 1, which does mark the queue, so any difference
    // below comes from the request-start path alone.
    pd_func start = single(QORV_PD_F_PARAMS, {b(20) | b(3)});
    db.funcs.push_back(start);
    db.rinit_func = 6;
    load(db);

    struct Case {
        const char *name;
        size_t entry;
        const char *queue;
    } cases[] = {
        {"no parameter bit in the mask", 0, "e|v|"},
        {"parameter scan bit in the mask", 1, "E|v|"},
        {"parameter scan flag, not in the mask", 2, "e|v|"},
        {"script scan bit is not a parameter test", 3, "e|v|"},
        {"exclusion bit in the mask", 4, "E|v|"},
        {"bit 3 of word 1 is not a parameter test", 5, "e|v|"},
    };
    for (const Case &c : cases) {
        qorv_check_result res{};
        // The queue is rebuilt for each case because a check may have changed it. Codes are added
        // at the front: 'v' and then 'e' read as "e|v|", which makes 'e' the newest.
        qorv_queue_buffer_init(0);
        qorv_queue_buffer_add('v');
        qorv_queue_buffer_add('e');
        char flow[] = "e|v|";
        qorv_pd_database_check(&res, listed(c.entry), flow, 4, 0, 0, 0);
        EXPECT_EQ(res.chain_id, 1) << c.name;
        EXPECT_STREQ(qorv_queue_buffer_string(), c.queue) << c.name;
    }

    // The request-start check never marks the flow.
    qorv_queue_buffer_init(0);
    qorv_queue_buffer_add('e');
    qorv_check_result res{};
    EXPECT_EQ(qorv_pd_database_check_rinit(&res, 0, 0, "", 0), 1);
    EXPECT_EQ(res.chain_id, 1);
    EXPECT_STREQ(qorv_queue_buffer_string(), "e|");
}

TEST_F(PdScan, RuleTimersUseTheEntryCode)
{
    pd_database db;
    db.init_cond = {b(5)};
    pd_func f;
    f.code = 'e';
    f.rules = {rule(1, {b(6)})};
    pd_func neg;
    neg.code = static_cast<char>(0xF0); // read as -16
    pd_func rinit;
    db.funcs = {f, neg, rinit};
    db.listed_funcs = {0, 1};
    db.rinit_func = 2;
    load(db);

    // The counters are shared by the whole process, so they are emptied before the measured calls
    // and emptied and switched off again afterwards. The ids are copied out before that second
    // reset.
    qorv_counter_saver_set_active(1, 1);
    qorv_counter_saver_reset();
    qorv_check_result res{};
    char flow[] = "e|";
    qorv_pd_database_check(&res, listed(0), flow, 2, 0, 0, 0);
    qorv_pd_database_check(&res, listed(1), flow, 2, 0, 0, 0);
    EXPECT_EQ(qorv_pd_database_check_rinit(&res, 0, 0, "", 0), 1);
    std::vector<uint32_t> ids;
    int pos = 0;
    while (const qorv_rule_counter *c = qorv_counter_saver_iterate(&pos))
        ids.push_back(c->rule_id);
    qorv_counter_saver_reset();
    qorv_counter_saver_set_active(0, 0);
    std::sort(ids.begin(), ids.end());
    // The two ordinary checks fit 400 plus the signed code: 'e' is 101 and gives 501, and 0xF0
    // read as -16 gives 384, where an unsigned reading would give 640. That leaves 301 for the
    // request-start check. The second entry has no rules and is timed all the same.
    EXPECT_EQ(ids, (std::vector<uint32_t>{301, 384, 501}));
}

TEST_F(PdScan, RequestStartCheck)
{
    qorv_check_result res;
    // The fill pattern and the saved copy allow a byte-by-byte comparison. The return value says
    // whether a database is mapped, 0 or 1, not whether a rule matched: it is 1 even without a
    // request-start entry.
    std::memset(&res, 0x33, sizeof res);
    qorv_check_result before = res;
    EXPECT_EQ(qorv_pd_database_check_rinit(&res, 0, 0, "", 0), 0);
    EXPECT_EQ(std::memcmp(&res, &before, sizeof res), 0) << "nothing mapped: untouched";

    pd_database db;
    db.init_cond = {b(5)};
    pd_func f;
    db.funcs = {f};
    db.listed_funcs = {0};
    load(db);
    EXPECT_EQ(qorv_pd_database_check_rinit(&res, 0, 0, "", 0), 1);
    EXPECT_EQ(std::memcmp(&res, &before, sizeof res), 0) << "no request-start entry: untouched";

    pd_func start;
    start.rules = {rule(120001, {b(6)}),
                   rule(120000, {b(5)}, 0, 0, pd_group{0, 1}, std::string("r"))};
    db.funcs.push_back(start);
    // The number is a position in funcs. The start entry is not in listed_funcs, so it is reached
    // through this field only.
    db.rinit_func = 1;
    load(db);
    res = qorv_check_result{};
    EXPECT_EQ(qorv_pd_database_check_rinit(&res, 0, 0, "", 0), 1);
    EXPECT_EQ(res.result, 1);
    // An id above 119999 would normally give recognizer 5. This function leaves the plain 4, and
    // qorv_check_chain_rinit below raises it.
    EXPECT_EQ(res.recognizer, 4); // not finished here
    EXPECT_EQ(res.chain_id, 120000);
    EXPECT_STREQ(reinterpret_cast<const char *>(res.rule_info), "r");

    // The chain check at request start asks the compiled database first and
    // finishes the verdict.
    qorv_check_chain_rinit(&res, 0, 0, 0, "/w/index.php");
    EXPECT_EQ(res.recognizer, 5);
    EXPECT_EQ(res.chain_id, 120000);

    pd_database quiet = db;
    quiet.funcs[1].rules = {rule(1, {b(6)})};
    load(quiet);
    // The second argument asks for logging of everything, so a check without a winner still yields
    // an entry, with chain id 0.
    qorv_check_chain_rinit(&res, 1, 0, 0, "/w/index.php");
    EXPECT_EQ(res.recognizer, 2) << "no request-start rule matched: log entry";
    EXPECT_EQ(res.chain_id, 0);
}

// With a rules whitelist, script rules and an exclude list around, as the
// loader leaves them next to a compiled pattern database.
class PdScanWithRules : public core_test::core_test_base {
protected:
    // The database is unmapped before the base class takes down its own state, in the reverse
    // order of setup.
    void TearDown() override
    {
        qorv_pd_database_deinit();
        core_test::core_test_base::TearDown();
    }
    // This fixture derives from another base, so it needs its own load and listed. It does not
    // check the scratch space, which matters only for the databases here that scan.
    void load(const pd_database &db)
    {
        pd_test::write_file(dir.versioned(), build_pd_database(db));
        ASSERT_EQ(qorv_pd_database_init(), 1);
    }
    const qorv_pd_func *listed(size_t i) const
    {
        const unsigned char *map = qorv_pd_database_map();
        uint64_t off = 0;
        std::memcpy(&off, map + 0x60 + 8 * i, 8);
        return reinterpret_cast<const qorv_pd_func *>(map + off);
    }
    pd_test::install_dir dir;
};

TEST_F(PdScanWithRules, WhitelistedRuleIsSkipped)
{
    core_test::published_db rules{core_test::qb::database{}};
    const std::string wl = dir.root() + "/rules_whitelist";
    // Each whitelist item is a script path with the rule ids it silences, and an empty path
    // applies to every script. A silenced rule does not end the search: for a.php rule 1001 is
    // passed over and 1002, with the same mask, answers.
    core_test::qb::write_whitelist_v4(wl, {{"/var/www/a.php", {1001}}, {"", {1003}}});
    rules.read_whitelist(wl);

    pd_database db;
    db.init_cond = {b(20)};
    pd_func f;
    f.rules = {rule(1001, {b(20)}), rule(1002, {b(20)})};
    pd_func g;
    g.rules = {rule(1003, {b(20)}), rule(1004, {b(20)})};
    db.funcs = {f, g};
    db.listed_funcs = {0, 1};
    load(db);
    struct Case {
        const char *name;
        const char *script;
        size_t entry;
        int want;
    } cases[] = {
        {"whitelisted for the script", "/var/www/a.php", 0, 1002},
        {"other script", "/var/www/b.php", 0, 1001},
        {"whitelisted for every script", "/var/www/b.php", 1, 1004},
    };
    for (const Case &c : cases) {
        core_test::set_script(c.script);
        const qorv_pd_rule *r = match_rules(listed(c.entry), "", 0, 0, 0, nullptr);
        EXPECT_EQ(r ? r->id : 0, c.want) << c.name;
    }
}

// The check's rule choice against a plain reading of the rule list: the first
// rule in list order with a group that serves the call, a level at or above
// the call's, every mask bit present and no whitelist entry. Masks span three
// words, in every order of highest bit against list place; some are empty,
// some rules have no group, whitelisted rules are often followed by a twin,
// one rule is listed twice, and the entry is also the request-start entry.
TEST_F(PdScanWithRules, RuleChoiceMatchesAWalkOfTheList)
{
    core_test::published_db rules{core_test::qb::database{}};
    const std::string wl = dir.root() + "/rules_whitelist";
    auto whitelisted = [](int32_t id) { return id % 3 == 0; };
    std::vector<uint32_t> listed_ids;
    for (uint32_t id = 3; id <= 120; id += 3)
        listed_ids.push_back(id);
    core_test::qb::write_whitelist_v4(wl, {{"", listed_ids}});
    rules.read_whitelist(wl);
    core_test::set_script("/var/www/a.php");

    // A fixed seed makes every run build the same rules and sets, so a failing round can be
    // repeated. The low 8 bits of the state are dropped because the low bits of such a generator
    // repeat after few steps.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    pd_func f;
    for (int32_t id = 1; id <= 120; ++id) {
        std::vector<uint64_t> mask(3, 0);
        // Draws zero to three bits; with zero the mask stays empty and any set satisfies it. A
        // number from 0 to 23 is spread over three words at distances of 9: 10 becomes b(18) in
        // word 1, and 23 becomes b(63) in word 2.
        for (unsigned n = next() % 4; n > 0; --n) {
            unsigned bit = next() % 24; // a few bits in each word, so that rules often pass
            mask[bit / 8] |= b(static_cast<int>((bit % 8) * 9));
        }
        // Values inside braces are evaluated from left to right, so the order of the two draws is
        // fixed. A group drawn as {0, 0} serves no call at all, because function id 0 matches no
        // tied group.
        std::optional<pd_group> group =
            pd_group{static_cast<int32_t>(next() % 3), static_cast<int32_t>(next() % 4 == 0)};
        if (next() % 10 == 0)
            group = std::nullopt;
        f.rules.push_back(rule(id, mask, 0, static_cast<int32_t>(next() % 3), group));
        if (id % 3 == 1 && next() % 2 == 0) { // the twin of a whitelisted rule follows it
            pd_rule twin = f.rules[f.rules.size() - 2];
            twin.id = id;
            f.rules.back() = twin;
        }
    }
    // The repeated rule cannot become a new answer: whenever it qualifies, its first copy has
    // already qualified earlier in the list.
    f.rules.push_back(f.rules[7]);
    // The reference answer. A mask is present when none of its bits is missing from the set: a
    // mask of b(9) against a set of b(0) leaves b(9) over and fails. Returning 0 for no match is
    // unambiguous because the ids start at 1.
    auto expected = [&](const std::vector<uint64_t> &bits, int32_t level, int32_t func_id) {
        for (const pd_rule &r : f.rules) {
            if (!r.group ||
                !((func_id != 0 && r.group->func_id == func_id) || r.group->is_group != 0) ||
                r.level < level || whitelisted(r.id))
                continue;
            bool present = true;
            for (size_t w = 0; w < r.mask.size(); ++w)
                present = present && (r.mask[w] & ~bits[w]) == 0;
            if (present)
                return r.id;
        }
        return 0;
    };
    for (int round = 0; round < 12; ++round) {
        pd_database db;
        db.cond_words = 3;
        db.init_cond = {0, 0, 0};
        for (unsigned n = 3 + next() % 12; n > 0; --n) {
            unsigned bit = next() % 24;
            db.init_cond[bit / 8] |= b(static_cast<int>((bit % 8) * 9));
        }
        db.funcs = {f};
        // The same entry is listed twice and also serves request start. The calls below go through
        // the second listing, so an entry reached by several routes must still choose correctly.
        db.listed_funcs = {0, 0};
        db.rinit_func = 0;
        load(db);
        for (int32_t level = 0; level < 3; ++level)
            for (int32_t func_id = 0; func_id < 3; ++func_id) {
                const qorv_pd_rule *r = match_rules(listed(1), "", 0, level, func_id, nullptr);
                EXPECT_EQ(r ? r->id : 0, expected(db.init_cond, level, func_id))
                    << "round " << round << ", level " << level << ", function id " << func_id;
            }
        qorv_pd_database_deinit();
    }
}

TEST_F(PdScanWithRules, ScriptRulesAnswerOnlyWhileBitOneSurvives)
{
    // The directory name is joined as a string literal and the file names are appended without a
    // separator, so the macro's value has to end with one for both files to land inside the
    // directory.
    const std::string rules_dir = dir.root() + "/" QORV_SCRIPT_RULES_DIR;
    std::filesystem::create_directories(rules_dir);
    core_test::qb::write_script_map({{"*", "all"}}, rules_dir + "autorules.slist");
    core_test::qb::write_script_rules({core_test::first_char_rule(77, 'e')},
                                      rules_dir + "all.srule");
    qorv_load_script_rules();
    // Without loaded script rules the second half of the test would pass for the wrong reason, so
    // this is checked before anything else.
    ASSERT_NE(qorv_script_rules.map, nullptr);
    core_test::set_script("/var/www/a.php");

    pd_database db;
    db.init_cond = {b(1) | b(20)};
    pd_func keeps, suppresses, no_bit;
    keeps.name = suppresses.name = "f";
    // Nothing sets bit 21, so the compiled rules do not answer and the check can turn to the
    // script rules, provided bit 1 is still on.
    keeps.rules = suppresses.rules = {rule(1, {b(21)})};
    // Bit 30 is not in the set, so clearing it changes nothing. The suppression still fires on bit
    // 20, and firing is what takes bit 1 away.
    suppresses.suppress = {{30, {b(20)}}};
    db.funcs = {keeps, suppresses};
    db.listed_funcs = {0, 1};
    load(db);

    qorv_check_result res{};
    char flow[] = "e|v|";
    qorv_pd_database_check(&res, listed(0), flow, 4, 0, 0, 0);
    EXPECT_EQ(res.result, 1);
    EXPECT_EQ(res.recognizer, 4);
    EXPECT_EQ(res.chain_id, 77);
    EXPECT_STREQ(res.message, "Common recognizer");

    // The result still holds the match from the call before, so the zeros expected below must
    // really be written by this one.
    qorv_pd_database_check(&res, listed(1), flow, 4, 0, 0, 0);
    EXPECT_EQ(res.result, 0) << "the suppression cleared bit 1";
    EXPECT_EQ(res.chain_id, 0);
}

// No malware directory or danger test is involved, so the exclude list alone turns on bit 14, and
// bit 13 stays off. Changing only the file name to one the list does not contain leaves the word
// at zero.
TEST_F(PdScanWithRules, ExcludeTestSetsBitFourteen)
{
    const std::string file = dir.root() + "/skip-me.php";
    pd_test::write_file(file, {});
    core_test::load_exclude_list(dir.root(), "skip-me");
    pd_database db;
    pd_func f;
    f.flags = QORV_PD_F_EXCLUDE;
    db.funcs = {f};
    db.listed_funcs = {0};
    load(db);
    uint64_t out = 0;
    core_test::set_params({file});
    EXPECT_EQ(match_rules(listed(0), "", 0, 0, 0, &out), nullptr);
    EXPECT_EQ(out, b(14));
    core_test::set_params({dir.root() + "/other.php"});
    EXPECT_EQ(match_rules(listed(0), "", 0, 0, 0, &out), nullptr);
    EXPECT_EQ(out, 0u);
}

// The same rules in both database forms give the same verdicts.
TEST_F(PdScanWithRules, SameVerdictsAsTheRuleRecordDatabase)
{
    core_test::qb::rule excl = core_test::flow_rule(81000, "x\\|");
    excl.action_mode = 1;
    core_test::published_db records{core_test::one_group_db(
        {core_test::flow_rule(1000, "e\\|v\\|"), core_test::flow_rule(120500, "v\\|e\\|"), excl})};

    // Rules are flow patterns anchored at the flow's start: the scan marks
    // bit 20, 21 or 22.
    pd_database db;
    // The ids 20 to 22 are also the bits the rules ask for. The anchors matter for "a|e|v|", where
    // an unanchored pattern would find "e|v|" in the middle, and for "x|e|v|", where only the "x"
    // rule may answer.
    db.scan_dbs = {{{{"^e\\|v\\|", 20, 0}, {"^v\\|e\\|", 21, 0}, {"^x\\|", 22, 0}}}};
    pd_func f;
    f.name = "f";
    f.code = 'e';
    f.flags = QORV_PD_F_FLOW;
    f.flow_db = 0;
    f.rules = {rule(1000, {b(20)}), rule(120500, {b(21)}), rule(81000, {b(22)}, 1)};
    db.funcs = {f};
    db.listed_funcs = {0};
    load(db);

    for (const char *text : {"e|v|", "e|v|x|", "v|e|", "x|e|v|", "a|e|v|", "e|", ""}) {
        for (int log_all : {0, 1}) {
            // Both checks take a writable buffer, so each gets its own copy and cannot see a
            // change made by the other.
            std::string a = text, c = text;
            qorv_check_result from_records{}, from_patterns{};
            qorv_check_chain(nullptr, &from_records, log_all, "f", a.data(), a.size(), 0, 0);
            qorv_pd_database_check(&from_patterns, listed(0), c.data(), c.size(), log_all, 0, 0);
            SCOPED_TRACE(std::string(text) + (log_all ? " log-all" : ""));
            EXPECT_EQ(from_patterns.result, from_records.result);
            EXPECT_EQ(from_patterns.recognizer, from_records.recognizer);
            EXPECT_EQ(from_patterns.chain_id, from_records.chain_id);
            EXPECT_EQ(from_patterns.action, from_records.action);
            // Null becomes an empty string on both sides, so a missing message and an empty one
            // count as equal here.
            EXPECT_STREQ(from_patterns.message ? from_patterns.message : "",
                         from_records.message ? from_records.message : "");
        }
    }
}

// Files whose record words were overwritten with stray values: each is
// either refused at the door or checked without a read outside the file.
// Scanning images and compiled expressions are left alone (their bytecode is
// the runtimes' own business); everything the reader follows is fair game.
TEST_F(PdScan, StrayRecordWordsAreRefusedOrHarmless)
{
    pd_database db;
    db.cond_words = 2;
    db.first_confirm_id = 60;
    db.init_cond = {b(1) | b(8) | b(9) | b(12), b(3)};
    db.scan_dbs = {{{{"e\\|", 20, 0}, {"v\\|", 60, 0}}}, {{{"abcde", 1, 0}}}, {{{"bad", 2, 0}}}};
    db.confirms = {{60, 70, "v", true, 50, 50}};
    db.exclude_db = 1;
    db.domain_db = 2;
    pd_func f = pd_test::every_test_func();
    // The suppressions and rules reach into both condition words, so damage to a second word's
    // offset or mask also gets read. The rule for function id 3 is served by the calls below,
    // which pass that id.
    f.suppress = {{9, {b(8)}}, {70, {0, b(6)}}};
    f.rules = {rule(1, {b(21)}, 0, 0, pd_group{3, 0}, std::string("x")), rule(2, {b(20), b(6)}),
               rule(3, {b(2)})};
    pd_func g = f;
    g.name = "mail";
    db.funcs = {f, g};
    db.listed_funcs = {0, 1};
    db.open_mode_func = 0;
    db.rinit_func = 1;
    const pd_test::bytes good = build_pd_database(db);

    // The record area ends at the first image; the expression lies inside it.
    uint64_t records_end = good.size();
    // The word at 0x38 locates the list of scanning images, which ends at a zero or all-ones
    // offset. The smallest offset found marks where the words open to damage stop.
    for (uint64_t at = pd_test::get64(good, 0x38);; at += 8) {
        uint64_t off = pd_test::get64(good, at);
        if (off == 0 || off == ~0ull)
            break;
        records_end = std::min(records_end, off);
    }
    const uint64_t confirm = pd_test::get64(good, pd_test::get64(good, 0x30));
    const uint64_t re_from = confirm + 0x10;
    const uint64_t re_to =
        re_from + (pd_test::get64(good, re_from) >> 32); // the expression's recorded size

    // The call gives every test something to read: a path, a read mode as second parameter, a URL,
    // and parameters and a script name longer than the 4 bytes the exclude scan skips.
    set_call({"/tmp/x.php", "r", "http://bad.example/abcdef"}, "/w/abcdef.php");
    uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 17;
    };
    int accepted = 0;
    for (int round = 0; round < 1500; ++round) {
        pd_test::bytes file = good;
        for (int n = 1 + static_cast<int>(next() % 3); n > 0; --n) {
            uint64_t at = (next() % (records_end / 8)) * 8;
            // Skips a word that overlaps the expression even partly. The attempt is used up, so a
            // round may change fewer words than drawn, or none.
            if (at + 8 > re_from && at < re_to)
                continue;
            const uint64_t size = file.size();
            // The values around the file size aim at the edges: an offset at the end, at the last
            // byte and at the last full word. The others give null, all ones, a place inside the
            // file and large numbers.
            const uint64_t values[] = {
                0, ~0ull, size, size - 1, size - 8, next() % size, next(), 1025, 0x80000000ull};
            pd_test::put64(file, at, values[next() % 9]);
        }
        pd_test::write_file(dir.versioned(), file);
        int mapped = qorv_pd_database_init();
        ASSERT_TRUE(mapped == 0 || mapped == 1);
        if (!mapped)
            continue;
        ++accepted;
        // The callback is a plain function pointer, so its lambda cannot capture; a static vector
        // can be used without capturing. It is emptied in each round because the old pointers
        // belong to a mapping that has been replaced.
        static std::vector<const qorv_pd_func *> entries;
        entries.clear();
        qorv_pd_database_func_foreach([](const char *, const char *, int, int,
                                         const qorv_pd_func *e) { entries.push_back(e); });
        for (const qorv_pd_func *e : entries) {
            qorv_check_result res;
            char flow[] = "v|e|v|";
            qorv_pd_database_check(&res, e, flow, 6, 1, 0, 3);
            // With everything logged, a check ends in a rule or in the log entry, so the result is
            // 1 however damaged the records are.
            ASSERT_EQ(res.result, 1);
        }
        qorv_check_result res{};
        qorv_pd_database_check_rinit(&res, 0, 3, "", 0);
    }
    // Guards the test itself: if nearly every file were refused, the checks in the loop would
    // hardly run and would prove little.
    EXPECT_GT(accepted, 100) << "most stray words land in places that stay valid";
}

} // namespace
