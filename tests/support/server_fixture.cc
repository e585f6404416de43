/*
 * Runs the front server inside the test process and captures what that process writes to standard
 * output. The TestServer constructor goes from scratch directory to certificate, settings, the
 * caller's adjustment and serveTLS; a failure in the directory, certificate or start leaves front_
 * null and the reason in error_. StdoutCapture points descriptor 1 at an unlinked file, which
 * Text() reads back and the destructor replays.
 */
#include "support/server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testing_support {

server::Settings TestSettings(const std::string& dir, std::string backend_address) {
  server::Settings settings;
  settings.Listen = "127.0.0.1:0";
  settings.ProxyPass = std::move(backend_address);
  settings.Root = dir + "/root/";
  settings.Index = "index.html";
  settings.CacheRoot = dir + "/cache";
  settings.StaticPaths = {"^/$", "^/static/"};
  settings.CertFile = dir + "/" + std::string(kCertFileName);
  settings.KeyFile = dir + "/" + std::string(kKeyFileName);
  settings.Workers = 2;
  return settings;
}

uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port, which
  // getsockname then writes back into addr. If either call fails, the result is 0.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);  // bound but never listening: nothing is left behind
  return port;
}

TestServer::TestServer(std::string backend_address,
                       std::function<void(server::Settings&)> adjust) {
  if (!dir_.ok()) {
    error_ = "cannot make a scratch directory";
    return;
  }
  if (std::string e = WriteTestCertificate(dir_.path()); !e.empty()) {
    error_ = e;
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_.Join("root"), ec);
  std::filesystem::create_directories(dir_.Join("cache"), ec);
  settings_ = TestSettings(dir_.path(), std::move(backend_address));
  // Runs after the defaults are set and before the server starts, so a test's changes win and
  // settings() shows them.
  if (adjust) adjust(settings_);
  auto [front, error] = server::FrontServer::serveTLS(settings_);
  if (!front) {
    error_ = error.empty() ? "serveTLS failed without a message" : error;
    return;
  }
  // The default Listen address asks for port 0, so the real port is known only once the server is
  // bound.
  port_ = front->LocalEndpoint().port();
  front_ = std::move(front);
}

TestServer::~TestServer() { front_.reset(); }

// ---- StdoutCapture ---------------------------------------------------------------

StdoutCapture::StdoutCapture() {
  // Text still in stdio's buffer belongs to the real output; without this flush it would end up in
  // the capture.
  std::fflush(stdout);
  const char* base = std::getenv("TMPDIR");
  std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/torvel-stdout-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return;
  ::unlink(name.c_str());  // lives as long as the descriptors do
  // The copy takes the lowest free descriptor from 3 up, so it cannot occupy a standard stream's
  // number.
  saved_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_fd_ < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
    ::close(fd);
    if (saved_fd_ >= 0) ::close(saved_fd_);
    saved_fd_ = -1;
    return;
  }
  file_fd_ = fd;
}

StdoutCapture::~StdoutCapture() {
  if (file_fd_ < 0) return;
  // Must come before the dup2, while descriptor 1 is still the file, so that buffered text is part
  // of the replay.
  std::fflush(stdout);
  // dup2 swaps the descriptor atomically: a server thread writing a line
  // right now lands either in the file or on the real output, whole.
  ::dup2(saved_fd_, STDOUT_FILENO);
  std::string text = Text();
  // A write may take only part of the text: if 4096 of 10000 bytes go out, the next call starts at
  // 4096 with 5904 left.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(saved_fd_);
  ::close(file_fd_);
}

std::string StdoutCapture::Text() const {
  if (file_fd_ < 0) return {};
  std::fflush(stdout);
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    // Descriptor 1 is a duplicate of file_fd_ and shares its file position. pread leaves that
    // position alone, whereas read would move the place where the next output lands.
    ssize_t n = ::pread(file_fd_, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

bool StdoutCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The text is searched before the clock is checked, so even a zero timeout looks once.
    if (Text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
