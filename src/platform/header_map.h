// Header map with canonical keys ("content-type" -> "Content-Type"), each key
// holding its values in arrival order, iterated in key order.
#pragma once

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

class HeaderMap {
 public:
  // Nearly every field has one value, held in place.
  using Values = boost::container::small_vector<std::string, 1>;
  using Entry = std::pair<std::string, Values>;

  // Appends a value under the canonical form of `name`.
  void Add(std::string_view name, std::string value);
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  // First value, or empty when the key is absent.
  std::string_view Get(std::string_view name) const;
  const Values* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  // The values of `name`, made empty when absent.
  Values& Slot(std::string_view name);
  // Where the canonical `key` is, or kAbsent.
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  size_t IndexOf(std::string_view key) const;

  // Sorted by key, one entry per key: a request or answer has a dozen or so
  // fields, which one block holds with fewer allocations and faster lookups
  // than a tree. Keys are stored canonical; lookups canonicalise their
  // argument.
  std::vector<Entry> entries_;
};

}  // namespace platform
