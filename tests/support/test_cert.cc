/*
 * Builds throwaway TLS material with OpenSSL and writes it to disk. MakeSelfSignedPem generates a
 * key, fills in a certificate, signs it with that same key and turns both into PEM text through
 * memory BIOs; WriteTestCertificate stores the pair under the given directory. OpenSSL objects are
 * held in unique_ptr aliases, so early returns release them, and failures travel as text, where an
 * empty string means success.
 */
#include "support/test_cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Takes the OpenSSL free function as a template argument, so one stateless deleter serves all the
// pointer aliases below.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Reports the oldest entry in OpenSSL's error queue and clears the rest, so that a later failure
// does not show a stale reason. An empty queue gives "unknown error".
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

PkeyPtr NewP256Key() { return PkeyPtr(EVP_EC_gen("P-256")); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The data pointer refers to memory the BIO owns, so the bytes are copied into a string before
  // the caller frees the BIO.
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return BioText(bio.get());
}

// Adds one v3 extension given in the configuration syntax
// ("DNS:localhost,IP:127.0.0.1").
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext appends a copy (-1 means at the end), so ext still frees its own object.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

PemPair MakeSelfSignedPem(std::string* error) {
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return PemPair{};
  };
  PkeyPtr key = NewP256Key();
  if (!key) return fail(OpenSslError("generate key"));
  X509Ptr cert(X509_new());
  if (!cert) return fail(OpenSslError("new certificate"));

  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  uint64_t serial_value = 0;
  // Folds the bytes with the first one highest: 0x01 then 0x02 gives 0x0102. The bit cleared in
  // serial[0] is therefore the top bit of the result, which stays below 2^63.
  for (unsigned char b : serial) serial_value = serial_value << 8 | b;

  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_value);
  // Offsets are seconds from now: one hour back, so a slightly slow clock still accepts the
  // certificate, and 2,592,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Copies the name, so the CN entry has to be added first for issuer and subject to match.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(OpenSslError("set public key"));
  if (!AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return fail(OpenSslError("add extension"));
  }
  // Signing comes after the fields and extensions are set, because the signature covers them.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(OpenSslError("sign"));

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return fail(OpenSslError("write certificate"));
  }
  PemPair pair{BioText(bio.get()), KeyToPem(key.get())};
  // KeyToPem and BioText signal failure with an empty string; either one empty fails the whole
  // call, so a caller never gets half a pair.
  if (pair.cert.empty() || pair.key.empty()) return fail(OpenSslError("write PEM"));
  return pair;
}

std::string MakeKeyPem() {
  PkeyPtr key = NewP256Key();
  return key ? KeyToPem(key.get()) : std::string();
}

std::string GarbagePem(std::string_view label) {
  // Base64 of "this is not DER at all, only words".
  return "-----BEGIN " + std::string(label) + "-----\n" +
         "dGhpcyBpcyBub3QgREVSIGF0IGFsbCwgb25seSB3b3Jkcw==\n" + "-----END " + std::string(label) +
         "-----\n";
}

std::string WriteFile(const std::string& path, std::string_view contents) {
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent, and then there is nothing to create and ec stays clear.
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return "mkdir " + parent.string() + ": " + ec.message();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "open " + path + ": " + std::strerror(errno);
  bool written = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
  // fclose flushes buffered bytes, so a full disk may show up only here. It runs even after a
  // short write, so the handle is not leaked.
  bool closed = std::fclose(f) == 0;
  if (!written || !closed) return "write " + path + ": " + std::strerror(errno);
  return {};
}

std::string WriteTestCertificate(const std::string& dir) {
  std::string error;
  PemPair pair = MakeSelfSignedPem(&error);
  // Each failure path sets a non-empty text, so an empty error means both halves of the pair are
  // present.
  if (!error.empty()) return error;
  if (std::string e = WriteFile(dir + "/" + std::string(kCertFileName), pair.cert); !e.empty()) {
    return e;
  }
  return WriteFile(dir + "/" + std::string(kKeyFileName), pair.key);
}

}  // namespace testing_support
