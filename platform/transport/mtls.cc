#include "platform/transport/mtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform::transport {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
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

std::string BioToString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

errors::Result<Certificate> GenerateCertificate(std::string_view organization) {
  PKey key(EVP_EC_gen("P-521"));
  if (!key) return errors::Fail(errors::New("%s", OpenSSLError("generating P-521 key")));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) {
    return errors::Fail(errors::New("%s", OpenSSLError("allocating certificate")));
  }

  // Serial: uniformly random in [0, 2^128).
  BNPtr limit(BN_new());
  BNPtr serial(BN_new());
  if (!limit || !serial || BN_lshift(limit.get(), BN_value_one(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return errors::Fail(errors::New("%s", OpenSSLError("generating serial number")));
  }

  constexpr long kValidity = 262980L * 3600L;  // 30 years of 365.25 days
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity) == nullptr) {
    return errors::Fail(errors::New("%s", OpenSSLError("setting validity")));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string org(organization);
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

  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) {
    return errors::Fail(errors::New("%s", OpenSSLError("signing certificate")));
  }

  Certificate out;
  BIOPtr certBio(BIO_new(BIO_s_mem()));
  BIOPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return errors::Fail(errors::New("%s", OpenSSLError("encoding certificate")));
  }
  out.certPEM = BioToString(certBio.get());
  out.keyPEM = BioToString(keyBio.get());

  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return errors::Fail(errors::New("%s", OpenSSLError("encoding certificate")));
  out.certDER.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::vector<std::string> ParseCertificatesPEM(std::string_view pem) {
  std::vector<std::string> certs;
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // Like Go's x509.CertPool.AppendCertsFromPEM: only bare CERTIFICATE blocks.
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert) {
        BIOPtr out(BIO_new(BIO_s_mem()));
        if (out && PEM_write_bio_X509(out.get(), cert.get()) == 1) {
          certs.push_back(BioToString(out.get()));
        }
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // PEM_read_bio queues "no start line" at the end
  return certs;
}

errors::Result<std::string> CertificateDERToPEM(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return errors::Fail(errors::New("%s", OpenSSLError("x509: malformed certificate")));
  }
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return errors::Fail(errors::New("%s", OpenSSLError("encoding certificate")));
  }
  return BioToString(out.get());
}

errors::Result<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return util::Base64RawDecode(text);
}

}  // namespace platform::transport
