/*
 * Exercises the two stores for call parameters and the checks that read them. The first store is a
 * global set of ten fixed slots that outlives each test, so tests that use it empty it first; the
 * second is a linked list owned by the caller. The open-read and parameter checks take no
 * parameter list as an argument but read the slots, which is why add_all runs before them.
 * LoadedDb publishes a hand-built root for the function, pattern and domain lookups, and its
 * marks() helper fills the slots, runs the check and reports whether the code letter changed.
 */
#include "qorv/func_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pcre.h>

#include "qorv/rce_logger.h"
#include "qorv/rules_layout.h"

namespace {

// Gives the slot's text with its prefix, up to the first NUL; QORV_FUNC_PARAM_VALUE starts after
// the prefix instead.
std::string slot_text(int i)
{
    return qorv_func_param_slots.slots[i];
}

// Replaces the slot contents. More than ten values fail the assertion, which leaves only this
// helper and lets the calling test run on.
void add_all(const std::vector<std::string> &values)
{
    qorv_free_func_params_new();
    for (const std::string &v : values)
        ASSERT_EQ(qorv_add_func_param_new(v.c_str(), v.size()), 0);
}

TEST(ParamSlots, PrefixesAndPlacement)
{
    const char *prefixes[] = {"PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=",
                              "PHPFP_F=", "PHPFP_G=", "PHPFP_H=", "PHPFP_I=", "PHPFP_J="};
    add_all({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
    const char *first = qorv_get_params_new_raw(0);
    for (int i = 0; i < 10; ++i) {
        const char *raw = qorv_get_params_new_raw(i);
        ASSERT_NE(raw, nullptr) << i;
        // One slot takes 1035 bytes: 8 of prefix, 1024 of value and 3 that stay NUL. Slot 3
        // therefore starts at 3105.
        EXPECT_EQ(raw - first, 1035 * i) << i;
        EXPECT_EQ(std::string(raw), std::string(prefixes[i]) + char('0' + i)) << i;
    }
    // A further block of the same size follows the ten slots, at offset 10350. Its text is 10
    // characters long, so the NUL check starts at index 10.
    const char *nam = first + 10 * 1035;
    EXPECT_STREQ(nam, "PHPFP_NAM=");
    for (int i = 10; i < 1035; ++i)
        ASSERT_EQ(nam[i], '\0') << i;
}

TEST(ParamSlots, AddAndRead)
{
    qorv_free_func_params_new();
    ASSERT_EQ(qorv_add_func_param_new("abc", 3), 0);
    EXPECT_EQ(slot_text(0), "PHPFP_A=abc");
    // The recorded length covers the value only, not the 8 prefix characters.
    EXPECT_EQ(qorv_func_param_slots.lens[0], 3);
    EXPECT_EQ(qorv_get_params_new_numb(), 1);
    // The twins store the same way, in order.
    ASSERT_EQ(qorv_add_func_param_value_new("de", 2), 0);
    ASSERT_EQ(qorv_add_func_param_value_add_new("f", 1), 0);
    EXPECT_EQ(slot_text(1), "PHPFP_B=de");
    EXPECT_EQ(slot_text(2), "PHPFP_C=f");
    EXPECT_EQ(qorv_get_params_new_numb(), 3);
}

// A length up to 1024 is recorded as given, but a longer one is recorded as 1023 although 1024
// bytes are stored. So 1024 gives 1024, while both 1025 and 1500 give 1023.
TEST(ParamSlots, LengthRule)
{
    std::string exact(1024, 'x');
    std::string longer(1500, 'y');
    add_all({exact, longer, std::string(1025, 'z')});
    EXPECT_EQ(qorv_func_param_slots.lens[0], 1024);
    EXPECT_EQ(std::string(QORV_FUNC_PARAM_VALUE(0)), exact);
    EXPECT_EQ(qorv_func_param_slots.lens[1], 1023);
    EXPECT_EQ(std::string(QORV_FUNC_PARAM_VALUE(1)), longer.substr(0, 1024));
    EXPECT_EQ(qorv_func_param_slots.lens[2], 1023);
    EXPECT_EQ(std::string(QORV_FUNC_PARAM_VALUE(2)).size(), 1024u);

    // A slot that held a long value: a short one ends at its own NUL, and the
    // byte after the 1024-byte limit is never anything but NUL.
    qorv_free_func_params_new();
    ASSERT_EQ(qorv_add_func_param_new("ab", 2), 0);
    EXPECT_EQ(std::string(QORV_FUNC_PARAM_VALUE(0)), "ab");
    EXPECT_EQ(QORV_FUNC_PARAM_VALUE(0)[2], '\0');
    // Slots 1 and 2 were not refilled and still hold their long values, so their limit is checked
    // with old text in place.
    for (int slot = 0; slot < 3; ++slot)
        for (int i = 1024; i < 1027; ++i)
            EXPECT_EQ(QORV_FUNC_PARAM_VALUE(slot)[i], '\0') << slot << " " << i;
}

TEST(ParamSlots, ValueWithInnerNulKeepsItsLength)
{
    qorv_free_func_params_new();
    ASSERT_EQ(qorv_add_func_param_new("ab\0cd", 5), 0);
    EXPECT_EQ(qorv_func_param_slots.lens[0], 5);
    // The copy ends at the inner NUL and the bytes after it are zero, so c and d are not stored
    // even though the length says 5.
    EXPECT_EQ(std::memcmp(QORV_FUNC_PARAM_VALUE(0), "ab\0\0\0\0", 6), 0);
}

TEST(ParamSlots, UnterminatedValueIsReadOnlyUpToItsLength)
{
    // Exactly `len` bytes with no NUL after them: nothing past them is read.
    for (size_t len : {size_t{3}, size_t{1024}, size_t{2000}}) {
        // A heap block of exactly len bytes lets a memory checker catch a read past its end.
        std::unique_ptr<char[]> value(new char[len]);
        std::memset(value.get(), 'q', len);
        qorv_free_func_params_new();
        ASSERT_EQ(qorv_add_func_param_new(value.get(), len), 0);
        size_t kept = len > 1024 ? 1024 : len;
        EXPECT_EQ(std::string(QORV_FUNC_PARAM_VALUE(0)), std::string(kept, 'q')) << len;
    }
}

// A refused add returns -1 and changes neither the count nor the last slot.
TEST(ParamSlots, EleventhIsRefused)
{
    add_all({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    EXPECT_EQ(qorv_add_func_param_new("k", 1), -1);
    EXPECT_EQ(qorv_get_params_new_numb(), 10);
    EXPECT_EQ(slot_text(9), "PHPFP_J=j");
}

// qorv_get_params_new uses pos as a cursor: it returns the slot at pos and moves pos on by one. At
// the end it returns null with pos -1 and len 0, and a further call with pos -1 stays at the end
// instead of starting over.
TEST(ParamSlots, Iteration)
{
    add_all({"one", "three", "seven12"});
    int pos = 0, len = -5;
    const int expected_len[] = {3, 5, 7};
    for (int i = 0; i < 3; ++i) {
        const char *v = qorv_get_params_new(&pos, &len);
        ASSERT_EQ(v, QORV_FUNC_PARAM_VALUE(i)) << i;
        EXPECT_EQ(len, expected_len[i]);
        EXPECT_EQ(pos, i + 1);
    }
    EXPECT_EQ(qorv_get_params_new(&pos, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(pos, -1);
    len = 9;
    EXPECT_EQ(qorv_get_params_new(&pos, &len), nullptr);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(len, 0);

    // Lookup by index leaves a valid index as it is, so it cannot drive a loop the way the cursor
    // does.
    int index = 1;
    EXPECT_EQ(qorv_get_params_index_new(&index, &len), QORV_FUNC_PARAM_VALUE(1));
    EXPECT_EQ(len, 5);
    EXPECT_EQ(index, 1);
    // With three slots filled, 3 is the first empty one, 5 is empty but within the ten, and -1 and
    // 10 lie outside them.
    for (int bad : {3, 5, -1, 10}) {
        index = bad;
        len = 7;
        EXPECT_EQ(qorv_get_params_index_new(&index, &len), nullptr) << bad;
        EXPECT_EQ(index, -1) << bad;
        EXPECT_EQ(len, 0) << bad;
    }
    EXPECT_EQ(qorv_get_params_new_raw(3), nullptr);
    EXPECT_EQ(qorv_get_params_new_raw(-1), nullptr);
}

// Emptying resets the count but not the texts or lengths. Code that reads qorv_func_param_slots
// directly has to check the count itself, as the getters do.
TEST(ParamSlots, EmptyingKeepsTextsButHidesThem)
{
    add_all({"abc"});
    qorv_free_func_params_new();
    EXPECT_EQ(qorv_get_params_new_numb(), 0);
    int pos = 0, len = 1;
    EXPECT_EQ(qorv_get_params_new(&pos, &len), nullptr);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(qorv_get_params_new_raw(0), nullptr);
    EXPECT_EQ(slot_text(0), "PHPFP_A=abc");
    EXPECT_EQ(qorv_func_param_slots.lens[0], 3);
}

// The last argument caps the copy: 4 turns "abcdef" into "abcd", 5000 is lowered to 1024, and -1
// copies the whole short text. A null value is stored as an empty string. Only the value_add form
// keeps the name, and indexes start at 1.
TEST(ParamList, AddsCopiesWithCapsAndIndexes)
{
    qorv_func_params list{};
    ASSERT_EQ(qorv_add_func_param_value_add(&list, "abcdef", "NAME", 4), 0);
    ASSERT_EQ(qorv_add_func_param(&list, nullptr, 10), 0);
    std::string big(3000, 'b');
    ASSERT_EQ(qorv_add_func_param_value(&list, big.c_str(), "ignored", 5000), 0);
    ASSERT_EQ(qorv_add_func_param(&list, "whole", -1), 0);

    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(list.error, 0);
    const qorv_func_param *e = list.head;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "abcd");
    EXPECT_STREQ(e->name, "NAME");
    EXPECT_EQ(e->max, 4);
    EXPECT_EQ(e->index, 1);

    e = e->next;
    EXPECT_STREQ(e->value, "");
    EXPECT_EQ(e->name, nullptr);
    EXPECT_EQ(e->index, 2);

    e = e->next;
    EXPECT_EQ(std::string(e->value), big.substr(0, 1024));
    EXPECT_EQ(e->name, nullptr);
    EXPECT_EQ(e->max, 1024);
    EXPECT_EQ(e->index, 3);

    e = e->next;
    EXPECT_STREQ(e->value, "whole");
    EXPECT_EQ(e->max, -1);
    EXPECT_EQ(e->index, 4);
    EXPECT_EQ(e, list.tail);
    EXPECT_EQ(e->next, nullptr);

    // Freeing resets head, tail and count but leaves error set, so a caller that reuses the list
    // has to clear it. Freeing an empty list or a null pointer does nothing.
    list.error = 1;
    qorv_free_func_params(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.error, 1);
    qorv_free_func_params(&list);
    qorv_free_func_params(nullptr);

    ASSERT_EQ(qorv_add_func_param(&list, "again", 100), 0);
    EXPECT_EQ(list.head->index, 1);
    qorv_free_func_params(&list);
}

// fopen counts as an open for reading only with mode 4, a chain id from 80000 to 119999 and a
// second parameter of r, rb or rt; an upper-case R passes too. file_get_contents needs the same
// mode and id range but ignores its parameters, so even "w+" gives 1.
TEST(OpenRead, ModesAndChainIds)
{
    struct row {
        const char *name;
        const char *func;
        std::vector<std::string> params;
        int mode;
        int chain_id;
        int expected;
    };
    const row rows[] = {
        {"fopen_rb", "fopen", {"/tmp/a", "rb"}, 4, 80000, 1},
        {"fopen_r", "fopen", {"/tmp/a", "r"}, 4, 100000, 1},
        {"fopen_rt", "fopen", {"/tmp/a", "rt"}, 4, 119999, 1},
        {"fopen_R", "fopen", {"/tmp/a", "R"}, 4, 80000, 1},
        {"fopen_r_plus", "fopen", {"/tmp/a", "r+"}, 4, 80000, 0},
        {"fopen_w", "fopen", {"/tmp/a", "w"}, 4, 80000, 0},
        {"fopen_rb_plus", "fopen", {"/tmp/a", "rb+"}, 4, 80000, 0},
        {"fopen_empty_mode", "fopen", {"/tmp/a", ""}, 4, 80000, 0},
        {"fopen_one_param", "fopen", {"/tmp/a"}, 4, 80000, 0},
        {"fopen_mode_1", "fopen", {"/tmp/a", "rb"}, 1, 80000, 0},
        {"fopen_id_120000", "fopen", {"/tmp/a", "rb"}, 4, 120000, 0},
        {"fopen_id_79999", "fopen", {"/tmp/a", "rb"}, 4, 79999, 0},
        {"file_get_contents", "file_get_contents", {"/tmp/a", "w+"}, 4, 119999, 1},
        {"file_get_contents_no_params", "file_get_contents", {}, 4, 80000, 1},
        {"file_get_contents_mode_1", "file_get_contents", {}, 1, 80000, 0},
        {"other_function", "fopen2", {"/tmp/a", "r"}, 4, 80000, 0},
        {"null_name", nullptr, {"/tmp/a", "r"}, 4, 80000, 0},
    };
    for (const row &r : rows) {
        add_all(r.params);
        EXPECT_EQ(qorv_check_open_read(r.func, 0, r.mode, r.chain_id), r.expected) << r.name;
    }
}

TEST(SmallHelpers, AnyopAndFlags)
{
    // The first argument goes into bits 16 to 23, the second into bits 24 to 31, and the lowest
    // bit is set: 2 * 16777216 + 3 * 65536 + 1 = 33751041. Each argument is cut to 8 bits, so
    // 0x1FF becomes 0xFF.
    EXPECT_EQ(qorv_make_anyop_old(3, 2), 33751041u);
    EXPECT_EQ(qorv_make_anyop_old(0x1FF, 0), 0x00FF0001u);
    EXPECT_EQ(qorv_make_anyop_old(0, 0x1FF), 0xFF000001u);
    // The flags are the third character read as a digit.
    EXPECT_EQ(qorv_get_params_flags("ed4"), 4);
    EXPECT_EQ(qorv_get_params_flags("ab0"), 0);
}

// A rule-record root on the heap with a function dictionary, a domain black
// list and parameter patterns, published as the loaded database.
class LoadedDb : public testing::Test {
protected:
    qorv_global_data root{};
    // Holds each compiled pattern until TearDown, including those whose entry in patterns is later
    // overwritten by set_pattern.
    std::vector<pcre *> compiled;
    qorv_param_pattern patterns[3]{};

    void SetUp() override
    {
        qorv_rce_logger_mode = 0;
        add_func("eval", "e04");
        add_func("file_put_contents", "f16");
        // The 4 is not a key length, as the longer evil.example is added with the same number.
        ASSERT_EQ(map_increment_int_(&root.domain_black_list.table, "abc", 4), 0);
        ASSERT_EQ(map_increment_int_(&root.domain_black_list.table, "evil.example", 4), 0);
        set_pattern(0, "z", 0);
        patterns[1] = {}; // no compiled pattern: skipped
        set_pattern(2, "x+y", 1);
        // The entry without a pattern sits in the middle, so the third is reached only if the walk
        // skips it and goes on.
        patterns[0].next = &patterns[1];
        patterns[1].next = &patterns[2];
        root.param_patterns = &patterns[0];
        qorv_loaded_root.global_data = &root;
        qorv_loaded_root_cache_members();
    }
    void TearDown() override
    {
        // The global root is cleared first, so it never points at tables or patterns that are
        // already freed.
        qorv_loaded_root_clear();
        map_deinit_(&root.func_dict.table);
        map_deinit_(&root.domain_black_list.table);
        for (pcre *re : compiled)
            pcre_free(re);
        qorv_rce_logger_mode = 0;
        qorv_free_func_params_new();
    }
    void add_func(const char *name, const char *info)
    {
        // The staged record is reused for the next entry, so the map must keep its own copy of the
        // three characters, which are stored without a NUL.
        std::memcpy(root.func_dict.staged.info, info, 3);
        ASSERT_EQ(map_set_(&root.func_dict.table, name, &root.func_dict.staged, 3), 0);
    }
    void set_pattern(int i, const char *re, int rce_mode)
    {
        const char *err = nullptr;
        int off = 0;
        pcre *p = pcre_compile(re, 0, &err, &off, nullptr);
        ASSERT_NE(p, nullptr) << re;
        compiled.push_back(p);
        patterns[i].re = p;
        patterns[i].re_size = 1;
        patterns[i].rce_mode = rce_mode;
    }
    // Runs the parameter check on code 'e' and tells whether it marked it.
    bool marks(const std::vector<std::string> &params, int flags)
    {
        add_all(params);
        char code = 'e';
        // The check reports a hit by turning the lower-case code into upper case. Flag 4 selects
        // the patterns, 2 the domains and 6 both.
        qorv_param_check(&code, nullptr, flags);
        return code == 'E';
    }
};

TEST_F(LoadedDb, FunctionDictionary)
{
    // The initializer supplies the NUL in the fourth byte, and the question marks show whether a
    // failed lookup touched the buffer.
    char out[4] = "???";
    EXPECT_EQ(qorv_is_function_hooked("eval", out), out);
    EXPECT_STREQ(out, "e04");
    EXPECT_EQ(qorv_is_function_hooked("file_put_contents", out), out);
    EXPECT_STREQ(out, "f16");
    EXPECT_EQ(qorv_get_params_flags(out), 6);
    std::memcpy(out, "???", 4);
    EXPECT_EQ(qorv_is_function_hooked("system", out), nullptr);
    EXPECT_STREQ(out, "???");
    EXPECT_EQ(qorv_is_eval_in_func_list(), 1);

    map_remove_(&root.func_dict.table, "eval");
    EXPECT_EQ(qorv_is_eval_in_func_list(), 0);
}

TEST(NoDb, LookupsAndCheckFindNothing)
{
    qorv_loaded_root_clear();
    char out[4] = "???";
    EXPECT_EQ(qorv_is_function_hooked("eval", out), nullptr);
    // Without a database eval counts as listed, although the lookup above finds nothing; with a
    // database loaded, the answer depends on its entry.
    EXPECT_EQ(qorv_is_eval_in_func_list(), 1);
    // With LoadedDb's root these values would hit the z pattern and the abc domain, and flags 6
    // turn on both tests.
    add_all({"zzzz", "ab://www.abc:81/x"});
    char code = 'e';
    qorv_param_check(&code, nullptr, 6);
    EXPECT_EQ(code, 'e');
}

// A pattern must match at the start of a value, and one-byte values are skipped. Slots form the
// outer loop: for "xy", "zz" the third pattern hits slot 0 and sets the rce flag to 1 before the
// first pattern gets to see "zz".
TEST_F(LoadedDb, PatternTest)
{
    struct row {
        const char *name;
        std::vector<std::string> params;
        int flags;
        bool marked;
        int rce;
    };
    const row rows[] = {
        {"anchored_hit", {"zzq"}, 4, true, 0},
        {"not_at_start", {"qzz"}, 4, false, 0},
        {"rce_pattern", {"q", "xxy"}, 4, true, 1},
        {"one_byte_slot_skipped", {"z", "y"}, 4, false, 0},
        {"first_slot_decides", {"xy", "zz"}, 4, true, 1},
        {"flag_zero", {"zz"}, 0, false, 0},
        {"domain_flag_only", {"zz"}, 2, false, 0},
        {"no_params", {}, 4, false, 0},
    };
    for (const row &r : rows) {
        qorv_rce_logger_mode = 0;
        EXPECT_EQ(marks(r.params, r.flags), r.marked) << r.name;
        EXPECT_EQ(qorv_rce_logger_mode, r.rce) << r.name;
    }
}

TEST_F(LoadedDb, PatternsSeeRecordedLengthOnly)
{
    // An over-long value is recorded as 1023 bytes: a pattern needing byte 1024 misses.
    set_pattern(0, "a{1024}", 0);
    EXPECT_FALSE(marks({std::string(1500, 'a')}, 4));
    // The $ matches right after byte 1023, which shows that the subject ends at the recorded
    // length and not at the stored text.
    set_pattern(0, "a{1023}$", 0);
    EXPECT_TRUE(marks({std::string(1500, 'a')}, 4));
}

TEST_F(LoadedDb, DomainTest)
{
    struct row {
        const char *name;
        std::vector<std::string> params;
        bool marked;
    };
    const row rows[] = {
        {"url_domain", {"ab://www.abc:81/x"}, true},
        {"host_path", {"www.evil.example/p"}, true},
        {"plain_five_bytes", {"abcde"}, false},
        {"four_byte_slot_skipped", {"/x", "abc/"}, false},
        {"later_slot", {"hello", "http://evil.example/"}, true},
        {"full_host_not_listed", {"ab://www.abcd/x"}, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(marks(r.params, 2), r.marked) << r.name;

    ASSERT_EQ(map_increment_int_(&root.domain_black_list.table, "abcd", 4), 0);
    EXPECT_FALSE(marks({"abcd"}, 2)); // 4 bytes: never looked up
    // Seven bytes pass the length limit, and without the port the host is the abcd just added.
    EXPECT_TRUE(marks({"abcd:81"}, 2));
}

// The pattern test goes through all slots before the domain test begins. Slot 0 alone would be a
// domain hit, yet the rce flag of 1 shows that x+y matched in slot 1.
TEST_F(LoadedDb, PatternsRunBeforeDomains)
{
    qorv_rce_logger_mode = 0;
    EXPECT_TRUE(marks({"ab://www.abc/x", "xxxy"}, 6));
    EXPECT_EQ(qorv_rce_logger_mode, 1); // the pattern test found the second slot
    qorv_rce_logger_mode = 0;
    // No pattern matches this URL, so the domain test marks it and the rce flag stays 0.
    EXPECT_TRUE(marks({"ab://www.abc/x"}, 6));
    EXPECT_EQ(qorv_rce_logger_mode, 0);
}

} // namespace
