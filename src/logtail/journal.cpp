/*
 * Runs journalctl and turns its JSON output into log entries, either as a bounded tail or as a
 * running follow. A query becomes command-line arguments, the command writes into a pipe, and the
 * read end is scanned line by line into records, which are decoded, filtered and then collected or
 * handed to the callback. The child runs on a thread of its own that shares a process handle and a
 * final error with the caller. Both readers end the same way: close the read end, cancel the
 * derived context so the child is killed, then wait for the thread.
 */
#include "logtail/journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "logtail/files.hpp"
#include "sys/process.hpp"

namespace kelvra::logtail {
namespace {

// UTC text without a zone, so it is passed together with --utc; journalctl would otherwise read it
// as local time.
std::string journalTime(base::Time t) { return t.UTC().Format("2006-01-02 15:04:05"); }

// The child's process as a pidfd, so a late kill never reaches a reused pid.
struct Child {
  std::mutex mu;  // guards pidfd
  int pidfd = -1;
  void kill() {
    std::lock_guard lock(mu);
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
#endif
  }
};

}  // namespace

// On success the caller owns run.fd and must call run.wait before dropping its last copy, because
// destroying a std::thread that is still joinable terminates the process.
base::Result<JournalRun> startJournalctl(const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto found = sys::LookPath("journalctl"); !found) return base::Fail(base::Errorf("journalctl: %w", found.error()));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Errno(errno));
  auto child = std::make_shared<Child>();
  auto done = std::make_shared<std::pair<std::mutex, base::Error>>();
  // The thread owns the write end and closes it after the command is over; until then the reader
  // gets no end of file.
  std::thread runner([ctx, args, child, done, out = p[1]] {
    sys::Command cmd{.program = "journalctl", .args = args};
    cmd.out = sys::Stream::File;
    cmd.file = out;
    uint64_t hook = 0;
    bool hooked = false;
    cmd.started = [&](pid_t pid) {
#ifdef SYS_pidfd_open
      {
        std::lock_guard lock(child->mu);
        child->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      }
#endif
      hook = ctx.OnDone([child] { child->kill(); });
      hooked = true;
    };
    sys::Completed r = sys::Execute(cmd);
    // Only the started callback registers a hook, so without it there is nothing to unregister.
    if (hooked) ctx.Unregister(hook);
    {
      // Closing and resetting under the lock means a kill running at this moment finds -1, not a
      // descriptor number that may since belong to something else.
      std::lock_guard lock(child->mu);
      if (child->pidfd >= 0) ::close(child->pidfd);
      child->pidfd = -1;
    }
    ::close(out);
    std::lock_guard lock(done->first);
    done->second = r.err;
  });
  auto th = std::make_shared<std::thread>(std::move(runner));
  JournalRun run;
  run.fd = p[0];
  run.wait = [th, done]() -> base::Error {
    // A second call skips the join and returns the stored error again.
    if (th->joinable()) th->join();
    std::lock_guard lock(done->first);
    return done->second;
  };
  return run;
}

// Separate -u and -t options must both match, whereas terms joined by "+" are alternatives. Unit
// "web" with identifier "cron" gives _SYSTEMD_UNIT=web.service + UNIT=web.service +
// SYSLOG_IDENTIFIER=cron. UNIT= also finds what systemd itself logs about the unit.
std::vector<std::string> journalTerms(const std::vector<std::string>& units, const std::vector<std::string>& identifiers) {
  std::vector<std::string> terms;
  auto add = [&](std::string term) {
    if (!terms.empty()) terms.emplace_back("+");
    terms.push_back(std::move(term));
  };
  for (const std::string& u : units) {
    if (u.find_first_of("*?") != std::string::npos) continue;  // match terms take no patterns
    const std::string unit = u.find('.') == std::string::npos ? u + ".service" : u;
    add("_SYSTEMD_UNIT=" + unit);
    add("UNIT=" + unit);
  }
  for (const std::string& id : identifiers) add("SYSLOG_IDENTIFIER=" + id);
  return terms;
}

std::vector<std::string> Journal::args(bool follow, const Query& q) const {
  // --all: without it journalctl prints a field over 4096 bytes as null.
  std::vector<std::string> a = {"-o", "json", "--no-pager", "--all"};
  if (!Units.empty() && !Identifiers.empty()) {
    for (std::string& t : journalTerms(Units, Identifiers)) a.push_back(std::move(t));
  } else {
    for (const std::string& u : Units) a.insert(a.end(), {"-u", u});
    for (const std::string& id : Identifiers) a.insert(a.end(), {"-t", id});
  }
  // A single number selects that priority and the more severe ones, which have lower numbers.
  if (!q.Level.empty()) a.insert(a.end(), {"-p", std::to_string(Priority(q.Level))});
  if (!q.Since.IsZero()) a.insert(a.end(), {"--since", journalTime(q.Since), "--utc"});
  if (!q.Until.IsZero()) a.insert(a.end(), {"--until", journalTime(q.Until), "--utc"});
  // Without -n 0, -f would first print the latest existing lines.
  if (follow) a.insert(a.end(), {"-f", "-n", "0"});
  else a.insert(a.end(), {"-n", std::to_string(ClampLines(q.Lines))});
  a.insert(a.end(), Match.begin(), Match.end());
  return a;
}

base::Result<JournalRun> Journal::run(const base::Context& ctx, const std::vector<std::string>& args) const {
  return Runner ? Runner(ctx, args) : startJournalctl(ctx, args);
}

// Takes MESSAGE as JSON text. journalctl writes a string, or an array of byte values when the data
// is not printable UTF-8: [104,105] becomes "hi", and [104,255] becomes "h" followed by U+FFFD.
// Anything else, including null or an array with a non-byte element, gives an empty string, which
// entry() drops.
std::string decodeJournalMessage(std::string_view raw) {
  if (raw.empty()) return {};
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return {};
  std::string bytes;
  bytes.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return {};
    bytes.push_back(static_cast<char>(b.get<uint64_t>()));
  }
  if (base::utf8::Valid(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto d = base::utf8::DecodeRune(rest);
    // Size 1 marks an invalid byte; a U+FFFD really present in the text takes three bytes and is
    // copied as it is.
    if (d.rune == base::utf8::RuneError && d.size == 1) base::utf8::AppendRune(out, base::utf8::RuneError);
    else out.append(rest.substr(0, d.size));
    rest.remove_prefix(d.size);
  }
  return out;
}

std::pair<LogEntry, bool> Journal::entry(const journalRecord& r) const {
  std::string msg = decodeJournalMessage(r.Message);
  if (msg.empty()) return {{}, false};
  // One matching string is enough, and the comparison is case-sensitive.
  if (!Contains.empty()) {
    bool any = false;
    for (const std::string& c : Contains)
      if (msg.find(c) != std::string::npos) any = true;
    if (!any) return {{}, false};
  }
  LogEntry e;
  e.Text = std::move(msg);
  e.Level = "info";
  static constexpr std::string_view kNames[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
  // The syslog priority is the index into kNames, so "3" gives "error"; a value that does not
  // parse or lies outside 0 to 7 leaves "info".
  if (auto p = base::ParseInt(r.Priority); p && *p >= 0 && *p <= 7) e.Level = kNames[*p];
  // The journal counts microseconds since the epoch, hence the factor 1000 to nanoseconds.
  if (auto us = base::ParseInt(r.RealtimeTimestamp); us) e.At = base::Time::UnixNano(*us * 1000).UTC();
  if (!r.SystemdUnit.empty()) e.Fields["unit"] = r.SystemdUnit;
  if (!r.SyslogIdentifier.empty()) e.Fields["identifier"] = r.SyslogIdentifier;
  if (!r.PID.empty()) e.Fields["pid"] = r.PID;
  return {std::move(e), true};
}

namespace {

// One JSON line as a record: false when it does not decode (not an object,
// or one of the read keys with a value of the wrong type).
bool decodeRecord(std::string_view line, journalRecord& r) {
  nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
  if (!v.is_object()) return false;
  struct Key {
    const char* name;
    std::string journalRecord::*field;
  };
  static constexpr Key kKeys[] = {
      {"__REALTIME_TIMESTAMP", &journalRecord::RealtimeTimestamp}, {"PRIORITY", &journalRecord::Priority},
      {"_SYSTEMD_UNIT", &journalRecord::SystemdUnit}, {"SYSLOG_IDENTIFIER", &journalRecord::SyslogIdentifier},
      {"_PID", &journalRecord::PID}, {"_HOSTNAME", &journalRecord::Hostname},
  };
  for (const Key& k : kKeys) {
    auto it = v.find(k.name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    r.*k.field = it->get<std::string>();
  }
  // Kept as JSON text because the value may be a string or an array; decodeJournalMessage parses
  // it later.
  if (auto it = v.find("MESSAGE"); it != v.end()) r.Message = it->dump();
  return true;
}

}  // namespace

// Calls fn for each decoded record until end of file, a read error or fn's first error, which it
// returns. The descriptor stays open for the caller to close.
base::Error scanJSONL(int fd, const std::function<base::Error(const journalRecord&)>& fn) {
  std::string buf;
  buf.reserve(kJournalLineStart);
  size_t scanned = 0;  // bytes of buf already searched for a line feed
  auto handle = [&](std::string_view line) -> base::Error {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimSpace(line);
    // Lines starting with "--" are journalctl's own remarks, such as "-- No entries --".
    if (line.empty() || line.starts_with("--")) return {};
    journalRecord r;
    // An undecodable line is skipped and the scan goes on.
    if (!decodeRecord(line, r)) return {};
    return fn(r);
  };
  char chunk[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EBADF ? base::Error{} : base::Errno(errno);
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      // Bytes carried over from earlier reads hold no line feed, so the search resumes behind
      // them: with 100 KiB carried over, it starts at offset 100 KiB. Once a line is consumed,
      // start is the larger offset.
      const size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      if (nl - start > kJournalLineMax) return ErrTooLong();
      if (base::Error err = handle(std::string_view(buf).substr(start, nl - start))) return err;
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // Checks the unfinished line too, so buf cannot grow without limit while no line feed arrives.
    if (buf.size() > kJournalLineMax) return ErrTooLong();
  }
  // The last line may lack its line feed.
  if (!buf.empty()) return handle(buf);
  return {};
}

base::Result<std::vector<LogEntry>> Journal::Tail(const base::Context& ctx, const Query& q) const {
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto r = run(cctx, args(false, q));
  if (!r) return base::Fail(r.error());
  std::vector<LogEntry> out;
  base::Error err = scanJSONL(r->fd, [&](const journalRecord& rec) -> base::Error {
    auto [e, ok] = entry(rec);
    if (ok && q.Keep(e)) out.push_back(std::move(e));
    return {};
  });
  ::close(r->fd);
  // A scan that stopped early can leave journalctl running; killing it first keeps wait from
  // blocking.
  cancel();
  if (r->wait) (void)r->wait();  // a failing journalctl still gives what it printed
  if (err) return base::Fail(err);
  keepNewest(out, q.Lines);
  return out;
}

base::Error Journal::Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const {
  Query unbounded = q;
  // The time range is left off the command line only; Keep below still tests every entry against
  // the caller's q.
  unbounded.Since = unbounded.Until = base::Time();
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto r = run(cctx, args(true, unbounded));
  if (!r) return r.error();
  base::Error err = scanJSONL(r->fd, [&](const journalRecord& rec) -> base::Error {
    auto [e, ok] = entry(rec);
    if (!ok || !q.Keep(e)) return {};
    return fn(e);
  });
  ::close(r->fd);
  cancel();  // journalctl -f never ends by itself
  if (r->wait) (void)r->wait();
  return err;
}

}  // namespace kelvra::logtail
