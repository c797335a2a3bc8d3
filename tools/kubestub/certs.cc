/*
 * Creates P-256 keys and X.509 certificates with OpenSSL and returns them as PEM text. Build
 * assembles and signs a certificate; Generate uses it for a self-signed CA, IssueServer and
 * IssueClient for leaves signed by that CA. The CA is kept as PEM strings, so both issuing methods
 * first parse it back through Load, and no OpenSSL object outlives the call that made it.
 */
#include "tools/kubestub/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kubestub {
namespace {

namespace errors = platform::errors;

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

// Reports the oldest entry of the thread's OpenSSL error queue, then empties the queue so that a
// later failure does not pick up leftovers from this one.
errors::Error SSLError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errors::New("%s: %s", what, buf);
}

// The bytes belong to the memory BIO, so they are copied into the string before b is destroyed.
std::string ToPEM(X509* x) {
  std::unique_ptr<BIO, Deleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The null cipher leaves the private key unencrypted, which lets Load read it back without a
// passphrase.
std::string ToPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, Deleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Values such as "hash" and "keyid:always" are computed from the certificates in ctx, so the
// subject's public key must be set before this runs. X509_add_ext stores its own copy, hence the
// free afterwards.
bool AddExt(X509* issuer, X509* subject, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(subject, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// A certificate for `key`, signed by issuer (or self-signed when null).
errors::Result<Cert> Build(EVP_PKEY* key, const std::string& cn,
                           const std::vector<std::string>& orgs, X509* issuer, EVP_PKEY* issuerKey,
                           const std::vector<std::pair<int, std::string>>& exts) {
  Cert x(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the serial to 127 bits, so its DER form needs no leading zero byte: a
  // first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Both offsets are seconds from now, so CA and leaf certificates alike span 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  // Each organisation gets its own O entry, placed before the CN.
  for (const auto& o : orgs) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied here, so when self-signing the subject must already be complete.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x.get();
  for (const auto& [nid, value] : exts) {
    if (!AddExt(iss, x.get(), nid, value))
      return errors::Fail(SSLError("adding certificate extension"));
  }
  // The signature covers everything set above, so it has to come last. Without an issuer key the
  // certificate is signed with its own.
  if (!X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256())) {
    return errors::Fail(SSLError("signing certificate"));
  }
  return x;
}

errors::Result<std::pair<Cert, Key>> Load(const KeyPair& kp) {
  std::unique_ptr<BIO, Deleter> cb(
      BIO_new_mem_buf(kp.CertPEM.data(), static_cast<int>(kp.CertPEM.size())));
  std::unique_ptr<BIO, Deleter> kb(
      BIO_new_mem_buf(kp.KeyPEM.data(), static_cast<int>(kp.KeyPEM.size())));
  Cert c(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Key k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // A default-constructed CertificateAuthority, whose PEM strings are empty, ends here.
  if (!c || !k) return errors::Fail(SSLError("loading CA"));
  return std::make_pair(std::move(c), std::move(k));
}

}  // namespace

// The null issuer and issuer key make Build self-sign. The subject key identifier is needed later:
// the "keyid:always" of each leaf copies it from this certificate.
errors::Result<CertificateAuthority> CertificateAuthority::Generate(const std::string& commonName) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return errors::Fail(SSLError("generating key"));
  auto x = Build(key.get(), commonName, {}, nullptr, nullptr,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                  {NID_subject_key_identifier, "hash"}});
  if (!x) return errors::Fail(x.error());
  CertificateAuthority ca;
  ca.ca_.CertPEM = ToPEM(x->get());
  ca.ca_.KeyPEM = ToPEM(key.get());
  return ca;
}

errors::Result<KeyPair> CertificateAuthority::IssueServer(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const {
  auto ca = Load(ca_);
  if (!ca) return errors::Fail(ca.error());
  Key key(EVP_EC_gen("P-256"));
  if (!key) return errors::Fail(SSLError("generating key"));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_authority_key_identifier, "keyid:always"}};
  // With no names at all the extension is left out, not built from an empty value.
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  auto x = Build(key.get(), dnsNames.empty() ? "kube-apiserver" : dnsNames[0], {}, ca->first.get(),
                 ca->second.get(), exts);
  if (!x) return errors::Fail(x.error());
  return KeyPair{ToPEM(x->get()), ToPEM(key.get())};
}

// Follows the path of IssueServer with a fresh key per call, but the identity lies in the subject
// alone, and clientAuth replaces serverAuth.
errors::Result<KeyPair> CertificateAuthority::IssueClient(
    const std::string& user, const std::vector<std::string>& groups) const {
  auto ca = Load(ca_);
  if (!ca) return errors::Fail(ca.error());
  Key key(EVP_EC_gen("P-256"));
  if (!key) return errors::Fail(SSLError("generating key"));
  auto x = Build(key.get(), user, groups, ca->first.get(), ca->second.get(),
                 {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "clientAuth"},
                  {NID_authority_key_identifier, "keyid:always"}});
  if (!x) return errors::Fail(x.error());
  return KeyPair{ToPEM(x->get()), ToPEM(key.get())};
}

}  // namespace kubestub
