// Certificates, keys and scratch directories for tests that start the TLS
// listener. Every certificate is made fresh in memory (EC P-256, self-signed,
// for "localhost" and 127.0.0.1), so no key material lives in the tree.
#pragma once

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace testing_support {

// A PEM certificate with its PEM private key (PKCS#8, unencrypted).
struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed certificate for CN=localhost with the subject alternative
// names DNS:localhost and IP:127.0.0.1, valid from an hour ago for 30 days.
// On failure both texts are empty and `error` says why.
PemPair MakeSelfSignedPem(std::string* error = nullptr);

// A fresh P-256 private key in PEM that matches no certificate; empty on
// failure.
std::string MakeKeyPem();

// Text that looks like a PEM certificate (or key) but whose payload is not
// DER: "-----BEGIN <label>-----", base64 of plain words, "-----END ...".
std::string GarbagePem(std::string_view label);

// Writes `contents` to `path`, creating the missing parent directories.
// Returns the error text, empty on success.
std::string WriteFile(const std::string& path, std::string_view contents);

// Where WriteTestCertificate puts its files, relative to its directory: the
// names the server looks for in its working directory.
inline constexpr std::string_view kCertFileName = "ssl/cert.pem";
inline constexpr std::string_view kKeyFileName = "ssl/key.pem";

// Writes a fresh pair as <dir>/ssl/cert.pem and <dir>/ssl/key.pem. Returns
// the error text, empty on success.
std::string WriteTestCertificate(const std::string& dir);

}  // namespace testing_support
