#include "platform/kube/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/kube/internal.h"

namespace platform::kube {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> Bio(std::string_view s) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

bool HasPEMBlock(std::string_view s) { return s.find("-----BEGIN ") != std::string_view::npos; }
bool HasBlockType(std::string_view s, std::string_view suffix) {
  size_t i = 0;
  while ((i = s.find("-----BEGIN ", i)) != std::string_view::npos) {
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

bool ParseCertificates(std::string_view pemText) {
  auto bio = Bio(pemText);
  int n = 0;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    X509_free(x);
    ++n;
  }
  ERR_clear_error();
  return n > 0;
}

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
  if (!HasBlockType(keyPEM, "PRIVATE KEY")) {
    if (HasBlockType(keyPEM, "CERTIFICATE")) {
      return errors::Fail(
          Plain("tls: found a certificate rather than a key in the PEM for the private key"));
    }
    return errors::Fail(Plain("tls: failed to find any PEM data in key input"));
  }
  auto cb = Bio(certPEM);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return errors::Fail(Plain("x509: malformed certificate"));
  }
  auto kb = Bio(keyPEM);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return errors::Fail(Plain("tls: failed to parse private key"));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::Fail(Plain("tls: private key does not match public key"));
  }
  return {};
}

}  // namespace platform::kube
