#include "platform/header_map.h"

namespace platform {

namespace {

constexpr bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalKey(std::string_view name) {
  std::string key(name);
  if (!IsToken(name)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
  return key;
}

void HeaderMap::Add(std::string_view name, std::string value) {
  map_[CanonicalKey(name)].push_back(std::move(value));
}

void HeaderMap::Set(std::string_view name, std::string value) {
  Values& values = map_[CanonicalKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::Del(std::string_view name) {
  auto it = map_.find(CanonicalKey(name));
  if (it != map_.end()) map_.erase(it);
}

const HeaderMap::Values* HeaderMap::Find(std::string_view name) const {
  auto it = map_.find(CanonicalKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  const Values* values = Find(name);
  if (values == nullptr || values->empty()) return {};
  return values->front();
}

}  // namespace platform
