#include "server/registry.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/cancellation.h"
#include "platform/log.h"
#include "proxy_pass/dial.h"

namespace server {

namespace asio = boost::asio;
using asio::awaitable;
using proxy_pass::Proxy;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

class DialCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "dial"; }
  std::string message(int) const override { return "backend dial failed"; }
};

std::error_code DialError() {
  static const DialCategory category;
  return {1, category};
}

// Drops the entry of `addr` once it has expired: looks after 10 seconds and
// then again whenever the entry would next expire, so an entry left alone is
// closed about 11 seconds after its last use. One task per entry.
awaitable<void> sweepClient(std::weak_ptr<Registry> weak_registry, std::string addr,
                            std::weak_ptr<Proxy> weak_entry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::seconds delay(kEntryLifetime);
  for (;;) {
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (ec) co_return;
    std::shared_ptr<Registry> registry = weak_registry.lock();
    std::shared_ptr<Proxy> entry = weak_entry.lock();
    if (!registry || !entry || registry->Find(addr) != entry) co_return;

    if (auto lock_ec = co_await entry->Lock.Acquire(); lock_ec) co_return;
    proxy_pass::AsyncLock::Guard guard(&entry->Lock);
    int64_t now = Now();
    if (entry->Expried >= now) {
      // Used since: look again in the first second in which it is expired.
      delay = std::chrono::seconds(entry->Expried + 1 - now);
      continue;
    }
    registry->RemoveIf(addr, entry.get());
    platform::LogLine("close " + addr);
    if (entry->Conn) entry->Conn->Close();
    co_return;
  }
}

}  // namespace

std::shared_ptr<Proxy> Registry::Find(const std::string& addr) {
  std::lock_guard lock(mutex_);
  auto it = Proxys.find(addr);
  return it == Proxys.end() ? nullptr : it->second;
}

std::shared_ptr<Proxy> Registry::StoreIfAbsent(const std::string& addr,
                                               std::shared_ptr<Proxy> entry) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = Proxys.try_emplace(addr, std::move(entry));
  return inserted ? nullptr : it->second;
}

bool Registry::RemoveIf(const std::string& addr, const Proxy* entry) {
  std::lock_guard lock(mutex_);
  auto it = Proxys.find(addr);
  if (it == Proxys.end() || it->second.get() != entry) return false;
  Proxys.erase(it);
  return true;
}

void Registry::Clear() {
  std::unordered_map<std::string, std::shared_ptr<Proxy>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(Proxys);
  }
}

size_t Registry::Size() {
  std::lock_guard lock(mutex_);
  return Proxys.size();
}

namespace {

enum class Readiness { kRefreshed, kBusy, kNeedsWork };

// Refreshes `entry` when it can serve at once: it has not expired, holds a
// usable connection, and no holder is inside its lock (a waiter the lock was
// just handed to has not started yet). Waiting for that hand-off would let
// one request of the client connection through per turn of the event loop.
// True when the entry has expired, or holds no connection that can carry
// the next exchange (never made, closed by us, or left unclean). The lock
// must be held, or its holder known not to run meanwhile.
bool NeedsNewConnection(const Proxy& entry) {
  return entry.Expried < Now() || !entry.Conn || !proxy_pass::Usable(*entry.Conn);
}

Readiness RefreshIfReady(Proxy& entry) {
  Readiness readiness = Readiness::kNeedsWork;
  const bool idle = entry.Lock.RunIfIdle([&] {
    if (NeedsNewConnection(entry)) return;
    entry.Expried = Now() + kEntryLifetime;
    readiness = Readiness::kRefreshed;
  });
  return idle ? readiness : Readiness::kBusy;
}

}  // namespace

std::shared_ptr<Proxy> TryGetClient(Registry& registry, const std::string& addr) {
  std::shared_ptr<Proxy> entry = registry.Find(addr);
  return entry && RefreshIfReady(*entry) == Readiness::kRefreshed ? std::move(entry) : nullptr;
}

awaitable<std::pair<std::shared_ptr<Proxy>, std::error_code>> getClient(
    std::shared_ptr<Registry> registry, std::string addr, bool* deferred) {
  if (deferred != nullptr) *deferred = false;
  for (;;) {
    if (std::shared_ptr<Proxy> entry = registry->Find(addr)) {
      const Readiness readiness = RefreshIfReady(*entry);
      if (readiness == Readiness::kRefreshed) co_return std::pair{std::move(entry), std::error_code()};
      if (readiness == Readiness::kBusy && deferred != nullptr &&
          entry->Lock.HeldOnThisThread() && entry->Conn && proxy_pass::Usable(*entry->Conn)) {
        // An exchange holds the lock (the connection is not being dialled):
        // an answer from disk needs nothing of the entry, and an exchange of
        // the caller's, which waits for the lock anyway, does the rest once
        // it has it. The connection is only looked at when that exchange runs
        // on this thread: one on another worker (a client address used again
        // by a new connection) may be changing it.
        *deferred = true;
        co_return std::pair{std::move(entry), std::error_code()};
      }
      if (auto ec = co_await entry->Lock.Acquire(); ec) {
        co_return std::pair{nullptr, std::error_code(ec)};
      }
      proxy_pass::AsyncLock::Guard guard(&entry->Lock);
      if (entry->DialFailed) co_return std::pair{nullptr, DialError()};
      // A failed dial leaves the entry as it was. Whether the backend has
      // ended the connection is looked at just before an exchange (DoProxy),
      // so that requests answered here cost no system call for it.
      if (NeedsNewConnection(*entry)) {
        if (entry->Conn) entry->Conn->Close();
        auto [conn, error] = co_await proxy_pass::Dial(registry->BackendAddress());
        if (!conn) co_return std::pair{nullptr, DialError()};
        entry->Conn = std::move(conn);
      }
      entry->Expried = Now() + kEntryLifetime;
      co_return std::pair{std::move(entry), std::error_code()};
    }

    // A new address. The entry goes into the registry, locked, before the
    // dial: the other streams of the same client connection wait for this
    // dial and share its connection instead of each dialling their own.
    auto entry = std::make_shared<Proxy>(co_await asio::this_coro::executor);
    if (auto ec = co_await entry->Lock.Acquire(); ec) {
      co_return std::pair{nullptr, std::error_code(ec)};
    }
    proxy_pass::AsyncLock::Guard guard(&entry->Lock);
    entry->Expried = Now() + kEntryLifetime;
    if (registry->StoreIfAbsent(addr, entry)) continue;  // another stream got there first

    auto [conn, error] = co_await proxy_pass::Dial(registry->BackendAddress());
    if (!conn) {
      // Nothing is kept for an address that could not be served.
      registry->RemoveIf(addr, entry.get());
      // A dial stopped because this request went away says nothing about the
      // backend: the streams waiting for the entry dial for themselves.
      if (platform::IsCancelled(co_await asio::this_coro::cancellation_state)) {
        co_return std::pair{nullptr, std::make_error_code(std::errc::operation_canceled)};
      }
      entry->DialFailed = true;
      platform::LogLine("err :  " + error);  // "err : ", a blank, the error
      co_return std::pair{nullptr, DialError()};
    }
    entry->Conn = std::move(conn);
    asio::co_spawn(co_await asio::this_coro::executor,
                   sweepClient(registry, addr, entry), asio::detached);
    co_return std::pair{std::move(entry), std::error_code()};
  }
}

}  // namespace server
