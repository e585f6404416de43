// One HTTP/2 server connection over TLS: the nghttp2 session, a reader and a
// writer coroutine, and one handler coroutine per request stream.
//
// Threading: everything here runs on the connection's executor (one worker
// thread); nghttp2 is never touched from anywhere else.
#pragma once

#include <memory>
#include <string>

#include "platform/http_types.h"
#include "platform/tls_stream.h"

namespace platform {

// Serves an HTTP/2 connection whose TLS handshake has completed with "h2".
void ServeHttp2(std::shared_ptr<TlsStream> stream, std::string remote_addr,
                std::shared_ptr<const Handlers> handlers);

// Refuses an "h2" connection whose TLS version or cipher suite HTTP/2
// prohibits: GOAWAY with INADEQUATE_SECURITY, then close.
void RefuseHttp2(std::shared_ptr<TlsStream> stream);

}  // namespace platform
