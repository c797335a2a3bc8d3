// PEM over OpenSSL, read as Go's crypto/x509 reads it: the one reader of
// certificates in PEM text (the cluster client's CA bundles and client
// certificates, the plugin transport's peer certificate) and the one writer.
//
// Reading takes what x509.CertPool.AppendCertsFromPEM takes: every block of
// type CERTIFICATE without headers whose DER parses, in order; other blocks
// and certificates that do not parse are skipped. OpenSSL's error queue is
// left empty.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pem {

struct X509Free {
  void operator()(X509* x) const;
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
struct BioFree {
  void operator()(BIO* b) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only memory BIO over `text`, which must outlive it.
BioPtr ReadBio(std::string_view text);

std::vector<X509Ptr> ReadCertificates(std::string_view pemText);

// The first private key of any PEM form OpenSSL reads (PKCS#8, PKCS#1, SEC 1);
// null when there is none that parses.
KeyPtr ReadPrivateKey(std::string_view pemText);

// PEM text of a certificate, and of a key as PKCS#8; "" when OpenSSL fails.
std::string WriteCertificate(X509* cert);
std::string WritePrivateKey(EVP_PKEY* key);

}  // namespace platform::pem
