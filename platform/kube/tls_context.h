// TLS client contexts as client-go's TLS configuration makes them, and Go's
// texts for TLS failures.
//
//   - TLS 1.2 or later; the peer is verified unless `insecure`.
//   - Trust: the given CA bundle only, or else the system's roots:
//     SSL_CERT_FILE and SSL_CERT_DIR, else the first bundle found among the
//     usual Linux places (a statically linked OpenSSL would otherwise look
//     where the build machine keeps them).
//   - An optional client certificate chain and key (PEM).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <string>

namespace platform::kube {

struct TLSContextOptions {
  std::string caPEM;  // empty: the system's roots
  bool insecure = false;
  std::string certPEM, keyPEM;  // empty: no client certificate
};

std::shared_ptr<boost::asio::ssl::context> NewTLSContext(const TLSContextOptions& opts);

// Go's text for a failed certificate verification (an X509_V_ERR_* result)
// of a server reached as `name`: "tls: failed to verify certificate: x509:
// certificate signed by unknown authority", "… is not valid for <name>", ….
std::string VerifyFailureText(long verifyResult, const std::string& name);

// Go's text for any other TLS failure: an alert from the peer reads
// "remote error: tls: bad certificate".
std::string TLSErrorText(const boost::beast::error_code& ec);

}  // namespace platform::kube
