#include "platform/header_map.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// What each byte is in a header name: an RFC 9110 token character (letters,
// digits and !#$%&'*+-.^_`|~), and of those the letters by case and the dash.
enum CharClass : uint8_t { kToken = 1, kLower = 2, kUpper = 4, kDash = 8 };

constexpr std::array<uint8_t, 256> kCharClasses = [] {
  std::array<uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kToken;
  for (int c = 'a'; c <= 'z'; ++c) {
    table[c] = kToken | kLower;
    table[c - 'a' + 'A'] = kToken | kUpper;
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = kToken;
  table['-'] |= kDash;
  return table;
}();

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(kCharClasses[c] & kToken)) return false;
  }
  return true;
}

bool IsConnectionSpecific(std::string_view name) {
  return EqualsIgnoreCase(name, "connection") || EqualsIgnoreCase(name, "keep-alive") ||
         EqualsIgnoreCase(name, "proxy-connection") ||
         EqualsIgnoreCase(name, "transfer-encoding") || EqualsIgnoreCase(name, "upgrade");
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

namespace {

constexpr bool IsFieldValueByte(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; }

// Eight bytes at once: true when one of them is a control byte other than
// tab, or DEL. Exact per byte: no carry crosses from one byte to the next.
bool HasBadByte(uint64_t x) {
  constexpr uint64_t kHigh = 0x8080808080808080;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
  constexpr uint64_t kEach = 0x0101010101010101;
  const uint64_t low = x & kLow7;
  const uint64_t below_space = ~((low + 0x60 * kEach) | x) & kHigh;  // bytes under 0x20
  const uint64_t del = (low + kEach) & ~x & kHigh;                   // bytes equal to 0x7f
  const uint64_t y = x ^ ('\t' * kEach);
  const uint64_t tab = ~(((y & kLow7) + kLow7) | y) & kHigh;  // bytes equal to '\t'
  return ((below_space & ~tab) | del) != 0;
}

uint64_t Load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

#if defined(__SSE2__)
bool HasBadByte16(const unsigned char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i below_space =
      _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);  // bytes <= 0x1f
  const __m128i tab = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'));
  const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f));
  return _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(tab, below_space), del)) != 0;
}
#else
bool HasBadByte16(const unsigned char* p) { return HasBadByte(Load8(p)) || HasBadByte(Load8(p + 8)); }
#endif

}  // namespace

// Values are checked on every request and answer, most a few dozen bytes
// long: whole blocks at a time, the last one overlapping the one before.
bool IsValidFieldValue(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) {
      if (HasBadByte16(p + i)) return false;
    }
    return !HasBadByte16(p + n - 16);
  }
  if (n >= 8) return !HasBadByte(Load8(p)) && !HasBadByte(Load8(p + n - 8));
  for (size_t i = 0; i < n; ++i) {
    if (!IsFieldValueByte(p[i])) return false;
  }
  return true;
}

namespace {

// Writes the canonical form of the token `name` to `out` (name.size()
// bytes).
void CanonicaliseInto(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    out[i] = c;
    upper = c == '-';
  }
}

// Calls `f` with the key `name` is stored under: `name` itself (same data)
// when it is already canonical, as the server's own names are, or not a
// token. Short names cost no allocation.
template <typename F>
decltype(auto) WithKey(std::string_view name, F&& f) {
  // One pass: is it a token, and is any letter in the wrong case? A word's
  // first letter is wrong in lower case, the others in upper case.
  uint8_t wrong_case = kLower;
  uint8_t misplaced = 0;
  for (unsigned char c : name) {
    const uint8_t cls = kCharClasses[c];
    if (!(cls & kToken)) return f(name);  // not a token: kept as it is
    misplaced |= cls & wrong_case;
    wrong_case = (cls & kDash) ? kLower : kUpper;
  }
  if (misplaced == 0) return f(name);
  constexpr size_t kShortName = 64;
  if (name.size() <= kShortName) {
    char buffer[kShortName];
    CanonicaliseInto(name, buffer);
    return f(std::string_view(buffer, name.size()));
  }
  std::string key(name.size(), '\0');
  CanonicaliseInto(name, key.data());
  return f(std::string_view(key));
}

}  // namespace

std::string CanonicalKey(std::string_view name) {
  return WithKey(name, [](std::string_view key) { return std::string(key); });
}

size_t HeaderMap::IndexOf(std::string_view key, bool* same_length) const {
  // A head's dozen or so fields are searched faster one by one, length
  // first, than by halving with whole comparisons.
  if (entries_.size() <= kScannedFields) {
    bool any_same_length = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const std::string& k = entries_[i].first;
      if (k.size() != key.size()) continue;
      any_same_length = true;
      if (std::memcmp(k.data(), key.data(), key.size()) == 0) return i;
    }
    if (same_length != nullptr) *same_length = any_same_length;
    return kAbsent;
  }
  if (same_length != nullptr) *same_length = true;  // not known
  const size_t place = OrderPlaceOf(key);
  if (place == order_.size()) return kAbsent;
  const size_t i = order_[place];
  return entries_[i].first == key ? i : kAbsent;
}

size_t HeaderMap::OrderPlaceOf(std::string_view key) const {
  auto it = std::lower_bound(order_.begin(), order_.end(), key,
                             [this](uint32_t i, std::string_view k) { return entries_[i].first < k; });
  return static_cast<size_t>(it - order_.begin());
}

// A stored key equals the name it was stored under only when that name was
// canonical or not a token, so a name found as given is found where its
// canonical form would be. Only a miss needs the canonical form, and only
// when some key is as long as the name: canonicalising keeps the length.
size_t HeaderMap::Lookup(std::string_view name) const {
  bool same_length = false;
  if (size_t i = IndexOf(name, &same_length); i != kAbsent || !same_length) return i;
  return WithKey(name, [this, name](std::string_view key) {
    return key.data() != name.data() ? IndexOf(key) : kAbsent;
  });
}

HeaderMap::Values& HeaderMap::Slot(std::string_view name) {
  bool same_length = false;
  if (size_t i = IndexOf(name, &same_length); i != kAbsent) return entries_[i].second;
  return WithKey(name, [this, name, same_length](std::string_view key) -> Values& {
    if (same_length && key.data() != name.data()) {
      if (size_t i = IndexOf(key); i != kAbsent) return entries_[i].second;
    }
    return Insert(key);
  });
}

HeaderMap::Values& HeaderMap::Insert(std::string_view key) {
  if (entries_.empty()) entries_.reserve(kTypicalFields);
  const size_t place = OrderPlaceOf(key);
  entries_.emplace_back(std::string(key), Values());
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(place),
                static_cast<uint32_t>(entries_.size() - 1));
  return entries_.back().second;
}

HeaderMap::Values& HeaderMap::SlotOfCanonical(std::string_view key) {
  if (size_t i = IndexOf(key); i != kAbsent) return entries_[i].second;
  return Insert(key);
}

void HeaderMap::SetCanonical(CanonicalName name, std::string value) {
  Values& values = SlotOfCanonical(name.view());
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::Add(std::string_view name, std::string value) {
  Slot(name).push_back(std::move(value));
}

void HeaderMap::Set(std::string_view name, std::string value) {
  Values& values = Slot(name);
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::Del(std::string_view name) {
  const size_t i = Lookup(name);
  if (i == kAbsent) return;
  // The last entry takes the place of the one deleted.
  const auto last = static_cast<uint32_t>(entries_.size() - 1);
  if (i != last) entries_[i] = std::move(entries_[last]);
  entries_.pop_back();
  order_.erase(std::find(order_.begin(), order_.end(), static_cast<uint32_t>(i)));
  if (i != last) *std::find(order_.begin(), order_.end(), last) = static_cast<uint32_t>(i);
}

const HeaderMap::Values* HeaderMap::Find(std::string_view name) const {
  const size_t i = Lookup(name);
  return i == kAbsent ? nullptr : &entries_[i].second;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  const Values* values = Find(name);
  if (values == nullptr || values->empty()) return {};
  return values->front();
}

}  // namespace platform
