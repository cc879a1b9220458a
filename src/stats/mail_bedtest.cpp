// The mail pass over entries the bed's own journald wrote for the mail units,
// read by the bed's journalctl: systemd 252 on Debian 12 (offsets without a
// colon) and systemd 257 on Debian 13 (with one).
//
// Where the bed has rspamd (Debian 12), the real daemon scans a message and
// logs its own line. The other lines come from the units postfix@- and
// dovecot themselves (and rspamd where the bed lacks it): a runtime drop-in replaces each unit's start with a script that hands the
// lines to systemd-cat under each program's identifier, so journald files
// them under that unit as it does the daemons' own (a transient unit of that
// name cannot be made while the packages' unit files exist). A bed without
// one of the packages gets a runtime unit of that name instead. This process
// runs the pass and reads the bed's journal through the bed's journalctl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "stats/mail.hpp"
#include "stats/mailtrack.hpp"
#include "sys/rspamd_lines_testing.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::stats {
namespace {

struct unitLine {
  const char* unit;
  const char* ident;
  const char* message;
};

constexpr unitLine kLines[] = {
    {"postfix@-", "postfix/submission/smtpd",
     "5E1F2A3B4C: client=laptop[203.0.113.5], sasl_method=PLAIN, sasl_username=alice@example.com"},
    {"postfix@-", "postfix/qmgr", "5E1F2A3B4C: from=<alice@example.com>, size=2048, nrcpt=2 (queue active)"},
    {"postfix@-", "postfix/smtp",
     "5E1F2A3B4C: to=<bob@remote.org>, relay=mx.remote.org[198.51.100.7]:25, delay=1, dsn=2.0.0, status=sent (250 ok)"},
    {"postfix@-", "postfix/lmtp",
     "5E1F2A3B4C: to=<carol@shop.test>, relay=mx[private/dovecot-lmtp], delay=0.2, dsn=2.0.0, status=sent (250 ok)"},
    {"postfix@-", "postfix/smtpd",
     "NOQUEUE: milter-reject: RCPT from localhost[127.0.0.1]: 451 4.7.1 Kelvra: hourly sending limit reached, please "
     "try again later; from=<shop@shop.test> to=<carol@shop.test> proto=ESMTP"},
    // Where the bed has no rspamd, the line Debian 12's rspamd 3.4 wrote for
    // such a scan stands in for it.
    {"rspamd", "rspamd", sys::kRspamd34RejectLine},
    {"dovecot", "dovecot", "lmtp(carol@shop.test): saved mail to INBOX"},
};

// The script that makes the units write the lines: a start script per unit
// and a runtime drop-in (or, without the package, a runtime unit) running it.
// Where the bed has rspamd, the real one scans a GTUBE message for
// carol@shop.test and logs it to the journal as it does on a node (console
// logging under systemd); otherwise a unit writes the recorded line.
std::string rspamdScan() {
  return "printf 'From: alice@example.com\\r\\nTo: carol@shop.test\\r\\nSubject: hi\\r\\n\\r\\n"
         "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\\r\\n' > /run/kelvra-bed/gtube.eml\n"
         "printf 'type = \"console\";\\n' > /etc/rspamd/local.d/logging.inc\n"
         "systemctl restart rspamd.service\n"
         "for i in $(seq 100); do\n"
         "  if rspamc --from alice@example.com --rcpt carol@shop.test --ip 203.0.113.5 /run/kelvra-bed/gtube.eml "
         "> /run/kelvra-bed/scan.out 2>&1 && grep -q 'Action: reject' /run/kelvra-bed/scan.out; then break; fi\n"
         "  sleep 0.2\n"
         "done\n"
         "cat /run/kelvra-bed/scan.out\n";
}

std::string unitsScript() {
  std::string sh = "set -e\nmkdir -p /run/kelvra-bed\n";
  sh += "if command -v rspamc >/dev/null; then real_rspamd=1; else real_rspamd=; fi\n";
  for (const char* unit : {"postfix@-", "dovecot", "rspamd"}) {
    if (std::string_view(unit) == "rspamd") sh += "if [ -z \"$real_rspamd\" ]; then\n";
    sh += base::Sprintf("cat > /run/kelvra-bed/%s.sh <<'EOF'\n", unit);
    for (const unitLine& l : kLines)
      if (std::string_view(l.unit) == unit)
        // journald takes a stream's unit from its writer when it accepts the
        // stream: the writer stays a moment, or a line may be filed without it.
        sh += base::Sprintf("{ printf '%%s\\n' '%s'; sleep 0.5; } | systemd-cat -t '%s'\n", l.message, l.ident);
    sh += "EOF\n";
    const std::string fragment = std::string_view(unit) == "postfix@-" ? "postfix@" : unit;
    sh += base::Sprintf(
        "if [ -e /lib/systemd/system/%s.service ]; then\n"
        "  mkdir -p /run/systemd/system/%s.service.d\n"
        "  printf '[Unit]\\nAssertPathExists=\\nConditionPathExists=\\n[Service]\\nType=oneshot\\nRestart=no\\nRemainAfterExit=no\\nPIDFile=\\nExecStartPre=\\n"
        "ExecStartPost=\\nExecReload=\\nExecStop=\\nExecStart=\\nExecStart=/bin/sh /run/kelvra-bed/%s.sh\\n' "
        "> /run/systemd/system/%s.service.d/zz-lines.conf\n"
        "else\n"
        "  printf '[Service]\\nType=oneshot\\nExecStart=/bin/sh /run/kelvra-bed/%s.sh\\n' > "
        "/run/systemd/system/%s.service\n"
        "fi\n",
        fragment, unit, unit, unit, unit, unit);
    if (std::string_view(unit) == "rspamd") sh += "fi\n";
  }
  sh += "systemctl daemon-reload\nsystemctl start postfix@-.service dovecot.service\n"
        "if [ -n \"$real_rspamd\" ]; then\n" + rspamdScan() + "else\n  systemctl start rspamd.service\nfi\n"
        "journalctl --sync\njournalctl --version | head -1\n";
  return sh;
}

bool isLocal(std::string_view d) { return d == "example.com" || d == "shop.test"; }

// The units of the bed write the lines; one pass of this process reads them
// through the bed's own journalctl.
void journalOfTheMailUnits(testing::Bed& bed, const std::string& wantVersion, bool realRspamd) {
  testing::BedResult w = bed.Sh(unitsScript());
  ASSERT_EQ(w.status, 0) << w.out << w.err << bed.Diagnose("rspamd.service");
  EXPECT_NE(w.out.find(wantVersion), std::string::npos) << w.out;
  if (realRspamd) {
    EXPECT_NE(w.out.find("Action: reject"), std::string::npos) << w.out << bed.Diagnose("rspamd.service");
  }
  sys::StandIns bin;
  bin.Add("journalctl", base::Sprintf("exec nsenter -t %d -a /usr/bin/journalctl \"$@\"", int(bed.Leader())));

  kelvra::testing::TempDir dir;
  Collector c{.Root = dir.path() + "/stats"};
  auto [res, err] = c.CollectMail(isLocal);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(res.Lines, int64_t(std::size(kLines)));  // with systemd's own lines of the units
  EXPECT_EQ(res.Messages, 4);                         // sent, received, rejected, spam
  MailTotals t = c.loadMailTotals();
  EXPECT_EQ(t["example.com"].Sent, 1);
  EXPECT_EQ(t["shop.test"].Received, 1);
  EXPECT_EQ(t["shop.test"].Rejected, 1);
  auto tracked = c.TrackedMessages(TrackQuery{.ID = "5E1F2A3B4C"});
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->Messages.size(), 2u);

  // The next pass starts after the cursor and finds nothing new.
  auto [again, err2] = c.CollectMail(isLocal);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(again.Messages, 0);
}

TEST(StatsBed, MailJournalDebian12) { journalOfTheMailUnits(testing::Bed::Shared(), "systemd 252", true); }

TEST(StatsBed, MailJournalDebian13) {
  testing::Bed bed("trixie");
  journalOfTheMailUnits(bed, "systemd 257", false);
}

}  // namespace
}  // namespace kelvra::stats
