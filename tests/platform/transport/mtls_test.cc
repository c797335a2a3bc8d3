// The certificate helpers of automatic mTLS: the handshake line's Base64
// form and which PEM blocks count as trusted client roots.
#include "platform/transport/mtls.h"

#include <gtest/gtest.h>

namespace platform::transport {
namespace {

// Checks the Base64 and certificate helpers on fixed strings and on freshly generated
// certificates. The encoder writes no padding, while the decoder takes text with or without it.
// Certificates picked out of mixed PEM text, or converted from DER, must equal the PEM text they
// were generated with.
TEST(Base64Test, RawStandardEncodingHasNoPaddingAndRoundTrips) {
  struct Case {
    std::string in, out;
  };
  // The last row's 24 bits split into 62, 63, 62, 63, the two symbols on which the standard and
  // URL alphabets differ.
  const Case cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64RawEncode(c.in), c.out);
    auto back = Base64Decode(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  auto padded = Base64Decode("Zg==");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, "f");
}

TEST(Base64Test, RejectsForeignAlphabetsAndLoneSymbols) {
  // "Zm9vY" leaves one symbol after a full group of four, and its 6 bits cannot fill a byte.
  for (const char* bad : {"Zm9v-_", "Zm 9v", "Z", "Zm9vY"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(CertificateTest, OnlyBareCertificateBlocksThatParseAreRoots) {
  auto a = GenerateCertificate("Orvanta");
  auto b = GenerateCertificate("Orvanta");
  ASSERT_TRUE(a && b);
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  std::string pem = "leading text\n" + a->keyPEM + a->certPEM + garbage + b->certPEM;
  auto roots = ParseCertificatesPEM(pem);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], a->certPEM);
  EXPECT_EQ(roots[1], b->certPEM);
  EXPECT_TRUE(ParseCertificatesPEM("not a certificate").empty());
  EXPECT_TRUE(ParseCertificatesPEM("").empty());
}

TEST(CertificateTest, DERAndPEMDescribeTheSameCertificate) {
  auto c = GenerateCertificate("Orvanta");
  ASSERT_TRUE(c);
  auto pem = CertificateDERToPEM(c->certDER);
  ASSERT_TRUE(pem);
  EXPECT_EQ(*pem, c->certPEM);
  // One byte missing or one byte extra must fail: the certificate has to fill the input exactly.
  EXPECT_FALSE(CertificateDERToPEM(c->certDER.substr(0, c->certDER.size() - 1)));
  EXPECT_FALSE(CertificateDERToPEM(c->certDER + "x"));
}

}  // namespace
}  // namespace platform::transport
