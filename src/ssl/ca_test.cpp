/*
 * Pins how a node's state selects the certificate authority for an order, and which failures
 * justify trying another one. Node builds the state that the profile functions turn into an
 * acmeProfile, and each table row sets that result against literal values. Problem and ClosedPort
 * produce failures, made-up and real, for the classifiers to judge. The last tests cover which
 * directory URLs are accepted and how a wrapped failure reads and unwraps.
 */
#include "ssl/ca.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acme/http.hpp"
#include "base/joined.hpp"
#include "acme/problem.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "ssl/ssl_testing.hpp"

namespace kelvra::ssl {
namespace {

using acme::ProblemError;

// The parameters are positional strings, so a swapped pair still compiles: the fourth is the
// internal directory and the fifth the general one. Arguments left out stay empty, which lets a
// row set just the fields it is about.
state::NodeState Node(std::string profile = "", std::string fallback = "", std::string repo = "",
                      std::string internalDir = "", std::string directory = "") {
  state::NodeState n;
  n.ACME.Profile = std::move(profile);
  n.ACME.Fallback = std::move(fallback);
  n.ACME.InternalDirectory = std::move(internalDir);
  n.ACME.Directory = std::move(directory);
  n.Updates.Repo.URL = std::move(repo);
  return n;
}

TEST(CAProfiles, PrimaryAndFallback) {
  // An empty fallback in a row means that no second authority is expected. Setting values are
  // matched with case: "off" removes the fallback while "OFF" leaves zerossl, and "Internal"
  // selects letsencrypt. Staging wins over the internal profile, and the internal profile has no
  // fallback even with "on".
  struct Case {
    state::NodeState node;
    bool staging;
    std::string primary, dir, fallback;
  } cases[] = {
      {Node(), false, "letsencrypt", std::string(kLetsEncryptDirectory), "zerossl"},
      {Node("", "", "", "", "  https://ca.example/dir "), false, "letsencrypt", "https://ca.example/dir", "zerossl"},
      {Node("", "off"), false, "letsencrypt", std::string(kLetsEncryptDirectory), ""},
      {Node("", "OFF"), false, "letsencrypt", std::string(kLetsEncryptDirectory), "zerossl"},
      {Node("internal", "on", "", "https://t.example/dir"), false, "internal", "https://t.example/dir", ""},
      {Node("internal"), true, "letsencrypt-staging", std::string(kLetsEncryptStagingDirectory), ""},
      {Node(), true, "letsencrypt-staging", std::string(kLetsEncryptStagingDirectory), ""},
      {Node("Internal"), false, "letsencrypt", std::string(kLetsEncryptDirectory), "zerossl"},
  };
  for (const auto& c : cases) {
    acmeProfile p = primaryProfile(c.node, c.staging);
    EXPECT_EQ(p.ID, c.primary);
    EXPECT_EQ(p.DirURL, c.dir) << c.primary;
    // The result may be absent, and the comparison below reads that as an empty ID.
    auto fb = fallbackProfile(c.node, c.staging);
    EXPECT_EQ(fb ? fb->ID : "", c.fallback) << c.primary << " staging " << c.staging;
  }
  auto zs = fallbackProfile(Node(), false);
  ASSERT_TRUE(zs);
  EXPECT_TRUE(zs->ZeroSSL && zs->Fallback && !zs->Internal);
  EXPECT_EQ(zs->Label, "ZeroSSL");
  // Just the tail of the path is compared, so whatever precedes /etc does not matter here.
  EXPECT_TRUE(zs->AccountDir.ends_with("/etc/kelvra/ssl/account/zerossl"));
  EXPECT_TRUE(primaryProfile(Node(), true).AccountDir.ends_with("/etc/kelvra/ssl/account/staging"));
}

TEST(CAProfiles, InternalDirectory) {
  // An explicit directory is trimmed and used. Otherwise the name comes from the repository host
  // with its first label replaced: apt.a.b.example becomes test-acme.a.b.example. "localhost" has
  // no parent and "repo." leaves an empty one, so both give the placeholder.
  struct Case {
    std::string repo, internalDir, want;
  } cases[] = {
      {"", " https://ca.test/dir ", "https://ca.test/dir"},
      {"https://repo.kelvra.example/", "", "https://test-acme.kelvra.example/dir"},
      {"  http://apt.a.b.example/debian/  ", "", "https://test-acme.a.b.example/dir"},
      {"https://localhost/debian", "", std::string(kTestCAPlaceholder)},
      {"https://repo./", "", std::string(kTestCAPlaceholder)},
      {"", "", std::string(kTestCAPlaceholder)},
  };
  for (const auto& c : cases) {
    acmeProfile p = internalProfile(Node("internal", "", c.repo, c.internalDir));
    EXPECT_EQ(p.DirURL, c.want) << c.repo;
    EXPECT_TRUE(p.Internal);
    EXPECT_EQ(p.Label, "Kelvra internal test CA");
  }
}

// The internal authority is refused until the node carries the test fleet mark; a node with the
// default profile passes without it.
TEST(CAProfiles, TestFleetPolicy) {
  state::NodeState n = Node("internal");
  base::Error err = validateACMEPolicy(n);
  ASSERT_TRUE(err);
  // The typed failure is looked up inside the error, because callers depend on its code and field
  // and not on the message alone.
  const auto* f = base::As<opreg::Failure>(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "test_fleet_required");
  EXPECT_EQ(f->Field, "profile");
  EXPECT_TRUE(f->Message.starts_with("this node orders from the internal ACME test CA, and it is not marked as part of the\ntest fleet."));
  n.TestFleet = true;
  EXPECT_FALSE(validateACMEPolicy(n));
  EXPECT_FALSE(validateACMEPolicy(Node()));
}

// Type and status vary separately, so a row can show which of the two decided the verdict.
base::Error Problem(std::string type, int status) {
  auto p = std::make_shared<ProblemError>();
  p->Type = std::move(type);
  p->Status = status;
  p->Detail = "detail";
  return base::Error(p);
}

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one.
  // getsockname then reads that port back, and closing the socket leaves it without a listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(CAClassification, RetryableAtAnotherCA) {
  // This type reports that the authority could not reach the host being validated, so the fault
  // lies with the name and not with the authority.
  base::Error challenge = Problem("urn:ietf:params:acme:error:connection", 400);
  // Known types decide even with status 400, and statuses 429 and 503 decide when the type is
  // unknown. Wrapping changes nothing, but a joined error is retryable only if its parts are: two
  // rate limits pass, a rate limit beside a challenge failure does not.
  struct Case {
    std::string what;
    base::Error err;
    bool want;
  } cases[] = {
      {"nil", nullptr, false},
      {"rate limit", RateLimited(), true},
      {"rate-limit problem type", Problem(std::string(acme::kErrRateLimited), 400), true},
      {"server internal", Problem(std::string(acme::kErrServerInternal), 400), true},
      {"403 unauthorized", Problem("urn:ietf:params:acme:error:unauthorized", 403), false},
      {"503 unknown type", Problem("urn:example:whatever", 503), true},
      {"429", Problem("urn:example:whatever", 429), true},
      {"CAA", Problem("urn:ietf:params:acme:error:caa", 403), false},
      {"wrapped rate limit", base::Errorf("order: %w", RateLimited()), true},
      {"caFailure around a challenge failure", base::MakeError<caFailure>(acmeProfile{.Label = "X"}, challenge), false},
      {"joined rate limit and challenge failure", base::Join({RateLimited(), challenge}), false},
      {"joined two rate limits", base::Join({RateLimited(), RateLimited()}), true},
      {"wrapped joined rate limits", base::Errorf("dns: %w", base::Join({RateLimited(), RateLimited()})), true},
      {"plain text", base::New("the names are wrong"), false},
      {"text of a transport failure", base::New("dial tcp: connection refused"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(retryableAtAnotherCA(c.err), c.want) << c.what;
}

TEST(CAClassification, RealTransportFailures) {
  // Connecting to a port without a listener fails before TLS starts, so the error has to be of the
  // Connect kind.
  std::string url = base::Sprintf("https://127.0.0.1:%d/dir", ClosedPort());
  auto resp = acme::Do({.URL = url, .Timeout = base::Duration(5 * base::Duration::Second)});
  ASSERT_FALSE(resp);
  const auto* t = base::As<acme::TransportError>(resp.error());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->What, acme::TransportError::Kind::Connect) << resp.error().Message();
  EXPECT_TRUE(transportFailure(resp.error()));
  EXPECT_TRUE(retryableAtAnotherCA(base::MakeError<caFailure>(acmeProfile{.Label = "X"}, resp.error())));
  EXPECT_TRUE(transportFailure(base::New("unable to fetch the directory")));
  EXPECT_FALSE(transportFailure(Problem("urn:x", 500)));

  // A .invalid name, resolved in a network namespace of its own so the
  // lookup leaves no trace outside this machine.
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  // The child reports its verdict through this pipe as a single letter.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The namespace change happens in a child so that the test process keeps its own network. _exit
  // ends the child without running the parent's remaining tests or exit handlers.
  if (child == 0) {
    // 'x' means the namespace could not be created, 'n' that the request ended in some other way,
    // and 'r' that it failed while resolving.
    char kind = 'x';
    if (::unshare(CLONE_NEWNET) == 0) {
      auto r = acme::Do({.URL = "https://test-acme.invalid/dir", .Timeout = base::Duration(10 * base::Duration::Second)});
      const auto* te = r ? nullptr : base::As<acme::TransportError>(r.error());
      kind = te && te->What == acme::TransportError::Kind::Resolve && transportFailure(r.error()) ? 'r' : 'n';
    }
    (void)!::write(fds[1], &kind, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char kind = 0;
  // With the parent's write end closed, a child that dies before writing gives end of file here,
  // and the test fails instead of hanging.
  ASSERT_EQ(::read(fds[0], &kind, 1), 1);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(kind, 'r');
}

TEST(CAClassification, DirectoryURL) {
  // The scheme is matched without case and plain http is accepted, but a user part, an empty host
  // or a leading space is refused. Nothing is trimmed here, unlike in the profile functions.
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://acme.example/dir", true},
      {"http://10.0.0.1:14000/dir", true},
      {"HTTPS://ACME.example/dir", true},
      {"https://[::1]:14000/dir", true},
      {" https://acme.example/dir", false},
      {"ftp://acme.example/dir", false},
      {"https://user@acme.example/dir", false},
      {"https://user:pw@acme.example/dir", false},
      {"acme.example/dir", false},
      {"https:///dir", false},
      {"mailto:x@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isACMEDirectoryURL(c.url), c.want) << c.url;
  const std::string refused = std::string(" \t\r\n'\"`$;|&<>\\(){}");
  // Guards the escapes in the literal above: a lost backslash would silently drop a character from
  // the test.
  ASSERT_EQ(refused.size(), 18u);
  for (char ch : refused)
    EXPECT_FALSE(isACMEDirectoryURL(std::string("https://acme.example/d") + ch + "ir")) << int(ch);
}

TEST(CAClassification, CAFailureText) {
  base::Error cause = base::New("boom");
  base::Error f = base::MakeError<caFailure>(primaryProfile(Node(), false), cause);
  EXPECT_EQ(f.Message(), "Let's Encrypt: boom");
  // The wrapper has to keep the original error reachable, not just its text.
  EXPECT_TRUE(base::Is(f, cause));
  EXPECT_EQ(base::Join({base::New("a"), nullptr, base::New("b")}).Message(), "a\nb");
  // A join of nothing but nulls is no error at all, so callers can join results without checking
  // them first.
  EXPECT_FALSE(base::Join({nullptr}));
  EXPECT_TRUE(base::Is(base::Errorf("x: %w", base::Join({base::New("a"), cause})), cause));
}

}  // namespace
}  // namespace kelvra::ssl
