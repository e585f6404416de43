// Header map with canonical keys ("content-type" -> "Content-Type"), each key
// holding its values in arrival order, iterated in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace platform {

// Canonical form of a header name: the first letter and every letter after a
// "-" upper-case, the rest lower-case. A name holding anything other than
// token characters is returned unchanged.
std::string CanonicalKey(std::string_view name);

// True when every byte of `s` is an RFC 9110 token character and `s` is not
// empty.
bool IsToken(std::string_view s);

// True for a field value without control bytes other than tab, and without
// DEL.
bool IsValidFieldValue(std::string_view value);

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// ASCII case-insensitive equality, as names, tokens and most field values
// compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True for the fields that only mean something on one HTTP/1.1 hop
// (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade),
// in any case. HTTP/2 forbids them (RFC 9113 section 8.2.2); "TE" too,
// except as "trailers" in a request.
bool IsConnectionSpecific(std::string_view name);

// A header name written in the code, checked canonical as the code is
// compiled: maps store it as it is, with no look at its letters.
class CanonicalName {
 public:
  template <size_t N>
  consteval CanonicalName(const char (&name)[N]) : name_(name, N - 1) {
    bool upper = true;
    for (char c : name_) {
      const bool lower_letter = c >= 'a' && c <= 'z';
      const bool upper_letter = c >= 'A' && c <= 'Z';
      const bool other = (c >= '0' && c <= '9') || c == '-';
      if (!(lower_letter || upper_letter || other) || (upper && lower_letter) ||
          (!upper && upper_letter)) {
        throw "not a canonical header name";  // fails the compilation
      }
      upper = c == '-';
    }
    if (name_.empty()) throw "an empty header name";
  }
  constexpr std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

class HeaderMap {
 public:
  // Nearly every field has one value, held in place.
  using Values = boost::container::small_vector<std::string, 1>;
  using Entry = std::pair<std::string, Values>;

  // Walks the entries in key order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return entries_[*at_]; }
    pointer operator->() const { return &entries_[*at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class HeaderMap;
    const_iterator(const Entry* entries, const uint32_t* at) : entries_(entries), at_(at) {}
    const Entry* entries_ = nullptr;
    const uint32_t* at_ = nullptr;
  };

  // Appends a value under the canonical form of `name`.
  void Add(std::string_view name, std::string value);
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  // The same for a name written in the code (no canonical form to find).
  void SetCanonical(CanonicalName name, std::string value);
  void Del(std::string_view name);

  // First value, or empty when the key is absent.
  std::string_view Get(std::string_view name) const;
  const Values* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const_iterator begin() const { return {entries_.data(), order_.data()}; }
  const_iterator end() const { return {entries_.data(), order_.data() + order_.size()}; }

 private:
  // The values of `name`, made empty when absent.
  Values& Slot(std::string_view name);
  // The same for a name known canonical.
  Values& SlotOfCanonical(std::string_view key);
  // A new, empty entry for the stored `key`.
  Values& Insert(std::string_view key);
  // Where the entry of the stored `key` is in entries_, or kAbsent. On a
  // miss `same_length` tells whether a key as long as `key` may be held.
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  size_t IndexOf(std::string_view key, bool* same_length = nullptr) const;
  // Where the entry `name` is stored under is, or kAbsent.
  size_t Lookup(std::string_view name) const;
  // Where in order_ an entry keyed `key` belongs.
  size_t OrderPlaceOf(std::string_view key) const;

  // A head has a dozen or so fields: they are held in one block in arrival
  // order, so that adding one moves no other, and order_ lists their places
  // sorted by key. Keys are stored canonical; lookups canonicalise their
  // argument when it is not found as given.
  static constexpr size_t kTypicalFields = 8;
  static constexpr size_t kScannedFields = 16;  // up to this many, searched one by one
  std::vector<Entry> entries_;
  boost::container::small_vector<uint32_t, kScannedFields> order_;
};

// True when `matches` holds for an item of the comma-separated lists in
// `values` (nullptr: a field not there), each item trimmed of blanks and
// tabs; empty items are skipped.
template <typename Match>
bool AnyListItem(const HeaderMap::Values* values, Match matches) {
  if (values == nullptr) return false;
  for (std::string_view list : *values) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      const size_t first = item.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      if (matches(item.substr(first, item.find_last_not_of(" \t") - first + 1))) return true;
    }
  }
  return false;
}

}  // namespace platform
