// Certificates for the automatic mutual TLS of the plugin protocol.
//
// Both ends of a plugin connection make a throw-away identity of the same
// shape: an ECDSA P-521 key and a self-signed certificate for "localhost"
// that is its own certificate authority and may serve as client and server.
// Each side trusts exactly the other's certificate, so the certificate is
// both the leaf and the root. Callers may rely on every field documented on
// GenerateCertificate; the key never leaves the process except as PEM text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/util/text.h"

namespace platform::transport {

struct Certificate {
  std::string certPEM;
  std::string keyPEM;  // PKCS#8
  std::string certDER;
};

// A new ECDSA P-521 key and a self-signed certificate with common name and
// DNS name "localhost", organisation `organization`, a random serial number
// below 2^128, valid from 30 seconds ago for 262980 hours, basic constraints
// CA, key usage digital signature, key encipherment, key agreement and
// certificate signing, extended key usage client and server authentication,
// signed with SHA-512.
errors::Result<Certificate> GenerateCertificate(std::string_view organization);

// The certificates of every PEM block of type CERTIFICATE in `pem` that
// parses, re-encoded as PEM, in their order. Other blocks and certificates
// that do not parse are skipped, so an empty result means "no certificate".
std::vector<std::string> ParseCertificatesPEM(std::string_view pem);

// PEM text of DER certificate bytes; an error when the bytes do not parse.
errors::Result<std::string> CertificateDERToPEM(std::string_view der);

// Standard Base64 alphabet without padding, the form of the certificate in
// the handshake line.
using util::Base64RawEncode;
// Reads that form; also accepts it padded.
errors::Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform::transport
