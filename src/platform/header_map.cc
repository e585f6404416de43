#include "platform/header_map.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform {

namespace {

// RFC 9110 token characters: letters, digits and !#$%&'*+-.^_`|~
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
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

// Calls `f` with the key `name` is stored under. Names that are already
// canonical (as the server's own are) and short names cost no allocation.
template <typename F>
decltype(auto) WithKey(std::string_view name, F&& f) {
  // One pass: is it a token, and is it already canonical?
  bool canonical = true;
  bool upper = true;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return f(name);  // not a token: kept as it is
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
    upper = c == '-';
  }
  if (canonical || name.empty()) return f(name);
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

namespace {

bool KeyBefore(const HeaderMap::Entry& entry, std::string_view key) { return entry.first < key; }

}  // namespace

size_t HeaderMap::IndexOf(std::string_view key) const {
  // A head's dozen or so fields are searched faster one by one, length
  // first, than by halving with whole comparisons.
  constexpr size_t kScanned = 16;
  if (entries_.size() <= kScanned) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const std::string& k = entries_[i].first;
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return i;
    }
    return kAbsent;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyBefore);
  return it != entries_.end() && it->first == key ? static_cast<size_t>(it - entries_.begin())
                                                  : kAbsent;
}

HeaderMap::Values& HeaderMap::Slot(std::string_view name) {
  return WithKey(name, [this](std::string_view key) -> Values& {
    if (size_t i = IndexOf(key); i != kAbsent) return entries_[i].second;
    constexpr size_t kTypicalFields = 8;
    if (entries_.empty()) entries_.reserve(kTypicalFields);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyBefore);
    return entries_.emplace(it, std::string(key), Values())->second;
  });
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
  WithKey(name, [this](std::string_view key) {
    if (size_t i = IndexOf(key); i != kAbsent) entries_.erase(entries_.begin() + i);
  });
}

const HeaderMap::Values* HeaderMap::Find(std::string_view name) const {
  return WithKey(name, [this](std::string_view key) -> const Values* {
    size_t i = IndexOf(key);
    return i == kAbsent ? nullptr : &entries_[i].second;
  });
}

std::string_view HeaderMap::Get(std::string_view name) const {
  const Values* values = Find(name);
  if (values == nullptr || values->empty()) return {};
  return values->front();
}

}  // namespace platform
