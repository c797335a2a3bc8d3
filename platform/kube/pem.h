// Checks of PEM material done before any connection is made, so that a bad
// CA bundle or client key pair fails client creation with Go's texts instead
// of surfacing as an obscure handshake failure later.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace platform::kube {

// True when the text holds at least one parsable certificate.
bool ParseCertificates(std::string_view pemText);

// Fails like Go's tls.X509KeyPair: "tls: failed to find any PEM data in
// certificate input", "tls: failed to find any PEM data in key input",
// "tls: private key does not match public key", …
errors::Status CheckKeyPair(std::string_view certPEM, std::string_view keyPEM);

}  // namespace platform::kube
