// The SSH login exposure: counting over fixture journal lines, the journal
// read through a stand-in journalctl that prints fixtures (there is no
// journal here; the bed test reads the real one), the operation's window
// and warning, the text form and the advisor's probe.
#include "ssh/exposure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "ssh/sshd.hpp"
#include "ssh/sshd_testing.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssh {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

const base::Duration kHour(base::Duration::Hour);

// Fills just the first field of each entry, the address or network; an empty list yields the open
// state.
state::SSHDConfig allowing(std::initializer_list<const char*> list) {
  state::SSHDConfig c;
  for (const char* a : list) c.AllowFrom.push_back({a, "", "", ""});
  return c;
}

// Flattens each source to "address count", plus " allowed" where flagged, so one ElementsAre
// checks order, counts and flags together.
Strings sources(const NodeSSHExposureView& v) {
  Strings out;
  for (const auto& s : v.Sources) out.push_back(base::Sprintf("%s %d%s", s.Address, s.Failed, s.Allowed ? " allowed" : ""));
  return out;
}

// Expected values are in canonical form: the mapped address comes back as plain IPv4 and the IPv6
// one in lower case with its zeros compressed. "face" is hex too, but no " port" follows it, so it
// is not even a candidate.
TEST(SSHExposure, SourceOfALine) {
  struct Case {
    const char* line;
    const char* source;
  } cases[] = {
      {"Failed password for root from 203.0.113.9 port 52100 ssh2", "203.0.113.9"},
      {"Failed password for invalid user face from ::ffff:198.51.100.4 port 22 ssh2", "198.51.100.4"},
      {"Connection closed by authenticating user root 2001:DB8::0:7 port 41000 [preauth]", "2001:db8::7"},
      {"Invalid user cafe port 1 from 192.0.2.7 port 41000", "192.0.2.7"},  // "cafe" is no address
      {"maximum authentication attempts exceeded for root [preauth]", ""},
      {"error: kex_exchange_identification: banner exchange: invalid format", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sshSourceOf(c.line), c.source) << c.line;
}

// The sixteen lines split into 11 failures, 2 accepted logins and 3 that count as neither: the
// hostbased one, the plain disconnect and the listening notice.
TEST(SSHExposure, Counting) {
  const Strings lines = {
      "Accepted publickey for root from 192.0.2.7 port 22 ssh2: ED25519 SHA256:abc",
      "Failed password for root from 203.0.113.9 port 52100 ssh2",
      "Failed publickey for root from 203.0.113.9 port 52100 ssh2",
      "Failed none for invalid user admin from 10.0.0.2 port 1 ssh2",
      "Failed keyboard-interactive/pam for root from 9.9.9.9 port 2 ssh2",
      "Failed hostbased for root from 9.9.9.9 port 2 ssh2",  // not a method we count
      "Invalid user oracle from 9.9.9.9 port 3",
      "Connection closed by invalid user oracle 10.0.0.2 port 4 [preauth]",
      "Connection reset by authenticating user root 192.0.2.20 port 5 [preauth]",
      "Connection closed by 192.0.2.21 port 6 [preauth]",  // not a failed login
      "error: maximum authentication attempts exceeded for root from ::ffff:192.0.2.30 port 7 ssh2 [preauth]",
      "Unable to negotiate with 198.51.100.1 port 8: no matching key exchange method found",
      "error: kex_exchange_identification: banner exchange: Connection from 198.51.100.2 port 9: invalid format",
      "banner exchange: invalid format",  // no source
      "Accepted password for failed from 192.0.2.8 port 22 ssh2",  // "Failed" nowhere
      "Server listening on 0.0.0.0 port 22.",
  };
  NodeSSHExposureView v = measureSSHExposure(lines, kHour, 10, allowing({"192.0.2.0/24"}));
  // The sources listed below add up to 10; the eleventh failure is the banner line that names no
  // address.
  EXPECT_EQ(v.Failed, 11);
  EXPECT_EQ(v.Accepted, 2);
  EXPECT_EQ(v.PerHour, 11.0);
  EXPECT_EQ(v.Window, "1h0m0s");
  EXPECT_EQ(v.WindowSeconds, 3600);
  EXPECT_FALSE(v.AllowlistOpen);
  // Ties in byte order: 10.0.0.2 before 9.9.9.9; mapped as IPv4.
  EXPECT_THAT(sources(v), ElementsAre("10.0.0.2 2", "203.0.113.9 2", "9.9.9.9 2", "192.0.2.20 1 allowed",
                                      "192.0.2.30 1 allowed", "198.51.100.1 1", "198.51.100.2 1"));
  EXPECT_EQ(v.AllowlistedFailures, 2);
  EXPECT_TRUE(v.Warnings.empty());

  // top cuts the list, not the allowlisted count.
  v = measureSSHExposure(lines, base::Duration(30 * base::Duration::Minute), 3, allowing({"192.0.2.0/24"}));
  EXPECT_THAT(sources(v), ElementsAre("10.0.0.2 2", "203.0.113.9 2", "9.9.9.9 2"));
  EXPECT_EQ(v.AllowlistedFailures, 2);
  // The same 11 failures over half an hour double the rate.
  EXPECT_EQ(v.PerHour, 22.0);
  EXPECT_EQ(v.Window, "30m0s");

  // An open list: nobody is allowed, nothing allowlisted.
  v = measureSSHExposure(lines, kHour, 10, {});
  EXPECT_TRUE(v.AllowlistOpen);
  EXPECT_EQ(v.AllowlistedFailures, 0);
  for (const auto& s : v.Sources) EXPECT_FALSE(s.Allowed) << s.Address;
  // With no lines, the sources and warnings keys vanish because they are marked omitempty, while
  // the zero counts stay.
  EXPECT_EQ(base::ToJSON(measureSSHExposure({}, kHour, 10, {})),
            R"({"failed":0,"per_hour":0,"accepted":0,"window":"1h0m0s","window_seconds":3600,)"
            R"("allowlisted_failures":0,"allowlist_open":true})");
}

TEST(SSHExposure, Text) {
  // Three failures in 90 minutes make 3 / 1.5 = 2 an hour. The source with two failures must come
  // first although its address sorts after the other.
  NodeSSHExposureView v = measureSSHExposure(
      {"Failed password for root from 192.0.2.7 port 1 ssh2", "Failed password for root from 203.0.113.9 port 1 ssh2",
       "Failed password for root from 203.0.113.9 port 1 ssh2", "Accepted publickey for a from 192.0.2.7 port 1"},
      base::Duration(90 * base::Duration::Minute), 10, allowing({"192.0.2.0/24"}));
  // Added by hand, since the counting gives no warnings; it shows that they are printed after the
  // sources.
  v.Warnings.push_back("warning: the journal could not be read in full: journalctl: exit status 1");
  EXPECT_EQ(v.Text(),
            "failed logins  3 in 1h30m0s (2/hour)\n"
            "accepted       1 in the same window\n"
            "allowlist      armed; 1 of the failures came from allowed sources\n"
            "  203.0.113.9                                  2\n"
            "  192.0.2.7                                    1  (on the allowlist)\n"
            "warning: the journal could not be read in full: journalctl: exit status 1");
  // Without sources or warnings the text is three lines, and the line break removed at the end is
  // the allowlist line's own.
  EXPECT_EQ(measureSSHExposure({}, kHour, 10, {}).Text(),
            "failed logins  0 in 1h0m0s (0/hour)\n"
            "accepted       0 in the same window\n"
            "allowlist      empty — port 22 is open to the internet");
}

// journalctl is a stand-in that logs its arguments and prints the fixture.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override { bin_.AddPrinter("journalctl"); }
  void Print(const std::string& text, int rc = 0) { bin_.Print(text, rc); }
  testing::ScopedRoot root_;
  sys::StandIns bin_;
  opreg::Ctx k_;
};

TEST_F(Journal, ReadsLinesUpToALongOne) {
  // The third line is one byte over the limit. Reading stops there without an error, so "after" is
  // lost as well, and the carriage return after "one" is stripped.
  Print("one\r\ntwo\n" + std::string(kJournalLineMax + 1, 'x') + "\nafter\n");
  journalLines r = sshJournalSince(base::Duration(90 * base::Duration::Second));
  EXPECT_EQ(r.err, nullptr);
  EXPECT_THAT(r.lines, ElementsAre("one", "two"));
  // The window is passed in whole seconds, not in the "1m30s" form that the view shows.
  EXPECT_EQ(bin_.Calls(), "--no-pager --output=cat --since=-90s SYSLOG_IDENTIFIER=sshd SYSLOG_IDENTIFIER=sshd-session\n");

  // A line of exactly the limit is kept and reading goes on past it, so the bound is inclusive.
  Print("exactly\n" + std::string(kJournalLineMax, 'y') + "\nlast without a line end");
  r = sshJournalSince(kHour);
  // ASSERT rather than EXPECT: the next checks index the vector, which would be out of range if
  // fewer lines came back.
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[1].size(), kJournalLineMax);
  EXPECT_EQ(r.lines[2], "last without a line end");
}

TEST_F(Journal, TheOperation) {
  // Two good lines together with exit status 1: the operation must count what it got and still
  // report the failure.
  Print("Failed password for root from 203.0.113.9 port 1 ssh2\nInvalid user x from 203.0.113.9 port 2\n", 1);
  testing::WriteFile(paths::At("/etc/kelvra/sshd.yaml"), "allow_from:\n    - address: 203.0.113.0/24\n");
  // Empty parameters take the defaults, so the window is one hour and journalctl is asked for 3600
  // seconds.
  auto v = nodeSSHExposure(k_, {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Failed, 2);
  EXPECT_EQ(v->WindowSeconds, 3600);
  EXPECT_EQ(v->AllowlistedFailures, 2);
  EXPECT_THAT(v->Warnings, ElementsAre("warning: the journal could not be read in full: journalctl: exit status 1"));
  EXPECT_THAT(bin_.Calls(), ::testing::HasSubstr("--since=-3600s "));

  Print("");
  // Blanks around the window are accepted, and a Top of -1 is not an error. 90 minutes become 5400
  // seconds.
  v = nodeSSHExposure(k_, {.Window = " 90m ", .Top = -1});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Window, "1h30m0s");
  EXPECT_THAT(bin_.Calls(), ::testing::HasSubstr("--since=-5400s "));
  // Zero, negative and unparsable windows share one failure on "window".
  for (const char* bad : {"0", "-5m", "soon"}) {
    auto r = nodeSSHExposure(k_, {.Window = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(failureCode(r.error()), "invalid_parameter");
    EXPECT_EQ(failureField(r.error()), "window");
    EXPECT_EQ(r.error().Message(), "--window takes a positive duration such as 1h or 10m");
  }
  // Settings that do not read count as an open list, without a warning.
  testing::WriteFile(paths::At("/etc/kelvra/sshd.yaml"), "allow_from: [unclosed\n");
  // Exit status 0 here, so the journal adds no warning of its own and the empty list below speaks
  // for the settings alone.
  Print("Failed password for root from 203.0.113.9 port 1 ssh2\n");
  v = nodeSSHExposure(k_, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->AllowlistOpen);
  EXPECT_TRUE(v->Warnings.empty());
}

TEST_F(Journal, TheProbe) {
  // No sshd configuration has been written yet, so the probe ends at its stat call; the empty call
  // log below proves journalctl was not run.
  advisor::AdvisorSSH rec = measureSSHExposureProbe();
  EXPECT_EQ(rec.Probe.Error, "sshd is not installed on this machine");
  // A probe that ended in an error still counts as measured.
  EXPECT_TRUE(rec.Probe.Measured());
  EXPECT_EQ(bin_.Calls(), "");

  testing::WriteFile(paths::At(kSSHDConfig), "Port 22\n");
  // No lines and a failing exit: the one combination in which the probe passes on the journal's
  // error.
  Print("", 1);
  rec = measureSSHExposureProbe();
  EXPECT_EQ(rec.Probe.Error, "journalctl: exit status 1");

  std::string lines;
  for (int i = 0; i < 6; i++) lines += base::Sprintf("Failed password for root from 192.0.2.%d port 1 ssh2\n", i + 1);
  lines += "Failed password for root from 192.0.2.6 port 1 ssh2\nAccepted publickey for a from 192.0.2.1 port 1\n";
  Print(lines, 1);  // lines were read: measured, and no error
  rec = measureSSHExposureProbe();
  EXPECT_EQ(rec.Probe.Error, "");
  EXPECT_EQ(rec.FailedPerHour, 7);
  EXPECT_EQ(rec.Accepted, 1);
  EXPECT_TRUE(rec.AllowlistOpen);
  ASSERT_EQ(rec.Sources.size(), 5u);
  EXPECT_EQ(rec.Sources[0].Address, "192.0.2.6");
  EXPECT_EQ(rec.Sources[0].Failed, 2);
  const std::string json = base::ToJSON(rec);
  // An empty error and a zero allowlisted count are left out of the record's JSON, unlike the
  // view's, which keeps its zero.
  EXPECT_EQ(json.find("\"error\""), std::string::npos);
  EXPECT_EQ(json.find("\"allowlisted_failures\""), std::string::npos);
}

}  // namespace
}  // namespace kelvra::ssh
