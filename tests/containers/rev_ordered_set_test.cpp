/*
 * Checks a sorted set whose strings are stored back to front, so that finding a member that ends a
 * query becomes a prefix search. Small wrappers turn std::string into pointer and length; heap_set
 * owns a set on the heap, while region_mem and hand_set supply one in a region or in hand-written
 * bytes. Fixed cases pin the order and the choice the partial search makes, and random sets are
 * compared with plain scans. Damaged sets go through the range check first and are searched only
 * if it accepts them.
 */
#include "qorv/rev_ordered_set.h"

#include "qorv/region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string stored(const qorv_rev_ordered_set &s, uint32_t i)
{
    // Reading up to the first NUL gives the whole member, because inserting one with a NUL inside
    // is refused.
    return s.items[i];
}

int insert(qorv_rev_ordered_set *s, const std::string &m)
{
    // Passing the length lets a member with an inner NUL reach the insert whole, which the refusal
    // test needs.
    return qorv_rev_ordered_set_insert(s, m.data(), static_cast<uint32_t>(m.size()));
}

int find(const qorv_rev_ordered_set *s, const std::string &q)
{
    return qorv_rev_ordered_find(s, q.data(), static_cast<uint32_t>(q.size()));
}

int partial(const qorv_rev_ordered_set *s, const std::string &q)
{
    return qorv_rev_ordered_find_partial(s, q.data(), static_cast<uint32_t>(q.size()));
}

// The null region puts the set on the heap, and the destructor gives it back even when an ASSERT
// leaves the test early. Do not copy a heap_set: both copies would hold the same items pointer and
// deallocate it twice.
struct heap_set {
    qorv_rev_ordered_set s{};
    explicit heap_set(uint32_t cap, std::initializer_list<std::string> members = {})
    {
        qorv_initialize_rev_ordered_set(&s, cap, nullptr);
        // EXPECT is needed here, since a failing ASSERT returns from the function in a way that a
        // constructor does not allow.
        for (const auto &m : members)
            EXPECT_GE(insert(&s, m), 0) << m;
    }
    ~heap_set() { qorv_deallocated_rev_ordered_set(&s); }
};

TEST(RevOrderedSet, StoresReversedInSignedByteOrder)
{
    heap_set h(4);
    EXPECT_EQ(insert(&h.s, ".htaccess"), 0);
    // The result is the place where the member landed, and later members move up: "php.gifnoc"
    // sorts before "sseccath.", so it takes index 0 and pushes ".htaccess" to 1. An index holds
    // only until the next insert.
    EXPECT_EQ(insert(&h.s, "config.php"), 0);
    ASSERT_EQ(h.s.count, 2u);
    EXPECT_EQ(stored(h.s, 0), "php.gifnoc");
    EXPECT_EQ(stored(h.s, 1), "sseccath.");
    EXPECT_EQ(find(&h.s, "/var/www/config.php"), -1);
    EXPECT_EQ(partial(&h.s, "/var/www/config.php"), 0);
    EXPECT_EQ(find(&h.s, ".htaccess"), 1);

    // A last byte of 0xE9 is negative as a signed char: it sorts before 'a'.
    EXPECT_EQ(insert(&h.s, "xa"), 0);
    EXPECT_EQ(insert(&h.s, "x\xE9"), 0);
    EXPECT_EQ(stored(h.s, 0), "\xE9x");
    EXPECT_EQ(stored(h.s, 1), "ax");
}

TEST(RevOrderedSet, DuplicatesFullSetAndUnstorableMembers)
{
    heap_set h(2, {"a", "b"});
    // The set is full, yet a member already present is found and its index returned; only a new
    // one is refused.
    EXPECT_EQ(insert(&h.s, "b"), 1);
    EXPECT_EQ(h.s.count, 2u);
    EXPECT_EQ(insert(&h.s, "c"), -1);
    EXPECT_EQ(find(&h.s, "c"), -1);
    heap_set n(2);
    EXPECT_EQ(insert(&n.s, std::string("a\0b", 3)), -1);
    EXPECT_EQ(n.s.count, 0u);
    EXPECT_EQ(qorv_rev_ordered_set_insert(nullptr, "a", 1), -1);
}

TEST(RevOrderedSet, UnobtainableArrayGivesAnEmptyFullSet)
{
    qorv_rev_ordered_set s;
    // A failed allocation shows up as capacity 0 with a null array. Inserts, searches and
    // deallocation must all cope with that state.
    qorv_initialize_rev_ordered_set(&s, 1u << 29, nullptr); // 2^32 bytes
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.items, nullptr);
    EXPECT_EQ(insert(&s, "a"), -1);
    EXPECT_EQ(partial(&s, "a"), -1);
    qorv_deallocated_rev_ordered_set(&s);
}

struct search_case {
    const char *name;
    // Given in normal order; the search does the reversing.
    std::string query;
    // Expected index from the exact search, or -1.
    int exact;
    // Expected index from the partial search, or -1 if no member ends the query.
    int partial;
};

// Set {'b', 'ab', 'zb'}, stored 'b', 'ba', 'bz'.
TEST(RevOrderedSet, SearchesOverNestedMembers)
{
    heap_set h(3, {"b", "ab", "zb"});
    ASSERT_EQ(stored(h.s, 0), "b");
    ASSERT_EQ(stored(h.s, 1), "ba");
    ASSERT_EQ(stored(h.s, 2), "bz");
    const search_case cases[] = {
        {"path_finds_ab", "xab", -1, 1},
        {"path_misses_b_longest_suffix_found", "qb", -1, 0},
        {"path_finds_zb", "zzb", -1, 2},
        {"exact_b", "b", 0, 0},
        {"exact_ab", "ab", 1, 1},
        {"exact_zb", "zb", 2, 2},
        {"no_suffix", "bq", -1, -1},
        {"empty_query", "", -1, -1},
        {"high_byte_before_b",
         "\xE9"
         "b",
         -1, 0},
    };
    // The query "xab" reads "bax" reversed; the middle entry "ba" is a prefix of it, so index 1 is
    // the answer at once. "qb" reads "bq", which lies after "ba" and before "bz", so the halving
    // ends without a match and the longest member that is a suffix, "b" at index 0, is reported
    // instead.
    for (const auto &c : cases) {
        EXPECT_EQ(find(&h.s, c.query), c.exact) << c.name;
        EXPECT_EQ(partial(&h.s, c.query), c.partial) << c.name;
    }
}

TEST(RevOrderedSet, LongestSuffixWinsWhenPathMisses)
{
    // Stored 'b', 'ba', 'bac', 'bx', 'by', 'bz'. For 'qcab' the path meets
    // 'ab' (index 1) before 'cab' and keeps it.
    heap_set h(6, {"b", "ab", "cab", "xb", "yb", "zb"});
    EXPECT_EQ(partial(&h.s, "qcab"), 1);
    // Reversed, "bq" is compared with "bx", "ba" and "bac", none of them a prefix, so the answer
    // comes from the fallback to the longest suffix.
    EXPECT_EQ(partial(&h.s, "qb"), 0);
    EXPECT_EQ(partial(&h.s, "qa"), -1);

    // Stored 'a', 'ab', 'abc', 'c', 'ca'. For 'qba' the path goes through
    // 'abc', 'ca', 'c' and meets no member; 'a' and 'ba' are suffixes, and
    // the longer one is reported.
    heap_set g(5, {"a", "ba", "cba", "c", "ac"});
    ASSERT_EQ(stored(g.s, 1), "ab");
    EXPECT_EQ(partial(&g.s, "qba"), 1);
    EXPECT_EQ(partial(&g.s, "qa"), 0);
}

TEST(RevOrderedSet, EmptyMember)
{
    heap_set h(2, {""});
    // The empty string ends every query, the empty query included, so the partial search reports
    // it for each of these.
    for (const std::string q : {"", "a", "/var/www/x.php", "\xFF"})
        EXPECT_EQ(partial(&h.s, q), 0) << q;
    EXPECT_EQ(find(&h.s, ""), 0);
    EXPECT_EQ(find(&h.s, "a"), -1);
}

bool ends_with(const std::string &q, const std::string &m)
{
    // The size test must come first: with a longer member the subtraction would wrap, and compare
    // throws for a position past the end.
    return m.size() <= q.size() && q.compare(q.size() - m.size(), m.size(), m) == 0;
}

// The plain binary search of a suffix query: the first member on its path
// that is a suffix of the query, or -1.
int path_search(const qorv_rev_ordered_set &s, const std::string &q)
{
    // Reversed like the stored members, so that a suffix of the query becomes a prefix of rq.
    std::string rq(q.rbegin(), q.rend());
    uint32_t lo = 0, hi = s.count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        const std::string m = s.items[mid];
        // If rq is shorter than m, compare uses what there is and finds them unequal, so a member
        // longer than the query cannot match.
        if (rq.compare(0, m.size(), m) == 0)
            return static_cast<int>(mid);
        // The order has to be the set's own. std::string compares its characters as unsigned
        // bytes, which would put 0x90 after 'a' and send this search down another path.
        const auto *a = reinterpret_cast<const signed char *>(rq.data());
        const auto *b = reinterpret_cast<const signed char *>(m.data());
        if (std::lexicographical_compare(b, b + m.size(), a, a + rq.size()))
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// Random sets over a tiny alphabet (with a high byte), checked against plain
// scans: exact search finds exactly the members, partial search reports a
// member that is a suffix, and the longest one whenever any exists but the
// search path found none.
TEST(RevOrderedSet, AgreesWithPlainScans)
{
    std::mt19937 rng(7);
    const char alphabet[] = {'a', 'b', '/', '\x90'};
    auto word = [&](int max) {
        std::string w;
        // The length runs from 0 to max, so empty members and empty queries turn up as well.
        for (int n = rng() % (max + 1); n > 0; --n)
            w += alphabet[rng() % 4];
        return w;
    };
    for (int round = 0; round < 300; ++round) {
        heap_set h(40);
        std::vector<std::string> members;
        // At most 39 inserts into a set of capacity 40, so none is refused for lack of room.
        for (int i = rng() % 40; i > 0; --i) {
            std::string m = word(4);
            int idx = insert(&h.s, m);
            ASSERT_GE(idx, 0);
            ASSERT_EQ(stored(h.s, idx), std::string(m.rbegin(), m.rend()));
            // The plain list takes each word once, as the set does, so that the two counts can be
            // compared.
            if (std::find(members.begin(), members.end(), m) == members.end())
                members.push_back(m);
        }
        ASSERT_EQ(h.s.count, members.size());
        // Strictly ascending order also rules out duplicates. Starting at 1 skips sets with no
        // pair to compare.
        for (uint32_t i = 1; i < h.s.count; ++i) {
            const auto *a = reinterpret_cast<const signed char *>(h.s.items[i - 1]);
            const auto *b = reinterpret_cast<const signed char *>(h.s.items[i]);
            ASSERT_TRUE(std::lexicographical_compare(a, a + std::strlen(h.s.items[i - 1]), b,
                                                     b + std::strlen(h.s.items[i])));
        }
        for (int qn = 0; qn < 30; ++qn) {
            std::string q = word(7);
            bool member = std::find(members.begin(), members.end(), q) != members.end();
            int e = find(&h.s, q);
            EXPECT_EQ(e >= 0, member) << q;
            if (e >= 0) {
                EXPECT_EQ(stored(h.s, e), std::string(q.rbegin(), q.rend()));
            }
            size_t longest = 0;
            bool any = false;
            // The flag is needed besides the length, because an empty member is a valid suffix of
            // length 0.
            for (const auto &m : members)
                if (ends_with(q, m) && (!any || m.size() > longest)) {
                    longest = m.size();
                    any = true;
                }
            int p = partial(&h.s, q);
            if (!any) {
                EXPECT_EQ(p, -1) << q;
                continue;
            }
            ASSERT_GE(p, 0) << q;
            std::string got = stored(h.s, p);
            EXPECT_TRUE(ends_with(q, std::string(got.rbegin(), got.rend()))) << q;
            // If the halving path meets a suffix, that one is expected even when a longer member
            // exists; the longest is promised only when the path meets none.
            int on_path = path_search(h.s, q);
            if (on_path >= 0) {
                EXPECT_EQ(p, on_path) << q;
            } else {
                EXPECT_EQ(got.size(), longest) << q;
            }
        }
    }
}

struct region_mem {
    // The region's pointers are plain addresses into this vector, so it must not be resized once a
    // region has been set up in it.
    std::vector<unsigned char> mem = std::vector<unsigned char>(1 << 16);
    brp_region *region() { return reinterpret_cast<brp_region *>(mem.data()); }
};

TEST(RevOrderedSet, LivesInARegion)
{
    region_mem r;
    ASSERT_EQ(brp_malloc_init2(r.mem.data(), r.mem.size()), 0);
    // The record itself in a region block: no alignment.
    auto *rec = static_cast<qorv_rev_ordered_set *>(brp_malloc(r.region(), 24));
    ASSERT_NE(rec, nullptr);
    // Taken after the record is allocated. The equal figure at the end then shows that the array
    // and the strings were given back while the record stayed.
    uint64_t inuse_before = brp_get_inuse(r.region());
    qorv_initialize_rev_ordered_set(rec, 8, r.region());
    for (const char *m : {".htaccess", "config.php", "wp-config.php", ".env"})
        ASSERT_GE(qorv_rev_ordered_set_insert(rec, m, std::strlen(m)), 0) << m;
    // Stored "php.gifnoc", "php.gifnoc-pw", "sseccath.", "vne.".
    EXPECT_EQ(qorv_rev_ordered_find_partial(rec, "/srv/app/.env", 13), 3);
    EXPECT_EQ(qorv_rev_ordered_find(rec, "config.php", 10), 0);
    // Both "config.php" and "wp-config.php" end this query; the search starts at index 2, goes
    // left and meets the longer one at index 1.
    EXPECT_EQ(qorv_rev_ordered_find_partial(rec, "/srv/wp-config.php", 18), 1);
    EXPECT_EQ(qorv_rev_ordered_set_check_in_range(rec, r.mem.data(), r.mem.size()), 1);
    // Record, array of eight pointers and strings take 24 + 64 + 40 = 128 bytes, which cannot all
    // lie in the first 100.
    EXPECT_EQ(qorv_rev_ordered_set_check_in_range(rec, r.mem.data(), 100), 0);
    qorv_deallocated_rev_ordered_set(rec);
    uint32_t count;
    // The record may start at any address, so its count at offset 8 is copied out instead of being
    // read as a uint32_t.
    std::memcpy(&count, reinterpret_cast<unsigned char *>(rec) + 8, 4);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(brp_get_inuse(r.region()), inuse_before);
}

TEST(RevOrderedSet, RegionOutOfRoomRefusesWithoutWriting)
{
    std::vector<unsigned char> mem(256);
    auto *region = reinterpret_cast<brp_region *>(mem.data());
    ASSERT_EQ(brp_malloc_init2(mem.data(), mem.size()), 0);
    qorv_rev_ordered_set s;
    qorv_initialize_rev_ordered_set(&s, 100, region); // 800 bytes: no room
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(insert(&s, "a"), -1);
    qorv_deallocated_rev_ordered_set(&s);

    // Capacity 0 takes an empty array all the same: one request, one block.
    uint64_t requests;
    // Only the difference between the two readings is checked, so requests made earlier in this
    // test do not matter.
    std::memcpy(&requests, mem.data() + 40, 8);
    qorv_initialize_rev_ordered_set(&s, 0, region);
    uint64_t after;
    std::memcpy(&after, mem.data() + 40, 8);
    EXPECT_EQ(after, requests + 1);
    ASSERT_NE(s.items, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(s.items)[-1], 'U');
    EXPECT_EQ(insert(&s, "a"), -1);
    qorv_deallocated_rev_ordered_set(&s);

    qorv_initialize_rev_ordered_set(&s, 4, region); // array fits
    ASSERT_EQ(s.capacity, 4u);
    EXPECT_EQ(insert(&s, "a"), 0);
    // 300 characters exceed the whole region of 256 bytes. The failed insert must leave the count
    // and the earlier member as they were.
    EXPECT_EQ(insert(&s, std::string(300, 'x')), -1); // string does not
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(find(&s, "a"), 0);
    qorv_deallocated_rev_ordered_set(&s);
}

// Any corruption of a set in a region is either refused by the range check
// or leaves a set that can be searched without leaving the region.
TEST(RevOrderedSetCheck, CorruptedSetsAreRefusedOrSafe)
{
    region_mem r;
    // Resized before the region is set up, so no stored address can be left pointing at an old
    // buffer.
    r.mem.resize(2048);
    ASSERT_EQ(brp_malloc_init2(r.mem.data(), r.mem.size()), 0);
    auto *rec = static_cast<qorv_rev_ordered_set *>(brp_malloc(r.region(), 24));
    ASSERT_NE(rec, nullptr);
    qorv_initialize_rev_ordered_set(rec, 10, r.region());
    for (const char *m : {"a.php", "b.php", ".env", "x/cfg", "\xC3\xA9.inc", "", "zz"})
        ASSERT_GE(qorv_rev_ordered_set_insert(rec, m, std::strlen(m)), 0);
    std::vector<unsigned char> pristine = r.mem;
    uint32_t seed = 99;
    // Unsigned arithmetic wraps as intended, and the shift discards the low bits, which repeat
    // after a short cycle in a generator of this kind.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        // Copied back into the same memory, because the saved bytes contain addresses that hold
        // only there.
        std::memcpy(r.mem.data(), pristine.data(), pristine.size());
        for (int flips = 1 + rnd() % 3; flips > 0; --flips)
            r.mem[rnd() % r.mem.size()] ^= static_cast<unsigned char>(1u << (rnd() % 8));
        if (qorv_rev_ordered_set_check_in_range(rec, r.mem.data(), r.mem.size()) != 1)
            continue;
        ++accepted;
        // The results are ignored, since a changed set may answer differently; what matters is
        // that the searches stay inside the region.
        for (const char *q : {"/srv/a.php", "/x/cfg", "", "qq", "/b.php"}) {
            qorv_rev_ordered_find(rec, q, std::strlen(q));
            qorv_rev_ordered_find_partial(rec, q, std::strlen(q));
        }
    }
    // Without this the test would pass even if the check refused every round and no search ever
    // ran.
    EXPECT_GT(accepted, 0);
}

// A set laid out by hand: members 'b', 'ab', 'zb' stored as "b", "ba", "bz",
// record at an odd address.
struct hand_set {
    alignas(8) unsigned char b[96] = {};
    // Holds addresses into this same object, as do the items, so a copied hand_set would still
    // refer to the original's bytes.
    unsigned char *rec = b + 1;
    qorv_rev_ordered_set *set() { return reinterpret_cast<qorv_rev_ordered_set *>(rec); }
    void put_ptr(unsigned char *at, const void *p)
    {
        uintptr_t v = reinterpret_cast<uintptr_t>(p);
        std::memcpy(at, &v, 8);
    }
    hand_set()
    {
        unsigned char *items = b + 27; // 3 pointers, 27..50
        // The three strings start at 60, 62 and 65; the literal's own final NUL at 67 ends the
        // last one.
        std::memcpy(b + 60, "b\0ba\0bz", 8);
        put_ptr(rec, items);
        // The counts are 32-bit. The other bytes are zero, so on a little-endian machine setting
        // the lowest byte sets the value.
        rec[8] = 3;  // count
        rec[12] = 4; // capacity
        put_ptr(items, b + 60);
        put_ptr(items + 8, b + 62);
        put_ptr(items + 16, b + 65);
    }
};

TEST(RevOrderedSetCheck, HandMadeSetIsSearchedInPlace)
{
    hand_set h;
    EXPECT_EQ(qorv_rev_ordered_set_check_in_range(h.set(), h.b, sizeof h.b), 1);
    EXPECT_EQ(partial(h.set(), "xab"), 1);
    EXPECT_EQ(partial(h.set(), "qb"), 0);
    EXPECT_EQ(find(h.set(), "zb"), 2);
}

TEST(RevOrderedSetCheck, RefusesUnsoundSets)
{
    // Each spoiler breaks one rule of the layout. The array at 90 needs 24 bytes and would end at
    // 114, past 96; range 67 stops just before the last NUL. Byte 66 is the 'z' of "bz": 0x90
    // makes it sort before "ba", 'a' makes a second "ba", and a NUL leaves "b" after "ba".
    struct bad_case {
        const char *name;
        void (*spoil)(hand_set &);
        size_t range;
    } cases[] = {
        {"sound", [](hand_set &) {}, 96},
        {"count_over_capacity", [](hand_set &h) { h.rec[8] = 5; }, 96},
        {"array_outside", [](hand_set &h) { h.put_ptr(h.rec, h.b + 90); }, 96},
        {"string_outside", [](hand_set &h) { h.put_ptr(h.b + 27, h.b + 200); }, 96},
        {"string_unterminated", [](hand_set &) {}, 67},
        {"out_of_order", [](hand_set &h) { h.b[66] = '\x90'; }, 96},
        {"duplicate", [](hand_set &h) { h.b[66] = 'a'; }, 96},
        {"shorter_after_longer", [](hand_set &h) { h.b[66] = '\0'; }, 96},
        {"duplicate_pointer", [](hand_set &h) { h.put_ptr(h.b + 35, h.b + 60); }, 96},
    };
    for (const auto &c : cases) {
        // Built anew for each case, so that no damage carries over to the next.
        hand_set h;
        c.spoil(h);
        EXPECT_EQ(qorv_rev_ordered_set_check_in_range(h.set(), h.b, c.range),
                  std::strcmp(c.name, "sound") == 0 ? 1 : 0)
            << c.name;
    }
    // A zeroed record has a null array and no members, and the check accepts it.
    qorv_rev_ordered_set empty{};
    EXPECT_EQ(qorv_rev_ordered_set_check_in_range(&empty, &empty, 24), 1);
}

} // namespace
