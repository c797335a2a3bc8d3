/*
 * Builds a self-signed P-521 certificate with its key, and converts certificates between PEM, DER
 * and Base64 text. Generation fills in one X509 object step by step and signs it last; any step
 * that fails returns an error carrying OpenSSL's oldest queued reason. PEM reading and writing is
 * left to the pem helpers, whose smart pointers free the objects on every return path.
 */
#include "platform/transport/mtls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/pem/pem.h"

namespace platform::transport {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = pem::KeyPtr;
using X509Ptr = pem::X509Ptr;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The oldest queued OpenSSL error as text; the queue is cleared so later
// failures on this thread do not report stale causes.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Builds the extension from OpenSSL's configuration syntax, where a leading "critical," marks it
// critical. The certificate is passed as both issuer and subject because it signs itself. The
// "hash" value of the subject key identifier is computed from the certificate's public key, so
// X509_set_pubkey must have run before.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is still owned here and freed whether or not the call
  // succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

errors::Result<Certificate> GenerateCertificate(std::string_view organization) {
  PKey key(EVP_EC_gen("P-521"));
  if (!key) return errors::Fail(errors::New("%s", OpenSSLError("generating P-521 key")));

  X509Ptr cert(X509_new());
  // Version numbers are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) {
    return errors::Fail(errors::New("%s", OpenSSLError("allocating certificate")));
  }

  // Serial: uniformly random in [0, 2^128).
  BNPtr limit(BN_new());
  BNPtr serial(BN_new());
  // The limit is 1 shifted left by 128 bits, and BN_rand_range excludes it. The serial is written
  // straight into the certificate's own integer.
  if (!limit || !serial || BN_lshift(limit.get(), BN_value_one(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return errors::Fail(errors::New("%s", OpenSSLError("generating serial number")));
  }

  // 30 * 365.25 days * 24 hours = 262980 hours, or 946728000 seconds, which fits even a 32-bit
  // long.
  constexpr long kValidity = 262980L * 3600L;  // 30 years of 365.25 days
  // Both times are offsets from now. Starting 30 seconds back lets a peer whose clock runs
  // slightly behind accept the certificate at once.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity) == nullptr) {
    return errors::Fail(errors::New("%s", OpenSSLError("setting validity")));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string org(organization);
  // A length of -1 makes OpenSSL measure the text with strlen, hence the NUL-terminated copy in
  // org. The name belongs to the certificate and must not be freed.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return errors::Fail(errors::New("%s", OpenSSLError("setting names")));
  }

  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return errors::Fail(errors::New("%s", OpenSSLError("adding extensions")));
  }

  // The signature covers everything set above, so later changes would invalidate it. X509_sign
  // returns the signature's size, not 1, on success.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) {
    return errors::Fail(errors::New("%s", OpenSSLError("signing certificate")));
  }

  Certificate out;
  out.certPEM = pem::WriteCertificate(cert.get());
  out.keyPEM = pem::WritePrivateKey(key.get());
  if (out.certPEM.empty() || out.keyPEM.empty()) {
    return errors::Fail(errors::New("%s", OpenSSLError("encoding certificate")));
  }

  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, and it is released below with
  // OPENSSL_free.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return errors::Fail(errors::New("%s", OpenSSLError("encoding certificate")));
  out.certDER.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::vector<std::string> ParseCertificatesPEM(std::string_view pemText) {
  std::vector<std::string> certs;
  for (const auto& cert : pem::ReadCertificates(pemText)) {
    if (std::string text = pem::WriteCertificate(cert.get()); !text.empty())
      certs.push_back(std::move(text));
  }
  ERR_clear_error();
  return certs;
}

errors::Result<std::string> CertificateDERToPEM(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // p must have reached the end of the input: a valid certificate followed by extra bytes is
  // refused too.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return errors::Fail(errors::New("%s", OpenSSLError("x509: malformed certificate")));
  }
  std::string text = pem::WriteCertificate(cert.get());
  if (text.empty()) return errors::Fail(errors::New("%s", OpenSSLError("encoding certificate")));
  return text;
}

errors::Result<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The raw decoder takes unpadded text, so "TQ==" is passed on as "TQ".
  return util::Base64RawDecode(text);
}

}  // namespace platform::transport
