/*
 * Drives the flow text of queued one-byte codes and the table of prepared strings, and checks
 * return values, text and internal pointers. The functions take no handle, so the tests share one
 * queue and one table; all but the first start from qorv_queue_buffer_init or
 * qorv_clear_prepared_buffer to shed what an earlier test left. The text reads newest first, with
 * '|' after each code. The plain add is checked against fixed strings, the keep-ends add against
 * the plain one while the queue has room and against a slow model once it overflows.
 */
#include "qorv/queue_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include <string>

namespace {

std::string flow()
{
    // The copy is a snapshot: later adds and inits change the queue's own text, while the
    // comparisons between passes need a value that stays.
    return qorv_queue_buffer_string();
}

// Defined first so that it runs first: the queue has never been initialised.
TEST(QueueBuffer, UninitialisedQueueIsEmptyAndSafe)
{
    EXPECT_STREQ(qorv_queue_buffer_string(), "");
    EXPECT_EQ(qorv_queue_buffer_string_len(), 0u);
    qorv_queue_buffer_uppercase_last();
    // This leaves 'e' in the shared queue, so the tests below must call init before they count on
    // an empty one.
    qorv_queue_buffer_add('e');
    EXPECT_EQ(flow(), "e|");
}

struct flow_case {
    const char *name;
    // Number of other operations needed between two equal codes for the second to be stored; 0
    // stores every repeat.
    uint64_t threshold;
    std::string steps; // codes to add; '.' is one other operation
    std::string expected;
};

TEST(QueueBuffer, AddsAndSwallowsRepeats)
{
    const flow_case cases[] = {
        {"empty", 1, "", ""},
        {"newest_first", 0, "ev", "v|e|"},
        {"repeat_swallowed", 1, "evv", "v|e|"},
        {"no_threshold_keeps_repeat", 0, "evv", "v|v|e|"},
        {"one_op_below_threshold", 2, "v.v", "v|"},
        {"two_ops_reach_threshold", 2, "v..v", "v|v|"},
        {"swallow_restarts_count", 2, "v.v.v", "v|"},
        {"older_code_not_a_repeat", 5, "vev", "v|e|v|"},
        {"nul_code_ignored", 0, std::string("e\0v", 3), "v|e|"},
    };
    // With threshold 2, "v.v" has one operation between the codes, so the second 'v' is swallowed,
    // while "v..v" has two and stores both. In "v.v.v" two operations pass in total, but the
    // swallowed 'v' restarts the count, so the last one sees just one and is swallowed too. Only
    // the newest code is compared, hence "vev" keeps both of its 'v'.
    for (const auto &c : cases) {
        qorv_queue_buffer_init(c.threshold);
        for (char s : c.steps) {
            if (s == '.')
                qorv_queue_buffer_anyop();
            else
                qorv_queue_buffer_add(s);
        }
        EXPECT_EQ(flow(), c.expected) << c.name;
        EXPECT_EQ(qorv_queue_buffer_string_len(), c.expected.size()) << c.name;
    }
}

TEST(QueueBuffer, InitialisedQueueIsEmpty)
{
    qorv_queue_buffer_init(3);
    EXPECT_STREQ(qorv_queue_buffer_string(), "");
    EXPECT_EQ(qorv_queue_buffer_string_len(), 0u);
    const qorv_queue_buffer *q = qorv_queue_buffer_state();
    EXPECT_EQ(q->size, 4048u);
    // The length here counts the closing NUL, unlike the one from qorv_queue_buffer_string_len. An
    // empty text is therefore one byte in the last place, 4048 - 1 = 4047, and adds grow it
    // towards the front.
    EXPECT_EQ(q->len, 1u);
    EXPECT_EQ(q->start, q->buffer + 4047);
}

// Codes cycle through 'a'..'z', so none is a repeat of the one before.
char code(int i)
{
    return static_cast<char>('a' + i % 26);
}

std::string expected_flow(int adds)
{
    std::string s;
    // Codes past 512 push out the oldest: for 513 adds first is 1, so code(0) is gone.
    int first = adds > 512 ? adds - 512 : 0;
    for (int i = adds - 1; i >= first; --i) {
        s += code(i);
        s += '|';
    }
    return s;
}

TEST(QueueBuffer, KeepsTheNewest512Codes)
{
    qorv_queue_buffer_init(1);
    for (int i = 0; i < 513; ++i)
        qorv_queue_buffer_add(code(i));
    // Two characters per code give 512 * 2 = 1024. Threshold 1 swallows nothing here because
    // neighbouring codes differ.
    EXPECT_EQ(qorv_queue_buffer_string_len(), 1024u);
    EXPECT_EQ(std::strlen(qorv_queue_buffer_string()), 1024u);
    EXPECT_EQ(flow(), expected_flow(513));
    EXPECT_EQ(qorv_queue_buffer_state()->codes, 512u);
}

TEST(QueueBuffer, MovesTextBackWhenTheFrontIsReached)
{
    qorv_queue_buffer_init(1);
    const qorv_queue_buffer *q = qorv_queue_buffer_state();
    bool moved = false;
    const char *prev = q->start;
    // From offset 4047, at two bytes an add, there is room for 2023 adds, so 3000 force at least
    // one move.
    for (int i = 0; i < 3000; ++i) {
        qorv_queue_buffer_add(code(i));
        // A plain step lowers start, so a rise means the text was shifted back towards the end.
        moved = moved || q->start > prev;
        prev = q->start;
        ASSERT_GE(q->start, q->buffer);
        ASSERT_LE(q->start + q->len, q->buffer + 4048);
        // Dropping the oldest code shortens the text at its far end, so a new NUL has to be put
        // there.
        ASSERT_EQ(q->start[q->len - 1], '\0');
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(flow(), expected_flow(3000));
}

TEST(QueueBuffer, UppercasesTheNewestCode)
{
    qorv_queue_buffer_init(0);
    qorv_queue_buffer_add('e');
    qorv_queue_buffer_uppercase_last();
    EXPECT_EQ(flow(), "E|");
    qorv_queue_buffer_add('v');
    qorv_queue_buffer_uppercase_last();
    EXPECT_EQ(flow(), "V|E|");
    qorv_queue_buffer_init(0);
    // With no code held, the call must leave the empty text alone.
    qorv_queue_buffer_uppercase_last();
    EXPECT_EQ(flow(), "");
    qorv_queue_buffer_add('\xE9'); // not a letter in the C locale; stays
    qorv_queue_buffer_uppercase_last();
    EXPECT_EQ(flow(), "\xE9|");
}

// The padding-proof add, against a model kept as a plain list (oldest first):
// when 512 codes are held, the oldest code with an older and a newer
// occurrence of its byte (the incoming code counted) goes.
std::string model_keep_ends(const std::vector<char> &adds)
{
    std::vector<char> held;
    for (char c : adds) {
        if (held.size() == 512) {
            // Index 0 is only a fallback. The 255 non-zero byte values, twice each, fill 510
            // places, so among 512 held codes one occurs at least three times and its middle
            // occurrence qualifies.
            size_t drop = 0;
            for (size_t i = 0; i < held.size(); ++i) {
                // A failed find returns the end of the range it searched, here begin() + i, so any
                // other result is an older occurrence.
                bool older = std::find(held.begin(), held.begin() + i, held[i]) != held.begin() + i;
                bool newer = held[i] == c ||
                             std::find(held.begin() + i + 1, held.end(), held[i]) != held.end();
                if (older && newer) {
                    drop = i;
                    break;
                }
            }
            held.erase(held.begin() + drop);
        }
        held.push_back(c);
    }
    std::string s;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        s += std::string(1, *it) + "|";
    return s;
}

TEST(QueueBufferKeepEnds, GivesTheSpecifiedFlowsUpTo512Codes)
{
    std::mt19937 rng(20);
    for (int round = 0; round < 200; ++round) {
        const uint64_t threshold = rng() % 3;
        const int steps = 1 + static_cast<int>(rng() % 700);
        const std::string alphabet = round % 2 ? "ab" : "bfnpeBEx";
        std::string specified, kept;
        // Both passes replay the same steps: the generator is seeded again with the round number,
        // and threshold, step count and alphabet are drawn before the loop.
        for (int pass = 0; pass < 2; ++pass) {
            std::mt19937 same(static_cast<unsigned>(round));
            qorv_queue_buffer_init(threshold);
            // Stopping at 512 held codes ends each pass before its first drop, the point where the
            // two adds part ways.
            for (int i = 0; i < steps && qorv_queue_buffer_state()->codes < 512; ++i) {
                if (same() % 4 == 0) {
                    qorv_queue_buffer_anyop();
                    continue;
                }
                char c = alphabet[same() % alphabet.size()];
                pass == 0 ? qorv_queue_buffer_add(c) : qorv_queue_buffer_add_keep_ends(c);
            }
            (pass == 0 ? specified : kept) = flow();
        }
        ASSERT_EQ(kept, specified) << "round " << round;
    }
}

TEST(QueueBufferKeepEnds, MatchesTheModelBeyond512Codes)
{
    std::mt19937 rng(5);
    const char *alphabets[] = {"fn", "bfneE", "abcdefghijklmnopqrstuvwxyz"};
    for (int round = 0; round < 30; ++round) {
        const std::string alphabet = alphabets[round % 3];
        std::vector<char> adds;
        // Threshold 0 swallows nothing, so the list in adds matches what the queue was given.
        qorv_queue_buffer_init(0);
        const qorv_queue_buffer *q = qorv_queue_buffer_state();
        // The bound is drawn afresh at each check, so a round has from 600 to 3599 adds; 600 is
        // enough to pass the limit of 512.
        for (int i = 0; i < 600 + static_cast<int>(rng() % 3000); ++i) {
            char c = alphabet[rng() % alphabet.size()];
            adds.push_back(c);
            qorv_queue_buffer_add_keep_ends(c);
            ASSERT_LE(q->start + q->len, q->buffer + QORV_QUEUE_BUFFER_SIZE);
            ASSERT_EQ(q->start[q->len - 1], '\0');
        }
        EXPECT_EQ(q->codes, 512u);
        EXPECT_EQ(qorv_queue_buffer_string_len(), 1024u);
        ASSERT_EQ(flow(), model_keep_ends(adds)) << "round " << round;
    }
}

TEST(QueueBufferKeepEnds, PaddingKeepsTheChainsFirstCall)
{
    struct padding_case {
        const char *name;
        std::string pad; // repeated in turn
    } cases[] = {{"one function repeated", "f"}, {"two alternating", "fn"}};
    for (const auto &c : cases) {
        qorv_queue_buffer_init(0);
        qorv_queue_buffer_add_keep_ends('b');
        // The lone 'b' has no second occurrence and so is no candidate for dropping; the padding's
        // middle repeats go instead.
        for (int i = 0; i < 100000; ++i)
            qorv_queue_buffer_add_keep_ends(c.pad[i % c.pad.size()]);
        qorv_queue_buffer_add_keep_ends('e');
        const std::string text = flow();
        EXPECT_EQ(text.substr(0, 2), "e|") << c.name;
        EXPECT_EQ(text.substr(text.size() - 2), "b|") << c.name;
        EXPECT_EQ(text.size(), 1024u) << c.name;
        // The specified add has lost the decoding call.
        qorv_queue_buffer_init(0);
        qorv_queue_buffer_add('b');
        for (int i = 0; i < 100000; ++i)
            qorv_queue_buffer_add(c.pad[i % c.pad.size()]);
        // Here age alone decides, so 'b' is gone once 512 newer codes have come in.
        EXPECT_EQ(flow().find('b'), std::string::npos) << c.name;
    }
    // A repeat right after its first occurrence, then padding: both stay
    // while the padding's older repeats go.
    qorv_queue_buffer_init(0);
    // The second 'b' has an older twin but no newer one, which is enough to keep it.
    for (char c : std::string("bbx"))
        qorv_queue_buffer_add_keep_ends(c);
    for (int i = 0; i < 1000; ++i)
        qorv_queue_buffer_add_keep_ends('f');
    const std::string text = flow();
    EXPECT_EQ(text.substr(text.size() - 8), "f|x|b|b|");
}

TEST(PreparedBuffer, RequestPartIsLimitedTo80)
{
    qorv_clear_prepared_buffer();
    EXPECT_EQ(qorv_add_prepared_buffer_req_data(nullptr), 0);
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(qorv_add_prepared_buffer_req_data(std::to_string(i).c_str()), 1);
    // The adds return 1 when stored, 0 for a null pointer and -1 when full; a refused string
    // leaves the count as it was.
    EXPECT_EQ(qorv_add_prepared_buffer_req_data("81st"), -1);
    EXPECT_EQ(qorv_prepared_buffer_length(), 80);
    EXPECT_STREQ(qorv_prepared_buffer_get(79), "79");
    EXPECT_EQ(qorv_fix_prepared_buffer(), 80);
    // The dynamic part shares one total with the request part: 80 + 20 = 100.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(qorv_add_prepared_buffer_dyn_data("d"), 1);
    EXPECT_EQ(qorv_add_prepared_buffer_dyn_data("101st"), -1);
    EXPECT_EQ(qorv_add_prepared_buffer_dyn_data(nullptr), 0);
    EXPECT_EQ(qorv_prepared_buffer_length(), 100);
}

TEST(PreparedBuffer, FixAddRestore)
{
    qorv_clear_prepared_buffer();
    EXPECT_EQ(qorv_is_prepared_buffer_fixed(), 0);
    for (const char *s : {"GET", "/index.php", "host"})
        ASSERT_EQ(qorv_add_prepared_buffer_req_data(s), 1);
    EXPECT_EQ(qorv_fix_prepared_buffer(), 3);
    EXPECT_EQ(qorv_is_prepared_buffer_fixed(), 3);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(qorv_add_prepared_buffer_dyn_data("dyn"), 1);
    EXPECT_EQ(qorv_prepared_buffer_length(), 8);
    EXPECT_STREQ(qorv_prepared_buffer_get(7), "dyn");
    // Restoring drops what was added since the fix and keeps the first three strings, so a new
    // dynamic round starts at index 3.
    EXPECT_EQ(qorv_restore_buffer_for_dynamic(), 3);
    EXPECT_EQ(qorv_prepared_buffer_length(), 3);
    EXPECT_EQ(qorv_prepared_buffer_get(3), nullptr);
    EXPECT_EQ(qorv_prepared_buffer_get(-1), nullptr);
    EXPECT_STREQ(qorv_prepared_buffer_get(1), "/index.php");
    // A shorter string over an old slot leaves none of the old bytes.
    ASSERT_EQ(qorv_add_prepared_buffer_dyn_data("x"), 1);
    const char *slot = qorv_prepared_buffer_get(3);
    EXPECT_STREQ(slot, "x");
    // The slot held "dyn". Writing just 'x' and a NUL would leave the old 'n' at index 2.
    EXPECT_EQ(slot[2], '\0');
    qorv_clear_prepared_buffer();
    EXPECT_EQ(qorv_prepared_buffer_length(), 0);
    EXPECT_EQ(qorv_is_prepared_buffer_fixed(), 0);
    EXPECT_EQ(qorv_prepared_buffer_get(0), nullptr);
}

TEST(PreparedBuffer, LongStringsAreCut)
{
    qorv_clear_prepared_buffer();
    std::string big(5000, 'q');
    ASSERT_EQ(qorv_add_prepared_buffer_req_data(big.c_str()), 1);
    // The cut leaves 4095 characters, and the string below of exactly that length must come back
    // whole.
    EXPECT_EQ(std::string(qorv_prepared_buffer_get(0)), big.substr(0, 4095));
    std::string exact(4095, 'r');
    ASSERT_EQ(qorv_add_prepared_buffer_req_data(exact.c_str()), 1);
    EXPECT_EQ(std::string(qorv_prepared_buffer_get(1)), exact);
}

} // namespace
