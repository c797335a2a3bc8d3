// Throw-away certificate authorities for the local Kubernetes API stand-in:
// one verifies the server (a certificate for 127.0.0.1, ::1 and localhost),
// another signs client certificates whose common name is the user and whose
// organisations are the groups, as the API server reads them.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace kubestub {

struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
};

class CertificateAuthority {
 public:
  // A new P-256 CA valid for a day (and an hour back, against clock skew).
  static platform::errors::Result<CertificateAuthority> Generate(const std::string& commonName);

  const std::string& CertPEM() const { return ca_.CertPEM; }
  const std::string& KeyPEM() const { return ca_.KeyPEM; }

  platform::errors::Result<KeyPair> IssueServer(const std::vector<std::string>& dnsNames,
                                                const std::vector<std::string>& ips) const;
  platform::errors::Result<KeyPair> IssueClient(const std::string& user,
                                                const std::vector<std::string>& groups) const;

 private:
  KeyPair ca_;
};

}  // namespace kubestub
