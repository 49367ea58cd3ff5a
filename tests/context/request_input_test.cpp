// Request input: which texts hold a request value, in the forms the request
// sent them and decoded, and what the minimum length keeps out.
#include "qorv/func_params.h"
#include "qorv/request_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RequestInput : ::testing::Test {
    void SetUp() override
    {
        qorv_request_input_set_min_len(QORV_REQUEST_INPUT_MIN_LEN_DEFAULT);
        qorv_request_input_clear();
    }
    void TearDown() override { SetUp(); }
    static bool holds(const std::string &s) { return qorv_request_input_contains(s.data(), s.size()) == 1; }
};

TEST_F(RequestInput, QueryValuesAsSentAndDecoded)
{
    const std::string q = "cmd=cat%20%2Fetc%2Fpasswd&x=ab&id=42+1&empty=&flag&bad=%zz%4";
    qorv_request_input_add_query(q.data(), q.size(), 0);
    struct {
        const char *text;
        bool held;
    } cases[] = {
        {"cat /etc/passwd", true},            // decoded
        {"sh -c 'cat /etc/passwd; id'", true}, // inside a longer text
        {"cat%20%2Fetc%2Fpasswd", true},      // as sent
        {"cat /etc/passw", false},            // a part of the value is not the value
        {"ab", false},                        // 2 bytes: below the minimum
        {"42 1", true},                       // "+" decodes to a space
        {"42+1", true},
        {"%zz%4", true},   // a bad escape stays as it is
        {"flag", false},   // a part without "=" has no value
        {"cmd", false},    // names are not values
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(holds(c.text), c.held) << c.text;
    EXPECT_EQ(qorv_request_input_count(), 5u); // both forms of cmd and id, and bad
}

TEST_F(RequestInput, CookieHeaderAndWholeValues)
{
    const std::string cookie = "sid=abc123; theme=dark%20mode";
    qorv_request_input_add_query(cookie.data(), cookie.size(), 1);
    EXPECT_TRUE(holds("abc123"));
    EXPECT_TRUE(holds("dark mode"));
    EXPECT_FALSE(holds("abc12"));
    // A raw body, a URI or a header value is one value; bytes of any kind.
    const std::string body("<?php\0system($_GET[1]);", 23);
    qorv_request_input_add(body.data(), body.size());
    EXPECT_TRUE(holds("x" + body + "y"));
    EXPECT_FALSE(holds(body.substr(0, 6)));
}

TEST_F(RequestInput, MinimumLengthAndTurningOff)
{
    qorv_request_input_add("ab", 2);
    qorv_request_input_add("abc", 3);
    EXPECT_EQ(qorv_request_input_count(), 1u);
    EXPECT_TRUE(holds("xabcx"));
    qorv_request_input_set_min_len(4); // kept values shorter than this stop counting
    EXPECT_FALSE(holds("xabcx"));
    qorv_request_input_set_min_len(1);
    qorv_request_input_add("q", 1);
    EXPECT_TRUE(holds("q"));
    EXPECT_TRUE(holds("abc"));
    qorv_request_input_set_min_len(0);
    EXPECT_FALSE(holds("abc"));
    EXPECT_EQ(qorv_request_input_add("abcdef", 6), 0);
}

TEST_F(RequestInput, LongValuesCountByTheirKeptPart)
{
    std::string big(3 * QORV_REQUEST_INPUT_VALUE_MAX, 'a');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    qorv_request_input_add(big.data(), big.size());
    EXPECT_TRUE(holds(big));
    EXPECT_TRUE(holds(big.substr(0, QORV_REQUEST_INPUT_VALUE_MAX)));
    EXPECT_FALSE(holds(big.substr(1, QORV_REQUEST_INPUT_VALUE_MAX)));
    // The decoded form of a long value keeps its first decoded bytes.
    std::string enc;
    for (int i = 0; i < QORV_REQUEST_INPUT_VALUE_MAX; ++i)
        enc += "%41";
    qorv_request_input_add_decoded(enc.data(), enc.size());
    EXPECT_TRUE(holds(std::string(QORV_REQUEST_INPUT_VALUE_MAX, 'A')));
}

TEST_F(RequestInput, ManyValuesSharingHashesAndClear)
{
    // Values that share their first bytes (one hash) are told apart by the comparison.
    for (int i = 0; i < 200; ++i) {
        std::string v = "val" + std::to_string(i) + "end";
        qorv_request_input_add(v.data(), v.size());
        qorv_request_input_add(v.data(), v.size()); // twice: still found
    }
    EXPECT_EQ(qorv_request_input_count(), 400u);
    EXPECT_TRUE(holds("x=val199end"));
    EXPECT_FALSE(holds("x=val200end"));
    qorv_request_input_clear();
    EXPECT_EQ(qorv_request_input_count(), 0u);
    EXPECT_FALSE(holds("val1end"));
}

TEST_F(RequestInput, ParameterSlots)
{
    qorv_request_input_add("rm -rf /", 8);
    qorv_free_func_params_new();
    qorv_add_func_param_new("first", 5);
    EXPECT_EQ(qorv_request_input_in_params(), 0);
    qorv_add_func_param_new("sh -c rm -rf /", 14);
    EXPECT_EQ(qorv_request_input_in_params(), 1);
    qorv_free_func_params_new(); // slots emptied: dead values do not count
    EXPECT_EQ(qorv_request_input_in_params(), 0);
}

} // namespace

namespace {

// The skipping search against a plain one, over random values and texts of
// a small alphabet (many near matches), for every minimum length that
// changes the search's shape.
TEST_F(RequestInput, AgreesWithAPlainSearch)
{
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    auto word = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>("abcd|%\0"[next() % 7]);
        return s;
    };
    for (uint32_t min_len : {1u, 2u, 3u, 5u}) {
        for (int round = 0; round < 40; ++round) {
            qorv_request_input_clear();
            qorv_request_input_set_min_len(min_len);
            std::vector<std::string> values;
            const int count = 1 + static_cast<int>(next() % 12);
            for (int i = 0; i < count; ++i) {
                values.push_back(word(1 + next() % 9));
                qorv_request_input_add(values.back().data(), values.back().size());
            }
            for (int k = 0; k < 30; ++k) {
                if (k == 15) { // a value added after tests: the index is built again
                    values.push_back(word(1 + next() % 9));
                    qorv_request_input_add(values.back().data(), values.back().size());
                }
                const std::string text = word(next() % 60);
                bool want = false;
                for (const std::string &v : values)
                    want = want || (v.size() >= min_len && text.find(v) != std::string::npos);
                ASSERT_EQ(holds(text), want) << "min " << min_len << " round " << round;
            }
        }
    }
}

} // namespace
