// The failed mailbox-login count over fixture journal lines printed by a
// stand-in journalctl that records its arguments (there is no journal here):
// sources, loopback, the window, the warning, the text and the probe.
#include "mailsec/mail_exposure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"

namespace kelvra::mailsec {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// The default window. Passed as a duration it makes rate and count equal, so 7 failures give 7 per
// hour.
const base::Duration kHour(base::Duration::Hour);

// A Dovecot failure line from the address.
std::string failed(const std::string& rip) {
  // The line carries both "auth failed" and "(auth_failed)". Counting below expects one failure
  // per such line, not two.
  return "imap-login: Disconnected: Connection closed (auth failed, 2 attempts in 4 secs): user=<a@shop.test>, "
         "method=PLAIN, rip=" +
         rip + ", lip=192.0.2.10, TLS, session=<x> (auth_failed)";
}
// It has a rip= field too, but an accepted login must not put its address among the sources.
const std::string kAccepted = "imap-login: Login: user=<a@shop.test>, method=PLAIN, rip=192.0.2.7, lip=192.0.2.10";

// Flattens each source to "address count", so one ElementsAre checks addresses, counts and order
// together.
Strings sources(const NodeMailExposureView& v) {
  Strings out;
  for (const auto& s : v.Sources) out.push_back(base::Sprintf("%s %d", s.Address, s.Failed));
  return out;
}

TEST(MailExposure, SourceOfALine) {
  struct Case {
    std::string line, source;
    bool own;
  } cases[] = {
      {failed("203.0.113.9"), "203.0.113.9", false},
      {failed("::ffff:198.51.100.4"), "198.51.100.4", false},
      {failed("2001:DB8::0:7"), "2001:db8::7", false},
      {failed("127.0.0.53"), "127.0.0.53", true},
      {failed("::1"), "::1", true},
      {failed("::"), "::", true},
      {failed("0.0.0.0"), "0.0.0.0", true},
      {"auth: user=<a>, trip=203.0.113.9 (auth_failed)", "", false},  // no word boundary before rip=
      {"auth: rip=cafe (auth_failed)", "", false},
      {"auth: user=<a> (auth_failed)", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mailSourceOf(c.line), c.source) << c.line;
    // Rows without a source have no address to classify, so `own` is not checked for them.
    if (!c.source.empty()) { EXPECT_EQ(isOwnAddress(c.source), c.own) << c.source; }
  }
  // Only address text can qualify; a host name is not resolved.
  EXPECT_FALSE(isOwnAddress("localhost"));
  EXPECT_FALSE(isOwnAddress("192.0.2.1"));
}

TEST(MailExposure, Counting) {
  const Strings lines = {
      kAccepted,
      failed("203.0.113.9"),
      failed("203.0.113.9"),
      failed("198.51.100.4"),
      failed("192.0.2.200"),
      failed("192.0.2.200"),
      failed("127.0.0.1"),
      "auth: user=<nobody> (auth_failed)",  // no source: counts in failed only
      "imap(a@shop.test): Logged out in=10 out=20",
  };
  NodeMailExposureView v = measureMailExposure(lines, base::Duration(30 * base::Duration::Minute), 10);
  // 2 + 1 + 2 from the three remote addresses, 1 from loopback and 1 without a source make 7; the
  // logout line is neither failed nor accepted.
  EXPECT_EQ(v.Failed, 7);
  EXPECT_EQ(v.Accepted, 1);
  // Only the loopback failure counts here. The failure with no address at all does not.
  EXPECT_EQ(v.Unattributable, 1);
  // 7 failures in half an hour are 14 per hour.
  EXPECT_DOUBLE_EQ(v.PerHour, 14);
  EXPECT_EQ(v.Window, "30m0s");
  EXPECT_EQ(v.Seconds, 1800);
  // Ties by address in byte order.
  EXPECT_THAT(sources(v), ElementsAre("192.0.2.200 2", "203.0.113.9 2", "198.51.100.4 1"));
  // measureMailExposure gives no warnings, so one is set by hand to check that Text puts it last.
  v.Warnings = {"warning: the journal could not be read in full: journalctl: exit status 1"};
  EXPECT_EQ(v.Text(),
            "failed logins  7 in 30m0s (14/hour)\n"
            "accepted       1 in the same window\n"
            "unbannable     1 came from this machine itself and can never be banned\n"
            "  192.0.2.200                                  2\n"
            "  203.0.113.9                                  2\n"
            "  198.51.100.4                                 1\n"
            "warning: the journal could not be read in full: journalctl: exit status 1");
  // Two sources tie at 2 failures, so with room for one the address order decides which is named.
  EXPECT_THAT(sources(measureMailExposure(lines, kHour, 1)), ElementsAre("192.0.2.200 2"));
  // With nothing counted, the "unbannable" line and the source rows are left out.
  EXPECT_EQ(measureMailExposure({}, kHour, 10).Text(),
            "failed logins  0 in 1h0m0s (0/hour)\n"
            "accepted       0 in the same window");
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override { bin_.AddPrinter("journalctl"); }
  sys::StandIns bin_;
  opreg::Ctx ctx_;
};

TEST_F(Journal, TheOperation) {
  // journalctl prints two lines and then exits with status 1: the lines must still be counted, and
  // the failure must become a warning, not an error.
  bin_.Print(failed("203.0.113.9") + "\n" + kAccepted + "\n", 1);
  auto v = nodeMailExposure(ctx_, {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Failed, 1);
  EXPECT_EQ(v->Accepted, 1);
  EXPECT_EQ(v->Window, "1h0m0s");
  EXPECT_EQ(v->Seconds, 3600);
  EXPECT_THAT(v->Warnings, ElementsAre("warning: the journal could not be read in full: journalctl: exit status 1"));
  EXPECT_EQ(bin_.Calls(), "--no-pager --output=cat -u dovecot --since=-3600s\n");

  bin_.Print("");
  // The window is trimmed before it is parsed and printed back in normal form, 90s as 1m30s. A
  // negative Top is accepted.
  v = nodeMailExposure(ctx_, {.Window = " 90s ", .Top = -1});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Window, "1m30s");
  EXPECT_TRUE(v->Warnings.empty());
  EXPECT_THAT(bin_.Calls(), ::testing::EndsWith("--since=-90s\n"));
  // Zero, negative and unparsable windows all give the same failure on the "window" field.
  for (const char* bad : {"0s", "-5m", "soon"}) {
    auto r = nodeMailExposure(ctx_, {.Window = bad});
    ASSERT_FALSE(r) << bad;
    auto* f = base::As<opreg::Failure>(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code + "/" + f->Field + ": " + f->Message,
              "invalid_parameter/window: --window takes a positive duration such as 1h or 10m");
  }
}

TEST_F(Journal, TheProbe) {
  // A failing read without lines: the error is recorded, and the probe still counts as measured.
  bin_.Print("", 1);
  advisor::AdvisorMail rec = measureMailExposureProbe();
  EXPECT_EQ(rec.Probe.Error, "journalctl: exit status 1");
  EXPECT_TRUE(rec.Probe.Measured());

  // 7 failures in the hour; a failing read that brought lines records no error.
  std::string lines;
  // Six addresses fail once each, the sixth fails again and loopback fails once: 6 + 1 + 1 = 8,
  // the rate expected below.
  for (int i = 0; i < 6; i++) lines += failed(base::Sprintf("192.0.2.%d", i + 1)) + "\n";
  lines += failed("192.0.2.6") + "\n" + failed("127.0.0.1") + "\n" + kAccepted + "\n";
  bin_.Print(lines, 1);
  rec = measureMailExposureProbe();
  EXPECT_EQ(rec.Probe.Error, "");
  EXPECT_EQ(rec.FailedPerHour, 8);
  EXPECT_EQ(rec.Accepted, 1);
  EXPECT_EQ(rec.Unattributable, 1);
  // Six remote addresses failed, but the probe names five, the busiest first.
  ASSERT_EQ(rec.Sources.size(), 5u);
  EXPECT_EQ(rec.Sources[0].Address, "192.0.2.6");
  EXPECT_EQ(rec.Sources[0].Failed, 2);
  // An empty error must leave no "error" key in the JSON.
  EXPECT_EQ(base::ToJSON(rec).find("\"error\""), std::string::npos);
}

// The probe reads one hour of Dovecot's unit through the replaceable reader.
TEST(MailExposure, ProbeOverTheReader) {
  // The reader is a global shared by the whole test program, so it is saved here and put back at
  // the end.
  const auto saved = journalUnitSince;
  base::Duration asked;
  journalUnitSince = [&](std::string_view unit, base::Duration window) {
    asked = window;
    EXPECT_EQ(unit, "dovecot");
    return sys::JournalLines{Strings(7, failed("203.0.113.9")), nullptr};
  };
  EXPECT_EQ(measureMailExposureProbe().FailedPerHour, 7);
  EXPECT_EQ(asked.ns, kHour.ns);
  journalUnitSince = saved;
}

}  // namespace
}  // namespace kelvra::mailsec
