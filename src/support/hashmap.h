// The one hash table of the program: open addressing with linear probing,
// capacities from a fixed list of primes, growth at 75 % load, and removal
// that re-places the rest of the probe cluster (no deletion markers; tables
// never shrink). Every map and set of the program is an instance of it.
//
// The order of the slots is visible to callers (files written from a table
// follow it), so it is fully determined by the hash values and the capacity:
// key K lives in the first free slot at or after hash(K) mod capacity.
//
// Keys and values are stored by value in the slots. Text keys are owned
// std::string copies looked up through std::string_view, so a lookup never
// allocates. Pointer values stay owned by the caller unless the value type
// owns (std::unique_ptr).
//
// Typical use:
//   string_map<cookie_chain*> jar(0);            // case-sensitive text keys
//   string_map_nocase<addr_list*> hosts(0);      // ASCII case-insensitive
//   address_map<int, transport_entry> by_fd(0);  // integer or pointer keys
//   text_set visited(0);                         // a set of owned strings
//   hash_table_store(jar, "example.com", chain);
//   if (cookie_chain** c = hash_table_lookup(jar, host)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace drav {

// ---------------------------------------------------------------------------
// Hash and equality functions.

// h = first char (signed), then h = h * 31 + c for the rest; 0 for "".
std::uint32_t hash_text(std::string_view text);
// The same over the ASCII lower-case mapping, characters taken as unsigned.
std::uint32_t hash_text_nocase(std::string_view text);
bool text_equal(std::string_view a, std::string_view b);
bool text_equal_nocase(std::string_view a, std::string_view b);
// Integer mix of the low 32 bits of a pointer or integer key.
std::uint32_t hash_address(std::uint32_t a);

// Key traits: ARG is what lookups take; HASH and EQUAL compare a stored key
// with an argument.
struct text_key {
  using arg = std::string_view;
  static std::uint32_t hash(std::string_view k) { return hash_text(k); }
  static bool equal(std::string_view a, std::string_view b) { return text_equal(a, b); }
};

struct text_key_nocase {
  using arg = std::string_view;
  static std::uint32_t hash(std::string_view k) { return hash_text_nocase(k); }
  static bool equal(std::string_view a, std::string_view b) { return text_equal_nocase(a, b); }
};

// Identity keys: integers (descriptors) or pointers.
template <class K> struct address_key {
  using arg = K;
  static std::uint32_t hash(K k)
  {
    if constexpr (std::is_pointer_v<K>)
      return hash_address(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(k)));
    else
      return hash_address(static_cast<std::uint32_t>(k));
  }
  static bool equal(K a, K b) { return a == b; }
};

// ---------------------------------------------------------------------------
// Internals shared by every instance.

inline constexpr int hash_table_prime_count = 71;
extern const int hash_table_primes[hash_table_prime_count];

// Position of the first prime at or after FROM that is at least WANTED.
// Ends the program when there is none (more than about 1.6e9 entries).
int hash_table_prime_index(std::int64_t wanted, int from);

// ---------------------------------------------------------------------------
// The table.

template <class Key, class Value, class Traits> struct hash_table {
  using key_type = Key;
  using value_type = Value;
  struct slot {
    Key key{};
    Value value{};
    std::uint32_t hash = 0;  // kept so growth and removal never rehash texts
    bool full = false;
  };

  std::vector<slot> slots;
  int capacity = 0;
  int used = 0;
  int grow_at = 0;      // the next new key grows the table once used reaches this
  int prime_index = 0;  // position in the prime list just after capacity

  // Room for EXPECTED_ITEMS without growing: 0 gives 13 slots, growth after 9.
  explicit hash_table(int expected_items = 0)
  {
    int i = hash_table_prime_index(static_cast<std::int64_t>(expected_items / 0.75 + 1), 0);
    capacity = hash_table_primes[i];
    prime_index = i + 1;
    grow_at = static_cast<int>(capacity * 0.75);
    slots.resize(static_cast<std::size_t>(capacity));
  }
};

template <class V> using string_map = hash_table<std::string, V, text_key>;
template <class V> using string_map_nocase = hash_table<std::string, V, text_key_nocase>;
template <class K, class V> using address_map = hash_table<K, V, address_key<K>>;
// String sets: owned copies of the strings as keys, the value is always true.
using text_set = hash_table<std::string, bool, text_key>;
using text_set_nocase = hash_table<std::string, bool, text_key_nocase>;

// Iteration state: positioned by hash_table_cursor, advanced by
// hash_table_next, which points KEY and VALUE at the entry it reports.
template <class Table> struct hash_cursor {
  Table* table = nullptr;
  int next = 0;
  const typename Table::key_type* key = nullptr;
  typename Table::value_type* value = nullptr;
};

namespace hash_detail {

inline int next_slot(int i, int capacity)
{
  return i + 1 == capacity ? 0 : i + 1;
}

// The slot holding an equal key, or the empty slot where it would go.
template <class K, class V, class T>
int find_slot(const hash_table<K, V, T>& t, typename T::arg key, std::uint32_t h)
{
  int i = static_cast<int>(h % static_cast<std::uint32_t>(t.capacity));
  while (t.slots[static_cast<std::size_t>(i)].full) {
    if (T::equal(t.slots[static_cast<std::size_t>(i)].key, key))
      return i;
    i = next_slot(i, t.capacity);
  }
  return i;
}

template <class K, class V, class T> void grow(hash_table<K, V, T>& t)
{
  int i = hash_table_prime_index(static_cast<std::int64_t>(t.capacity) * 2, t.prime_index);
  int capacity = hash_table_primes[i];
  std::vector<typename hash_table<K, V, T>::slot> fresh(static_cast<std::size_t>(capacity));
  for (auto& s : t.slots) {
    if (!s.full)
      continue;
    int j = static_cast<int>(s.hash % static_cast<std::uint32_t>(capacity));
    while (fresh[static_cast<std::size_t>(j)].full)
      j = next_slot(j, capacity);
    fresh[static_cast<std::size_t>(j)] = std::move(s);
  }
  t.slots = std::move(fresh);
  t.capacity = capacity;
  t.prime_index = i + 1;
  t.grow_at = static_cast<int>(capacity * 0.75);
}

}  // namespace hash_detail

// ---------------------------------------------------------------------------
// Operations.

// The value stored for an equal key, or null. The pointer is valid until the
// next store or drop.
template <class K, class V, class T>
V* hash_table_lookup(hash_table<K, V, T>& t, typename T::arg key)
{
  auto& s = t.slots[static_cast<std::size_t>(hash_detail::find_slot(t, key, T::hash(key)))];
  return s.full ? &s.value : nullptr;
}
template <class K, class V, class T>
const V* hash_table_lookup(const hash_table<K, V, T>& t, typename T::arg key)
{
  const auto& s = t.slots[static_cast<std::size_t>(hash_detail::find_slot(t, key, T::hash(key)))];
  return s.full ? &s.value : nullptr;
}

// True when found; the stored key and value are written out where the
// pointers are not null.
template <class K, class V, class T>
bool hash_table_lookup_pair(hash_table<K, V, T>& t, typename T::arg key, const K** stored_key,
                            V** value)
{
  auto& s = t.slots[static_cast<std::size_t>(hash_detail::find_slot(t, key, T::hash(key)))];
  if (!s.full)
    return false;
  if (stored_key)
    *stored_key = &s.key;
  if (value)
    *value = &s.value;
  return true;
}

template <class K, class V, class T>
bool hash_table_has(const hash_table<K, V, T>& t, typename T::arg key)
{
  return t.slots[static_cast<std::size_t>(hash_detail::find_slot(t, key, T::hash(key)))].full;
}

// Adds the pair, or replaces both the key and the value of an equal stored
// key (in a case-insensitive table the stored spelling changes too).
template <class K, class V, class T>
void hash_table_store(hash_table<K, V, T>& t, std::type_identity_t<K> key,
                      std::type_identity_t<V> value)
{
  std::uint32_t h = T::hash(key);
  int i = hash_detail::find_slot(t, key, h);
  auto* s = &t.slots[static_cast<std::size_t>(i)];
  if (!s->full && t.used >= t.grow_at) {
    hash_detail::grow(t);
    i = hash_detail::find_slot(t, key, h);
    s = &t.slots[static_cast<std::size_t>(i)];
  }
  if (!s->full)
    ++t.used;
  s->key = std::move(key);
  s->value = std::move(value);
  s->hash = h;
  s->full = true;
}

// Removes the entry of an equal key; false (and no change) when absent.
// KEY must not be used afterwards when it refers into the table itself.
template <class K, class V, class T>
bool hash_table_drop(hash_table<K, V, T>& t, typename T::arg key)
{
  using slot = typename hash_table<K, V, T>::slot;
  int i = hash_detail::find_slot(t, key, T::hash(key));
  if (!t.slots[static_cast<std::size_t>(i)].full)
    return false;
  t.slots[static_cast<std::size_t>(i)] = slot{};
  --t.used;
  // Every entry after the hole in its cluster must stay reachable from its
  // home slot: move it back into the first hole its probe would meet.
  for (int j = hash_detail::next_slot(i, t.capacity); t.slots[static_cast<std::size_t>(j)].full;
       j = hash_detail::next_slot(j, t.capacity)) {
    slot& moving = t.slots[static_cast<std::size_t>(j)];
    int h = static_cast<int>(moving.hash % static_cast<std::uint32_t>(t.capacity));
    while (h != j && t.slots[static_cast<std::size_t>(h)].full)
      h = hash_detail::next_slot(h, t.capacity);
    if (h != j) {
      t.slots[static_cast<std::size_t>(h)] = std::move(moving);
      moving = slot{};
    }
  }
  return true;
}

template <class K, class V, class T> int hash_table_entries(const hash_table<K, V, T>& t)
{
  return t.used;
}

// Calls FN(const K& key, V& value) -> int for every entry in slot order and
// stops at the first non-zero result, which it returns (0 otherwise). FN may
// drop the entry it is given (and then must not touch KEY or VALUE again); an
// entry moved into that slot by the drop is visited next. FN must not store.
template <class K, class V, class T, class Fn> int hash_table_visit(hash_table<K, V, T>& t, Fn&& fn)
{
  for (int i = 0; i < t.capacity;) {
    auto& s = t.slots[static_cast<std::size_t>(i)];
    if (!s.full) {
      ++i;
      continue;
    }
    int before = t.used;
    int r = fn(static_cast<const K&>(s.key), s.value);
    if (r != 0)
      return r;
    if (!(t.used < before && s.full))
      ++i;
  }
  return 0;
}

template <class K, class V, class T>
void hash_table_cursor(hash_table<K, V, T>& t, hash_cursor<hash_table<K, V, T>>& cur)
{
  cur.table = &t;
  cur.next = 0;
  cur.key = nullptr;
  cur.value = nullptr;
}

// True with the next entry in CUR.key and CUR.value; false at the end.
template <class Table> bool hash_table_next(hash_cursor<Table>& cur)
{
  while (cur.next < cur.table->capacity) {
    auto& s = cur.table->slots[static_cast<std::size_t>(cur.next++)];
    if (s.full) {
      cur.key = &s.key;
      cur.value = &s.value;
      return true;
    }
  }
  return false;
}

// Destroys every key and value; the table keeps its capacity.
template <class K, class V, class T> void hash_table_free_all(hash_table<K, V, T>& t)
{
  for (auto& s : t.slots)
    s = typename hash_table<K, V, T>::slot{};
  t.used = 0;
}

// String sets. Insert stores a copy unless an equal string is present, and
// returns true when it added one.
template <class T>
bool text_set_insert(hash_table<std::string, bool, T>& set, std::string_view text)
{
  if (hash_table_has(set, text))
    return false;
  hash_table_store(set, std::string(text), true);
  return true;
}

template <class T>
bool text_set_has(const hash_table<std::string, bool, T>& set, std::string_view text)
{
  return hash_table_has(set, text);
}

// Appends every member to OUT in slot order.
template <class T>
void text_set_to_list(const hash_table<std::string, bool, T>& set, std::vector<std::string>& out)
{
  out.reserve(out.size() + static_cast<std::size_t>(set.used));
  for (const auto& s : set.slots)
    if (s.full)
      out.push_back(s.key);
}

}  // namespace drav
