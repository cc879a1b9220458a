// The download's refusal texts: the status as the server's line gives it, and
// the standard reason phrase where the line has none, as over HTTP/2 against
// Debian's nghttpd on loopback.
#include "update/fetch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace {

TEST(FetchStatus, ReasonPhraseFromTheLineOrTheStandard) {
  struct Case {
    long code;
    const char* line;
    const char* want;
  } cases[] = {
      {404, "404 Not Found", "404 Not Found"},
      {404, "404 Gone Fishing", "404 Gone Fishing"},  // the server's own words stay
      {404, "404", "404 Not Found"},                  // HTTP/2: the code alone
      {503, "", "503 Service Unavailable"},
      {403, "403", "403 Forbidden"},
      {599, "599", "599"},  // no standard phrase
  };
  for (const Case& c : cases) EXPECT_EQ(statusText(c.code, c.line), c.want) << c.code << " " << c.line;
}

using kelvra::testing::accepts;
using kelvra::testing::freePort;

TEST(FetchStatus, HTTP2RefusalsKeepTheirReason) {
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nghttpd")) << "nghttpd is missing: run scripts/install-deps.sh";
  kelvra::testing::TempDir d;
  const std::string key = d.path() + "/key.pem", cert = d.path() + "/cert.pem", docs = d.path() + "/docs";
  std::filesystem::create_directories(docs);
  kelvra::testing::WriteFile(docs + "/present", "here\n");
  const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                          "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  const int port = freePort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Found on PATH, where a wrapper may stand in front of it.
    ::execlp("nghttpd", "nghttpd", "-d", docs.c_str(), "--address=127.0.0.1", std::to_string(port).c_str(),
             key.c_str(), cert.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  for (int i = 0; i < 200 && !accepts(port); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(accepts(port));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  auto ok = curlFetch(base + "/present", cert);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "here\n");
  auto missing = curlFetch(base + "/missing", cert);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), base + "/missing: 404 Not Found");
}

}  // namespace
}  // namespace kelvra::update
