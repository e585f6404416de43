// The front server in-process for integration tests: a scratch directory
// with a fresh certificate, an empty static root and cache, the listener on
// an ephemeral loopback port; and a capture of the server's standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/front_server.h"
#include "server/settings.h"
#include "support/test_cert.h"

namespace testing_support {

// Settings for a server living in `dir`: Listen "127.0.0.1:0", the given
// backend, Root "<dir>/root/", CacheRoot "<dir>/cache", Index "index.html",
// the default static patterns, the certificate and key at the absolute paths
// "<dir>/ssl/cert.pem" and "<dir>/ssl/key.pem", two workers. Nothing is
// written to disk.
server::Settings TestSettings(const std::string& dir, std::string backend_address);

// A loopback port on which nothing listens (it was free a moment ago): a
// backend that refuses connections.
uint16_t ClosedPort();

// Runs the front server in-process until destroyed.
class TestServer {
 public:
  // Prepares the scratch directory (certificate, root/, cache/), lets
  // `adjust` change the settings, and starts the server.
  explicit TestServer(std::string backend_address,
                      std::function<void(server::Settings&)> adjust = {});
  // Stops the server before the directory goes.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // False when the directory or the server could not be set up; error()
  // holds the reason (serveTLS's text, for a failed start).
  bool ok() const { return front_ != nullptr; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  const server::Settings& settings() const { return settings_; }
  const std::string& dir() const { return dir_.path(); }
  server::FrontServer* front() { return front_.get(); }

 private:
  TempDir dir_;
  server::Settings settings_;
  std::unique_ptr<server::FrontServer> front_;
  std::string error_;
  uint16_t port_ = 0;
};

// Redirects file descriptor 1 into a scratch file for its lifetime, so tests
// can read the lines the server writes there. Everything captured is passed
// on to the real standard output when the capture ends, so nothing (test
// framework messages included) is lost. Only one capture may be live at a
// time.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  bool ok() const { return file_fd_ >= 0; }
  // Everything written to standard output since the capture began.
  std::string Text() const;
  // Waits until Text() holds `needle`; false after the timeout.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace testing_support
