/*
 * Drives the join command through cmdJoinTo, with its output lines caught in a string, so each
 * case can check the error and the printed text together. The cases follow the command's own order
 * of checks: arguments first, then the code, then root and the host name. The last test needs root
 * and gets as far as the preflight of a dry run.
 */
#include "app/cmd_join.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "base/fmt.hpp"
#include "lifecycle/join_code.hpp"
#include "lifecycle/loopback_testing.hpp"
#include "sys/host.hpp"

namespace kelvra::app {
namespace {

namespace join = lifecycle::join;

// A code that passes every check on a host named web1.example.com. Expires is left unset, which
// validation accepts; the expiry test sets it. The last part of the token is what --show prints as
// the ca pin.
join::Code sampleCode() {
  join::Code c;
  c.V = 1;
  c.Panel = "https://panel.example.com";
  c.CA = "ca.example.com";
  c.Token = "web1.0123456789abcdef0123456789abcdef.a1b2c3d4e5f60718";
  c.Roles = {"ftp"};
  c.FQDN = "web1.example.com";
  c.Provision = "prov-1";
  return c;
}

struct Ran {
  std::string out;
  base::Error err;
};
// Appends every piece the command writes, so an empty `out` means that it printed nothing.
Ran run(const std::vector<std::string>& args) {
  Ran r;
  r.err = cmdJoinTo(args, [&](std::string_view s) { r.out += s; });
  return r;
}

TEST(CmdJoin, UsageAndArgumentRefusals) {
  const std::string usage = joinUsage();
  EXPECT_TRUE(usage.starts_with("usage:\n  kelvctl join --code <join-code>              provision this server as a "
                                "Kelvra node\n"))
      << usage;
  EXPECT_TRUE(usage.ends_with("\n\nThe join code comes from the panel: Servers → Add server. It carries the panel\n"
                              "address, the certificate authority and its fingerprint, the roles you ticked and\n"
                              "an expiry. It is single use."))
      << usage;
  // A valid code, so that the "extra" case can fail only on the stray word.
  const std::string code = join::Encode(sampleCode());
  // Messages are compared whole. With two stray words only the first is named.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"--dry-run"}, usage},
      {{"--code", code, "extra", "more"}, "unexpected argument \"extra\"\n\n" + usage},
      {{"now", "--reset"}, "unexpected argument \"now\"\n\n" + usage},
      {{"--code=", "--code-stdin"}, "--code and --code-stdin are mutually exclusive"},
      {{"--code", "kelvra2.abc.def"}, "that does not look like a Kelvra join code (expected kelvra1.<code>.<checksum>)"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    ASSERT_TRUE(r.err) << c.args.size();
    EXPECT_EQ(r.err.Message(), c.err);
    EXPECT_EQ(r.out, "");
  }
  // An unknown flag is refused, not taken as a short form of --code, and is named with one dash
  // however it was typed.
  Ran bad = run({"--cod", "x"});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), "flag provided but not defined: -cod");
}

// --show prints an expired code whole, without root and without contact;
// the same code is refused for a join.
TEST(CmdJoin, ShowPrintsAnExpiredCode) {
  join::Code c = sampleCode();
  // The instant shown in the expected "expires" line, 2026-05-01T12:00:00Z; both runs below judge
  // it by the real clock.
  c.Expires = base::Time::Unix(1777636800);
  const std::string code = join::Encode(c);
  Ran shown = run({"--show", "--code", code});
  ASSERT_FALSE(shown.err) << shown.err.Message();
  EXPECT_EQ(shown.out,
            "panel        https://panel.example.com\n"
            "node         web1.example.com\n"
            "roles        ftp\n"
            "authority    ca.example.com\n"
            "ca pin       a1b2c3d4e5f60718\n"
            "expires      2026-05-01T12:00:00Z  (EXPIRED)\n");
  // Needs neither root nor --no-report: the expiry is refused before the root check and before a
  // reporter exists.
  Ran joined = run({"--code", code, "--dry-run"});
  ASSERT_TRUE(joined.err);
  EXPECT_TRUE(base::Is(joined.err, join::ErrCodeExpired())) << joined.err.Message();
  EXPECT_EQ(joined.out, "");
}

// The host name must equal the code's name, letter case aside; another name
// is refused before anything is reported.
TEST(CmdJoin, HostNameMustMatchTheCode) {
  // Root is needed twice: to unshare the namespace and to pass the command's own root check.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string result = lifecycle::InNamespaces<std::string>([] {
    // The new UTS namespace keeps the name change away from the machine itself. 16 is the length
    // of the name without its terminator.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("Web1.Example.COM", 16) != 0) return std::string("no uts");
    join::Code other = sampleCode();
    other.FQDN = "db1.example.com";
    Ran refused = run({"--no-report", "--dry-run", "--code", join::Encode(other)});
    // Nothing before the first bar shows that the refusal came before any output.
    std::string text = refused.out + "|" + (refused.err ? refused.err.Message() : "") + "|";
    Ran accepted = run({"--no-report", "--dry-run", "--code", join::Encode(sampleCode())});
    // The inner find stops at the first line feed and the outer at the second, so this keeps the
    // "joining" and "roles" lines and leaves out the authority line.
    std::string head = accepted.out.substr(0, accepted.out.find('\n', accepted.out.find('\n') + 1) + 1);
    // This machine is not a fresh Ubuntu server: the dry run ends in the
    // preflight, its error printed as the reporter's error line too.
    std::string err = accepted.err ? accepted.err.Message() : "";
    bool printed = accepted.out.ends_with("\n[kelvra] failed during preflight: " + err + "\n");
    // Only the tail is compared, since the number of failed checks depends on the machine.
    bool worded = err.ends_with(" preflight check(s) failed — nothing has been installed. Fix them and run the same "
                                "command again");
    // On a mismatch the whole output and error are returned, so the failed comparison below shows
    // them.
    return text + head + (printed && worded ? "dry run refused" : accepted.out + "|" + err);
  });
  EXPECT_EQ(result,
            "|this join code was issued for db1.example.com but this machine is called Web1.Example.COM.\nA node's "
            "certificate is issued for its hostname, so joining now would produce a node the panel cannot reach. "
            "Either fix the name (`hostnamectl set-hostname db1.example.com`) or issue a new code for "
            "Web1.Example.COM in the panel.|"
            "[kelvra] joining https://panel.example.com as web1.example.com\n"
            "[kelvra] roles: ftp\n"
            "dry run refused");
}

}  // namespace
}  // namespace kelvra::app
