// The registry of backend connections: one Proxy entry per client address,
// each holding its own persistent backend connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy_pass/model.h"

namespace server {

// An entry expires this many seconds after its last use.
inline constexpr int64_t kEntryLifetime = 10;

using proxy_pass::Now;

class Registry {
 public:
  explicit Registry(std::string backend_address) : backend_address_(std::move(backend_address)) {}

  const std::string& BackendAddress() const { return backend_address_; }

  // Map operations; each holds the registry lock for itself alone.
  std::shared_ptr<proxy_pass::Proxy> Find(const std::string& addr);
  // Stores `entry` unless `addr` already has one; returns the entry that was
  // there, or null when `entry` was stored.
  std::shared_ptr<proxy_pass::Proxy> StoreIfAbsent(const std::string& addr,
                                                   std::shared_ptr<proxy_pass::Proxy> entry);
  // Removes the entry for `addr` only if it is still `entry`.
  bool RemoveIf(const std::string& addr, const proxy_pass::Proxy* entry);
  size_t Size();
  // Drops every entry (shutdown of an in-process server in tests).
  void Clear();

 private:
  std::string backend_address_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<proxy_pass::Proxy>> Proxys;
};

// The entry of client address `addr`, refreshed, when it can serve at once:
// it exists, has not expired, holds a usable connection and no holder is
// inside its lock. Null otherwise: getClient then waits, dials or creates.
std::shared_ptr<proxy_pass::Proxy> TryGetClient(Registry& registry, const std::string& addr);

// Finds, dials, probes or refreshes the entry of client address `addr`.
// On failure: no entry, and the dial error. With `deferred`, an existing
// entry whose lock an exchange running on this thread holds is returned at
// once and `*deferred` set: what is left of the work (a redial of an expired
// connection, the refresh) is the caller's to do under the lock, which
// DoProxy does when given the entry's lifetime. An entry held from another
// thread (a client address used again by a connection on another worker)
// is waited for, as without `deferred`.
boost::asio::awaitable<std::pair<std::shared_ptr<proxy_pass::Proxy>, std::error_code>> getClient(
    std::shared_ptr<Registry> registry, std::string addr, bool* deferred = nullptr);

}  // namespace server
