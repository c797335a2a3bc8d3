/*
 * Moves certificates and private keys between PEM text and OpenSSL objects. Both directions go
 * through memory BIOs: the readers wrap the caller's text in place, while the writers collect
 * output in a growing BIO and copy it into a string. Objects and BIOs are held by smart pointers
 * whose deleters call the matching OpenSSL free function.
 */
#include "platform/pem/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace platform::pem {
namespace {

BioPtr WriteBio() { return BioPtr(BIO_new(BIO_s_mem())); }

std::string Text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before the caller's BioPtr frees it.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

void X509Free::operator()(X509* x) const { X509_free(x); }
void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void BioFree::operator()(BIO* b) const { BIO_free_all(b); }

BioPtr ReadBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<X509Ptr> ReadCertificates(std::string_view pemText) {
  std::vector<X509Ptr> certs;
  BioPtr in = ReadBio(pemText);
  if (!in) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      // d2i_X509 advances the pointer it is given; the separate p keeps data at the start of the
      // allocation for OPENSSL_free.
      const unsigned char* p = data;
      if (X509Ptr cert(d2i_X509(nullptr, &p, len)); cert) certs.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // PEM_read_bio queues "no start line" at the end
  return certs;
}

KeyPtr ReadPrivateKey(std::string_view pemText) {
  BioPtr in = ReadBio(pemText);
  KeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

std::string WriteCertificate(X509* cert) {
  BioPtr out = WriteBio();
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return "";
  return Text(out.get());
}

std::string WritePrivateKey(EVP_PKEY* key) {
  BioPtr out = WriteBio();
  // The null cipher leaves the key unencrypted, so the returned text is itself secret.
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  return Text(out.get());
}

}  // namespace platform::pem
