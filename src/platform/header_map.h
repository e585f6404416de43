// Header map with canonical keys ("content-type" -> "Content-Type"), each key
// holding its values in arrival order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  using Values = std::vector<std::string>;
  using Map = std::map<std::string, Values, std::less<>>;

  // Appends a value under the canonical form of `name`.
  void Add(std::string_view name, std::string value);
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  // First value, or empty when the key is absent.
  std::string_view Get(std::string_view name) const;
  const Values* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  // The values of `name`, made empty when absent.
  Values& Slot(std::string_view name);

  // Keys are stored canonical; lookups canonicalise their argument.
  Map map_;
};

}  // namespace platform
