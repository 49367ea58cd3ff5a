/*
 * Checks how binary whitelist files are read and how rule ids are then tested against them. Small
 * builders produce the bytes of the two record formats, API 3 and API 4, and the fixture writes
 * them to a temporary file. The reader loads that file into the buffer kept in qorv_rules_wl and
 * fills a map from script name to an entry inside the buffer, with one global entry held beside
 * the map. Choosing a current script looks up its entry, and an id then passes through that entry
 * or the global one. Since entries are plain addresses into the buffer, the map has to be emptied
 * before the buffer is freed or refilled.
 */
#include "qorv/whitelist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "builder/whitelist_writer.h"
#include "qorv/current_script.h"
#include "tests/support/temp_dir.h"

namespace {

// Whitelist files are made here byte by byte, independently of any writer.
void put_u32(std::string &out, uint32_t v)
{
    // Lowest byte first whatever the machine's own order: 3 becomes 03 00 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string &out, uint16_t v)
{
    // Lowest byte first again, so a size of 9 becomes 09 00.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

struct rec3 {
    std::string name; // at most 4096 bytes; NUL-padded
    std::vector<uint32_t> ids;
};

// A record takes 4 + 4096 + 32 * 4 = 4228 bytes, and its ids begin 4100 bytes in. The tests below
// compute entry addresses from these two numbers.
std::string api3(const std::vector<rec3> &records)
{
    std::string out;
    put_u32(out, 3);
    for (const rec3 &r : records) {
        put_u32(out, 0xA5A5A5A5); // unread bytes
        std::string name = r.name;
        name.resize(4096, '\0');
        out += name;
        // The id array has a fixed length of 32: missing ids are stored as zeros, and ids past the
        // 32nd are not written.
        for (size_t i = 0; i < 32; ++i)
            put_u32(out, i < r.ids.size() ? r.ids[i] : 0);
    }
    return out;
}

// One API 4 record; `field` is the name field exactly as stored.
std::string rec4(const std::string &field, const std::vector<uint32_t> &ids)
{
    std::string out;
    // The length counts the bytes of the field as given, including a NUL if the caller put one
    // there, and must fit 16 bits.
    put_u16(out, static_cast<uint16_t>(field.size()));
    out += field;
    // The count is a single byte, so a record can describe at most 255 ids.
    out.push_back(static_cast<char>(ids.size()));
    for (uint32_t id : ids)
        put_u32(out, id);
    return out;
}

// Keeps the terminating NUL as part of the field: "/e" gives 3 bytes and the empty name gives 1.
std::string name4(const char *s)
{
    return std::string(s, std::strlen(s) + 1);
}

// The format has no record count, so records simply follow one another. Taking them as ready-made
// strings lets a test append broken ones.
std::string api4(const std::vector<std::string> &records)
{
    std::string out;
    put_u32(out, 4);
    for (const std::string &r : records)
        out += r;
    return out;
}

// Uses the C library's own %p spelling, which is the form the addresses in a listing are compared
// with.
std::string hexptr(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Copies the id out because an entry may start at an address that is not aligned for uint32_t. An
// API 4 entry begins with its count byte, so callers pass the entry plus 1 there.
uint32_t id_at(const void *entry, size_t i)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(entry) + 4 * i, 4);
    return v;
}

class Whitelist : public testing::Test {
protected:
    // An all-zero record is the empty map, the same state that freeing restores.
    map_ptr_t map{};
    qorv_test::temp_dir dir{"qorv_wl"};
    // Declared after dir because members are initialised in declaration order and this one uses
    // dir.
    const std::string path = dir.path("rules_whitelist");

    // The current script is global state, so a name set by an earlier test is removed first.
    void SetUp() override { qorv_set_cur_php_fname(nullptr, nullptr, 0); }
    void TearDown() override
    {
        qorv_set_cur_php_fname(nullptr, nullptr, 0);
        // The map's values point into the buffer, so the map is emptied before the buffer goes.
        qorv_free_rules_whitelist(&map);
        qorv_free_wl_buffer();
    }
    // Replaces the file's previous contents. A failed ASSERT leaves this helper but not the
    // calling test, which goes on with its next statement.
    void write(const std::string &bytes)
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    // Reads the file with a listing and returns the listing.
    std::string read_listed()
    {
        FILE *out = std::tmpfile();
        // EXPECT is used because ASSERT returns without a value and cannot compile in a function
        // that returns a string.
        EXPECT_NE(out, nullptr);
        qorv_read_whitelist_from_file2(&map, path.c_str(), fileno(out));
        std::string text;
        // The reader writes through the descriptor and moves the shared file position to the end,
        // so the stream must go back to the start before it is read.
        std::rewind(out);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
            text.append(buf, n);
        std::fclose(out);
        return text;
    }
    const void *entry_of(const char *name)
    {
        // The lookup returns the address of the value slot, or null for a missing key. The entry
        // pointer is what the slot holds, hence the second dereference.
        void **v = static_cast<void **>(map_get_(&map.table, name));
        return v != nullptr ? *v : nullptr;
    }
    // The entry is found in the map as it stands at this call, so a file has to be read before a
    // script is chosen.
    void set_script(const char *name) { qorv_set_cur_php_fname(name, &map, 1); }
};

TEST_F(Whitelist, Api3ScriptEntryAndGlobalEntry)
{
    write(api3({{"/var/www/a.php", {5, 0, 9}}, {"", {7}}}));
    ASSERT_EQ(qorv_read_whitelist_from_file(&map, path.c_str()), 0);
    EXPECT_EQ(qorv_rules_wl.api_ver, 3u);
    // The record with the empty name is kept as the global entry and does not count as a map node.
    EXPECT_EQ(map.table.node_count, 1u);

    const unsigned char *buf = qorv_rules_wl.buf;
    const void *e = entry_of("/var/www/a.php");
    // The version word takes 4 bytes and the ids start 4100 bytes into the record, so the entry is
    // at 4104.
    ASSERT_EQ(e, buf + 4 + 4100);
    // Ids are sorted in place, largest first: 5, 0, 9 becomes 9, 5, 0, which moves the embedded
    // zero in with the padding.
    EXPECT_EQ(id_at(e, 0), 9u);
    EXPECT_EQ(id_at(e, 1), 5u);
    for (size_t i = 2; i < 32; ++i)
        EXPECT_EQ(id_at(e, i), 0u) << i;
    // The second record starts at 4 + 4228 = 4232, which puts its ids at 8332.
    ASSERT_EQ(qorv_rules_wl.global_entry, buf + 4 + 4228 + 4100);
    EXPECT_EQ(id_at(qorv_rules_wl.global_entry, 0), 7u);

    set_script("/var/www/a.php");
    // 9 and 5 come from the script's own entry, 7 from the global one.
    for (uint32_t id : {9u, 5u, 7u})
        EXPECT_EQ(qorv_is_file_white_listed(id), 1) << id;
    EXPECT_EQ(qorv_is_file_white_listed(6), 0);

    // This script has no record, so the global entry alone decides.
    set_script("/var/www/other.php");
    EXPECT_EQ(qorv_is_file_white_listed(7), 1);
    EXPECT_EQ(qorv_is_file_white_listed(9), 0);
    EXPECT_EQ(qorv_is_file_white_listed(5), 0);
    // The global entry has fewer than 32 ids: id 0 finds a padding zero.
    EXPECT_EQ(qorv_is_file_white_listed(0), 1);
}

TEST_F(Whitelist, Api3ListingLines)
{
    write(api3({{"/var/www/a.php", {5, 0, 9}}, {"", {7}}, {"/b.php", {}}}));
    std::string listing = read_listed();
    const unsigned char *buf = qorv_rules_wl.buf;
    // Ids are listed in file order, 5 before 9, although the entry ends up sorted the other way.
    // Zeros are left out in API 3, and a record without ids is shown as an empty list with no
    // address line.
    std::string expected = "---\n# API_VER: 3\n"
                           "\"/var/www/a.php\":\n# rules padding ok [" +
                           hexptr(buf + 4 + 4100) +
                           "]\n- 5\n- 9\n"
                           "\"\":\n# rules padding ok [" +
                           hexptr(buf + 4 + 4228 + 4100) +
                           "]\n- 7\n"
                           "\"/b.php\": []\n"
                           "...\n";
    EXPECT_EQ(listing, expected);
}

TEST_F(Whitelist, Api3ScriptWithoutIdsWhitelistsEverything)
{
    write(api3({{"/b.php", {}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    set_script("/b.php");
    // An API 3 entry made up of zeros accepts any id, from 0 to the largest 32-bit value.
    for (uint32_t id : {0u, 1u, 123456u, 0xFFFFFFFFu})
        EXPECT_EQ(qorv_is_file_white_listed(id), 1) << id;
    set_script("/c.php");
    EXPECT_EQ(qorv_is_file_white_listed(1), 0);
}

TEST_F(Whitelist, Api3SizeMustBeExact)
{
    std::string bytes = api3({{"/a.php", {1}}, {"/b.php", {2}}});
    ASSERT_EQ(bytes.size(), 4u + 4228u * 2u);
    // A single extra byte rejects the whole file, including the two complete records before it.
    // The version line is still listed because it is read first.
    write(bytes + "x");
    EXPECT_EQ(read_listed(), "---\n# API_VER: 3\n...\n");
    EXPECT_EQ(map.table.node_count, 0u);
    EXPECT_EQ(qorv_rules_wl.global_entry, nullptr);

    // A version word alone holds no record.
    write(api3({}));
    EXPECT_EQ(read_listed(), "---\n# API_VER: 3\n...\n");
    EXPECT_EQ(map.table.node_count, 0u);
}

TEST_F(Whitelist, SecondEmptyNameRecordGoesIntoTheMap)
{
    write(api3({{"", {7}}, {"", {3, 8}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    ASSERT_NE(qorv_rules_wl.global_entry, nullptr);
    // The first empty name that has ids takes the global place. The second becomes an ordinary
    // key, with its ids 3 and 8 sorted to 8 and 3.
    EXPECT_EQ(id_at(qorv_rules_wl.global_entry, 0), 7u);
    const void *e = entry_of("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(id_at(e, 0), 8u);
    EXPECT_EQ(id_at(e, 1), 3u);
}

TEST_F(Whitelist, EmptyNameWithoutIdsIsNotTheGlobalEntry)
{
    write(api3({{"", {}}, {"", {4}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    // The first record has no ids, so it goes into the map under the empty key, and the global
    // place stays open for the second.
    EXPECT_EQ(entry_of(""), qorv_rules_wl.buf + 4 + 4100);
    ASSERT_NE(qorv_rules_wl.global_entry, nullptr);
    EXPECT_EQ(id_at(qorv_rules_wl.global_entry, 0), 4u);
}

TEST_F(Whitelist, LaterRecordOfSameNameReplacesEarlier)
{
    write(api3({{"/a.php", {1}}, {"/a.php", {2}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    EXPECT_EQ(map.table.node_count, 1u);
    set_script("/a.php");
    // The key is shared, so the map keeps one node whose value now points at the second record's
    // ids.
    EXPECT_EQ(qorv_is_file_white_listed(2), 1);
    EXPECT_EQ(qorv_is_file_white_listed(1), 0);
}

TEST_F(Whitelist, Api3NameFillingItsFieldIsCutAtTheFieldEnd)
{
    std::string full(4096, 'p');
    write(api3({{full, {11}}}));
    std::string listing = read_listed();
    // No NUL remains inside the field, so a plain C string read would run on into the ids and pick
    // up the byte 11. The key must end after exactly 4096 characters.
    EXPECT_NE(listing.find("\"" + full + "\":\n"), std::string::npos);
    EXPECT_NE(entry_of(full.c_str()), nullptr);
    EXPECT_EQ(map.table.node_count, 1u);
}

TEST_F(Whitelist, Api4CountZeroAndCountOneWithIdZero)
{
    write(api4({rec4(name4("/none.php"), {}), rec4(name4("/all.php"), {0}),
                rec4(name4("/some.php"), {3, 0, 40}), rec4(name4("/e"), {1})}));
    std::string listing = read_listed();
    EXPECT_EQ(qorv_rules_wl.api_ver, 4u);
    const unsigned char *buf = qorv_rules_wl.buf;
    // Records start at 4, 17, 33 and 58; their ids at 17, 29, 46 and 64.
    std::string expected = "---\n# API_VER: 4\n"
                           "\"/none.php\": []\n"
                           "\"/all.php\":\n# rules bad padding warning [" +
                           hexptr(buf + 29) +
                           "]\n- 0\n"
                           "\"/some.php\":\n# rules bad padding warning [" +
                           hexptr(buf + 46) +
                           "]\n- 3\n- 0\n- 40\n"
                           "\"/e\":\n# rules padding ok [" +
                           hexptr(buf + 64) +
                           "]\n- 1\n"
                           "...\n";
    EXPECT_EQ(listing, expected);

    // An API 4 entry starts at the count byte, one byte before the ids. The first record is at 4
    // with a 2-byte size and a 10-byte name, so its count is at 16.
    EXPECT_EQ(entry_of("/none.php"), buf + 16);
    // A count of 0 accepts nothing here, unlike an API 3 record without ids. Accepting everything
    // takes a count of 1 with the id 0.
    set_script("/none.php");
    EXPECT_EQ(qorv_is_file_white_listed(0), 0);
    EXPECT_EQ(qorv_is_file_white_listed(5), 0);

    set_script("/all.php");
    for (uint32_t id : {0u, 5u, 99999u})
        EXPECT_EQ(qorv_is_file_white_listed(id), 1) << id;

    set_script("/some.php");
    const unsigned char *e = static_cast<const unsigned char *>(entry_of("/some.php"));
    ASSERT_NE(e, nullptr);
    // Sorting leaves the count byte in place and reorders just the ids behind it, from 3, 0, 40 to
    // 40, 3, 0.
    EXPECT_EQ(e[0], 3);
    EXPECT_EQ(id_at(e + 1, 0), 40u);
    EXPECT_EQ(id_at(e + 1, 1), 3u);
    EXPECT_EQ(id_at(e + 1, 2), 0u);
    EXPECT_EQ(qorv_is_file_white_listed(40), 1);
    EXPECT_EQ(qorv_is_file_white_listed(3), 1);
    // A zero among several ids does not accept everything.
    EXPECT_EQ(qorv_is_file_white_listed(4), 0);
}

TEST_F(Whitelist, Api4GlobalEntry)
{
    write(api4({rec4(name4(""), {12, 30}), rec4(name4("/x.php"), {1}), std::string("\0", 1)}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    // The first record has a 2-byte size and a 1-byte name after the version word, so its count
    // byte is at 7. The lone zero byte at the end of the file is too short to be a size and ends
    // the read.
    ASSERT_EQ(qorv_rules_wl.global_entry, qorv_rules_wl.buf + 4 + 2 + 1);
    set_script("/y.php");
    EXPECT_EQ(qorv_is_file_white_listed(12), 1);
    EXPECT_EQ(qorv_is_file_white_listed(30), 1);
    EXPECT_EQ(qorv_is_file_white_listed(1), 0);
    set_script("/x.php");
    // With both entries present an id passes if either lists it: 1 from the script, 30 from the
    // global entry.
    EXPECT_EQ(qorv_is_file_white_listed(1), 1);
    EXPECT_EQ(qorv_is_file_white_listed(30), 1);
}

// expected_keys includes the two complete records, so 2 means the tail added nothing and 3 means
// its "/c" record was accepted.
struct stop_case {
    const char *name;
    std::string tail; // appended after two complete records
    size_t expected_keys;
};

// Does not build on the Whitelist fixture, so the test makes its own directory and map and empties
// the map itself.
class Api4Stop : public testing::TestWithParam<stop_case> {};

TEST_P(Api4Stop, KeepsRecordsReadBeforeTheStop)
{
    qorv_test::temp_dir dir{"qorv_wl"};
    std::string file = dir.path("wl");
    std::string bytes = api4({rec4(name4("/a"), {1}), rec4(name4("/b"), {2})}) + GetParam().tail;
    FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    map_ptr_t m{};
    qorv_read_whitelist_from_file(&m, file.c_str());
    EXPECT_EQ(m.table.node_count, GetParam().expected_keys);
    EXPECT_NE(map_get_(&m.table, "/a"), nullptr);
    EXPECT_NE(map_get_(&m.table, "/b"), nullptr);
    qorv_free_rules_whitelist(&m);
}

// Explicit lengths keep the embedded zero bytes. A record with count 0 is accepted only if another
// byte follows it, which is why 6 bytes give 2 keys and 7 give 3. With a count of 2 the ids need 8
// bytes but 6 are left, so the record is dropped; with a count of 1 the 4 remaining bytes are just
// enough.
const stop_case stop_cases[] = {
    {"ends_exactly", "", 2},
    {"one_stray_byte", std::string("\x05", 1), 2},
    {"size_only", std::string("\x02\x00", 2), 2},
    {"name_runs_past_end", std::string("\x09\x00/c", 4), 2},
    {"no_count_byte", std::string("\x03\x00/c\0", 5), 2},
    {"count_zero_at_end", std::string("\x03\x00/c\0\x00", 6), 2},
    {"count_zero_then_byte", std::string("\x03\x00/c\0\x00\x00", 7), 3},
    {"ids_run_past_end", std::string("\x03\x00/c\0\x02\x01\x00\x00\x00\x02\x00", 12), 2},
    {"ids_fit_exactly", std::string("\x03\x00/c\0\x01\x01\x00\x00\x00", 10), 3},
};

// GoogleTest accepts letters, digits and underscores in these names and needs them to be unique,
// which limits what the name column may hold.
INSTANTIATE_TEST_SUITE_P(Truncations, Api4Stop, testing::ValuesIn(stop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Whitelist, Api4NameWithoutNulIsCutAtItsField)
{
    // Name field "/abc" without NUL, then a record whose name begins right after it.
    write(api4({rec4("/abc", {6}), rec4(name4("/d"), {8})}));
    std::string listing = read_listed();
    // The byte after the field is the count, 1, not a NUL, so the reader has to stop at the stored
    // length of 4 and still find the next record.
    EXPECT_NE(listing.find("\"/abc\":\n"), std::string::npos);
    EXPECT_NE(entry_of("/abc"), nullptr);
    EXPECT_NE(entry_of("/d"), nullptr);
    // An empty name field is an empty name.
    write(api4({rec4("", {9})}));
    // Emptied first because the next read overwrites the buffer that the old entries point into.
    qorv_free_rules_whitelist(&map);
    qorv_read_whitelist_from_file(&map, path.c_str());
    ASSERT_NE(qorv_rules_wl.global_entry, nullptr);
    EXPECT_EQ(id_at(static_cast<const unsigned char *>(qorv_rules_wl.global_entry) + 1, 0), 9u);
}

TEST_F(Whitelist, UnknownVersionWhitelistsNothing)
{
    write(api3({{"/a.php", {}}, {"", {7}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    set_script("/a.php");
    // Shows that the id passes under API 3, so the refusals below come from the new version
    // number.
    ASSERT_EQ(qorv_is_file_white_listed(7), 1);

    std::string v5;
    put_u32(v5, 5);
    v5 += std::string(100, '\0');
    write(v5);
    EXPECT_EQ(read_listed(), "---\n# API_VER: 5\n...\n");
    EXPECT_EQ(qorv_rules_wl.api_ver, 5u);
    EXPECT_EQ(map.table.node_count, 1u); // the earlier entry stays, but is not tested
    // The version is consulted when an id is tested, not just while reading. Otherwise the
    // zero-filled entry of "/a.php" would go on accepting every id.
    EXPECT_EQ(qorv_is_file_white_listed(7), 0);
    EXPECT_EQ(qorv_is_file_white_listed(1), 0);
}

TEST_F(Whitelist, MissingShortAndEmptyFiles)
{
    // A file that cannot be opened produces no listing at all, while one too short for a version
    // word still gets the start and end marks. The return value is 0 even for the missing file, so
    // it does not report the failure.
    EXPECT_EQ(read_listed(), ""); // cannot be opened
    EXPECT_EQ(qorv_read_whitelist_from_file(&map, path.c_str()), 0);

    write("");
    EXPECT_EQ(read_listed(), "---\n...\n");
    write(std::string("\x03\x00", 2));
    EXPECT_EQ(read_listed(), "---\n...\n");
    EXPECT_EQ(map.table.node_count, 0u);
}

TEST_F(Whitelist, LargeFileGetsItsOwnBuffer)
{
    // API 4 file of exactly 150000 bytes: one record, then padding that stops the read.
    std::string bytes = api4({rec4(name4("/big.php"), {77})});
    bytes.resize(150000, '\xFF');
    write(bytes);
    // The test needs to start on the built-in buffer, which the previous teardown restores.
    ASSERT_EQ(qorv_rules_wl.buf, qorv_rules_wl.static_buf);
    qorv_read_whitelist_from_file(&map, path.c_str());
    const unsigned char *first = qorv_rules_wl.buf;
    EXPECT_NE(first, qorv_rules_wl.static_buf);
    // The new capacity is the file size itself, with nothing added.
    EXPECT_EQ(qorv_rules_wl.buf_cap, 150000u);
    EXPECT_EQ(entry_of("/big.php"), first + 4 + 2 + 9);

    // Same size again: not below the capacity, so a fresh heap buffer.
    qorv_free_rules_whitelist(&map);
    qorv_read_whitelist_from_file(&map, path.c_str());
    EXPECT_NE(qorv_rules_wl.buf, qorv_rules_wl.static_buf);
    EXPECT_EQ(qorv_rules_wl.buf_cap, 150000u);
    set_script("/big.php");
    EXPECT_EQ(qorv_is_file_white_listed(77), 1);

    // A smaller file reuses the heap buffer.
    qorv_free_rules_whitelist(&map);
    // A file must be smaller than the capacity to fit the current buffer, so the address is
    // expected to stay the same.
    const unsigned char *heap = qorv_rules_wl.buf;
    write(api4({rec4(name4("/small.php"), {5})}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    EXPECT_EQ(qorv_rules_wl.buf, heap);
    EXPECT_NE(entry_of("/small.php"), nullptr);

    qorv_free_rules_whitelist(&map);
    // Returns to the built-in buffer and its capacity of 100000.
    qorv_free_wl_buffer();
    EXPECT_EQ(qorv_rules_wl.buf, qorv_rules_wl.static_buf);
    EXPECT_EQ(qorv_rules_wl.buf_cap, 100000u);
}

TEST_F(Whitelist, FileOfExactlyTheBuiltInSizeIsMovedToTheHeap)
{
    std::string bytes = api4({rec4(name4("/b.php"), {2})});
    bytes.resize(100000, '\xFF');
    write(bytes);
    qorv_read_whitelist_from_file(&map, path.c_str());
    // 100000 is not below the built-in capacity of 100000, so the file moves. The capacity reads
    // the same before and after, and only the address shows the change.
    EXPECT_NE(qorv_rules_wl.buf, qorv_rules_wl.static_buf);
    EXPECT_EQ(qorv_rules_wl.buf_cap, 100000u);
}

TEST_F(Whitelist, FreeEmptiesMapAndDropsEntries)
{
    write(api3({{"/a.php", {3}}, {"", {7}}, {"/b.php", {4}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    set_script("/a.php");
    ASSERT_NE(qorv_cur_php_file.wl_entry, nullptr);
    qorv_free_rules_whitelist(&map);
    const unsigned char zero[sizeof map] = {};
    // The whole record is compared, so the table has to return to its initial all-zero state and
    // not just report no nodes.
    EXPECT_EQ(std::memcmp(&map, zero, sizeof map), 0);
    EXPECT_EQ(qorv_rules_wl.global_entry, nullptr);
    // The current script's entry was taken from this map, so it is dropped together with it.
    EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr);
    // The version stays at 3, so the refusals below come from the missing entries and not from an
    // unknown version.
    EXPECT_EQ(qorv_rules_wl.api_ver, 3u);
    EXPECT_EQ(qorv_is_file_white_listed(3), 0);
    EXPECT_EQ(qorv_is_file_white_listed(7), 0);
    qorv_free_rules_whitelist(nullptr);
}

TEST_F(Whitelist, FreeDropsGlobalEntryEvenWhenMapNeverFilled)
{
    // Only a global entry: the map record stays all zero.
    write(api3({{"", {7}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    ASSERT_NE(qorv_rules_wl.global_entry, nullptr);
    // The map has nothing to release here, yet the call must still drop the global entry.
    qorv_free_rules_whitelist(&map);
    EXPECT_EQ(qorv_rules_wl.global_entry, nullptr);

    // A reload without a global entry must not see the old one.
    write(api3({{"/a.php", {1}}}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    EXPECT_EQ(qorv_is_file_white_listed(7), 0);
}

TEST_F(Whitelist, SecondReadAddsAndKeepsGlobalEntry)
{
    write(api4({rec4(name4(""), {7}), rec4(name4("/a"), {1})}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    // Remembered because a second read without an emptying must not replace a global entry that is
    // already set. The second file's empty name then becomes a map key, which makes the third
    // node.
    const void *global = qorv_rules_wl.global_entry;
    ASSERT_NE(global, nullptr);
    write(api4({rec4(name4(""), {8}), rec4(name4("/b"), {2})}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    EXPECT_EQ(qorv_rules_wl.global_entry, global);
    EXPECT_EQ(map.table.node_count, 3u); // "/a", "" and "/b"
    EXPECT_NE(entry_of(""), nullptr);
}

// Entries held by the state itself never outlive the heap buffer they point into.
TEST_F(Whitelist, FreedHeapBufferTakesItsEntriesAlong)
{
    std::string big = api4({rec4(name4(""), {7}), rec4(name4("/a"), {1})});
    big.resize(150000, '\xFF');
    write(big);
    qorv_read_whitelist_from_file(&map, path.c_str());
    set_script("/a");
    ASSERT_EQ(qorv_is_file_white_listed(7), 1);
    ASSERT_EQ(qorv_is_file_white_listed(1), 1);
    // This call is not given the map, whose values still hold the old addresses. The map therefore
    // has to be emptied before it is used again.
    qorv_free_wl_buffer();
    EXPECT_EQ(qorv_rules_wl.global_entry, nullptr);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr);
    EXPECT_EQ(qorv_is_file_white_listed(7), 0);
    qorv_free_rules_whitelist(&map);

    // A second read that replaces the heap buffer without an emptying first.
    write(big);
    qorv_read_whitelist_from_file(&map, path.c_str());
    set_script("/a");
    // At 160000 bytes this file does not fit the 150000-byte buffer, which forces a replacement.
    // It has no global record, and the script is not chosen again, so the old pointers would show
    // up in the checks.
    std::string bigger = api4({rec4(name4("/b"), {2})});
    bigger.resize(160000, '\xFF');
    write(bigger);
    qorv_read_whitelist_from_file(&map, path.c_str());
    EXPECT_EQ(qorv_rules_wl.global_entry, nullptr);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr);
    EXPECT_EQ(qorv_is_file_white_listed(7), 0);
    EXPECT_EQ(qorv_is_file_white_listed(1), 0);
    // The built-in buffer is never freed: an entry there survives a move to the heap.
    qorv_free_rules_whitelist(&map);
    qorv_free_wl_buffer();
    write(api4({rec4(name4(""), {7})}));
    qorv_read_whitelist_from_file(&map, path.c_str());
    write(big);
    qorv_read_whitelist_from_file(&map, path.c_str());
    EXPECT_EQ(qorv_is_file_white_listed(7), 1);
}

// The database writer's whitelist files: the same bytes as made by hand here,
// and read back the same way.
TEST_F(Whitelist, WriterFilesAgreeWithHandMadeBytes)
{
    using qorv::builder::wl_record;
    // The false on the last record leaves out the terminating NUL, which matches rec4 being given
    // "/abc" without name4.
    std::vector<wl_record> v4 = {{"", {12, 30}}, {"/x.php", {1, 0, 5}}, {"/abc", {6}, false}};
    EXPECT_EQ(
        qorv::builder::whitelist_v4_bytes(v4),
        api4({rec4(name4(""), {12, 30}), rec4(name4("/x.php"), {1, 0, 5}), rec4("/abc", {6})}));

    std::string v3 = qorv::builder::whitelist_v3_bytes({{"/a.php", {5, 0, 9}}, {"", {7}}});
    std::string hand = api3({{"/a.php", {5, 0, 9}}, {"", {7}}});
    // Equal sizes are required before the loop below indexes both strings at the same positions.
    ASSERT_EQ(v3.size(), hand.size());
    // The four unread bytes of each record may differ.
    for (size_t rec = 0; rec < 2; ++rec)
        for (size_t i = 0; i < 4; ++i)
            v3[4 + 4228 * rec + i] = hand[4 + 4228 * rec + i];
    EXPECT_EQ(v3, hand);

    qorv::builder::write_whitelist_v4(path, v4);
    qorv_read_whitelist_from_file(&map, path.c_str());
    set_script("/x.php");
    // 1 and 5 come from the script's record, 12 and 30 from the global one. 6 belongs to "/abc"
    // and must not pass for this script, even though its own list contains a 0.
    for (uint32_t id : {1u, 5u, 12u, 30u})
        EXPECT_EQ(qorv_is_file_white_listed(id), 1) << id;
    EXPECT_EQ(qorv_is_file_white_listed(6), 0);
    set_script("/abc");
    EXPECT_EQ(qorv_is_file_white_listed(6), 1);
}

TEST(WhitelistCompare, SortsDescending)
{
    uint32_t a = 5, b = 9;
    // The result is reversed from the usual comparison: a smaller first item gives 1, so a sort
    // puts the larger id first.
    EXPECT_EQ(qorv_wl_item_comp(&a, &b), 1);
    EXPECT_EQ(qorv_wl_item_comp(&b, &a), -1);
    EXPECT_EQ(qorv_wl_item_comp(&a, &a), 0);
    // Read as signed, 0x80000000 would be negative and sort behind 1.
    uint32_t big = 0x80000000u, one = 1;
    EXPECT_EQ(qorv_wl_item_comp(&big, &one), -1); // unsigned
}

} // namespace
