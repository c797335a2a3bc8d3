// The one PEM reader: certificates as Go's x509.CertPool takes them from PEM
// text, keys in the forms OpenSSL reads, and the text written back.
#include "platform/pem/pem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace platform::pem {
namespace {

// Makes real keys and certificates, writes them as PEM and checks what the readers take back.
// MakeIdentity builds a key and a certificate signed with it, and the tests put the written text
// among blocks that must be passed over. CommonName then tells which certificates came back and in
// what order.
struct Identity {
  KeyPtr key;
  X509Ptr cert;
};

// A throw-away P-256 key and a self-signed certificate for `cn`.
Identity MakeIdentity(const char* cn) {
  Identity id{KeyPtr(EVP_EC_gen("P-256")), X509Ptr(X509_new())};
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(id.cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(id.cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(id.cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(id.cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(id.cert.get(), name);
  X509_set_pubkey(id.cert.get(), id.key.get());
  // Signing comes last because the signature covers the fields set above.
  X509_sign(id.cert.get(), id.key.get(), EVP_sha256());
  return id;
}

std::string CommonName(X509* cert) {
  char buf[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// `text` with its BEGIN and END lines' type replaced.
std::string Retyped(std::string text, const std::string& type) {
  const std::string from = " CERTIFICATE-----", to = " " + type + "-----";
  // The step skips the whole replacement: " TRUSTED CERTIFICATE-----" itself ends in the searched
  // text, so searching again from the same place would match it without end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(ReadCertificates, TakesBareCertificateBlocksThatParseInOrder) {
  auto a = MakeIdentity("a"), b = MakeIdentity("b"), c = MakeIdentity("c");
  const std::string pa = WriteCertificate(a.cert.get()), pb = WriteCertificate(b.cert.get()),
                    pc = WriteCertificate(c.cert.get());
  ASSERT_FALSE(pa.empty() || pb.empty() || pc.empty());
  const std::string malformed =
      "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  std::string withHeader = pc;
  // The header goes straight under the BEGIN line, followed by the blank line that ends PEM
  // headers.
  withHeader.insert(withHeader.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string text = "text before\n" + WritePrivateKey(a.key.get()) + pa + malformed +
                           Retyped(pb, "TRUSTED CERTIFICATE") + withHeader + pb + "text after\n";
  auto certs = ReadCertificates(text);
  // b's certificate is in the text twice, but only its bare copy counts; c's sole copy carries a
  // header and is dropped.
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(CommonName(certs[0].get()), "a");
  EXPECT_EQ(CommonName(certs[1].get()), "b");
  EXPECT_EQ(WriteCertificate(certs[0].get()), pa);

  EXPECT_TRUE(ReadCertificates("").empty());
  EXPECT_TRUE(ReadCertificates(malformed).empty());
  EXPECT_TRUE(ReadCertificates(WritePrivateKey(a.key.get())).empty());
}

TEST(ReadPrivateKey, ReadsWhatWritePrivateKeyWrote) {
  auto a = MakeIdentity("a");
  const std::string pem = WriteCertificate(a.cert.get()) + WritePrivateKey(a.key.get());
  KeyPtr key = ReadPrivateKey(pem);
  ASSERT_TRUE(key);
  // EVP_PKEY_eq can also return negative values, for keys it cannot compare, so only 1 is a match.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), a.key.get()), 1);
  EXPECT_FALSE(ReadPrivateKey(WriteCertificate(a.cert.get())));
  EXPECT_FALSE(ReadPrivateKey(""));
}

}  // namespace
}  // namespace platform::pem
