// Start-up of a plugin process as Orvanta sees it: the cookie check, the
// handshake line, the socket, the server certificate of automatic mTLS and
// the failures that end the process before it serves.
#include <grp.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <vector>

#include "tests/support/transport_e2e.h"
#include "tools/driver/grpc_calls.h"

namespace e2e {
namespace {

using driver::PluginProcess;

// Compared with the whole of stderr, final line feed included, so the plugin may print nothing
// else when it refuses.
constexpr char kNotAPlugin[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// With set false the variable is removed from the environment and value is ignored; with set true
// an empty value means present but empty.
struct CookieCase {
  const char* name;
  bool set;
  const char* value;
};
std::ostream& operator<<(std::ostream& os, const CookieCase& c) { return os << c.name; }

class CookieTest : public ::testing::TestWithParam<CookieCase> {};

TEST_P(CookieTest, RefusesToServeWithoutTheMagicCookie) {
  auto o = TestPlugin();
  if (GetParam().set) {
    o.env[driver::kCookieKey] = GetParam().value;
  } else {
    o.unset.push_back(driver::kCookieKey);
  }
  // Spawn and not Start, because a refusing plugin never prints a handshake to wait for.
  auto p = PluginProcess::Spawn(o);
  ASSERT_TRUE(p) << p.error().Text();
  auto exit = (*p)->Wait(10s);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  ASSERT_TRUE((*p)->WaitForOutputEnd(10s));
  EXPECT_EQ((*p)->Stdout(), "");
  EXPECT_EQ((*p)->Stderr(), kNotAPlugin);
}

// The test plugin expects "hello". The last two cases pin an exact comparison, with no case
// folding and no trimming.
INSTANTIATE_TEST_SUITE_P(Cookies, CookieTest,
                         ::testing::Values(CookieCase{"missing", false, ""},
                                           CookieCase{"empty", true, ""},
                                           CookieCase{"wrong", true, "world"},
                                           CookieCase{"wrong_case", true, "Hello"},
                                           CookieCase{"trailing_space", true, "hello "}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HandshakeCase {
  const char* name;
  bool mtls;
  // The empty string is a case of its own: the variable is set but must count as unset.
  const char* multiplex;  // nullptr: unset
  // Expected number of fields in the line: six, or seven when multiplexing is announced.
  size_t fields;
};
std::ostream& operator<<(std::ostream& os, const HandshakeCase& c) { return os << c.name; }

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, LineCarriesTheAgreedFields) {
  const auto& c = GetParam();
  auto o = TestPlugin();
  o.autoMTLS = c.mtls;
  if (c.multiplex) o.env["PLUGIN_MULTIPLEX_GRPC"] = c.multiplex;
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p) << p.error().Text();
  const auto& h = (*p)->handshake();

  // Fatal, because the indexes below rely on the count.
  ASSERT_EQ(h.fields.size(), c.fields) << h.line;
  EXPECT_EQ(h.fields[0], "1");
  // Matches the protocol version that the test plugin puts in its ServeConfig.
  EXPECT_EQ(h.fields[1], "2");
  EXPECT_EQ(h.fields[2], "unix");
  const std::string prefix = (*p)->socketDir() + "/plugin";
  // rfind with position 0 tests for a prefix. The rest of the path must be digits, so "/plugin123"
  // under the socket folder passes and "/plugin-a" does not.
  ASSERT_EQ(h.fields[3].rfind(prefix, 0), 0u) << h.fields[3];
  std::string number = h.fields[3].substr(prefix.size());
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << h.fields[3];
  EXPECT_EQ(h.fields[4], "grpc");
  if (c.mtls) {
    EXPECT_FALSE(h.fields[5].empty());
    EXPECT_EQ(h.fields[5].find('='), std::string::npos) << "Base64 must be unpadded";
    EXPECT_FALSE(h.serverCertDER.empty());
  } else {
    // Without TLS the certificate field stays in place but empty, so the fields keep their
    // positions.
    EXPECT_EQ(h.fields[5], "");
  }
  if (c.fields == 7) {
    // The field reads "true" for any non-empty setting: the cases with "false" and "1" expect it
    // as well.
    EXPECT_EQ(h.fields[6], "true");
  }

  // The socket is there while serving, and it is a socket.
  struct stat st {};
  ASSERT_EQ(::stat(h.address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto exit = (*p)->ShutdownAndWait();
  ASSERT_TRUE(exit) << exit.error().Text();
  ASSERT_TRUE((*p)->WaitForOutputEnd(10s));
  // The line is the only thing ever written to the real stdout.
  EXPECT_EQ((*p)->Stdout(), h.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, HandshakeTest,
                         ::testing::Values(HandshakeCase{"plain", false, nullptr, 6},
                                           HandshakeCase{"mtls", true, nullptr, 6},
                                           HandshakeCase{"multiplex_true", false, "true", 7},
                                           HandshakeCase{"multiplex_false_still_announced", false,
                                                         "false", 7},
                                           HandshakeCase{"multiplex_empty_is_unset", false, "", 6},
                                           HandshakeCase{"mtls_and_multiplex", true, "1", 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketTest, EmptySocketDirFallsBackToTMPDIR) {
  std::string tmp = ::testing::TempDir() + "orvanta-tmpdir-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and the template must end in them.
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  auto o = TestPlugin();
  // Set but empty, which must lead to TMPDIR and not to a socket path relative to nothing.
  o.env["PLUGIN_UNIX_SOCKET_DIR"] = "";
  o.env["TMPDIR"] = tmp;
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->handshake().address.rfind(tmp + "/plugin", 0), 0u) << (*p)->handshake().address;
  ASSERT_TRUE((*p)->ShutdownAndWait());
  // Done after the shutdown, as the plugin's socket lives in this folder.
  std::filesystem::remove_all(tmp);
}

// A group other than our own when we may chown to it (as root), else ours.
gid_t OtherGroup() {
  // Only root may give a file to an arbitrary group. The group must also have an entry in the
  // group database, because the caller needs its name as well as its number.
  if (::geteuid() == 0 && ::getgrgid(65534) != nullptr) return 65534;
  return ::getgid();
}

TEST(SocketTest, GroupByNumberOrNameOwnsTheSocketWithMode0660) {
  gid_t gid = OtherGroup();
  const struct group* gr = ::getgrgid(gid);
  ASSERT_NE(gr, nullptr);
  // Both spellings must resolve to the same gid. The name is copied into a string up front, since
  // getgrgid returns static storage that a later lookup may overwrite.
  for (const std::string& group : {std::to_string(gid), std::string(gr->gr_name)}) {
    SCOPED_TRACE(group);
    auto o = TestPlugin();
    o.env["PLUGIN_UNIX_SOCKET_GROUP"] = group;
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p) << p.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat((*p)->handshake().address.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so any of those
    // would fail the comparison too. Mode 0660 lets owner and group connect and shuts out everyone
    // else.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_TRUE((*p)->ShutdownAndWait());
  }
}

// Failures before serving: the process ends without a handshake and with one
// JSON line on stderr that says why.
struct InitFailureCase {
  const char* name;
  const char* envKey;
  const char* envValue;
  std::optional<int> code;  // nullopt: any non-zero status
  const char* message;      // of the one diagnostic line
  const char* error;        // its "error" field exactly; nullptr: see errorHas
  // Fragments that must all occur in the error, for texts with a part that can't be known
  // beforehand, such as the number in the socket name.
  std::vector<const char*> errorHas;
  // When false, the folder is not checked at all.
  bool socketRemoved;  // nothing is left in the socket folder
};
std::ostream& operator<<(std::ostream& os, const InitFailureCase& c) { return os << c.name; }

class InitFailureTest : public ::testing::TestWithParam<InitFailureCase> {};

TEST_P(InitFailureTest, EndsBeforeServingWithOneDiagnosticLine) {
  const auto& c = GetParam();
  auto o = TestPlugin();
  o.env[c.envKey] = c.envValue;
  // Spawn is needed here, as no handshake ever comes.
  auto p = PluginProcess::Spawn(o);
  ASSERT_TRUE(p) << p.error().Text();
  auto exit = (*p)->Wait(10s);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_TRUE(exit->exited);
  EXPECT_NE(exit->code, 0);
  if (c.code) {
    EXPECT_EQ(exit->code, *c.code);
  }
  ASSERT_TRUE((*p)->WaitForOutputEnd(10s));
  EXPECT_EQ((*p)->Stdout(), "");
  auto lines = DiagLines((*p)->Stderr(), c.message);
  // Fatal, because lines[0] is read next; it also rules out the same failure being logged twice.
  ASSERT_EQ(lines.size(), 1u) << (*p)->Stderr();
  EXPECT_EQ(Str(lines[0], "@level"), "error");
  if (c.error) {
    EXPECT_EQ(Str(lines[0], "error"), c.error);
  }
  for (const char* part : c.errorHas) {
    EXPECT_NE(Str(lines[0], "error").find(part), std::string::npos) << Str(lines[0], "error");
  }
  if (c.socketRemoved) {
    // The process has ended by now, so a socket file still here would have been left behind for
    // good.
    EXPECT_TRUE(std::filesystem::is_empty((*p)->socketDir()));
  }
}

// The unknown group and the failed registration must both clean up the socket folder. In the last
// case the text comes from FailingPlugin's GRPCServer, so it also shows that a plugin's own error
// reaches the log unchanged.
INSTANTIATE_TEST_SUITE_P(
    Failures, InitFailureTest,
    ::testing::Values(
        InitFailureCase{"missing_socket_dir",
                        "PLUGIN_UNIX_SOCKET_DIR",
                        "/nonexistent/orvanta-socket-dir",
                        std::nullopt,
                        "plugin init error",
                        nullptr,
                        {"/nonexistent/orvanta-socket-dir/plugin", "no such file or directory"},
                        false},
        InitFailureCase{"unknown_socket_group",
                        "PLUGIN_UNIX_SOCKET_GROUP",
                        "no-such-group-orvanta",
                        1,
                        "plugin init error",
                        "failed to find gid from \"no-such-group-orvanta\": group: unknown group "
                        "no-such-group-orvanta",
                        {},
                        true},
        InitFailureCase{"failing_plugin_registration",
                        "TESTPLUGIN_FAIL_PLUGIN",
                        "1",
                        1,
                        "protocol init",
                        "test plugin refuses to register",
                        {},
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionsCase {
  const char* name;
  const char* value;
  // Compared exactly; the complaints carry no line feed, so several run together and the first
  // JSON line follows directly.
  const char* complaints;  // what precedes the first diagnostics line
};
std::ostream& operator<<(std::ostream& os, const VersionsCase& c) { return os << c.name; }

class ProtocolVersionsTest : public ::testing::TestWithParam<VersionsCase> {};

TEST_P(ProtocolVersionsTest, BadEntriesAreReportedWithoutLineFeedAndTwoIsAnnounced) {
  auto o = TestPlugin();
  o.env["PLUGIN_PROTOCOL_VERSIONS"] = GetParam().value;
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->handshake().fields[1], "2");
  ASSERT_TRUE((*p)->ShutdownAndWait());
  ASSERT_TRUE((*p)->WaitForOutputEnd(10s));
  std::string err = (*p)->Stderr();
  // "@level" is the first key of a diagnostics line, so this text marks where the JSON begins and
  // the plain complaints end.
  size_t firstJSON = err.find("{\"@level\"");
  ASSERT_NE(firstJSON, std::string::npos) << err;
  EXPECT_EQ(err.substr(0, firstJSON), GetParam().complaints);
}

// Entries are split at commas and not trimmed: "1,, 2" gives "1", "" and " 2", and the last two
// are reported. Signed numbers such as "+2" and "-1" pass without complaint. The offending entry
// is quoted with escapes, so a tab appears as \t. Even "1" alone still leads to version 2 being
// announced.
INSTANTIATE_TEST_SUITE_P(
    Versions, ProtocolVersionsTest,
    ::testing::Values(
        VersionsCase{"one_letter", "1,x,2", "server sent invalid plugin version \"x\""},
        VersionsCase{"only_two", "2", ""}, VersionsCase{"only_one", "1", ""},
        VersionsCase{"signed", "+2,-1", ""},
        VersionsCase{"empty_entry_and_space", "1,, 2",
                     "server sent invalid plugin version \"\"server sent invalid plugin version "
                     "\" 2\""},
        VersionsCase{"quoted_escapes", "2,a\"b\tc",
                     "server sent invalid plugin version \"a\\\"b\\tc\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The server certificate of automatic mTLS, as decoded from field 6.
TEST(AutoMTLSTest, ServerCertificateHasEveryAgreedProperty) {
  auto o = TestPlugin();
  o.autoMTLS = true;
  // Taken before the start, and again after it, to bracket the moment the plugin makes its
  // certificate.
  std::time_t before = std::time(nullptr);
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p) << p.error().Text();
  std::time_t after = std::time(nullptr);
  const std::string& der = (*p)->handshake().serverCertDER;
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate variable.
  // The certificate it returns belongs to this test and is freed at the end.
  const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);

  // Points into the certificate, so it must not be freed or used after X509_free.
  X509_NAME* subject = X509_get_subject_name(cert);
  char buf[256];
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "localhost");
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_organizationName, buf, sizeof buf), 0);
  EXPECT_STRNE(buf, "");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  // Equal subject and issuer names alone prove nothing; the signature must also verify with the
  // certificate's own key.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1) << "self-signed";

  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  // OpenSSL returns other non-zero values for certificates that pass as a CA by weaker signs, so
  // the test asks for exactly 1.
  EXPECT_EQ(X509_check_ca(cert), 1);
  uint32_t ku = X509_get_key_usage(cert);
  // Equality rules out extra usages as well as missing ones. Without the extension OpenSSL returns
  // UINT32_MAX, which fails here too.
  EXPECT_EQ(ku, uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                         KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t(XKU_SSL_CLIENT | XKU_SSL_SERVER));

  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64];
  size_t glen = 0;
  // secp521r1 is the curve also known as P-521.
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "secp521r1");

  // With a null second argument a new BIGNUM is allocated, hence the BN_free below.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // Valid from 30 seconds before start-up for 262980 hours.
  auto seconds = [](const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    // Certificate times are in UTC; timegm reads them so, where mktime would shift them by the
    // local time zone.
    return static_cast<std::time_t>(timegm(&tm));
  };
  std::time_t notBefore = seconds(X509_get0_notBefore(cert));
  std::time_t notAfter = seconds(X509_get0_notAfter(cert));
  // Certificate times have whole seconds, so one second of slack is allowed on each side: from
  // before - 31 to after - 29.
  EXPECT_GE(notBefore, before - 30 - 1);
  EXPECT_LE(notBefore, after - 30 + 1);
  // 262980 hours are 946728000 seconds, or 30 years of 365.25 days. The extra 30 cover the
  // backdated start, so the span is 946728030. Both ends come from the same certificate, so no
  // slack is needed.
  EXPECT_EQ(notAfter - notBefore, 262980L * 3600L + 30);
  X509_free(cert);
  ASSERT_TRUE((*p)->ShutdownAndWait());
}

TEST(AutoMTLSTest, UnparseableClientCertIsLoggedAndEveryClientIsRefused) {
  auto o = TestPlugin();
  // Set directly and not through autoMTLS, so that the plugin receives text that isn't a
  // certificate.
  o.env["PLUGIN_CLIENT_CERT"] = "not a certificate";
  auto p = PluginProcess::Spawn(o);
  ASSERT_TRUE(p) << p.error().Text();
  auto h = (*p)->WaitHandshake();
  ASSERT_TRUE(h) << h.error().Text();
  // A bad client certificate must not make the plugin fall back to plain text: it still announces
  // a server certificate.
  EXPECT_FALSE(h->serverCertDER.empty());
  // The process is still running, so this counts on the complaint being logged before the
  // handshake is announced.
  auto lines = DiagLines((*p)->Stderr(), "client cert provided but failed to parse");
  ASSERT_EQ(lines.size(), 1u) << (*p)->Stderr();
  EXPECT_EQ(Str(lines[0], "@level"), "error");
  EXPECT_EQ(Str(lines[0], "cert"), "not a certificate");

  auto ch = (*p)->NewChannel(PluginProcess::Dial::TLSWithOtherClientCert);
  ASSERT_TRUE(ch);
  auto health = driver::HealthCheck(*ch, "", 5s);
  ASSERT_FALSE(health);
  EXPECT_NE(health.error().Text().find("code 14"), std::string::npos) << health.error().Text();
  // No client can get a call through to this plugin, so a signal ends it.
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  ASSERT_TRUE((*p)->Wait(10s));
}

TEST(DiagnosticsTest, LinesAreSortedJSONWithLocalMicrosecondTimestamps) {
  auto p = PluginProcess::Start(TestPlugin());
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE((*p)->ShutdownAndWait());
  ASSERT_TRUE((*p)->WaitForOutputEnd(10s));
  std::string err = (*p)->Stderr();
  auto lines = DiagLines(err, "plugin address");
  ASSERT_EQ(lines.size(), 1u) << err;
  const auto& l = lines[0];
  // Exactly five keys: the three that start with "@", plus address and network. A new key in this
  // line has to be counted here.
  EXPECT_EQ(l.size(), 5u);
  EXPECT_EQ(Str(l, "@level"), "debug");
  EXPECT_EQ(Str(l, "network"), "unix");
  EXPECT_EQ(Str(l, "address"), (*p)->handshake().address);
  // Six fractional digits are required even when they are zeros, followed by Z or a numeric
  // offset.
  EXPECT_TRUE(
      std::regex_match(Str(l, "@timestamp"),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d))")))
      << Str(l, "@timestamp");
  // Keys in byte order, as written.
  std::string raw = err.substr(err.find("{\"@level\":\"debug\",\"@message\":\"plugin address\""));
  raw = raw.substr(0, raw.find('\n'));
  // Order is checked on the raw text, as it is a property of the written line. "@" sorts before
  // lower-case letters in byte order, so the "@" keys come first.
  size_t a = raw.find("\"@level\""), b = raw.find("\"@message\""), c = raw.find("\"@timestamp\""),
         d = raw.find("\"address\""), e = raw.find("\"network\"");
  EXPECT_TRUE(a < b && b < c && c < d && d < e) << raw;
}

}  // namespace
}  // namespace e2e
