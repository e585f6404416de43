#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"

namespace platform {

namespace {

constexpr unsigned char kServerProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Server preference: the first of our protocols that the client offers.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kServerProtocols, sizeof kServerProtocols, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    // No common protocol: go on without ALPN; the connection is served as
    // HTTP/1.x.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// "open ssl/key.pem: no such file or directory" (strerror's text, lower case).
std::string OpenError(const std::string& file, int error_number) {
  return "open " + file + ": " + ReasonText(std::strerror(error_number));
}

// The first queued OpenSSL error as text ("" when none); clears the queue.
std::string TakeSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsContextResult MakeServerTlsContext(const std::string& cert_file, const std::string& key_file) {
  TlsContextResult result;
  ERR_clear_error();
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();

  // Open each file first so a missing or unreadable file gets the plain
  // "open <file>: <reason>" message.
  for (const std::string* file : {&cert_file, &key_file}) {
    std::FILE* f = std::fopen(file->c_str(), "rb");
    if (f == nullptr) {
      result.error = OpenError(*file, errno);
      return result;
    }
    std::fclose(f);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    result.error = cert_file + ": no valid certificate in PEM data (" + TakeSslError() + ")";
    return result;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::string reason = TakeSslError();
    if (reason.find("values mismatch") != std::string::npos ||
        reason.find("key mismatch") != std::string::npos) {
      result.error = key_file + ": private key does not match the certificate in " + cert_file;
    } else {
      result.error = key_file + ": no valid private key in PEM data (" + reason + ")";
    }
    return result;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    TakeSslError();
    result.error = key_file + ": private key does not match the certificate in " + cert_file;
    return result;
  }

  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_RENEGOTIATION);
  // TLS 1.3: AES-128-GCM first. It is as safe in practice as AES-256 and
  // cheaper, and its SHA-256 key schedule runs on the CPU's SHA instructions
  // where SHA-384 has none. A client that puts ChaCha20 first (one without
  // AES instructions) gets ChaCha20.
  SSL_CTX_set_ciphersuites(ctx,
                           "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                           "TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // One TLS 1.3 ticket per connection, not OpenSSL's two: a client resumes
  // a connection with one, and each costs an encoded and encrypted session
  // (about 5% of a full handshake's work).
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  result.context = std::move(context);
  return result;
}

std::string NegotiatedProtocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

bool MeetsHttp2Security(SSL* ssl) {
  int version = SSL_version(ssl);
  if (version < TLS1_2_VERSION) return false;
  if (version >= TLS1_3_VERSION) return true;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr || !SSL_CIPHER_is_aead(cipher)) return false;
  int kx = SSL_CIPHER_get_kx_nid(cipher);
  return kx == NID_kx_ecdhe || kx == NID_kx_dhe;
}

}  // namespace platform
