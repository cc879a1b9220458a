// Test helpers of the web applications: a private mount namespace with
// throwaway layers over the directories the convergence writes, a file's
// mode and owner in one text, a host certificate, and a ticket file's members.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/node.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "ca/openssl.hpp"
#include "testsupport/testsupport.hpp"
#include "webapps/signon.hpp"

namespace kelvra::webapps {

// Runs `body` in a child in its own mount namespace over the real root; the
// child's failed expectations become its exit status.
inline void inNamespace(const std::function<void(const std::string& scratch)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  char tmpl[] = "/run/webapps-ns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string scratch = tmpl;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto sh = [](const std::string& cmd) {
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "setup failed: %s\n", cmd.c_str());
        ::_exit(90);
      }
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    sh("mount -t tmpfs tmpfs " + scratch);
    for (std::string d : {"etc", "srv", "var/lib", "var/log"}) {
      std::string name = d == "var/lib" ? "varlib" : d == "var/log" ? "varlog" : d;
      sh(base::Sprintf("mkdir -p %s/%s/up %s/%s/work /%s && mount -t overlay overlay -o "
                       "lowerdir=/%s,upperdir=%s/%s/up,workdir=%s/%s/work /%s",
                       scratch, name, scratch, name, d, d, scratch, name, scratch, name, d));
    }
    sh("mount -t tmpfs tmpfs /tmp");
    paths::SetRootForTesting("");
    body(scratch);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::rmdir(scratch.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}


inline std::string modeOwner(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return base::Sprintf("%o %s", st.st_mode & 07777, st.st_uid == 0 ? "root" : "webapps");
}

// A self-signed certificate for `names` in /etc/kelvra/ssl/<dir>/fullchain.pem.
inline void certificate(const std::string& dir, const std::vector<std::string>& names) {
  auto key = ca::PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  const int64_t now = std::time(nullptr);
  ca::CertTemplate t{.serial = "\x01", .subject = {.common_name = names.front(), .dns = names}};
  t.not_before = now - 60;
  t.not_after = now + 86400;
  auto cert = ca::Certificate::Sign(t, *key, nullptr, *key);
  ASSERT_TRUE(cert) << cert.error().Message();
  testing::WriteFile(paths::At("/etc/kelvra/ssl/" + dir + "/fullchain.pem"), cert->PEM());
}

// The members of the ticket file a sign-on wrote into `dir`, by their texts
// (the expiry's digits included).
inline std::map<std::string, std::string> ticketFile(std::string_view dir, const SignonTicket& t) {
  std::map<std::string, std::string> out;
  auto doc = base::ParseJSON(testing::ReadFile(paths::At(std::string(dir)) + "/" + t.Ticket.substr(0, 32) + ".json"));
  EXPECT_TRUE(doc) << t.Ticket;
  if (doc)
    for (const auto& [key, value] : doc->members) out[key] = value.text;
  return out;
}

}  // namespace kelvra::webapps
