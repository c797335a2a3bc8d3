/*
 * Checks PEM text before it is used for TLS. CheckKeyPair first looks only at the types in the
 * BEGIN lines, which lets it tell swapped input from absent input. Only then are the first
 * certificate and the key parsed and compared.
 */
#include "platform/kube/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/kube/internal.h"
#include "platform/pem/pem.h"

namespace platform::kube {
namespace {

bool HasPEMBlock(std::string_view s) { return s.find("-----BEGIN ") != std::string_view::npos; }
// Compares the end of each block's type, so "PRIVATE KEY" also finds "RSA PRIVATE KEY" and "EC
// PRIVATE KEY". A BEGIN line without closing dashes ends the search with false.
bool HasBlockType(std::string_view s, std::string_view suffix) {
  size_t i = 0;
  while ((i = s.find("-----BEGIN ", i)) != std::string_view::npos) {
    // "-----BEGIN " is 11 characters long, so the type starts at i + 11 and runs up to the next
    // dashes.
    size_t e = s.find("-----", i + 11);
    if (e == std::string_view::npos) return false;
    std::string_view type = s.substr(i + 11, e - i - 11);
    if (type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix)
      return true;
    i = e;
  }
  return false;
}

}  // namespace

bool ParseCertificates(std::string_view pemText) { return !pem::ReadCertificates(pemText).empty(); }

errors::Status CheckKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  if (!HasBlockType(certPEM, "CERTIFICATE")) {
    if (HasBlockType(certPEM, "PRIVATE KEY")) {
      return errors::Fail(
          Plain("tls: failed to find certificate PEM data in certificate input, but did find a "
                "private key; PEM inputs "
                "may have been switched"));
    }
    if (HasPEMBlock(certPEM)) {
      return errors::Fail(
          Plain("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping "
                "PEM blocks of the following types: [unknown]"));
    }
    return errors::Fail(Plain("tls: failed to find any PEM data in certificate input"));
  }
  // One text holding both a certificate and a key passes the type checks for either argument,
  // since the wanted type is looked for first.
  if (!HasBlockType(keyPEM, "PRIVATE KEY")) {
    if (HasBlockType(keyPEM, "CERTIFICATE")) {
      return errors::Fail(
          Plain("tls: found a certificate rather than a key in the PEM for the private key"));
    }
    return errors::Fail(Plain("tls: failed to find any PEM data in key input"));
  }
  // Like tls.X509KeyPair, the first certificate must parse.
  auto cb = pem::ReadBio(certPEM);
  pem::X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // OpenSSL's error queue belongs to the thread: an entry left here could be taken for the cause
    // of a later, unrelated TLS failure.
    ERR_clear_error();
    return errors::Fail(Plain("x509: malformed certificate"));
  }
  pem::KeyPtr key = pem::ReadPrivateKey(keyPEM);
  if (!key) return errors::Fail(Plain("tls: failed to parse private key"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::Fail(Plain("tls: private key does not match public key"));
  }
  return {};
}

}  // namespace platform::kube
