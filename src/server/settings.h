// The server's settings as one value: main fills it from the compiled-in
// configs module; tests build their own (ephemeral port, temp directories).
#pragma once

#include <string>
#include <vector>

namespace server {

struct Settings {
  std::string Listen;
  std::string ProxyPass;
  std::string Root;
  std::string Index;
  std::string CacheRoot;
  std::vector<std::string> StaticPaths;
  // Relative to the working directory.
  std::string CertFile = "ssl/cert.pem";
  std::string KeyFile = "ssl/key.pem";
  unsigned Workers = 0;  // 0: one per CPU this process may run on
};

// The compiled-in settings.
Settings CompiledSettings();

}  // namespace server
