// `kelvctl report-receive` as the mail server runs it: the real binary as an
// unprivileged user, writing into a spool in a private mount namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include "run.hpp"

namespace kelvra::e2e {
namespace {

// Runs `body` in a private mount namespace over an empty spool owned by
// nobody; $K runs kelvctl as nobody.
Ran inSpool(const std::string& body) {
  std::string script =
      "set -u\n"
      "mkdir -p /var/spool\n"
      "mount -t tmpfs -o mode=0755 tmpfs /var/spool\n"
      "mkdir -p /var/spool/kelvra/mailsec && chown nobody:nogroup /var/spool/kelvra/mailsec\n"
      "K() { setpriv --reuid=nobody --regid=nogroup --clear-groups \"$KELVCTL\" \"$@\"; }\n"
      "cd /var/spool/kelvra/mailsec\n" +
      body;
  return RunProgram("/usr/bin/unshare", {"unshare", "-m", "--propagation", "private", "bash", "-c", script},
                    {"KELVCTL=" + Kelvctl()});
}

TEST(ReportReceive, SpoolsTheMessageAsTheReportUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  Ran r = inSpool(
      "head -c 41943040 /dev/zero | tr '\\0' a | K report-receive --domain ' Example.COM '; echo \"status $?\"\n"
      "printf 'x' | K report-receive -domain=example.com trailing words; echo \"status $?\"\n"
      "for f in incoming/example.com/*; do stat -c '%a %U %s %n' \"$f\"; done\n"
      "ls -a incoming/example.com | grep -c '^\\.[0-9]' || true\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  for (size_t p = 0, n; (n = r.out.find('\n', p)) != std::string::npos; p = n + 1) lines.push_back(r.out.substr(p, n - p));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "status 0");
  EXPECT_EQ(lines[1], "status 0");
  // Names sort in receive order: the 40 MiB message first, cut to 32 MiB.
  EXPECT_TRUE(lines[2].starts_with("640 nobody 33554432 incoming/example.com/")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("640 nobody 1 incoming/example.com/")) << lines[3];
  std::string name = lines[2].substr(lines[2].rfind('/') + 1);
  ASSERT_EQ(name.size(), 36u) << name;  // 19 for the time, "-", 12 hex digits, ".eml"
  EXPECT_EQ(name[8], 'T');
  EXPECT_EQ(name[15], '.');
  EXPECT_EQ(name[19], '-');
  EXPECT_TRUE(name.ends_with(".eml"));
  EXPECT_EQ(lines[4], "0");  // no temporary left behind
}

TEST(ReportReceive, RefusalsExit75) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  struct Case {
    std::string args;
    std::string input;
    std::string err;
  } cases[] = {
      {"", "x", "kelvctl report-receive: --domain is required\n"},
      {"--domain localhost", "x", "kelvctl report-receive: \"localhost\" is not a domain name\n"},
      {"--domain example.c0m", "x", "kelvctl report-receive: \"example.c0m\" is not a domain name\n"},
      {"--domain " + std::string(64, 'a') + ".com", "x",
       "kelvctl report-receive: \"" + std::string(64, 'a') + ".com\" is not a domain name\n"},
      {"--domain example.com", "", "kelvctl report-receive: empty message\n"},
      {"--verbose", "x", "kelvctl report-receive: flag provided but not defined: -verbose\n"},
      {"--domain", "x", "kelvctl report-receive: flag needs an argument: -domain\n"},
      {"-h", "x", "kelvctl report-receive: flag: help requested\n"},
  };
  for (const Case& c : cases) {
    Ran r = inSpool("printf '" + c.input + "' | K report-receive " + c.args + "\n");
    EXPECT_EQ(r.status, 75) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // A spool the report user cannot write defers the message too.
  Ran r = inSpool("chown root /var/spool/kelvra/mailsec; printf x | K report-receive --domain example.com\n");
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.err,
            "kelvctl report-receive: mkdir /var/spool/kelvra/mailsec/incoming: permission denied\n");
}

TEST(ReportReceive, OtherWordsGoToTheCommandLine) {
  Ran r = RunProgram(Kelvctl(), {"kelvctl", "report-receiver"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("unknown command: report-receiver")) << r.err;
}

}  // namespace
}  // namespace kelvra::e2e
