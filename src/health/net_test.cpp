/*
 * Exercises the package source rows against real sockets inside namespaces of a child process, so
 * the machine's own links, mounts and ports stay as they are. The first test rewrites node.yaml
 * and opens or closes listeners between calls of rows, gathering the text in the child and
 * comparing it in the parent. The second calls reaches alone against an address that gives no
 * answer and measures the time it took. Setup failures leave the child with numbered exit codes
 * that the parent's assertion explains.
 */
#include "health/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/paths.hpp"
#include "sys/dial.hpp"
#include "testsupport/child.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::health {
namespace {

// A listener on a loopback port of one family; closed with the object.
struct listener {
  // A constructor cannot return a failure, so the result of bind and listen is kept in ok, which
  // the test looks at before it trusts a row.
  explicit listener(int family, uint16_t port = 443) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{.sin6_family = AF_INET6, .sin6_port = htons(port), .sin6_flowinfo = 0, .sin6_addr = in6addr_loopback,
                     .sin6_scope_id = 0};
      // Listening is enough for a client to connect: the kernel completes the handshake into the
      // backlog, and no accept is needed.
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0;
    } else {
      sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0;
    }
  }
  ~listener() { ::close(fd); }
  int fd = -1;
  bool ok = false;
};

// Renders both networks' rows as one line: name, + or - for the outcome, the detail in brackets,
// then each message key with its arguments in braces. A row without messages, as when no source is
// set, ends after the bracket.
std::string rows(const char* label) {
  std::string out = std::string(label) + ":";
  for (auto [name, network] : {std::pair{"IPv4", "tcp4"}, std::pair{"IPv6", "tcp6"}}) {
    advisor::check c = checkNet(name, network);
    out += " " + c.name + (c.ok ? "+" : "-") + "[" + c.detail + "]";
    for (const opreg::Message& m : c.msgs) {
      out += m.Key;
      for (const auto& [k, v] : m.Args) out += "{" + k + "=" + v + "}";
    }
  }
  return out + "\n";
}

// Replaces node.yaml, from which the next checkNet takes its source. An empty url writes a file
// with a hostname and no updates section, which is the case of no source.
void repo(const std::string& url) {
  testing::WriteFile(paths::Etc() + "/node.yaml",
                     url.empty() ? "hostname: n1.example\n" : "updates:\n  repo:\n    url: " + url + "\n");
}

// In a network namespace of the test's own (loopback up, a veth pair
// carrying a non-loopback address of each family, the kernel here having no
// dummy links) and a mount namespace where /etc/hosts names repo.test on
// both loopback addresses, the package source is reached, or not, over each
// network by what listens on port 443.
TEST(Net, ThePackageSourceOverEachNetwork) {
  ASSERT_EQ(::geteuid(), 0u) << "a network namespace needs root";
  // The root must outlive the child's run, since the child bind-mounts the hosts file from it and
  // writes node.yaml while it runs.
  testing::ScopedRoot root;
  testing::WriteFile(root.path() + "/hosts", "127.0.0.1 localhost repo.test\n::1 localhost repo.test\n");
  testing::ChildResult got = testing::RunInChild([&] {
    std::string out;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(3);
    // Mounts are made private first; on a system with shared mounts the bind over /etc/hosts would
    // otherwise spread out of the new namespace to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((root.path() + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(4);
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // staying tentative for a while.
    const char* setup =
        "{ ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
        "ip addr add 192.0.2.10/24 dev v0 && ip addr add 2001:db8::10/64 dev v0 nodad; } >/dev/null 2>&1";
    if (std::system(setup) != 0) ::_exit(5);
    {
      repo("https://repo.test/debian/dists/stable");
      listener v4(AF_INET);
      // Held by pointer so that it can be closed midway, while the IPv4 listener stays open for
      // the "v4 only" rows.
      auto v6 = std::make_unique<listener>(AF_INET6);
      if (!v4.ok || !v6->ok) ::_exit(6);
      out += rows("both");
      repo("https://[::1]/debian");
      out += rows("v6 literal");
      v6.reset();
      repo("https://repo.test/debian/dists/stable");
      out += rows("v4 only");
    }
    {
      // The port the URL names, or http's own, is the one dialled.
      listener other(AF_INET, 8443), plain(AF_INET, 80);
      // Both are IPv4 listeners, so in these two cases the IPv6 rows fail while the IPv4 rows show
      // which port was dialled.
      if (!other.ok || !plain.ok) ::_exit(6);
      repo("https://repo.test:8443/debian");
      out += rows("own port");
      repo("http://repo.test/debian");
      out += rows("http");
    }
    // The listeners went with their blocks, so port 443 is now closed on both loopback addresses.
    repo("https://repo.test");
    out += rows("none");
    // With nothing listening any more, a pass here shows that a file: source is not dialled.
    repo("file:/srv/mirror");
    out += rows("local");
    repo("");
    out += rows("no source");
    return out;
  });
  // Checked before the output, because a child that left early has no rows to compare.
  ASSERT_EQ(got.status, 0) << "3: unshare, 4: mounts, 5: links, 6: listeners";
  const std::string noSource =
      "this server has no package source: set updates.repo.url in /etc/kelvra/node.yaml, then run kelvctl reconcile";
  EXPECT_EQ(got.out,
            "both: IPv4+[repo.test reachable]doctor.detail.netReachable{host=repo.test}"
            " IPv6+[repo.test reachable]doctor.detail.netReachable{host=repo.test}\n"
            "v6 literal: IPv4-[cannot reach [::1]]doctor.detail.netUnreachable{host=[::1]}"
            " IPv6+[[::1] reachable]doctor.detail.netReachable{host=[::1]}\n"
            "v4 only: IPv4+[repo.test reachable]doctor.detail.netReachable{host=repo.test}"
            " IPv6-[cannot reach repo.test]doctor.detail.netUnreachable{host=repo.test}\n"
            "own port: IPv4+[repo.test:8443 reachable]doctor.detail.netReachable{host=repo.test:8443}"
            " IPv6-[cannot reach repo.test:8443]doctor.detail.netUnreachable{host=repo.test:8443}\n"
            "http: IPv4+[repo.test reachable]doctor.detail.netReachable{host=repo.test}"
            " IPv6-[cannot reach repo.test]doctor.detail.netUnreachable{host=repo.test}\n"
            "none: IPv4-[cannot reach repo.test]doctor.detail.netUnreachable{host=repo.test}"
            " IPv6-[cannot reach repo.test]doctor.detail.netUnreachable{host=repo.test}\n"
            "local: IPv4+[the package source file:/srv/mirror is on this machine]doctor.detail.netLocalSource"
            "{url=file:/srv/mirror} IPv6+[the package source file:/srv/mirror is on this machine]"
            "doctor.detail.netLocalSource{url=file:/srv/mirror}\n"
            "no source: IPv4-[" + noSource + "] IPv6-[" + noSource + "]\n");
}

// The deadline covers the connection: an address that never answers fails
// the row once it has passed.
TEST(Net, AnAddressThatNeverAnswersFailsAtTheDeadline) {
  // The default route leads into a veth whose other end is down, so the
  // handshake's packets go nowhere and the connection hangs.
  ASSERT_EQ(::geteuid(), 0u) << "a network namespace needs root";
  testing::ChildResult got = testing::RunInChild([] {
    // A network namespace is enough here: the target is a literal address, so no hosts file has to
    // be mounted.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    if (std::system("{ ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
                    "ip addr add 198.51.100.2/24 dev v0 && ip route add default via 198.51.100.1; } >/dev/null 2>&1") != 0)
      ::_exit(5);
    const int64_t start = sys::MonotonicNs();
    bool reached = reaches("192.0.2.1", "443", "tcp4", 300'000'000);
    const int64_t took = sys::MonotonicNs() - start;
    // The lower bound shows that the call waited out its 300 ms and was not refused or found
    // unroutable at once; the upper bound of 3 s leaves room for a slow machine while still
    // catching a deadline that is not kept.
    return std::string(reached ? "reached" : "not reached") +
           (took >= 300'000'000 && took < 3'000'000'000 ? " in time" : " after " + std::to_string(took));
  });
  ASSERT_EQ(got.status, 0) << "3: unshare, 5: links";
  EXPECT_EQ(got.out, "not reached in time");
}

}  // namespace
}  // namespace kelvra::health
