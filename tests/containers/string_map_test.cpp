/*
 * Checks a chained hash map from string keys to values given as bytes and a size. The typed maps
 * stage a value in a field and pass its address to the calls on their inner table; walk and
 * set_ptr wrap the two commonest uses. A zeroed table is ready for use, grows as nodes are stored
 * and returns to that state after map_deinit_. The later tests clone a map into a fixed area or
 * lay one out by hand, damage it, and require the range check to accept it before it is searched.
 */
#include "qorv/string_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct hash_case {
    const char *name;
    std::string key;
    uint32_t hash;
};

// Values worked out by hand from h = h * 33 ^ signed byte, not by our code.
TEST(StringMapHash, KnownValues)
{
    // The hash starts at 5381, and 5381 * 33 = 177573. XOR with 'a' (97) gives 177604. The byte
    // 0xE9 is -23 when signed, so its upper 24 bits are set too and the result is 4294789708.
    // Characters after the sixteenth do not count, so the last two cases agree.
    const hash_case cases[] = {
        {"empty", "", 5381u},
        {"a", "a", 177604u},
        {"abc", "abc", 193409669u},
        {"high_byte", "\xE9", 4294789708u},
        {"sixteen", "abcdefghijklmnop", 2903052309u},
        {"seventeen_plus_ignored", "abcdefghijklmnopXYZ", 2903052309u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(map_hash_(c.key.c_str()), c.hash) << c.name;
}

std::vector<std::string> walk(const map_table *m)
{
    std::vector<std::string> keys;
    map_iter it = map_iter_();
    // The iterator carries the position; the loop ends at the null key that follows the last node.
    while (const char *k = map_next_(m, &it))
        keys.emplace_back(k);
    return keys;
}

void set_ptr(map_ptr_t *m, const char *key, void *v)
{
    // The map copies the bytes of staged, so the field can be used again for the next key. What is
    // stored is the pointer itself, not the object it points to.
    m->staged = v;
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(map_set_(&m->table, key, &m->staged, sizeof m->staged), 0) << key;
}

TEST(StringMap, EmptyMapFindsNothing)
{
    map_ptr_t m{};
    EXPECT_EQ(map_get_(&m.table, "x"), nullptr);
    map_remove_(&m.table, "x");
    EXPECT_EQ(m.table.node_count, 0u);
    map_iter it = map_iter_();
    EXPECT_EQ(it.bucket, 0xFFFFFFFFu);
    // Asking again after the end must give null again, with no step past the last bucket.
    EXPECT_EQ(map_next_(&m.table, &it), nullptr);
    EXPECT_EQ(map_next_(&m.table, &it), nullptr);
    EXPECT_EQ(map_value_(&it), nullptr);
}

TEST(StringMap, GrowsThroughPowersOfTwo)
{
    map_ptr_t m{};
    // The table doubles before a store that finds as many nodes as buckets: the third store finds
    // 2 in 2 and makes 4, the fifth finds 4 in 4 and makes 8, the ninth makes 16.
    const uint32_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (size_t i = 0; i < std::size(expected); ++i) {
        set_ptr(&m, std::to_string(i).c_str(), nullptr);
        EXPECT_EQ(m.table.bucket_count, expected[i]) << "after store " << i + 1;
        EXPECT_EQ(m.table.node_count, i + 1);
    }
    map_deinit_(&m.table);
}

TEST(StringMap, StoreOverwritesInPlace)
{
    map_ptr_t m{};
    int a = 1, b = 2;
    set_ptr(&m, "eval", &a);
    // The address must survive the second store, because a value of the same size is written over
    // the old one and no new node is made.
    void *where = map_get_(&m.table, "eval");
    set_ptr(&m, "eval", &b);
    EXPECT_EQ(m.table.node_count, 1u);
    ASSERT_EQ(map_get_(&m.table, "eval"), where);
    void *stored;
    std::memcpy(&stored, where, sizeof stored);
    EXPECT_EQ(stored, &b);
    map_deinit_(&m.table);
}

// Node layout: key at 24, value at 24 + key size rounded up to 8.
TEST(StringMap, NodeLayout)
{
    struct layout_case {
        const char *key;
        size_t value_offset;
    } cases[] = {{"", 32}, {"abcdefg", 32}, {"abcdefgh", 40}, {"abcdefghijklmno", 40}};
    map_ptr_t m{};
    // The key size includes its NUL: "abcdefg" takes 8 bytes, so the value is at 24 + 8 = 32,
    // while "abcdefgh" takes 9, rounded up to 16, which gives 40.
    for (const auto &c : cases) {
        set_ptr(&m, c.key, nullptr);
        auto *v = static_cast<char *>(map_get_(&m.table, c.key));
        ASSERT_NE(v, nullptr) << c.key;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 8, 0u) << c.key;
        // Stepping back from the value finds the start of the node, where the hash is; the pointer
        // at offset 8 must lead back to the value.
        const char *node = v - c.value_offset;
        EXPECT_STREQ(node + 24, c.key);
        uint32_t h;
        std::memcpy(&h, node, 4);
        EXPECT_EQ(h, map_hash_(c.key));
        void *vp;
        std::memcpy(&vp, node + 8, 8);
        EXPECT_EQ(vp, v) << c.key;
    }
    map_deinit_(&m.table);
}

TEST(StringMap, KeysSharingTheirFirstSixteenCharacters)
{
    map_ptr_t m{};
    std::string k1(20, 'k'), k2(20, 'k');
    // Index 17 lies past the sixteen hashed characters, so both keys share a hash and only
    // comparing the full keys tells them apart.
    k2[17] = 'z';
    ASSERT_EQ(map_hash_(k1.c_str()), map_hash_(k2.c_str()));
    int a = 0, b = 0;
    set_ptr(&m, k1.c_str(), &a);
    set_ptr(&m, k2.c_str(), &b);
    void *got;
    std::memcpy(&got, map_get_(&m.table, k1.c_str()), sizeof got);
    EXPECT_EQ(got, &a);
    std::memcpy(&got, map_get_(&m.table, k2.c_str()), sizeof got);
    EXPECT_EQ(got, &b);
    EXPECT_EQ(map_get_(&m.table, std::string(20, 'q').c_str()), nullptr);
    // Both nodes are in one chain, so the removal has to unlink this one and leave the other
    // reachable.
    map_remove_(&m.table, k2.c_str());
    EXPECT_EQ(map_get_(&m.table, k2.c_str()), nullptr);
    EXPECT_NE(map_get_(&m.table, k1.c_str()), nullptr);
    EXPECT_EQ(m.table.node_count, 1u);
    map_deinit_(&m.table);
}

// Orders worked out by hand from the bucket of each hash and head insertion.
TEST(StringMap, IterationOrder)
{
    map_ptr_t m{};
    for (const char *k : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})
        set_ptr(&m, k, nullptr);
    EXPECT_EQ(m.table.bucket_count, 16u);
    // The walk goes by bucket, the hash's low four bits here. 'a' has 177604, which ends in 4, and
    // is in bucket 4; 'e' is in 0, 'd' in 1, 'g' in 2 and 'f' in 3, so insertion order plays no
    // part when each bucket has one node.
    EXPECT_EQ(walk(&m.table),
              (std::vector<std::string>{"e", "d", "g", "f", "a", "c", "b", "i", "h", "j"}));
    map_deinit_(&m.table);

    // One chain: newest first, and growing keeps the chain's order.
    std::string base = "abcdefghijklmnop";
    // The keys differ only in their seventeenth character, so all five have the same hash and stay
    // in one chain at any table size.
    for (char c : std::string("12345"))
        set_ptr(&m, (base + c).c_str(), nullptr);
    EXPECT_EQ(m.table.bucket_count, 8u);
    EXPECT_EQ(walk(&m.table), (std::vector<std::string>{base + "5", base + "4", base + "3",
                                                        base + "2", base + "1"}));
    map_deinit_(&m.table);

    for (const char *k : {"eval", "system", "exec", "passthru", "shell_exec", "popen"})
        set_ptr(&m, k, nullptr);
    EXPECT_EQ(walk(&m.table), (std::vector<std::string>{"system", "popen", "eval", "exec",
                                                        "shell_exec", "passthru"}));
    map_deinit_(&m.table);
}

TEST(StringMap, ValueFollowsIterator)
{
    map_int_t m{};
    for (int i = 0; i < 5; ++i) {
        m.staged = i * 10;
        ASSERT_EQ(map_set_(&m.table, std::to_string(i).c_str(), &m.staged, sizeof m.staged), 0);
    }
    map_iter it = map_iter_();
    int seen = 0;
    while (const char *k = map_next_(&m.table, &it)) {
        int32_t v;
        // The value belongs to the key that map_next_ returned last, so it has to be read before
        // the next step.
        std::memcpy(&v, map_value_(&it), sizeof v);
        EXPECT_EQ(v, std::stoi(k) * 10);
        ++seen;
    }
    EXPECT_EQ(seen, 5);
    // After the last key the iterator's bucket equals the bucket count, and in that state it has
    // no value.
    EXPECT_EQ(it.bucket, m.table.bucket_count);
    EXPECT_EQ(map_value_(&it), nullptr);
    EXPECT_EQ(map_next_(&m.table, &it), nullptr);
    map_deinit_(&m.table);
}

TEST(StringMap, IncrementCounts)
{
    map_int_t m{};
    ASSERT_EQ(map_increment_int_(&m.table, "hits", sizeof(int32_t)), 0);
    m.found = static_cast<int32_t *>(map_get_(&m.table, "hits"));
    ASSERT_NE(m.found, nullptr);
    // An absent key is created with the count 1. The second call raises it in place, so m.found
    // can be read again without another lookup.
    EXPECT_EQ(*m.found, 1);
    ASSERT_EQ(map_increment_int_(&m.table, "hits", sizeof(int32_t)), 0);
    EXPECT_EQ(*m.found, 2);
    EXPECT_EQ(m.table.node_count, 1u);
    // Two bytes cannot hold the 32-bit counter: the call fails and must not leave a node behind.
    EXPECT_EQ(map_increment_int_(&m.table, "short", 2), -1);
    EXPECT_EQ(map_get_(&m.table, "short"), nullptr);
    map_deinit_(&m.table);
}

// Configuration texts change length: a longer text replaces the node in its
// chain position instead of running past it.
TEST(StringMap, LongerValueReplacesTheNode)
{
    map_table t{};
    std::string base = "abcdefghijklmnop";
    // All four share a hash, so the chain reads 4, 3, 2, 1 and the node for "2" has a neighbour on
    // each side. Replacing it must keep both links.
    for (char c : std::string("1234"))
        ASSERT_EQ(map_set_(&t, (base + c).c_str(), "v", 2), 0);
    auto before = walk(&t);
    std::string longer(300, 'L');
    // The size 301 covers the 300 characters and the NUL. The node is replaced, so a value pointer
    // taken before must be fetched again.
    ASSERT_EQ(map_set_(&t, (base + "2").c_str(), longer.c_str(), 301), 0);
    EXPECT_EQ(walk(&t), before);
    EXPECT_EQ(t.node_count, 4u);
    EXPECT_EQ(static_cast<char *>(map_get_(&t, (base + "2").c_str())), longer);
    EXPECT_STREQ(static_cast<char *>(map_get_(&t, (base + "3").c_str())), "v");
    // Shorter again: written in place.
    void *where = map_get_(&t, (base + "2").c_str());
    ASSERT_EQ(map_set_(&t, (base + "2").c_str(), "s", 2), 0);
    EXPECT_EQ(map_get_(&t, (base + "2").c_str()), where);
    EXPECT_STREQ(static_cast<char *>(where), "s");
    map_deinit_(&t);
}

TEST(StringMap, TextValuesAndBadArguments)
{
    map_table t{};
    const char text[] = "value text";
    ASSERT_EQ(map_set_(&t, "k", text, sizeof text), 0);
    EXPECT_STREQ(static_cast<char *>(map_get_(&t, "k")), text);
    // A negative size, a null key and a null table are refused before anything is stored, as the
    // count of 1 below confirms.
    EXPECT_EQ(map_set_(&t, "k2", text, -1), -1);
    EXPECT_EQ(map_set_(&t, nullptr, text, 1), -1);
    EXPECT_EQ(map_set_(nullptr, "k", text, 1), -1);
    EXPECT_EQ(map_get_(&t, nullptr), nullptr);
    EXPECT_EQ(t.node_count, 1u);
    map_deinit_(&t);
}

TEST(StringMap, RemoveAllThenWalkAndReuseAfterDeinit)
{
    map_ptr_t m{};
    for (int i = 0; i < 20; ++i)
        set_ptr(&m, std::to_string(i).c_str(), nullptr);
    // Removing while walking: a fresh iterator after each removal.
    map_iter it = map_iter_();
    int removed = 0;
    while (const char *k = map_next_(&m.table, &it)) {
        // The key points into the node about to be removed. The temporary copy lives until the
        // call returns, so the map can still compare it while the node goes.
        map_remove_(&m.table, std::string(k).c_str());
        ++removed;
        // The old iterator still refers to the removed node, so stepping it on would read released
        // memory.
        it = map_iter_();
    }
    EXPECT_EQ(removed, 20);
    EXPECT_EQ(m.table.node_count, 0u);
    // Removing does not shrink the table: the 17th store made 32 buckets, and they stay until
    // map_deinit_.
    EXPECT_EQ(m.table.bucket_count, 32u);
    it = map_iter_();
    EXPECT_EQ(map_next_(&m.table, &it), nullptr);

    map_deinit_(&m.table);
    EXPECT_EQ(m.table.buckets, nullptr);
    EXPECT_EQ(m.table.bucket_count, 0u);
    EXPECT_EQ(m.table.node_count, 0u);
    set_ptr(&m, "again", nullptr);
    EXPECT_EQ(m.table.bucket_count, 1u);
    EXPECT_NE(map_get_(&m.table, "again"), nullptr);
    map_deinit_(&m.table);
}

// A bump allocator over a fixed buffer, standing in for a region: like region
// payloads, its blocks start 11 bytes apart from any alignment.
struct arena {
    alignas(16) unsigned char bytes[4096];
    size_t used = 0;
    // Lowered by a test to make the area run out early.
    size_t limit = sizeof bytes;
};

void *arena_alloc(void *ctx, size_t size)
{
    auto *a = static_cast<arena *>(ctx);
    // The gap comes before each block: a first block of 16 bytes starts at 11 and leaves used at
    // 27, so the next one starts at 38.
    size_t at = a->used + 11;
    // A refused request leaves used unchanged.
    if (at + size > a->limit)
        return nullptr;
    a->used = at + size;
    return a->bytes + at;
}

TEST(StringMap, CloneIntoAreaIteratesAlikeAndPassesCheck)
{
    map_ptr_t src{};
    int vals[6];
    const char *keys[] = {"eval", "system", "exec", "passthru", "shell_exec", "popen"};
    for (int i = 0; i < 6; ++i)
        set_ptr(&src, keys[i], &vals[i]);
    auto *a = new arena;
    map_ptr_t dst{};
    ASSERT_EQ(map_clone_(&dst.table, &src.table, sizeof(void *), arena_alloc, a), 0);
    // An equal walk means that the copy has kept the order within chains as well as the keys.
    EXPECT_EQ(walk(&dst.table), walk(&src.table));
    for (int i = 0; i < 6; ++i) {
        void *got;
        std::memcpy(&got, map_get_(&dst.table, keys[i]), sizeof got);
        EXPECT_EQ(got, &vals[i]) << keys[i];
    }
    // The dst table itself is a local outside the area, so the range applies to what it points to:
    // the buckets and nodes.
    EXPECT_EQ(map_check_in_range_(&dst.table, a->bytes, a->used, sizeof(void *)), 1);
    // The heap original is not inside the area.
    EXPECT_EQ(map_check_in_range_(&src.table, a->bytes, a->used, sizeof(void *)), 0);
    // Cut short, the area cannot hold the copy.
    arena *small = new arena;
    // Six nodes of at least 40 bytes each (24 of header, 8 of key, 8 of value) need 240, so 100
    // cannot do.
    small->limit = 100;
    map_ptr_t fail{};
    EXPECT_EQ(map_clone_(&fail.table, &src.table, sizeof(void *), arena_alloc, small), -1);
    EXPECT_EQ(fail.table.node_count, 0u);
    delete small;
    delete a;
    // Only the heap map is deinitialised; the clone's blocks belong to the arena and go with it.
    map_deinit_(&src.table);
}

// Any corruption of a map copy is either refused by the range check or leaves
// a map that can be walked and searched without leaving the area.
TEST(StringMapCheck, CorruptedCopiesAreRefusedOrSafe)
{
    map_ptr_t src{};
    for (int i = 0; i < 12; ++i)
        set_ptr(&src, ("key" + std::to_string(i)).c_str(), nullptr);
    auto *a = new arena;
    // The table goes into the area too, so the bit flips can hit its pointer and counts as well as
    // the nodes.
    auto *t = static_cast<map_table *>(arena_alloc(a, sizeof(map_table)));
    ASSERT_EQ(map_clone_(t, &src.table, sizeof(void *), arena_alloc, a), 0);
    std::vector<unsigned char> pristine(a->bytes, a->bytes + a->used);
    ASSERT_EQ(map_check_in_range_(t, a->bytes, a->used, sizeof(void *)), 1);
    uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        // Restored at the same addresses, because the saved pointers are absolute.
        std::memcpy(a->bytes, pristine.data(), pristine.size());
        for (int flips = 1 + rnd() % 3; flips > 0; --flips)
            a->bytes[rnd() % a->used] ^= static_cast<unsigned char>(1u << (rnd() % 8));
        if (map_check_in_range_(t, a->bytes, a->used, sizeof(void *)) != 1)
            continue;
        ++accepted;
        for (int i = 0; i < 12; ++i)
            map_get_(t, ("key" + std::to_string(i)).c_str());
        map_iter it = map_iter_();
        while (map_next_(t, &it) != nullptr) {
            auto v = reinterpret_cast<uintptr_t>(map_value_(&it));
            ASSERT_GE(v, reinterpret_cast<uintptr_t>(a->bytes));
            // The whole value has to fit, so its end is compared and not just its start.
            ASSERT_LE(v + sizeof(void *), reinterpret_cast<uintptr_t>(a->bytes + a->used));
        }
    }
    EXPECT_GT(accepted, 0); // flips in values and padding are harmless
    delete a;
    map_deinit_(&src.table);
}

// The whitelist's table is embedded in a region record: a heap map whose
// table starts at an odd address.
TEST(StringMap, HeapMapWithUnalignedTable)
{
    alignas(8) unsigned char rec[40] = {};
    auto *t = reinterpret_cast<map_table *>(rec + 3);
    const uint64_t v = 42;
    for (const char *k : {"x", "y", "z"})
        ASSERT_EQ(map_set_(t, k, &v, sizeof v), 0);
    map_remove_(t, "y");
    // The table has 2 nodes in 4 buckets at this point, so this third key fits without growth, as
    // the counts below show.
    EXPECT_EQ(map_increment_int_(t, "n", 4), 0);
    EXPECT_NE(map_get_(t, "x"), nullptr);
    EXPECT_EQ(map_get_(t, "y"), nullptr);
    uint32_t counts[2];
    // The two counts follow the 8-byte bucket pointer: first buckets, then nodes. They are copied
    // because the address is odd.
    std::memcpy(counts, rec + 3 + 8, sizeof counts);
    EXPECT_EQ(counts[0], 4u);
    EXPECT_EQ(counts[1], 3u);
    map_deinit_(t);
    std::memcpy(counts, rec + 3 + 8, sizeof counts);
    EXPECT_EQ(counts[1], 0u);
}

// A one-node map laid out byte by byte: key "a", 8-byte value. `shift` moves
// it off 8-byte alignment, as region payloads are.
struct hand_map {
    // The map needs 64 bytes, which leaves room for a shift of up to 8.
    alignas(8) unsigned char storage[72] = {};
    unsigned char *b;
    map_table *table() { return reinterpret_cast<map_table *>(b); }
    void put_ptr(size_t off, const void *p)
    {
        uintptr_t v = reinterpret_cast<uintptr_t>(p);
        std::memcpy(b + off, &v, 8);
    }
    // The table is at 0, its one bucket at 16, the node at 24, the key at 48 and the value at 56.
    // The node's next pointer at 40 stays zero and ends the chain. The pointers lead into this
    // object, so a copy would still refer to the original.
    explicit hand_map(size_t shift = 0) : b(storage + shift)
    {
        put_ptr(0, b + 16);                                     // buckets
        b[8] = 1;                                               // bucket_count
        b[12] = 1;                                              // node_count
        put_ptr(16, b + 24);                                    // bucket 0 -> node
        // Lowest byte first, as a little-endian machine reads it. It must equal the key's real
        // hash, or both lookup and range check would reject the node.
        const unsigned char hash[4] = {0xC4, 0xB5, 0x02, 0x00}; // 177604
        std::memcpy(b + 24, hash, 4);
        put_ptr(32, b + 56); // value
        b[48] = 'a';         // key, NUL, padding
        const unsigned char val[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::memcpy(b + 56, val, 8);
    }
};

TEST(StringMapCheck, HandMadeMapIsReadInPlace)
{
    for (size_t shift : {0, 3}) {
        SCOPED_TRACE(shift);
        hand_map h(shift);
        EXPECT_EQ(map_check_in_range_(h.table(), h.b, 64, 8), 1);
        auto *v = static_cast<unsigned char *>(map_get_(h.table(), "a"));
        // The lookup returns an address inside the hand-made bytes, so the value is reached where
        // it lies.
        ASSERT_EQ(v, h.b + 56);
        EXPECT_EQ(v[7], 8);
        EXPECT_EQ(map_get_(h.table(), "b"), nullptr);
        map_iter it = map_iter_();
        EXPECT_STREQ(map_next_(h.table(), &it), "a");
        EXPECT_EQ(map_value_(&it), h.b + 56);
        EXPECT_EQ(map_next_(h.table(), &it), nullptr);
    }
}

TEST(StringMapCheck, RefusesUnsoundMaps)
{
    // Most spoilers break one rule. The value fills bytes 56 to 63, so a range of 63 or a size of
    // 9 puts its end outside. A value pointer at 48 is in range but not where the key's length
    // places it, and a next pointer at 40 that leads to the node itself makes a cycle. The text
    // value 1 to 8 has no NUL until byte 60 is cleared.
    struct bad_case {
        const char *name;
        void (*spoil)(hand_map &);
        size_t range;
        size_t value_size;
    } cases[] = {
        {"sound", [](hand_map &) {}, 64, 8},
        {"value_past_end", [](hand_map &) {}, 63, 8},
        {"value_too_large", [](hand_map &) {}, 64, 9},
        {"bucket_count_not_power_of_two", [](hand_map &h) { h.b[8] = 3; }, 64, 8},
        {"bucket_array_outside", [](hand_map &h) { h.put_ptr(0, h.b + 60); }, 64, 8},
        {"node_outside", [](hand_map &h) { h.put_ptr(16, h.b + 200); }, 64, 8},
        {"wrong_hash", [](hand_map &h) { h.b[24] ^= 1; }, 64, 8},
        {"value_pointer_moved", [](hand_map &h) { h.put_ptr(32, h.b + 48); }, 64, 8},
        {"cycle", [](hand_map &h) { h.put_ptr(40, h.b + 24); }, 64, 8},
        {"count_too_high", [](hand_map &h) { h.b[12] = 2; }, 64, 8},
        {"count_without_buckets", [](hand_map &h) { h.b[8] = 0; }, 64, 8},
        {"key_unterminated", [](hand_map &h) { std::memset(h.b + 48, 'a', 16); }, 64, 0},
        {"text_value_unterminated", [](hand_map &) {}, 64, MAP_VALUE_TEXT},
        {"sound_text_value", [](hand_map &h) { h.b[60] = '\0'; }, 64, MAP_VALUE_TEXT},
    };
    for (const auto &c : cases) {
        hand_map h;
        c.spoil(h);
        // Five characters are compared, so "sound" and "sound_text_value" both expect acceptance.
        EXPECT_EQ(map_check_in_range_(h.table(), h.b, c.range, c.value_size),
                  std::strncmp(c.name, "sound", 5) == 0 ? 1 : 0)
            << c.name;
    }
    // With no buckets and no nodes there is nothing to follow, so a zeroed table is accepted.
    map_table empty{};
    EXPECT_EQ(map_check_in_range_(&empty, &empty, sizeof empty, 8), 1);
}

} // namespace
