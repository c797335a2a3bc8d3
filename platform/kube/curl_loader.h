// libcurl, loaded the first time a request needs it instead of at process
// start.
//
// libcurl.so.4 brings some thirty shared libraries with it (GnuTLS, Kerberos,
// LDAP, SASL, libssh2...); loading and relocating them is most of what a
// plugin start costs, and the plugin needs none of it to answer its handshake
// or health checks. So the module does not link libcurl: curl_loader.cc
// defines the curl_* functions the module calls as forwarders to the library,
// which it opens with dlopen on first use.
//
// Callers may rely on:
//   - EnsureCurl() loads the library, resolves every function and runs
//     curl_global_init, once per process and thread-safely; every later call
//     returns the first outcome. A library or symbol that cannot be found is
//     an error ("loading libcurl: <dlerror text>"), never a crash.
//   - A curl_* call made before a successful EnsureCurl() loads the library
//     itself; if that fails it returns curl's own failure value (nullptr,
//     CURLE_FAILED_INIT, CURLSHE_NOT_BUILT_IN) and does nothing.
//   - The forwarders are hidden: the executable does not export them, so
//     libcurl's calls to its own functions never land here.
#pragma once

#include "platform/errors/errors.h"

namespace platform::kube {

errors::Status EnsureCurl();

namespace internal {

// Opens `library` and resolves the functions EnsureCurl needs, without
// keeping anything or initialising curl: the check EnsureCurl makes of
// libcurl.so.4, for any library name. The library stays loaded on success.
errors::Status ProbeCurlLibrary(const char* library);

}  // namespace internal
}  // namespace platform::kube
