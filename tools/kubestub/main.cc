// kubestub: the local Kubernetes API stand-in as a process, for the demo and
// manual runs.
//
//   kubestub [--address 127.0.0.1] [--port N] [--fixtures DIR]... [--token T[=user]]...
//            [--anonymous] [--synthetic-apps N] [--kubeconfig-out FILE] [--ca-out FILE]
//            [--rbac FILE]...
//
// Prints "kubestub: serving <url>" on standard output once it accepts
// connections, then serves until SIGTERM or SIGINT. --kubeconfig-out writes a
// kubeconfig for the first token (or, without one, a client certificate for
// user "admin"). --rbac enforces the roles and bindings of the YAML files
// (deploy/*.yaml, say): what they do not allow gets the API server's 403.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace {

int Usage(const char* msg) {
  std::fprintf(stderr, "kubestub: %s\n", msg);
  return 2;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  kubestub::Options opts;
  std::vector<std::string> fixtures, rbacFiles;
  std::string kubeconfigOut, caOut, firstToken;
  long synthetic = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--anonymous") {
      opts.Anonymous = true;
    } else if (a == "--address" && (v = next())) {
      opts.Address = v;
    } else if (a == "--port" && (v = next())) {
      opts.Port = static_cast<uint16_t>(std::atoi(v));
    } else if (a == "--fixtures" && (v = next())) {
      fixtures.push_back(v);
    } else if (a == "--token" && (v = next())) {
      std::string t = v, user = "admin";
      if (size_t eq = t.find('='); eq != std::string::npos) {
        user = t.substr(eq + 1);
        t = t.substr(0, eq);
      }
      if (firstToken.empty()) firstToken = t;
      opts.Tokens[t] = user;
    } else if (a == "--synthetic-apps" && (v = next())) {
      synthetic = std::atol(v);
    } else if (a == "--kubeconfig-out" && (v = next())) {
      kubeconfigOut = v;
    } else if (a == "--ca-out" && (v = next())) {
      caOut = v;
    } else if (a == "--rbac" && (v = next())) {
      rbacFiles.push_back(v);
    } else {
      return Usage(("unknown or incomplete option " + a).c_str());
    }
  }

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = kubestub::Server::Start(opts);
  if (!server) {
    std::fprintf(stderr, "kubestub: %s\n", server.error().Text().c_str());
    return 1;
  }
  for (const auto& dir : fixtures) {
    auto st = (*server)->LoadDirectory(dir);
    if (!st) {
      std::fprintf(stderr, "kubestub: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  if (!rbacFiles.empty()) {
    if (auto st = (*server)->EnforceRoles(rbacFiles); !st) {
      std::fprintf(stderr, "kubestub: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  for (long i = 0; i < synthetic; ++i) {
    std::string ns = "ns-" + std::to_string(i % 100);
    std::string name = "app-" + std::to_string(i);
    (void)(*server)->Add(kubestub::SyntheticApp(ns, name, name + "-id"));
    (void)(*server)->Add(kubestub::SyntheticPackageInstall(ns, name));
  }
  if (!caOut.empty() && !WriteFile(caOut, (*server)->CAPEM()))
    return Usage("cannot write --ca-out");
  if (!kubeconfigOut.empty()) {
    std::vector<std::pair<std::string, std::string>> user;
    if (!firstToken.empty()) {
      user = {{"token", firstToken}};
    } else {
      auto kp = (*server)->IssueClientCert("admin", {"system:masters"});
      if (!kp) return Usage(kp.error().Text().c_str());
      user = {{"client-certificate-data", kubestub::Base64(kp->CertPEM)},
              {"client-key-data", kubestub::Base64(kp->KeyPEM)}};
    }
    if (!WriteFile(kubeconfigOut, kubestub::Kubeconfig(**server, user)))
      return Usage("cannot write --kubeconfig-out");
  }
  std::printf("kubestub: serving %s\n", (*server)->URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}
