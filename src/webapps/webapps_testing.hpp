// Test helpers of the web applications: a private node of the test's own
// for the directories the convergence writes, a file's
// mode and owner in one text, a host certificate, and a ticket file's members.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/node.hpp"
#include "base/paths.hpp"
#include "ca/openssl.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"
#include "webapps/signon.hpp"

namespace kelvra::webapps {

// Runs `body` in a child in a private node of its own (testsupport/privnode.hpp:
// the user database and /var in its layers, tmpfs over /etc/kelvra and
// /var/lib/kelvra), with a tmpfs over /srv and one for staging on /tmp;
// `scratch` is a directory of that node for the test's own files. The child's
// failed expectations become its exit status.
inline void inNamespace(const std::function<void(const std::string& scratch)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  testing::ChildResult r = testing::RunInOwnNode({"/srv"}, [&]() -> std::string {
    char scratch[] = "/run/webapps-test-XXXXXX";
    if (!::mkdtemp(scratch) || ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      throw std::runtime_error(std::string("setup failed: ") + std::strerror(errno));
    body(scratch);
    if (::testing::Test::HasFailure()) ::_exit(1);
    return "";
  });
  EXPECT_EQ(r.status, 0) << r.out;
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
