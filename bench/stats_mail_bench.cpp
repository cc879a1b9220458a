// The mail statistics.
//   stats_mail_bench [lines] [parser]   ("parser": the first part only)
// 1. The parser alone over a short-iso journal held in memory (1,000,000
//    lines by default: announcements, deliveries through smtp and lmtp,
//    logins, script marks, removals, rejections, Rspamd and Dovecot lines).
// 2. The whole pass over a journal file of as many entries (made with
//    systemd-journal-remote), read with journalctl --directory through a
//    wrapper on PATH, against journalctl's own time printing that file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "stats/mail.hpp"
#include "stats/mailparse.hpp"
#include "sys/process.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One journal entry split as both parts of the benchmark need it: the identifier that goes before
// the PID, and the text after it.
struct fixtureLine {
  std::string ident, message;
};

// The i-th line of the fixture: ten lines a message.
fixtureLine fixture(int64_t i) {
  // Ten consecutive indices share one message number, and with it the queue id and sender domain
  // that tie their lines together. For i = 27, m is 2, the id is 1000002, the domain is site2.test
  // and case 7 gives the rspamd line.
  const int64_t m = i / 10;
  // The offset keeps every id at seven hex digits until m reaches 0xF000000.
  const std::string id = base::Sprintf("%X", 0x1000000 + m);
  const std::string dom = base::Sprintf("site%d.test", m % 50);
  switch (i % 10) {
    case 0: return {"postfix/submission/smtpd", id + ": client=h[203.0.113." + std::to_string(m % 250) + "], sasl_username=u@" + dom};
    case 1: return {"postfix/cleanup", id + ": message-id=<" + id + "@" + dom + ">"};
    // nrcpt=2 agrees with the two deliveries that follow, one remote through smtp and one local
    // through lmtp; the removal comes only after both.
    case 2: return {"postfix/qmgr", id + ": from=<u" + std::to_string(m % 300) + "@" + dom + ">, size=4321, nrcpt=2 (queue active)"};
    case 3: return {"postfix/smtp", id + ": to=<r@remote.org>, relay=mx.remote.org[198.51.100.7]:25, delay=1.1, delays=0.1/0/0.5/0.5, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued as ABC)"};
    // The local recipient is in the next domain, wrapping from site49 to site0, so sender and
    // recipient domains always differ.
    case 4: return {"postfix/lmtp", id + ": to=<box@site" + std::to_string((m + 1) % 50) + ".test>, relay=mx[private/dovecot-lmtp], delay=0.2, dsn=2.0.0, status=sent (250 2.0.0 Saved)"};
    case 5: return {"postfix/qmgr", id + ": removed"};
    case 6: return {"dovecot", "lmtp(box@" + dom + ")<1><x>: msgid=<" + id + ">: saved mail to INBOX"};
    case 7: return {"rspamd", "<a1>; task; rspamd_task_write_log: id: <" + id + ">, action: no action, rcpt: <box@" + dom + ">"};
    case 8: return {"postfix/smtpd", "NOQUEUE: reject: RCPT from unknown[192.0.2.9]: 554 5.7.1 <x@" + dom + ">: Relay access denied; from=<s@bad.example> to=<x@" + dom + "> proto=ESMTP"};
    default: return {"postfix/anvil", "statistics: max connection rate 1/60s for (smtp:192.0.2.9) at Aug  7 08:00:00"};
  }
}

// Accepts the fixture's own site domains and refuses remote.org and bad.example, which stand for
// the outside. Both the parser and the collector are given this test, so a change to the fixture's
// domain names has to be made here too.
bool isLocal(std::string_view d) { return d.starts_with("site") && d.ends_with(".test"); }

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;

  // 1. The parser alone.
  std::vector<std::string> lines;
  lines.reserve(size_t(n));
  for (int64_t i = 0; i < n; i++) {
    const fixtureLine f = fixture(i);
    lines.push_back(base::Sprintf("2026-08-07T%02d:%02d:%02d+00:00 mx %s[%d]: %s", (i / 3600) % 24, (i / 60) % 60,
                                  i % 60, f.ident, 100 + i % 900, f.message));
  }
  {
    // One parser takes all lines in order. They were formatted beforehand, so the time measured
    // holds no fixture work.
    stats::MailParser p(isLocal);
    int64_t events = 0;
    const auto t = std::chrono::steady_clock::now();
    for (const std::string& l : lines) events += int64_t(p.Line(l).size());
    const double s = secondsSince(t);
    std::printf("parser: %lld lines in %.3f s: %.0f lines/s (%lld events)\n", (long long)n, s, double(n) / s,
                (long long)events);
  }
  // clear() alone would keep the vector's capacity; shrink_to_fit asks for it back before the
  // second part builds its own large text.
  lines.clear();
  lines.shrink_to_fit();
  if (argc > 2 && std::string_view(argv[2]) == "parser") return 0;

  // 2. The whole pass over a journal file.
  char tmpl[] = "/tmp/stats-mail-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/journal");
  fs::create_directories(dir + "/bin");
  {
    std::string text;
    // Microseconds, one hour before now. Entries are 1 ms apart, so the default million covers
    // 1,000 seconds and stays in the past, inside the two-day window queried below.
    const int64_t start = base::Time::Now().UnixNano() / 1000 - 3600LL * 1000000;
    for (int64_t i = 0; i < n; i++) {
      const fixtureLine f = fixture(i);
      // The journal export format: one field a line, with an empty line closing each entry. The
      // unit is set so that the -u filters below match: every postfix identifier goes under one
      // postfix@ instance, the others under a service of their own name.
      text += base::Sprintf(
          "__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n_BOOT_ID=0123456789abcdef0123456789abcdef\n"
          "_HOSTNAME=mx\n_SYSTEMD_UNIT=%s\nSYSLOG_IDENTIFIER=%s\n_PID=%d\nMESSAGE=%s\n\n",
          start + i * 1000, 1000 + i, f.ident.starts_with("postfix") ? std::string("postfix@-.service") : f.ident + ".service",
          f.ident, 100 + i % 900, f.message);
    }
    sys::Command cmd{.program = "/lib/systemd/systemd-journal-remote",
                     .args = {"-o", dir + "/journal/bench.journal", "-"}, .input = text};
    if (sys::Completed r = sys::Execute(cmd); r.err) {
      std::fprintf(stderr, "systemd-journal-remote: %s\n", r.err.Message().c_str());
      return 1;
    }
  }
  {
    sys::Command cmd{.program = "journalctl",
                     .args = {"--directory=" + dir + "/journal", "-u", "postfix@*", "-u", "postfix", "-u", "dovecot",
                              "-u", "rspamd", "-o", "short-iso", "--no-pager", "--show-cursor", "--since=-2 days"}};
    cmd.out = sys::Stream::Capture;
    size_t bytes = 0;
    // Only adds up the sizes, so the baseline covers reading journalctl's output but no parsing.
    cmd.out_sink = [&](std::string_view chunk) { bytes += chunk.size(); };
    const auto t = std::chrono::steady_clock::now();
    sys::Completed r = sys::Execute(cmd);
    const double s = secondsSince(t);
    std::printf("journalctl alone: %.3f s (%zu bytes)%s\n", s, bytes, r.err ? " FAILED" : "");
    const std::string wrapper = dir + "/bin/journalctl";
    FILE* w = std::fopen(wrapper.c_str(), "w");
    // The absolute path keeps the script from finding itself once its directory leads PATH.
    std::fprintf(w, "#!/bin/sh\nexec /usr/bin/journalctl --directory='%s/journal' \"$@\"\n", dir.c_str());
    std::fclose(w);
    ::chmod(wrapper.c_str(), 0755);
    // Set only after the baseline run, which names the directory itself and calls journalctl
    // without the wrapper.
    setenv("PATH", (dir + "/bin:" + std::getenv("PATH")).c_str(), 1);
    stats::Collector c{.Root = dir + "/stats"};
    const auto t2 = std::chrono::steady_clock::now();
    auto [res, err] = c.CollectMail(isLocal);
    const double s2 = secondsSince(t2);
    // The overhead is the difference of two single runs over the same journal: 5.0 s against 3.2 s
    // prints 1.8 s.
    std::printf("whole pass: %.3f s (%lld lines, %lld events, %lld tracked)%s; overhead above journalctl %.3f s\n",
                s2, (long long)res.Lines, (long long)res.Messages, (long long)res.Tracked,
                err ? (" FAILED: " + err.Message()).c_str() : "", s2 - s);
  }
  fs::remove_all(dir);
  return 0;
}
