#include "platform/kube/curl_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "platform/kube/internal.h"

// The definitions below replace libcurl's own functions, so curl.h must not
// turn curl_easy_setopt into its type-checking macro here. Declared hidden:
// were the executable to export them, libcurl's calls to its own functions
// would bind to these forwarders.
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

namespace platform::kube {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// The entry points the module uses, by the types libcurl defines them with.
// The variadic ones are called with exactly one argument after the option.
struct CurlAPI {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

template <class F>
bool Resolve(void* lib, const char* name, F& out, std::string& missing) {
  dlerror();
  void* p = dlsym(lib, name);
  if (p == nullptr) {
    if (missing.empty()) {
      const char* e = dlerror();
      missing = e ? e : std::string(name) + ": undefined symbol";
    }
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}

errors::Result<CurlAPI> Load(const char* library) {
  // RTLD_NOW: a library whose own dependencies are incomplete fails here,
  // with dlerror's text, not at some later call. RTLD_LOCAL: its symbols
  // (OpenSSL's among them) stay out of the global scope.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = dlerror();
    return errors::Fail(internal::Plain("loading libcurl: " + std::string(e ? e : library)));
  }
  CurlAPI api{};
  std::string missing;
  bool ok = Resolve(lib, "curl_global_init", api.global_init, missing) &
            Resolve(lib, "curl_easy_init", api.easy_init, missing) &
            Resolve(lib, "curl_easy_setopt", api.easy_setopt, missing) &
            Resolve(lib, "curl_easy_perform", api.easy_perform, missing) &
            Resolve(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &
            Resolve(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &
            Resolve(lib, "curl_easy_strerror", api.easy_strerror, missing) &
            Resolve(lib, "curl_slist_append", api.slist_append, missing) &
            Resolve(lib, "curl_slist_free_all", api.slist_free_all, missing) &
            Resolve(lib, "curl_share_init", api.share_init, missing) &
            Resolve(lib, "curl_share_setopt", api.share_setopt, missing) &
            Resolve(lib, "curl_share_cleanup", api.share_cleanup, missing);
  if (!ok) {
    dlclose(lib);
    return errors::Fail(internal::Plain("loading libcurl: " + missing));
  }
  return api;  // the library stays loaded for the life of the process
}

// Set once, by EnsureCurl, after curl_global_init succeeded.
std::atomic<const CurlAPI*> g_api{nullptr};

// The loaded API, loading it on first use; nullptr when it cannot be loaded.
const CurlAPI* API() {
  if (const CurlAPI* api = g_api.load(std::memory_order_acquire)) return api;
  return EnsureCurl() ? g_api.load(std::memory_order_acquire) : nullptr;
}

using AnyFunction = void (*)();

}  // namespace

errors::Status EnsureCurl() {
  static const errors::Status loaded = []() -> errors::Status {
    auto api = Load(kLibrary);
    if (!api) return errors::Fail(api.error());
    // curl_global_init is not thread-safe; here it runs once, before any
    // other curl call of the process.
    if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return errors::Fail(internal::Plain("initialising libcurl: " + std::string(api->easy_strerror(rc))));
    }
    g_api.store(new CurlAPI(*api), std::memory_order_release);
    return {};
  }();
  return loaded;
}

namespace internal {

errors::Status ProbeCurlLibrary(const char* library) {
  auto api = Load(library);
  if (!api) return errors::Fail(api.error());
  return {};
}

}  // namespace internal
}  // namespace platform::kube

// The forwarders. Each variadic call passes its one argument on with the type
// libcurl reads it as: for easy options the type class in the option's number,
// for share options the option itself, for CURLINFO_* always a pointer.
extern "C" {

using platform::kube::API;
using platform::kube::AnyFunction;
using platform::kube::CurlAPI;

CURLcode curl_global_init(long flags) {
  // EnsureCurl has already run it; curl counts nested calls.
  const CurlAPI* api = API();
  return api ? api->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const CurlAPI* api = API();
  return api ? api->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  const CurlAPI* api = API();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    rc = api->easy_setopt(h, opt, va_arg(ap, long));
  } else if (opt < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api->easy_setopt(h, opt, va_arg(ap, void*));
  } else if (opt < CURLOPTTYPE_OFF_T) {
    rc = api->easy_setopt(h, opt, va_arg(ap, AnyFunction));
  } else if (opt < CURLOPTTYPE_BLOB) {
    rc = api->easy_setopt(h, opt, va_arg(ap, curl_off_t));
  } else {
    rc = api->easy_setopt(h, opt, va_arg(ap, curl_blob*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const CurlAPI* api = API();
  return api ? api->easy_perform(h) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const CurlAPI* api = API();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* h) {
  if (const CurlAPI* api = API()) api->easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode rc) {
  const CurlAPI* api = API();
  return api ? api->easy_strerror(rc) : "libcurl is not loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const CurlAPI* api = API();
  return api ? api->slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const CurlAPI* api = API()) api->slist_free_all(list);
}

CURLSH* curl_share_init() {
  const CurlAPI* api = API();
  return api ? api->share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption opt, ...) {
  const CurlAPI* api = API();
  if (api == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, opt);
  CURLSHcode rc;
  switch (opt) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = api->share_setopt(sh, opt, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = api->share_setopt(sh, opt, va_arg(ap, AnyFunction));
      break;
    case CURLSHOPT_USERDATA:
      rc = api->share_setopt(sh, opt, va_arg(ap, void*));
      break;
    default:
      rc = CURLSHE_BAD_OPTION;
      break;
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* sh) {
  const CurlAPI* api = API();
  return api ? api->share_cleanup(sh) : CURLSHE_NOT_BUILT_IN;
}

}  // extern "C"
