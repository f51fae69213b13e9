#include "recursive/html-parse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/ascii.h"

namespace drav {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Pool copy operations.
constexpr int POOL_DOWNCASE = 1;
constexpr int POOL_DECODE = 2;
constexpr int POOL_TRIM = 4;

bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_name_char(char c)
{
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && c != '=' && c != '>' && c != '/';
}

bool is_printable(char c)
{
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e;
}

// Tag names and attribute values of one tag. The first 256 bytes live in the
// record itself so that ordinary tags cost no allocation.
struct pool {
  char fixed[256];
  std::vector<char> heap;
  char* contents = fixed;
  std::size_t size = sizeof fixed;
  std::size_t tail = 0;
  bool on_heap = false;
};

void pool_reserve(pool& p, std::size_t more)
{
  if (p.tail + more <= p.size)
    return;
  std::size_t n = p.size;
  while (n < p.tail + more)
    n *= 2;
  if (!p.on_heap) {
    p.heap.resize(n);
    std::memcpy(p.heap.data(), p.fixed, p.tail);
    p.on_heap = true;
  } else {
    p.heap.resize(n);
  }
  p.contents = p.heap.data();
  p.size = n;
}

// Copies [BEG, END) into the pool as OPS say; returns the copy's offset.
std::size_t pool_copy(pool& p, const char* beg, const char* end, int ops)
{
  if (ops & POOL_TRIM) {
    while (beg < end && is_blank(*beg))
      ++beg;
    while (end > beg && is_blank(end[-1]))
      --end;
  }
  pool_reserve(p, static_cast<std::size_t>(end - beg) + 1);
  const std::size_t start = p.tail;
  char* to = p.contents + p.tail;
  if (ops & POOL_DECODE) {
    const char* from = beg;
    while (from < end) {
      if (*from == '&') {
        const int c = decode_html_entity(from, end);
        if (c >= 0) {
          *to++ = static_cast<char>(c);
          continue;
        }
        *to++ = *from++;
      } else if ((ops & POOL_TRIM) && (*from == '\r' || *from == '\n')) {
        ++from;
      } else {
        *to++ = *from++;
      }
    }
  } else {
    std::memcpy(to, beg, static_cast<std::size_t>(end - beg));
    to += end - beg;
  }
  *to = '\0';
  if (ops & POOL_DOWNCASE)
    for (char* q = p.contents + start; q < to; ++q)
      *q = c_tolower(*q);
  p.tail = static_cast<std::size_t>(to - p.contents) + 1;
  return start;
}

// A growing array whose first N items live in place, so that ordinary tags
// cost no allocation.
template <class T, std::size_t N> struct small_array {
  T fixed[N];
  std::vector<T> heap;
  T* items = fixed;
  std::size_t capacity = N;
  std::size_t count = 0;
};

template <class T, std::size_t N> T& append_item(small_array<T, N>& a)
{
  if (a.count == a.capacity) {
    const std::size_t n = a.capacity * 2;
    if (a.items == a.fixed) {
      a.heap.resize(n);
      std::copy(a.fixed, a.fixed + a.count, a.heap.begin());
    } else {
      a.heap.resize(n);
    }
    a.items = a.heap.data();
    a.capacity = n;
  }
  a.items[a.count] = T{};
  return a.items[a.count++];
}

// Where a kept attribute's name and value lie in the text. They are copied
// into the pool only once the tag is known to be complete: a tag that backs
// out may be read again from a later "<", and copying its text each time
// would cost the square of its length.
struct attr_source {
  std::size_t name_b = 0, name_e = 0, val_b = 0, val_e = 0;
  int ops = 0;
};

// The position of the next C at or after a start, remembered so that many
// searches from nearby starts cost no more than one: a hostile page cannot
// make the scanner look for the same quote across the same stretch twice.
struct next_cache {
  std::size_t from = NONE;  // searched from here ...
  std::size_t at = NONE;    // ... and found here (NONE: not before the end)
  bool valid = false;
};

enum attr_outcome : int { AO_END, AO_BACKOUT, AO_ABANDON, AO_EOF };

// The states of the declaration machine.
enum decl_state : int {
  DS_START,
  DS_DEFAULT,
  DS_NAME,
  DS_DASH1,
  DS_DASH2,
  DS_COMMENT,
  DS_DASH3,
  DS_DASH4,
  DS_QUOTE_OPEN,
  DS_QUOTED,
  DS_QUOTE_CLOSE,
};

// Declarations are checked at every CHECKPOINT-th position: a run that
// reaches a checkpoint in a state from which an earlier run failed fails too,
// since the machine depends on nothing but the position and the state.
constexpr std::size_t CHECKPOINT = 64;

// Backed-out tags shorter than this are not worth remembering: rescanning
// them costs at most this much per later "<" inside them.
constexpr std::size_t REMEMBER_SPAN = 64;

struct scanner {
  const char* text = nullptr;
  std::size_t size = 0;
  int flags = 0;
  const html_name_set* tags = nullptr;
  const html_name_set* attrs = nullptr;
  tag_callback callback = nullptr;
  void* arg = nullptr;

  pool names;
  small_array<tag_attr, 8> attributes;
  small_array<attr_source, 8> sources;

  // The wanted values of the current tag that were too long to keep.
  int long_values = 0;
  std::size_t long_value_at = 0;

  next_cache quote_dq, quote_sq, line_feed, greater;
  // A run of name characters already measured: starts in it end where it ends.
  std::size_t tag_run_from = NONE, tag_run_end = NONE;
  std::size_t attr_run_from = NONE, attr_run_end = NONE;
  // No "-->" occurs at or after this position.
  std::size_t no_comment_end_from = NONE;
  // Attribute-loop positions from which a tag is known to back out.
  std::vector<std::uint64_t> dead_tops;
  // Declaration states known to fail, one bit per state and quote at each checkpoint.
  std::vector<std::uint32_t> dead_decl;
};

std::size_t find_char(scanner& s, next_cache& c, char ch, std::size_t p)
{
  if (p >= s.size)
    return NONE;
  if (c.valid && p >= c.from && (c.at == NONE || p <= c.at))
    return c.at;
  std::size_t limit = s.size;
  bool reuse = c.valid && p < c.from;
  if (reuse)
    limit = c.from;
  const void* hit = std::memchr(s.text + p, ch, limit - p);
  std::size_t at;
  if (hit != nullptr)
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - s.text);
  else if (reuse)
    at = c.at;
  else
    at = NONE;
  c.from = p;
  c.at = at;
  c.valid = true;
  return at;
}

std::size_t name_run_end(const scanner& s, std::size_t p, std::size_t& from, std::size_t& end)
{
  if (from != NONE && p >= from && p < end)
    return end;
  std::size_t q = p;
  while (q < s.size && is_name_char(s.text[q]))
    ++q;
  if (q > p) {
    from = p;
    end = q;
  }
  return q;
}

std::size_t skip_blanks(const scanner& s, std::size_t p)
{
  while (p < s.size && is_blank(s.text[p]))
    ++p;
  return p;
}

bool top_is_dead(const scanner& s, std::size_t p)
{
  return !s.dead_tops.empty() && (s.dead_tops[p / 64] >> (p % 64) & 1) != 0;
}

void mark_top_dead(scanner& s, std::size_t p)
{
  if (s.dead_tops.empty())
    s.dead_tops.assign(s.size / 64 + 1, 0);
  s.dead_tops[p / 64] |= std::uint64_t{1} << (p % 64);
}

// --- Declarations and comments ---------------------------------------------

std::uint32_t decl_bit(decl_state st, char quote)
{
  return std::uint32_t{1} << (st * 2 + (quote == '\'' ? 1 : 0));
}

// Runs the declaration machine from "!" at P. Returns the position after the
// closing ">" or NONE on failure. With MARK, records every checkpoint state of
// the run as failing (the caller knows it fails).
std::size_t run_declaration(scanner& s, std::size_t p, bool mark)
{
  decl_state st = DS_START;
  char quote = 0;
  for (;;) {
    if (p >= s.size)
      return NONE;
    if (p % CHECKPOINT == 0) {
      const std::size_t cp = p / CHECKPOINT;
      const std::uint32_t bit = decl_bit(st, quote);
      if (mark) {
        if (s.dead_decl.empty())
          s.dead_decl.assign(s.size / CHECKPOINT + 1, 0);
        if (s.dead_decl[cp] & bit)
          return NONE;
        s.dead_decl[cp] |= bit;
      } else if (!s.dead_decl.empty() && (s.dead_decl[cp] & bit)) {
        return NONE;
      }
    }
    const char ch = s.text[p];
    switch (st) {
      case DS_START:
        if (ch != '!')
          return NONE;
        ++p;
        st = DS_DEFAULT;
        break;
      case DS_DEFAULT:
        if (is_blank(ch))
          ++p;
        else if (ch == '-')
          st = DS_DASH1;
        else if (ch == '"' || ch == '\'')
          st = DS_QUOTE_OPEN;
        else if (ch == '>')
          return p + 1;
        else if (is_name_char(ch))
          st = DS_NAME;
        else
          return NONE;
        break;
      case DS_NAME:
        if (ch == '-')
          st = DS_DASH1;
        else if (is_name_char(ch))
          ++p;
        else
          st = DS_DEFAULT;
        break;
      case DS_DASH1:
        ++p;
        st = DS_DASH2;
        break;
      case DS_DASH2:
        if (ch != '-')
          return NONE;
        ++p;
        st = DS_COMMENT;
        break;
      case DS_COMMENT:
        if (ch == '-')
          st = DS_DASH3;
        else
          ++p;
        break;
      case DS_DASH3:
        ++p;
        st = DS_DASH4;
        break;
      case DS_DASH4:
        if (ch == '-') {
          ++p;
          st = DS_DEFAULT;
        } else {
          st = DS_COMMENT;
        }
        break;
      case DS_QUOTE_OPEN:
        quote = ch;
        ++p;
        st = DS_QUOTED;
        break;
      case DS_QUOTED:
        if (ch == quote)
          st = DS_QUOTE_CLOSE;
        else
          ++p;
        break;
      case DS_QUOTE_CLOSE:
        ++p;
        st = DS_DEFAULT;
        break;
    }
  }
}

std::size_t find_comment_end(scanner& s, std::size_t from)
{
  if (s.no_comment_end_from != NONE && from >= s.no_comment_end_from)
    return NONE;
  std::size_t p = from;
  while (p + 3 <= s.size) {
    const void* hit = std::memchr(s.text + p, '-', s.size - p);
    if (hit == nullptr)
      break;
    p = static_cast<std::size_t>(static_cast<const char*>(hit) - s.text);
    if (p + 3 <= s.size && s.text[p + 1] == '-' && s.text[p + 2] == '>')
      return p + 3;
    ++p;
  }
  s.no_comment_end_from = from;
  return NONE;
}

// P is at "!". Returns where scanning goes on.
std::size_t skip_declaration(scanner& s, std::size_t p)
{
  if (!(s.flags & HTP_STRICT_COMMENTS) && p + 2 < s.size && s.text[p + 1] == '-' &&
      s.text[p + 2] == '-') {
    const std::size_t end = find_comment_end(s, p + 3);
    return end == NONE ? p + 1 : end;
  }
  const std::size_t end = run_declaration(s, p, false);
  if (end != NONE)
    return end;
  run_declaration(s, p, true);
  return p + 1;
}

// --- Tags -------------------------------------------------------------------

bool attr_wanted(const scanner& s, std::string_view name)
{
  return s.attrs == nullptr || name_set_find(*s.attrs, name) >= 0;
}

// Reads a quoted value whose opening quote is at P. On AO_END, VALUE_END is
// the closing quote; on AO_ABANDON, it is the ">" that ended the attempt.
attr_outcome read_quoted(scanner& s, std::size_t p, std::size_t& value_end)
{
  const char q = s.text[p];
  next_cache& qc = q == '"' ? s.quote_dq : s.quote_sq;
  const std::size_t close = find_char(s, qc, q, p + 1);
  const std::size_t lf = find_char(s, s.line_feed, '\n', p + 1);
  if (lf != NONE && (close == NONE || lf < close)) {
    const std::size_t gt = find_char(s, s.greater, '>', p + 1);
    if (gt != NONE && (close == NONE || gt < close)) {
      value_end = gt;
      return AO_ABANDON;
    }
  }
  if (close == NONE)
    return AO_EOF;
  value_end = close;
  return AO_END;
}

// The attribute loop from P to the tag's end. On AO_END, P is at the ">";
// on AO_ABANDON, at the ">" where scanning resumes. With MARK nothing is
// kept and every loop position is recorded as backing out.
attr_outcome attribute_loop(scanner& s, std::size_t& p, bool wanted, bool mark)
{
  for (;;) {
    p = skip_blanks(s, p);
    if (p >= s.size)
      return AO_EOF;
    if (mark) {
      if (top_is_dead(s, p))
        return AO_BACKOUT;
      mark_top_dead(s, p);
    } else if (top_is_dead(s, p)) {
      return AO_BACKOUT;
    }
    char c = s.text[p];
    if (c == '/') {
      p = skip_blanks(s, p + 1);
      if (p >= s.size)
        return AO_EOF;
      return s.text[p] == '>' ? AO_END : AO_BACKOUT;
    }
    if (c == '>')
      return AO_END;
    const std::size_t name_b = p;
    const std::size_t name_e = name_run_end(s, p, s.attr_run_from, s.attr_run_end);
    if (name_e == name_b)
      return AO_BACKOUT;
    p = skip_blanks(s, name_e);
    if (p >= s.size)
      return AO_EOF;
    c = s.text[p];
    std::size_t raw_b, raw_e, val_b, val_e;
    int ops;
    if (c == '=') {
      p = skip_blanks(s, p + 1);
      if (p >= s.size)
        return AO_EOF;
      c = s.text[p];
      if (c == '"' || c == '\'') {
        std::size_t close;
        const attr_outcome r = read_quoted(s, p, close);
        if (r == AO_ABANDON)
          p = close;
        if (r != AO_END)
          return r;
        raw_b = p;
        raw_e = close + 1;
        val_b = p + 1;
        val_e = close;
        ops = POOL_DECODE | ((s.flags & HTP_TRIM_VALUES) ? POOL_TRIM : 0);
        p = raw_e;
      } else {
        std::size_t e = p;
        while (e < s.size && !is_blank(s.text[e]) && s.text[e] != '>')
          ++e;
        if (e == p)
          return AO_BACKOUT;
        if (e >= s.size)
          return AO_EOF;
        raw_b = val_b = p;
        raw_e = val_e = e;
        ops = POOL_DECODE;
        p = e;
      }
    } else if (is_printable(c)) {
      raw_b = val_b = name_b;
      raw_e = val_e = name_e;
      ops = POOL_DOWNCASE;
    } else {
      return AO_BACKOUT;
    }
    if (!wanted || mark || name_e - name_b > HTML_VALUE_MAX ||
        !attr_wanted(s, std::string_view(s.text + name_b, name_e - name_b)))
      continue;
    if (val_e - val_b > HTML_VALUE_MAX) {
      if (s.long_values++ == 0)
        s.long_value_at = val_b;
      continue;
    }
    attr_source& src = append_item(s.sources);
    src = attr_source{name_b, name_e, val_b, val_e, ops};
    tag_attr& a = append_item(s.attributes);
    a.raw_begin = raw_b;
    a.raw_size = raw_e - raw_b;
  }
}

void report_tag(scanner& s, std::size_t start, std::size_t end, std::size_t name_b,
                std::size_t name_e, bool is_end)
{
  pool_copy(s.names, s.text + name_b, s.text + name_e, POOL_DOWNCASE);
  for (std::size_t i = 0; i < s.attributes.count; ++i) {
    const attr_source& src = s.sources.items[i];
    tag_attr& a = s.attributes.items[i];
    a.name_index = pool_copy(s.names, s.text + src.name_b, s.text + src.name_e, POOL_DOWNCASE);
    a.value_index = pool_copy(s.names, s.text + src.val_b, s.text + src.val_e, src.ops);
  }
  for (std::size_t i = 0; i < s.attributes.count; ++i) {
    tag_attr& a = s.attributes.items[i];
    a.name = s.names.contents + a.name_index;
    a.value = s.names.contents + a.value_index;
  }
  tag_info t;
  t.name = s.names.contents;
  t.is_end_tag = is_end;
  t.attr_count = static_cast<int>(s.attributes.count);
  t.attrs = s.attributes.items;
  t.start = start;
  t.end = end;
  t.long_values = s.long_values;
  t.long_value_at = s.long_value_at;
  s.callback(t, s.arg);
}

// A tag that backed out may contain other "<" that later start tags reaching
// the same attribute positions; remember those positions once.
void remember_backout(scanner& s, std::size_t tag_start, std::size_t first_top, std::size_t fail_at)
{
  if (fail_at - tag_start < REMEMBER_SPAN)
    return;
  if (std::memchr(s.text + tag_start + 1, '<', fail_at - tag_start - 1) == nullptr)
    return;
  std::size_t p = first_top;
  attribute_loop(s, p, false, true);
}

}  // namespace

void name_set_put(html_name_set& set, std::string_view name, int value)
{
  std::string key = copy_lowercase(name);
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  if (it != set.entries.end() && it->first == key) {
    it->second = value;
    return;
  }
  set.entries.insert(it, {std::move(key), value});
}

void name_set_remove(html_name_set& set, std::string_view name)
{
  const std::string key = copy_lowercase(name);
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  if (it != set.entries.end() && it->first == key)
    set.entries.erase(it);
}

int name_set_find(const html_name_set& set, std::string_view name)
{
  // Compares against the lower-cased keys without making a lowered copy.
  auto less = [](std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const char x = c_tolower(a[i]);
      const char y = c_tolower(b[i]);
      if (x != y)
        return x < y;
    }
    return a.size() < b.size();
  };
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), name,
                             [&](const auto& e, std::string_view k) { return less(e.first, k); });
  if (it == set.entries.end() || less(name, it->first))
    return -1;
  return it->second;
}

int decode_html_entity(const char*& cursor, const char* end)
{
  const char* p = cursor + 1;
  if (p >= end)
    return -1;
  int value = -1;
  if (*p == '#') {
    ++p;
    int base = 10;
    if (p < end && *p == 'x') {
      base = 16;
      ++p;
    }
    int n = 0;
    int digits = 0;
    while (p < end && n < 256 && (base == 16 ? c_isxdigit(*p) : c_isdigit(*p))) {
      n = n * base + hex_digit_value(*p);
      ++p;
      ++digits;
    }
    if (digits == 0 || n == 0 || n >= 128)
      return -1;
    value = n;
  } else {
    struct named {
      const char* name;
      std::size_t len;
      char ch;
    };
    static constexpr named names[] = {
        {"lt", 2, '<'}, {"gt", 2, '>'}, {"amp", 3, '&'}, {"quot", 4, '"'}, {"apos", 4, '\''}};
    for (const named& e : names) {
      if (static_cast<std::size_t>(end - p) >= e.len && std::memcmp(p, e.name, e.len) == 0) {
        value = static_cast<unsigned char>(e.ch);
        p += e.len;
        break;
      }
    }
    if (value < 0)
      return -1;
  }
  if (p < end && *p == ';')
    ++p;
  cursor = p;
  return value;
}

void scan_html_tags(std::string_view text, tag_callback callback, void* arg, int flags,
                    const html_name_set* tags, const html_name_set* attrs)
{
  if (text.empty())
    return;
  scanner s;
  s.text = text.data();
  s.size = text.size();
  s.flags = flags;
  s.tags = tags;
  s.attrs = attrs;
  s.callback = callback;
  s.arg = arg;

  std::size_t pos = 0;
  while (pos < s.size) {
    s.names.tail = 0;
    s.attributes.count = 0;
    s.sources.count = 0;
    s.long_values = 0;
    s.long_value_at = 0;
    const void* hit = std::memchr(s.text + pos, '<', s.size - pos);
    if (hit == nullptr)
      return;
    const std::size_t tag_start = static_cast<std::size_t>(static_cast<const char*>(hit) - s.text);
    std::size_t p = tag_start + 1;
    if (p >= s.size)
      return;
    if (s.text[p] == '!') {
      pos = skip_declaration(s, p);
      continue;
    }
    bool is_end = false;
    if (s.text[p] == '/') {
      is_end = true;
      if (++p >= s.size)
        return;
    }
    const std::size_t name_e = name_run_end(s, p, s.tag_run_from, s.tag_run_end);
    if (name_e == p) {
      pos = p;
      continue;
    }
    const std::size_t name_b = p;
    p = skip_blanks(s, name_e);
    if (p >= s.size)
      return;
    if (is_end && s.text[p] != '>') {
      pos = tag_start + 1;
      continue;
    }
    // No tag of such a name is wanted, even when every name is.
    const bool wanted =
        name_e - name_b <= HTML_VALUE_MAX &&
        (tags == nullptr ||
         name_set_find(*tags, std::string_view(s.text + name_b, name_e - name_b)) >= 0);
    if (!is_end) {
      const std::size_t first_top = p;
      const attr_outcome r = attribute_loop(s, p, wanted, false);
      if (r == AO_EOF)
        return;
      if (r == AO_BACKOUT) {
        remember_backout(s, tag_start, first_top, p);
        pos = tag_start + 1;
        continue;
      }
      if (r == AO_ABANDON) {
        pos = p;
        continue;
      }
    }
    ++p;  // past ">"
    if (wanted)
      report_tag(s, tag_start, p, name_b, name_e, is_end);
    pos = p;
  }
}

}  // namespace drav
