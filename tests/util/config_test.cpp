/*
 * Writes small key=value files to a temporary directory, reads them into the process-wide store
 * qorv_internal_config and checks what lookups by key return. Because that store is global, the
 * fixture frees it after each test. Further tests cover an environment lookup that replaces
 * unacceptable values by a fallback and returns memory for the caller to free, and a test-mode
 * switch that stays off.
 */
#include "qorv/config.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

class ConfigFile : public ::testing::Test {
protected:
    void TearDown() override { qorv_free_internal_config(); }
    // The stream closes on return, so the content is in the file before the reader opens it.
    void write(const std::string &content)
    {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
    }
    const char *read_and_get(const std::string &content, const char *key)
    {
        write(content);
        EXPECT_EQ(qorv_read_internal_config(path_.c_str()), 0);
        return qorv_get_config_key(key);
    }
    qorv_test::temp_dir dir_{"qorv_config_test"};
    // Has to stay below dir_: members are initialised in order of declaration, and this one asks
    // dir_ for its path.
    const std::string path_ = dir_.path("conf");
};

// The quotes keep an empty value ('') apart from a missing one, and no std::string is built from a
// null pointer.
std::string value_or_absent(const char *v)
{
    return v != nullptr ? std::string("'") + v + "'" : "absent";
}

} // namespace

TEST_F(ConfigFile, LineRules)
{
    // The first "=" splits a line, so b gets "x=y". Blanks, tabs and the carriage return around
    // keys and values go, those inside stay. "# note" is dropped just as "noequals" is, for want
    // of an "=".
    write("a = 1\nb=x=y\n  c  =  hello world  \nnoequals\n\na=2\n# note\n=v\nk=\n"
          "\t sp ace\t=\tin ner \r\nlast=no newline");
    ASSERT_EQ(qorv_read_internal_config(path_.c_str()), 0);
    struct Case {
        const char *key;
        const char *value; // null: absent
    } cases[] = {
        {"a", "2"}, {"b", "x=y"}, {"c", "hello world"}, {"noequals", nullptr},  {"# note", nullptr},
        {"", "v"},  {"k", ""},    {"sp ace", "in ner"}, {"last", "no newline"}, {"absent", nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(value_or_absent(qorv_get_config_key(c.key)), value_or_absent(c.value)) << c.key;
    // The seven are a, b, c, the empty key, k, "sp ace" and last; the second `a` replaced the
    // first instead of adding a node.
    EXPECT_EQ(qorv_internal_config.table.node_count, 7u);
    // Lookups leave their result in `found`.
    const char *v = qorv_get_config_key("b");
    EXPECT_EQ(qorv_internal_config.found, v);
    EXPECT_EQ(qorv_get_config_key(nullptr), nullptr);

    qorv_free_internal_config();
    EXPECT_EQ(qorv_get_config_key("a"), nullptr);
    EXPECT_EQ(qorv_internal_config.table.buckets, nullptr);
    qorv_free_internal_config(); // an empty store is left alone
}

TEST_F(ConfigFile, LaterLongerValueReplacesShorter)
{
    // The replacing value needs a larger node than the first one.
    std::string longer(500, 'L');
    EXPECT_EQ(value_or_absent(read_and_get("k=1\nk=" + longer + "\nk2=z\n", "k")),
              "'" + longer + "'");
    // The key after the replaced one shows that the rest of the table survived the exchange.
    EXPECT_STREQ(qorv_get_config_key("k2"), "z");
}

TEST_F(ConfigFile, LongLinesAreCutIntoPieces)
{
    // The first piece holds the key and 29997 value bytes; the rest of the line
    // is a second piece of its own, parsed as a line.
    std::string line = "k=" + std::string(QORV_CONFIG_PIECE_MAX - 2, 'v') + "tail=9\n";
    // "k=" takes two bytes, so QORV_CONFIG_PIECE_MAX - 2 value bytes fill the first piece exactly
    // and the second begins at "tail=9".
    EXPECT_EQ(value_or_absent(read_and_get(line, "k")),
              "'" + std::string(QORV_CONFIG_PIECE_MAX - 2, 'v') + "'");
    EXPECT_STREQ(qorv_get_config_key("tail"), "9");
}

TEST_F(ConfigFile, RereadReplacesAndMissingFileEmpties)
{
    EXPECT_STREQ(read_and_get("a=1\nb=2\n", "a"), "1");
    // A second read without a free in between starts from an empty store.
    EXPECT_EQ(read_and_get("b=3\n", "a"), nullptr);
    EXPECT_STREQ(qorv_get_config_key("b"), "3");
    // A missing file is no error: the call returns 0 but still empties the store, and so does a
    // null path.
    EXPECT_EQ(qorv_read_internal_config(dir_.path("missing").c_str()), 0);
    EXPECT_EQ(qorv_get_config_key("b"), nullptr);
    EXPECT_EQ(qorv_read_internal_config(nullptr), 0);
    EXPECT_EQ(qorv_internal_config.table.node_count, 0u);
}

// Letters, digits, "_" and "-" pass in these rows; a dot, slash, space or high byte brings in the
// fallback, as does an unset or empty variable. An empty fallback gives null.
TEST(GuardedEnv, Values)
{
    struct Case {
        const char *name;
        const char *value; // null: unset
        const char *fallback;
        const char *expected; // null: null result
    } cases[] = {
        {"plain", "fast_1", "slow", "fast_1"},
        {"dash", "a-b", "slow", "a-b"},
        {"dot", "fast.1", "slow", "slow"},
        {"slash", "/tmp", "slow", "slow"},
        {"space", "a b", "slow", "slow"},
        {"high byte", "caf\xE9", "slow", "slow"},
        {"unset no fallback", nullptr, nullptr, nullptr},
        {"unset with fallback", nullptr, "slow", "slow"},
        {"empty value", "", "slow", "slow"},
        {"empty value empty fallback", "", "", nullptr},
        {"bad value no fallback", "x.y", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        if (c.value != nullptr)
            setenv("QORV_TEST_MODE", c.value, 1);
        else
            unsetenv("QORV_TEST_MODE");
        char *got = qorv_getenv("QORV_TEST_MODE", c.fallback);
        EXPECT_EQ(value_or_absent(got), value_or_absent(c.expected)) << c.name;
        // Only a result equal to the variable's own value can show whether it was copied; rows
        // that end in the fallback are left out.
        if (got != nullptr && c.value != nullptr && std::string(c.value) == got) {
            EXPECT_NE(got, std::getenv("QORV_TEST_MODE")) << c.name << ": must be a copy";
        }
        std::free(got);
    }
    unsetenv("QORV_TEST_MODE");
    EXPECT_EQ(qorv_getenv(nullptr, "x"), nullptr);
    EXPECT_EQ(qorv_getenv("", "x"), nullptr);
}

TEST(TestMode, AlwaysOff)
{
    EXPECT_EQ(qorv_is_test_env_enabled(), 0);
    // A nonzero value is forced in first, so the last check shows that the switch stays off even
    // then.
    qorv_test_env_enabled = 5;
    qorv_check_test_enabled();
    EXPECT_EQ(qorv_is_test_env_enabled(), 0);
}
