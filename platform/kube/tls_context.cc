/*
 * Builds OpenSSL client contexts and words TLS failures as Go does. NewTLSContext sets the
 * protocol floor and the verify mode, then fills the trust store, then adds the client
 * certificate. The loading steps clear the thread's OpenSSL error queue when done, so that
 * leftovers of a failed attempt are not mistaken for a handshake's error.
 */
#include "platform/kube/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdlib>
#include <cstring>

#include "platform/pem/pem.h"

namespace platform::kube {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

// Loads the CA certificates of a PEM text into store; false when none parsed.
bool AddPEMCertificates(X509_STORE* store, const std::string& pemText) {
  int added = 0;
  for (const auto& x : pem::ReadCertificates(pemText))
    if (X509_STORE_add_cert(store, x.get()) == 1) ++added;
  ERR_clear_error();
  return added > 0;
}

// The system's roots, where Go's runtime looks for them on Linux.
void LoadSystemRoots(SSL_CTX* ctx) {
  // Borrowed: the context owns the store, so it must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool loaded = false;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    loaded = X509_STORE_load_file(store, f) == 1;
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    std::string dirs = d;
    size_t i = 0;
    // The bound is <= so that the last piece ends the loop by itself: for "/a:/b", i goes 0, 3, 6
    // and stops past the size of 5. Empty pieces, as in "/a::/b", are skipped.
    while (i <= dirs.size()) {
      size_t j = dirs.find(':', i);
      if (j == std::string::npos) j = dirs.size();
      std::string dir = dirs.substr(i, j - i);
      i = j + 1;
      // This only registers the directory; OpenSSL looks for certificates there by hashed file
      // name during verification.
      if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) == 1) loaded = true;
    }
  }
  if (!loaded && !std::getenv("SSL_CERT_FILE")) {
    static const char* const kBundles[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
        "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
        "/etc/pki/tls/cacert.pem",                            // OpenELEC
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    for (const char* b : kBundles) {
      // The first readable bundle that loads ends the search; bundles are not merged.
      if (::access(b, R_OK) == 0 && X509_STORE_load_file(store, b) == 1) break;
    }
  }
  ERR_clear_error();
}

}  // namespace

std::shared_ptr<ssl::context> NewTLSContext(const TLSContextOptions& opts) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Lets OpenSSL release a connection's read and write buffers while they are empty, which saves
  // memory on idle connections.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(c, opts.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!opts.caPEM.empty()) {
    // If nothing in the bundle parses, the store stays empty and a verified handshake fails,
    // rather than falling back to the system's roots.
    AddPEMCertificates(SSL_CTX_get_cert_store(c), opts.caPEM);
  } else if (!opts.insecure) {
    LoadSystemRoots(c);
  }
  if (!opts.certPEM.empty()) {
    boost::beast::error_code ec;
    ctx->use_certificate_chain(asio::buffer(opts.certPEM), ec);
    // The key comes after its certificate because OpenSSL checks it against the certificate
    // already set.
    if (!ec) ctx->use_private_key(asio::buffer(opts.keyPEM), ssl::context::pem, ec);
    ERR_clear_error();
  }
  return ctx;
}

std::string VerifyFailureText(long vr, const std::string& name) {
  switch (vr) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "tls: failed to verify certificate: x509: certificate is not valid for " + name;
    // OpenSSL has separate results for the ways a chain can fail to lead to a trusted root; they
    // share one text here.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    default:
      return "tls: failed to verify certificate: x509: " +
             std::string(X509_verify_cert_error_string(vr));
  }
}

std::string TLSErrorText(const boost::beast::error_code& ec) {
  // Only values of the SSL category are OpenSSL error codes that the lookup below can decode.
  if (ec.category() != asio::error::get_ssl_category()) return "tls: " + ec.message();
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  std::string r = reason ? reason : ec.message();
  // "sslv3 alert bad certificate" becomes "remote error: tls: bad certificate"; a reason without
  // such a prefix, like "wrong version number", becomes "tls: wrong version number".
  for (const char* p : {"sslv3 alert ", "tlsv1 alert ", "tlsv13 alert "}) {
    if (r.rfind(p, 0) == 0) return "remote error: tls: " + r.substr(std::strlen(p));
  }
  return "tls: " + r;
}

}  // namespace platform::kube
