// TLS server context: certificate loading with clear errors, ALPN, and the
// HTTP/2 security check.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace platform {

struct TlsContextResult {
  std::unique_ptr<boost::asio::ssl::context> context;
  std::string error;  // names the failing file; empty on success
};

// Loads the PEM certificate chain, then the key, and checks they match.
// The context offers "h2" then "http/1.1" through ALPN.
TlsContextResult MakeServerTlsContext(const std::string& cert_file, const std::string& key_file);

// The protocol negotiated through ALPN, or empty.
std::string NegotiatedProtocol(SSL* ssl);

// HTTP/2 needs TLS 1.2 or later and, on TLS 1.2, an ephemeral key exchange
// with an AEAD cipher (RFC 9113 section 9.2).
bool MeetsHttp2Security(SSL* ssl);

}  // namespace platform
