/*
 * Copies the constants of the configs module into one Settings value, leaving certificate, key and
 * worker count at the defaults Settings declares.
 */
#include "server/settings.h"

#include "configs/configs.h"

namespace server {

Settings CompiledSettings() {
  Settings settings;
  settings.Listen = configs::LISTEN;
  settings.ProxyPass = configs::PROXY_PASS;
  settings.Root = configs::ROOT;
  settings.Index = configs::INDEX;
  settings.CacheRoot = configs::CACHE_ROOT;
  for (std::string_view pattern : configs::STATIC_PATHS) settings.StaticPaths.emplace_back(pattern);
  return settings;
}

}  // namespace server
