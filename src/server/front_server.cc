/*
 * Builds the server in order of need: stored settings, registry and static patterns, then the
 * listener whose handlers read them through one shared context; destruction stops the listener
 * before emptying the registry.
 */
#include "server/front_server.h"

namespace server {

FrontServer::~FrontServer() {
  // Null when serveTLS returned early with an error, so there is nothing to stop.
  if (!listener_) return;
  listener_->Stop();
  context_.registry->Clear();
  listener_.reset();
}

std::pair<std::unique_ptr<FrontServer>, std::string> FrontServer::serveTLS(Settings settings) {
  std::unique_ptr<FrontServer> front(new FrontServer());
  front->settings_ = std::move(settings);
  // Points into the heap object itself, so the settings must already be moved in.
  front->context_.settings = &front->settings_;
  front->context_.registry = std::make_shared<Registry>(front->settings_.ProxyPass);
  auto [static_paths, pattern_error] =
      static_files::StaticPaths::Compile(front->settings_.StaticPaths);
  if (!pattern_error.empty()) return {nullptr, pattern_error};
  front->context_.static_paths = std::move(static_paths);

  platform::ServerOptions options;
  options.listen = front->settings_.Listen;
  options.cert_file = front->settings_.CertFile;
  options.key_file = front->settings_.KeyFile;
  options.workers = front->settings_.Workers;
  // Both handlers keep this raw pointer; returning `front` moves only the unique_ptr, so the
  // context's address stays the same.
  const ServeContext* context = &front->context_;
  auto [listener, error] = platform::Server::Start(
      options,
      [context](platform::Request& request, platform::Response& response) {
        return serveRoot(*context, request, response);
      },
      [context](platform::Request& request, platform::Response& response) {
        return serveRootAtOnce(*context, request, response);
      });
  if (!listener) return {nullptr, error};
  front->listener_ = std::move(listener);
  return {std::move(front), std::string()};
}

}  // namespace server
