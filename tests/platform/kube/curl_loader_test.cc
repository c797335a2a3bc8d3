// libcurl is opened on first use: a library that cannot be loaded is an
// error, the cluster client's creation does not load it, and the forwarders
// stay private to the program.
#include "platform/kube/curl_loader.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kube/http_client.h"

namespace platform::kube {
namespace {

TEST(CurlLoaderTest, LibraryThatCannotServeIsAnError) {
  struct Case {
    const char* library;
    std::string wantInText;
  };
  const Case cases[] = {
      {"libcurl-absent.so.4", "libcurl-absent.so.4: cannot open shared object file"},
      // Loads, but is not libcurl.
      {"libz.so.1", "undefined symbol: curl_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto st = internal::ProbeCurlLibrary(c.library);
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_EQ(text.rfind("loading libcurl: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.wantInText), std::string::npos) << text;
  }
  EXPECT_TRUE(internal::ProbeCurlLibrary("libcurl.so.4"));
}

TEST(CurlLoaderTest, ForwardersReachLibcurlAndStayPrivate) {
  ASSERT_TRUE(EnsureCurl());
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  int marker = 0;
  char* got = nullptr;
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PRIVATE, &marker), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_PRIVATE, &got), CURLE_OK);
  EXPECT_EQ(static_cast<void*>(got), static_cast<void*>(&marker));
  // A value outside the option's range is refused: the long reached curl as one.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSLVERSION, 1000L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)), CURLE_OK);
  curl_easy_cleanup(h);
  // Neither libcurl nor the forwarders are in the global scope: libcurl's own
  // calls to curl_* cannot bind to the forwarders.
  dlerror();
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "curl_easy_init"), nullptr);
}

bool CurlLoaded() { return dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr; }

// Runs in a fresh process, so nothing else has loaded libcurl yet.
TEST(CurlLoaderDeathTest, FirstRequestLoadsLibcurlNotTheClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A port that refuses connections: bound, not listening.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
          std::exit(10);
        }
        Config cfg;
        cfg.Host = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        cfg.TLS.Insecure = true;
        cfg.BearerToken = "t";
        if (CurlLoaded()) std::exit(11);
        auto c = HTTPClient::New(cfg);
        if (!c) std::exit(12);
        if (CurlLoaded()) std::exit(13);  // creating the client loaded libcurl
        struct Sink : ResponseSink {
          errors::Status Begin(long, std::string_view) override { return {}; }
          errors::Status Data(std::string_view) override { return {}; }
        } sink;
        auto st = (*c)->Get("/api", sink);
        if (st || st.error().Text().find("connect: connection refused") == std::string::npos) std::exit(14);
        std::exit(CurlLoaded() ? 0 : 15);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::kube
