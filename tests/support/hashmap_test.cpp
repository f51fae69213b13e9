#include "support/hashmap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace drav {
namespace {

TEST(HashTable, CapacityAndGrowthFollowThePrimeList)
{
  string_map<int> t(0);
  EXPECT_EQ(t.capacity, 13);
  EXPECT_EQ(t.grow_at, 9);
  for (int i = 0; i < 9; ++i)
    hash_table_store(t, std::to_string(i), i);
  EXPECT_EQ(t.capacity, 13);
  hash_table_store(t, "9", 9);
  EXPECT_EQ(t.capacity, 29);

  string_map<int> ten(10);
  EXPECT_EQ(ten.capacity, 19);
  EXPECT_EQ(ten.grow_at, 14);

  // Doubling picks the first listed prime of at least twice the size.
  std::vector<int> seen{13};
  string_map<int> g(0);
  for (int i = 0; i < 200; ++i) {
    hash_table_store(g, std::to_string(i), i);
    if (g.capacity != seen.back())
      seen.push_back(g.capacity);
  }
  EXPECT_EQ(seen, (std::vector<int>{13, 29, 59, 149, 347}));
}

TEST(HashTable, TextHashes)
{
  EXPECT_EQ(hash_text(""), 0u);
  EXPECT_EQ(hash_text("a"), 97u);
  EXPECT_EQ(hash_text("ab"), 97u * 31 + 98);
  // Bytes from 0x80 count as negative in the case-sensitive hash only.
  EXPECT_EQ(hash_text("\xe9"), static_cast<std::uint32_t>(-23));
  EXPECT_EQ(hash_text_nocase("\xe9"), 0xe9u);
  EXPECT_EQ(hash_text_nocase("AbC"), hash_text("abc"));
}

TEST(HashTable, StoreReplacesKeyAndValue)
{
  string_map_nocase<int> nocase(0);
  hash_table_store(nocase, "ABC", 1);
  hash_table_store(nocase, "abc", 2);
  EXPECT_EQ(hash_table_entries(nocase), 1);
  const std::string* key = nullptr;
  int* value = nullptr;
  ASSERT_TRUE(hash_table_lookup_pair(nocase, "aBc", &key, &value));
  EXPECT_EQ(*key, "abc");
  EXPECT_EQ(*value, 2);

  string_map<int> exact(0);
  hash_table_store(exact, "ABC", 1);
  hash_table_store(exact, "abc", 2);
  EXPECT_EQ(hash_table_entries(exact), 2);
  EXPECT_EQ(hash_table_lookup(exact, "aBc"), nullptr);
}

TEST(HashTable, NullValueIsPresent)
{
  string_map<const char*> t(0);
  hash_table_store(t, "k", nullptr);
  EXPECT_TRUE(hash_table_has(t, "k"));
  ASSERT_NE(hash_table_lookup(t, "k"), nullptr);
  EXPECT_EQ(*hash_table_lookup(t, "k"), nullptr);
}

TEST(HashTable, TextSet)
{
  text_set s(0);
  EXPECT_TRUE(text_set_insert(s, "a"));
  EXPECT_FALSE(text_set_insert(s, "a"));
  EXPECT_TRUE(text_set_insert(s, "b"));
  EXPECT_TRUE(text_set_has(s, "a"));
  EXPECT_FALSE(text_set_has(s, "c"));
  std::vector<std::string> list;
  text_set_to_list(s, list);
  // Slot order: "a" hashes to 97 % 13 = 6, "b" to 7.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

// Integer keys chosen to share home slots and to wrap from the last slot to
// the first, so that removal has to re-place entries across the end.
struct forced_key {
  using arg = int;
  static std::uint32_t hash(int k) { return static_cast<std::uint32_t>(k / 100); }
  static bool equal(int a, int b) { return a == b; }
};

TEST(HashTable, DropKeepsWrappedClusterReachable)
{
  hash_table<int, int, forced_key> t(0);  // 13 slots
  // Three keys at home 11, two at home 12, one at home 0: the cluster runs
  // 11, 12, 0, 1, 2, 3.
  const int keys[] = {1100, 1101, 1102, 1200, 1201, 0};
  for (int k : keys)
    hash_table_store(t, k, k);
  EXPECT_EQ(t.slots[0].key, 1102);
  EXPECT_EQ(t.slots[3].key, 0);
  for (int victim : keys) {
    auto copy = t;
    ASSERT_TRUE(hash_table_drop(copy, victim));
    EXPECT_FALSE(hash_table_drop(copy, victim));
    EXPECT_EQ(hash_table_entries(copy), 5);
    for (int k : keys)
      if (k != victim) {
        SCOPED_TRACE(testing::Message() << "dropped " << victim << ", looking for " << k);
        ASSERT_NE(hash_table_lookup(copy, k), nullptr);
        EXPECT_EQ(*hash_table_lookup(copy, k), k);
      }
  }
  EXPECT_FALSE(hash_table_drop(t, 999));
  EXPECT_EQ(hash_table_entries(t), 6);
}

TEST(HashTable, VisitRevisitsEntryMovedIntoDroppedSlot)
{
  hash_table<int, int, forced_key> t(0);
  for (int k : {500, 501, 502, 700})
    hash_table_store(t, k, k);
  std::vector<int> seen;
  hash_table_visit(t, [&](const int& key, int&) {
    seen.push_back(key);
    if (key / 100 == 5)
      hash_table_drop(t, key);
    return 0;
  });
  EXPECT_EQ(seen, (std::vector<int>{500, 501, 502, 700}));
  EXPECT_EQ(hash_table_entries(t), 1);
  EXPECT_TRUE(hash_table_has(t, 700));

  // A non-zero result stops the walk and is returned.
  int calls = 0;
  EXPECT_EQ(hash_table_visit(t, [&](const int&, int&) { return ++calls * 7; }), 7);
  EXPECT_EQ(calls, 1);
}

// Random stores, drops and lookups against std::unordered_map, with a key
// space small enough that drops hit and clusters form, and large enough
// that the table grows several times.
TEST(HashTable, AgreesWithOracleOverRandomOperations)
{
  struct row {
    int key_space;
    int operations;
    unsigned seed;
  };
  const row rows[] = {{20, 2000, 1}, {500, 20000, 2}, {5000, 50000, 3}, {64, 10000, 4}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "key space " << r.key_space << ", seed " << r.seed);
    std::mt19937 rng(r.seed);
    string_map<int> table(0);
    std::unordered_map<std::string, int> oracle;
    for (int op = 0; op < r.operations; ++op) {
      std::string key = "k" + std::to_string(static_cast<int>(rng() % r.key_space));
      switch (rng() % 3) {
        case 0:
          hash_table_store(table, key, op);
          oracle[key] = op;
          break;
        case 1:
          ASSERT_EQ(hash_table_drop(table, key), oracle.erase(key) == 1);
          break;
        default: {
          int* v = hash_table_lookup(table, key);
          auto it = oracle.find(key);
          ASSERT_EQ(v != nullptr, it != oracle.end());
          if (v) {
            ASSERT_EQ(*v, it->second);
          }
        }
      }
      ASSERT_EQ(hash_table_entries(table), static_cast<int>(oracle.size()));
    }
    // Every key the oracle holds is found, and iteration reports exactly
    // the oracle's entries.
    std::unordered_map<std::string, int> walked;
    hash_cursor<string_map<int>> cur;
    hash_table_cursor(table, cur);
    while (hash_table_next(cur))
      walked[*cur.key] = *cur.value;
    EXPECT_EQ(walked, oracle);
    EXPECT_LE(table.used, table.grow_at);
  }
}

}  // namespace
}  // namespace drav
