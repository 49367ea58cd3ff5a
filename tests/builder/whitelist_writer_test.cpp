// Whitelist files as the writer lays them out, against hand-made bytes.

#include "builder/whitelist_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace b = qorv::builder;

namespace {

// Builds the string by pushing characters one at a time, so zero bytes are kept and count towards
// its length.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int c : v)
        s.push_back(static_cast<char>(c));
    return s;
}

TEST(WhitelistWriter, Api4RecordsAreBackToBack)
{
    const std::string got = b::whitelist_v4_bytes(
        {{"/a.php", {5, 0x01020304}, true}, {"", {}, true}, {"ab", {7}, false}});
    // After the 4-byte version, a record is a 2-byte length, the name, a 1-byte id count and
    // 4-byte ids, lowest byte first. The flag decides whether a NUL is written and counted:
    // "/a.php" gives 7, the empty name 1, and "ab" without it 2.
    const std::string want = bytes({4, 0, 0, 0}) + bytes({7, 0}) + std::string("/a.php", 6) +
                             bytes({0}) + bytes({2}) + bytes({5, 0, 0, 0, 4, 3, 2, 1}) +
                             bytes({1, 0, 0}) + bytes({0}) + bytes({2, 0}) + "ab" +
                             bytes({1, 7, 0, 0, 0});
    EXPECT_EQ(got, want);
}

TEST(WhitelistWriter, Api3RecordsAreFixedSize)
{
    const std::string got = b::whitelist_v3_bytes({{"/var/www/a.php", {5, 0, 9}}, {"", {7}}});
    // A record is 4 leading bytes, 4096 for the name and 32 ids of 4 bytes: 4 + 4096 + 128 = 4228.
    // The first starts at 4, so its ids are at 4104 and the second record starts at 4232.
    ASSERT_EQ(got.size(), 4u + 4228u * 2);
    EXPECT_EQ(got.substr(0, 4), bytes({3, 0, 0, 0}));
    EXPECT_EQ(got.substr(4, 4), bytes({0, 0, 0, 0}));
    EXPECT_EQ(got.substr(8, 15), std::string("/var/www/a.php\0", 15));
    EXPECT_EQ(got.find_first_not_of('\0', 8 + 14), 4104u); // padding up to the ids
    EXPECT_EQ(got.substr(4104, 12), bytes({5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}));
    EXPECT_EQ(got.find_first_not_of('\0', 4104 + 12), 4232u + 4100u); // the second record's id
    EXPECT_EQ(got.substr(4232 + 4100, 4), bytes({7, 0, 0, 0}));
    // A name of exactly 4096 bytes fills its field with no NUL.
    const std::string full = b::whitelist_v3_bytes({{std::string(4096, 'n'), {1}}});
    EXPECT_EQ(full.substr(8, 4096), std::string(4096, 'n'));
}

TEST(WhitelistWriter, OversizedEntriesAreRefused)
{
    // One past each limit: 4097 name bytes for a 4096-byte field and, below, 33 ids for 32 places
    // and 256 ids for a one-byte count.
    EXPECT_THROW(b::whitelist_v3_bytes({{std::string(4097, 'n'), {}}}), b::build_error);
    EXPECT_THROW(b::whitelist_v3_bytes({{"a", std::vector<uint32_t>(33, 1)}}), b::build_error);
    EXPECT_THROW(b::whitelist_v4_bytes({{"a", std::vector<uint32_t>(256, 1)}}), b::build_error);
    // With its NUL the name needs 65536, which does not fit the 2-byte length; without the NUL,
    // 65535 just fits.
    EXPECT_THROW(b::whitelist_v4_bytes({{std::string(65535, 'n'), {}}}), b::build_error);
    EXPECT_NO_THROW(b::whitelist_v4_bytes({{std::string(65535, 'n'), {}, false}}));
}

TEST(WhitelistWriter, FilesHoldTheBytes)
{
    const qorv_test::temp_dir dir("qorv_wl_writer");
    const std::string path = dir.path("rules_whitelist");
    b::write_whitelist_v4(path, {{"x", {1}}});
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, b::whitelist_v4_bytes({{"x", {1}}}));
    EXPECT_THROW(b::write_whitelist_v3(dir.path("no/such/file"), {}), b::build_error);
}

} // namespace
