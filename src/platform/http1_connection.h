// HTTP/1.x over TLS, for clients that do not negotiate "h2": a keep-alive
// HTTP/1.1 server that runs the same router and handler as HTTP/2.
#pragma once

#include <memory>
#include <string>

#include "platform/http2_connection.h"

namespace platform {

void ServeHttp1(std::shared_ptr<TlsStream> stream, std::string remote_addr,
                std::shared_ptr<const Handlers> handlers);

}  // namespace platform
