/*
 * Checks the string helpers: recognising words and markers in SQL text, comparing names, writing
 * numbers as text, appending to a bounded buffer, trimming, and taking the host out of an address.
 * The SQL helpers take a pointer and a length and do not rely on a NUL, while the name, trim and
 * domain helpers take C strings. Most tests are tables of input and expected result, with output
 * buffers filled beforehand so that bytes left unwritten can be seen. The last tests cover
 * qorv_is_valid_ptr, which remembers addresses between calls, so they run in a process of their
 * own and depend on the order of the calls.
 */
#include "qorv/str_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Passes the full size of the string; the table below gives its own length to test text that is
// cut short.
int first_word(const std::string &s, const char *word)
{
    return qorv_sql_first_word_is(s.data(), s.size(), word);
}

} // namespace

TEST(SqlFirstWord, Cases)
{
    // A match needs the word at the very start, in either case, and then the end of the text or a
    // byte that is no ASCII letter, digit or underscore. len is separate from the string:
    // "UPDATEd" with length 6 ends right after the word and matches, with length 7 the "d"
    // continues it. An empty word leaves only the test of the first byte.
    struct Case {
        const char *name;
        std::string str;
        uint64_t len;
        const char *word;
        int expected;
    } cases[] = {
        {"word continues", "UPDATEd", 7, "UPDATE", 0},
        {"cut at the word", "UPDATEd", 6, "UPDATE", 1},
        {"folded both ways", "UpDaTe x", 8, "uPdAtE", 1},
        {"str shorter than word", "UPD", 3, "UPDATE", 0},
        {"followed by paren", "insert(", 7, "INSERT", 1},
        {"followed by digit", "insert1", 7, "INSERT", 0},
        {"followed by underscore", "insert_", 7, "INSERT", 0},
        {"followed by high byte", "insert\xE9", 7, "INSERT", 1},
        {"empty word empty str", "", 0, "", 1},
        {"empty word before space", " a", 2, "", 1},
        {"empty word before letter", "a", 1, "", 0},
        {"null word", "a", 1, nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qorv_sql_first_word_is(c.str.data(), c.len, c.word), c.expected) << c.name;
    // The byte after the word decides even when the word itself is not made of letters.
    EXPECT_EQ(first_word("@x", "@"), 0);
    EXPECT_EQ(first_word("@(", "@"), 1);
}

TEST(SqlIsWrite, Cases)
{
    // Spaces, tabs, line ends and opening parentheses are skipped before the first word, a
    // vertical tab or a comment is not. The word must then be insert, update or replace; a DELETE
    // gives 0 here although it changes data.
    struct Case {
        const char *name;
        std::string str;
        int expected;
    } cases[] = {
        {"insert", "insert into t", 1},
        {"lead-in mixed", "  (INSERT", 1},
        {"newlines", "\nupdate\n", 1},
        {"replace paren", "Replace(", 1},
        {"bare insert", "INSERT", 1},
        {"tab cr", "\t\r update t", 1},
        {"longer word", "INSERTS", 0},
        {"underscore", "insert_x", 0},
        {"digit", "insert1", 0},
        {"delete", "DELETE FROM t", 0},
        {"select", "select", 0},
        {"empty", "", 0},
        {"lead-in only", " ( ", 0},
        {"other space not lead-in", "\vinsert", 0},
        {"comment first", "/* */ insert", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qorv_sql_is_write(c.str.data(), c.str.size()), c.expected) << c.name;
    // The length bounds the statement, not the NUL.
    EXPECT_EQ(qorv_sql_is_write("updatex", 6), 1);
    // A null pointer is accepted together with length 0 and counts as an empty statement.
    EXPECT_EQ(qorv_sql_is_write(nullptr, 0), 0);
}

TEST(SqlHasMarker, Cases)
{
    std::string seven, eight;
    // Seven escapes are one below the number that counts as a marker. The eighth is written with a
    // capital X, so eight also shows that both spellings are counted.
    for (int i = 0; i < 7; ++i)
        seven += "\\x41";
    eight = seven + "\\X41";
    // A function name counts only with its opening parenthesis directly after it: "eval (" and a
    // bare "base64_decode" give 0. Escapes are counted over the whole text, need not be adjacent,
    // and need no hex digits after the x.
    struct Case {
        const char *name;
        std::string str;
        int expected;
    } cases[] = {
        {"eval upper", "x=EVAL(1)", 1},
        {"iframe mixed", "<IFrame src", 1},
        {"eval with space", "eval (", 0},
        {"seven escapes", seven, 0},
        {"eight escapes", eight, 1},
        {"eight escapes spread", "\\xa b\\xc\\x\\x..\\x\\x\\x\\x", 1},
        {"escape at start counts", "\\x" + seven.substr(0), 1},
        {"create_function at end", "a create_function(", 1},
        {"marker cut by length", "base64_decode", 0},
        {"str_rot13", "STR_ROT13('", 1},
        {"gzinflate", "gzinflate(", 1},
        {"gzuncompress", "GzUnCompress(", 1},
        {"script", "<sCrIpT>", 1},
        {"base64", "x base64_decode(y", 1},
        {"empty", "", 0},
        {"plain", "select * from t", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qorv_sql_has_marker(c.str.data(), c.str.size()), c.expected) << c.name;
    // A marker that only the bytes past `len` would complete does not count.
    EXPECT_EQ(qorv_sql_has_marker("eval(", 4), 0);
    // A NUL inside the text does not stop the search.
    std::string with_nul("ab\0<script", 10);
    // The explicit length 10 keeps the NUL in the string, and the marker ends on the tenth byte,
    // so a match at the very end is found as well.
    EXPECT_EQ(qorv_sql_has_marker(with_nul.data(), with_nul.size()), 1);
}

TEST(NameHasCi, Cases)
{
    // Only ASCII letters are folded: \xC9 and \xE9 stay different. An empty needle is not found,
    // whereas an empty prefix does match in qorv_has_prefix. In "aab" the search for "ab" has to
    // start again at the second "a" after the first attempt fails.
    struct Case {
        const char *name;
        const char *haystack;
        const char *needle;
        int expected;
    } cases[] = {
        {"folded", "Hello World", "WORLD", 1},
        {"empty needle", "Hello", "", 0},
        {"empty haystack", "", "a", 0},
        {"null haystack", nullptr, "a", 0},
        {"null needle", "a", nullptr, 0},
        {"needle longer", "abc", "abcd", 0},
        {"partial then match", "aab", "ab", 1},
        {"whole", "abc", "ABC", 1},
        {"absent", "abcdef", "xy", 0},
        {"high bytes exact", "caf\xC9", "\xC9", 1},
        {"high bytes not folded", "caf\xC9", "\xE9", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qorv_name_has_ci(c.haystack, c.needle), c.expected) << c.name;
}

TEST(HasPrefix, Cases)
{
    EXPECT_EQ(qorv_has_prefix("abc", ""), 1);
    EXPECT_EQ(qorv_has_prefix("abc", "ab"), 1);
    EXPECT_EQ(qorv_has_prefix("abc", "abc"), 1);
    EXPECT_EQ(qorv_has_prefix("abc", "abcd"), 0);
    EXPECT_EQ(qorv_has_prefix("abc", "AB"), 0);
    EXPECT_EQ(qorv_has_prefix("", "a"), 0);
    // Null gives -1 rather than 0. As -1 is also non-zero, a plain truth test would take it for a
    // match.
    EXPECT_EQ(qorv_has_prefix(nullptr, "a"), -1);
    EXPECT_EQ(qorv_has_prefix("a", nullptr), -1);
}

TEST(NumberToText, Cases)
{
    // Negative values and bases outside 2 to 36 give "0" and the length 1 instead of an error. The
    // largest two-digit value in base 36 is 1295, which is 35 * 36 + 35 and gives "zz". The values
    // and bases must fit in 32 bits, because the same rows are also passed to qorv_itoa.
    struct Case {
        const char *name;
        int64_t value;
        int64_t base;
        const char *text;
    } cases[] = {
        {"ff", 255, 16, "ff"},
        {"zero", 0, 10, "0"},
        {"negative", -5, 10, "0"},
        {"ten", 10, 10, "10"},
        {"binary", 5, 2, "101"},
        {"base 36", 35, 36, "z"},
        {"base 36 two digits", 36 * 36 - 1, 36, "zz"},
        {"max 32", INT32_MAX, 10, "2147483647"},
        {"max 32 binary", INT32_MAX, 2, "1111111111111111111111111111111"},
        {"base 1", 10, 1, "0"},
        {"base 0", 10, 0, "0"},
        {"base negative", 10, -16, "0"},
        {"base 37", 10, 37, "0"},
    };
    for (const Case &c : cases) {
        char buf[66];
        std::memset(buf, 'X', sizeof buf);
        int n = qorv_itoa(static_cast<int32_t>(c.value), buf, static_cast<int32_t>(c.base));
        EXPECT_STREQ(buf, c.text) << c.name;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.name;
        // Filled again before each function, so that none can pass on the text its predecessor
        // left.
        std::memset(buf, 'X', sizeof buf);
        n = qorv_ltoa(c.value, buf, c.base);
        EXPECT_STREQ(buf, c.text) << c.name;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.name;
        std::memset(buf, 'X', sizeof buf);
        n = qorv_lltoa(c.value, buf, c.base);
        EXPECT_STREQ(buf, c.text) << c.name;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.name;
    }
    char buf[66];
    EXPECT_EQ(qorv_ltoa(INT64_MAX, buf, 10), 19);
    EXPECT_STREQ(buf, "9223372036854775807");
    // INT64_MAX is 2^63 - 1, hence 63 ones.
    EXPECT_EQ(qorv_lltoa(INT64_MAX, buf, 2), 63);
    EXPECT_EQ(std::string(buf), std::string(63, '1'));
    // The smallest value has no positive counterpart in 64 bits; it gives "0" like any negative
    // number.
    EXPECT_EQ(qorv_lltoa(INT64_MIN, buf, 10), 1);
    EXPECT_STREQ(buf, "0");
    // A base too large for 32 bits is still refused, not truncated.
    EXPECT_EQ(qorv_ltoa(10, buf, (int64_t{1} << 32) + 10), 1);
    // Cut to 32 bits the base would be 10, and the text would be "10".
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(qorv_itoa(INT32_MIN, buf, 10), 1);
    EXPECT_STREQ(buf, "0");
}

TEST(Hex, Cases)
{
    // Zero gives an empty string and length 0, unlike the decimal functions, which write "0".
    // Leading zeros are left out but inner ones stay, so 4096 is "1000".
    struct Case {
        const char *name;
        uint64_t value;
        const char *text;
    } cases[] = {
        {"zero", 0, ""},
        {"ff", 0xFF, "ff"},
        {"4096", 4096, "1000"},
        {"one", 1, "1"},
        {"inner zeros", 0x10000000000000F0ull, "10000000000000f0"},
        {"max", UINT64_MAX, "ffffffffffffffff"},
    };
    for (const Case &c : cases) {
        // 16 digits for 64 bits and the NUL.
        char out[17];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(qorv_hex(c.value, out), static_cast<int>(std::strlen(c.text))) << c.name;
        EXPECT_STREQ(out, c.text) << c.name;
    }
}

TEST(StrnAdd, PiecesAndFullBuffer)
{
    static char buf[4096];
    std::memset(buf, 0, sizeof buf);
    // remaining is the only record of the position: a piece is written at size - remaining, and
    // the same variable must be passed to every call. After "abc" it is 4093, so the next piece
    // starts at offset 3.
    uint64_t remaining = sizeof buf;
    qorv_strnadd(buf, "abc", 3, sizeof buf, &remaining);
    qorv_strnadd(buf, "", 0, sizeof buf, &remaining);
    qorv_strnadd(buf, "defg", 4, sizeof buf, &remaining);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(remaining, sizeof buf - 7);
    std::string big(5000, 'z');
    qorv_strnadd(buf, big.data(), big.size(), sizeof buf, &remaining);
    EXPECT_EQ(remaining, 0u);
    // 4089 of the 5000 bytes fit and take the last byte too. A full buffer has no NUL, so it is
    // read here with its size and not as a C string.
    EXPECT_EQ(std::string(buf, sizeof buf), "abcdefg" + std::string(sizeof buf - 7, 'z'));
    // Nothing is written once the buffer is full.
    qorv_strnadd(buf, "q", 1, sizeof buf, &remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(buf[sizeof buf - 1], 'z');

    char small[8];
    std::memset(small, '#', sizeof small);
    // 3 bytes left of 8 put the write at offset 5, where only "123" fits.
    remaining = 3;
    qorv_strnadd(small, "12345", 5, sizeof small, &remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(std::string(small, sizeof small), "#####123");

    std::memset(small, '#', sizeof small);
    remaining = 4;
    qorv_strnadd(small, "12", 2, sizeof small, &remaining);
    // The two characters go to offsets 4 and 5 and a NUL to offset 6. The NUL is not subtracted
    // from remaining, so the next piece would overwrite it; offset 7 stays untouched.
    EXPECT_EQ(remaining, 2u);
    EXPECT_EQ(std::string(small, sizeof small), std::string("####12\0#", 8));
}

TEST(StrTrim, Cases)
{
    struct Case {
        const char *name;
        const char *in;
        const char *out;
    } cases[] = {
        {"key", " \tkey \n", "key"},
        {"blank", "   ", ""},
        {"empty", "", ""},
        {"inner kept", "\v\f a b \r\n", "a b"},
        {"nothing to trim", "x", "x"},
        {"high byte not space", "\xA0x\xA0", "\xA0x\xA0"},
    };
    for (const Case &c : cases) {
        // The result is a new string that the caller must free, also when nothing or everything
        // was trimmed.
        char *t = qorv_my_strtrim(c.in);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_STREQ(t, c.out) << c.name;
        std::free(t);
    }
}

TEST(ExtractDomain, Cases)
{
    // Longer than the 255 characters that fit before the NUL. It is tried with and without a
    // scheme, so that both ways through the function are cut.
    std::string long_host(300, 'h');
    std::string long_short_scheme = "a://" + long_host;
    struct Case {
        const char *name;
        std::string src;
        std::string dst;
    } cases[] = {
        {"scheme www port", "ab://www.abc:81/x", "abc"},
        {"www path", "www.abc/x", "abc"},
        {"short host", "ab://xy", "xy"},
        {"short text", "abc", "abc"},
        {"www without dot", "wwwx/p", "wwwx"},
        {"port", "abcd:81", "abcd"},
        {"empty", "", ""},
        {"one char", "/", "/"},
        {"short with slash", "a/b", "a/b"},
        {"short host with colon", "x://a:b", "a:b"},
        {"length test before www", "x://www.", ""},
        {"www only host", "x://www.a", "a"},
        {"second scheme kept", "a://b://cdef", "b"},
        {"upper www kept", "WWW.abc", "WWW.abc"},
        {"long host cut", long_short_scheme, std::string(255, 'h')},
        {"long text cut", long_host, std::string(255, 'h')},
    };
    for (const Case &c : cases) {
        char dst[256];
        std::memset(dst, 0, sizeof dst);
        qorv_extract_domain_name(c.src.c_str(), dst);
        EXPECT_EQ(std::string(dst), c.dst) << c.name;
        EXPECT_EQ(dst[255], '\0') << c.name;
    }
}

TEST(ExtractDomain, ShortCopiesPadWithNul)
{
    char dst[256];
    std::memset(dst, 'X', sizeof dst);
    // Byte 255 is set here and left out of the loop; the bytes checked are 2 to 254, which held X
    // before the call.
    dst[255] = '\0';
    qorv_extract_domain_name("ab", dst);
    for (int i = 2; i < 255; ++i)
        ASSERT_EQ(dst[i], '\0') << i;
}

// Each case runs in a freshly started copy of this program, so the page cache
// starts empty whatever ran before.
class ValidPtr : public ::testing::Test {
protected:
    // The threadsafe style starts the program again for the statement under test. The other style
    // only forks, and the child would inherit the pages the parent has already remembered.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A page that was mapped and then released gives an address that is well formed but no longer
// valid. The variable on the stack is the first address found mapped; the questions after it check
// that a known range does not make page zero or addresses far above it valid.
TEST_F(ValidPtr, PageZeroAndUnmappedPages)
{
    // The child reports by its exit code: 0 when the checks hold, 1 when one fails, 2 when mmap
    // gives no memory.
    EXPECT_EXIT(
        {
            long ps = sysconf(_SC_PAGESIZE);
            void *p = mmap(nullptr, static_cast<size_t>(ps), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
            if (p == MAP_FAILED)
                std::_Exit(2);
            munmap(p, static_cast<size_t>(ps));
            int ok = qorv_is_valid_ptr(0) == 0 &&
                     qorv_is_valid_ptr(static_cast<uint64_t>(ps) - 1) == 0 &&
                     qorv_is_valid_ptr(reinterpret_cast<uint64_t>(p)) == 0;
            int stack_var = 0;
            ok = ok && qorv_is_valid_ptr(reinterpret_cast<uint64_t>(&stack_var)) == 1;
            // Above the user address space: outside the range, mincore refuses.
            ok = ok && qorv_is_valid_ptr(0xffff800000001000ull) == 0;
            ok = ok && qorv_is_valid_ptr(0) == 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An answer of 1 means that the address lies between pages found mapped, not that its own page is
// mapped. With pages of 4096 bytes, offset 4101 lies in the hole and first gives 0; after offsets
// 7 and 8192 were found mapped, the same offset gives 1. The order of the calls is therefore part
// of the test.
TEST_F(ValidPtr, RangeAnswersWithoutAsking)
{
    // Three pages are mapped at once and the middle one released, which leaves a hole with a
    // mapped page on either side.
    EXPECT_EXIT(
        {
            size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            char *p = static_cast<char *>(
                mmap(nullptr, 3 * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (p == MAP_FAILED)
                std::_Exit(2);
            munmap(p + ps, ps);
            uint64_t first = reinterpret_cast<uint64_t>(p);
            int ok = qorv_is_valid_ptr(first + ps + 5) == 0; // not yet inside a known range
            ok = ok && qorv_is_valid_ptr(first + 7) == 1 && qorv_is_valid_ptr(first + 2 * ps) == 1;
            // Now inside the range of pages found mapped: answered from the cache.
            ok = ok && qorv_is_valid_ptr(first + ps + 5) == 1;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
