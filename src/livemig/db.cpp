/*
 * Copies one database from the source server into an existing local database and checks the copy
 * by counting rows on both sides. syncDatabase drives it: it settles the transport, checks the
 * destination, counts the source, and then lets openSourceDump and restoreDump stream mysqldump's
 * output from pipe to pipe, with no dump file in between. The dump process and the local mysql
 * client each run on a thread of their own while the calling thread moves the data. The dump has
 * to be closed after the restore, because Close is where a dump that broke off is reported. The
 * restore uses a login of its own, opened for the run and locked after it.
 */
#include "livemig/db.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <atomic>

#include "account/encoding.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/inflate.hpp"
#include "base/oserror.hpp"
#include "db/client.hpp"
#include "db/export.hpp"
#include "db/import.hpp"
#include "db/portable.hpp"
#include "dbserver/sqlquote.hpp"
#include "livemig/files.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/runas.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

constexpr base::Duration kQueryLimit(60 * base::Duration::Second);
// The remote shell reads the password from the first line of its standard input, so it does not
// show up in a command line. IFS= and -r keep blanks and backslashes in the password as they are.
constexpr const char* kQueryPrefix = "IFS= read -r KELVRA_PW; export MYSQL_PWD=\"$KELVRA_PW\"; unset KELVRA_PW; ";
// The same prefix for a pipeline. Without pipefail the exit status would be gzip's, and a
// mysqldump that died half-way would look like a success, because gzip closes its stream properly
// either way.
constexpr const char* kDumpPrefix =
    "IFS= read -r KELVRA_PW; export MYSQL_PWD=\"$KELVRA_PW\"; unset KELVRA_PW; set -o pipefail; ";
// Reads one consistent snapshot of transactional tables without blocking writers. --quick streams
// rows instead of holding a table in memory, and --no-tablespaces spares the login the PROCESS
// privilege.
constexpr const char* kNormalDump =
    "--single-transaction --skip-lock-tables --quick --no-tablespaces --routines --triggers --events "
    "--default-character-set=utf8mb4";
// Used for the lock window: the tables stay locked against writes while they are dumped, which is
// what tables without transactions need to be consistent.
constexpr const char* kLockDump =
    "--lock-tables --quick --no-tablespaces --routines --triggers --events --default-character-set=utf8mb4";
// Sent ahead of the dump, for this session alone. Tables may then load before the tables they
// refer to, and a 0 stored in an AUTO_INCREMENT column stays 0 instead of getting a new number.
constexpr const char* kPreamble =
    "SET SESSION FOREIGN_KEY_CHECKS=0;\nSET SESSION UNIQUE_CHECKS=0;\nSET SESSION SQL_MODE='NO_AUTO_VALUE_ON_ZERO';\n"
    "SET SESSION SQL_NOTES=0;\n";
// sudo resets the environment: the password handed over in MYSQL_PWD is
// kept explicitly, or the client would log in without it.
constexpr const char* kSudo = "sudo -n --preserve-env=MYSQL_PWD ";
constexpr size_t kErrKeep = size_t{1} << 20;

// Empty when the migration has no MySQL credentials; the callers then still send the newline, so
// the remote read gets its line.
std::string secretOf(const liveCredentials& c) { return c.MySQL ? c.MySQL->Password : std::string(); }

// Settles "" and "auto": SSH when there is an SSH login, MySQL over TCP otherwise. A transport
// that is named is passed through unchecked, so the caller has to reject unknown ones.
std::string resolveTransport(const liveCredentials& c, std::string_view t) {
  if (t.empty() || t == "auto") return c.SSH ? "ssh" : "mysql";
  return std::string(t);
}

// Splits at runs of white space and yields no empty words: " a  b " gives "a" and "b". It knows
// nothing of quoting, which the option strings and query rows here do not need.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> w;
  for (size_t p = 0; p < s.size();) {
    while (p < s.size() && base::ascii::IsSpace(s[p])) p++;
    size_t e = p;
    while (e < s.size() && !base::ascii::IsSpace(s[e])) e++;
    if (e > p) w.emplace_back(s.substr(p, e - p));
    p = e;
  }
  return w;
}

// Accepts plain digits only, with no sign or blanks, and leaves v untouched on failure. The limit
// of 18 digits rules out overflow: 999999999999999999 is still below the int64_t maximum of about
// 9.22e18.
bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  v = n;
  return true;
}

int64_t sum(const countMap& m) {
  int64_t s = 0;
  for (const auto& [k, v] : m) s += v;
  return s;
}

}  // namespace

// ---- reading the source --------------------------------------------------------------

std::string sourceClientFlags(const liveCredentials& c) {
  if (!c.MySQL) return "";
  std::string f = "-u " + imports::shellQuote(c.MySQL->User);
  const std::string& h = c.MySQL->Host;
  // The client runs on the SSH host. When the database host is that same machine, or is empty or
  // local, no -h is given and the client uses its local default. Another host is reached over TCP
  // from there.
  if ((!c.SSH || !base::ascii::EqualFold(h, c.SSH->Host)) && !h.empty() && h != "localhost" && h != "127.0.0.1")
    f += " -h " + imports::shellQuote(h) + " --protocol=TCP";
  if (c.MySQL->Port > 0) f += " -P " + std::to_string(c.MySQL->Port);
  return f;
}

// Runs a command on the source with the secret as the first line of its standard input; the
// command must begin with one of the prefixes that read it. If no SSH login can be set up, nothing
// runs and exitCode is -1.
Captured2 sshRunWithSecret(const liveCredentials& creds, std::string_view command, std::string_view secret,
                           base::Duration limit) {
  auto t = liveSSHFor(creds);
  if (!t) return Captured2{.err = t.error(), .exitCode = -1};
  sys::Command c{.program = "ssh", .args = t->sshArgs()};
  // The "--" ends ssh's own options, so a target that starts with a dash is not read as one. The
  // whole command travels as one argument and is parsed by the remote shell.
  c.args.insert(c.args.end(), {"--", t->Target, std::string(command)});
  const std::string input = std::string(secret) + "\n";
  c.input = input;
  return liveCapture(std::move(c), limit);
}

// Returns the raw rows: -N leaves out the column names and -B separates columns with tabs, which
// is what the parsers below rely on. The query is quoted for the shell on top of its SQL quoting.
base::Result<std::string> sshMySQLQuery(const liveCredentials& creds, std::string_view query) {
  std::string cmd = kQueryPrefix;
  if (creds.SSH && creds.SSH->Sudo) cmd += kSudo;
  cmd += "mysql " + sourceClientFlags(creds) + " -N -B -e " + imports::shellQuote(query);
  Captured2 r = sshRunWithSecret(creds, cmd, secretOf(creds), kQueryLimit);
  if (!r.err) return r.out;
  // Error text can come from either stream or from the run itself, so the three are joined.
  // Secrets are removed from the whole text before it is cut to its first line.
  const std::string text = textfmt::firstLine(
      base::ascii::TrimSpace(redactSecrets(r.errout + " " + r.out + " " + r.err.Message(), &creds)));
  return base::Fail(
      opreg::Fail("source_unreachable", "mysql", base::Sprintf("reading the source database over SSH failed: %s", text)));
}

// The one entry for queries on the source; it resolves "auto" itself, unlike openSourceDump, which
// wants "ssh" or "mysql" spelled out.
base::Result<std::string> sourceQuery(const liveCredentials& creds, std::string_view transport, std::string_view query) {
  const std::string t = resolveTransport(creds, transport);
  if (t == "ssh") return sshMySQLQuery(creds, query);
  if (t == "mysql") return sourceMySQLQuery(creds, query);
  return base::Fail(
      opreg::Fail("invalid_parameter", "transport", base::Sprintf("unknown transport %q (ssh or mysql)", transport)));
}

// Counts tables by storage engine. Views have a NULL engine and are listed as VIEW, so they do not
// get mixed up with an engine's tables.
base::Result<countMap> sourceEngines(const liveCredentials& creds, std::string_view transport, std::string_view db) {
  auto out = sourceQuery(creds, transport,
                         "SELECT IFNULL(ENGINE,'VIEW'), COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=" +
                             dbserver::sqlStr(db) + " GROUP BY ENGINE");
  if (!out) return base::Fail(out.error());
  countMap m;
  for (const std::string& l : splitLines(*out)) {
    auto w = words(l);
    // A line that is not exactly an engine and a number, such as a notice from the remote side, is
    // skipped.
    if (w.size() != 2) continue;
    int64_t n = 0;
    if (!parseInt(w[1], n)) n = 0;
    m[w[0]] += n;
  }
  return m;
}

// Builds a single statement that counts each table: for a and b it is two SELECTs joined by UNION
// ALL, ordered by name. The list must not be empty, or just the ORDER BY would remain; both
// callers return before that.
std::string countQuery(std::string_view db, const std::vector<std::string>& tables) {
  std::string q;
  for (const std::string& t : tables) {
    if (!q.empty()) q += " UNION ALL ";
    q += base::Sprintf("SELECT %s AS t, COUNT(*) AS n FROM %s.%s", dbserver::sqlStr(t), dbserver::sqlIdent(db),
                       dbserver::sqlIdent(t));
  }
  return q + " ORDER BY t";
}

// Turns "name, tab, count" lines into a map. Lines that do not fit are dropped, and the size check
// at the end turns any such loss into an error: 2 usable rows for 3 tables gives "counted 2 of 3
// tables".
base::Result<countMap> parseCountRows(const std::vector<std::string>& tables, std::string_view output) {
  countMap m;
  for (const std::string& l : splitLines(output)) {
    size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    int64_t n = 0;
    if (!parseInt(base::ascii::TrimSpace(std::string_view(l).substr(tab + 1)), n)) continue;
    m[l.substr(0, tab)] = n;
  }
  if (m.size() != tables.size())
    return base::Fail(base::Errorf("counted %d of %d tables", static_cast<int64_t>(m.size()),
                                   static_cast<int64_t>(tables.size())));
  return m;
}

namespace {

// Base tables only: a view has no rows of its own. Source and local side use the same query, so
// both count the same kind of thing.
std::string tablesQuery(std::string_view db) {
  return "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=" + dbserver::sqlStr(db) +
         " AND TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME";
}

}  // namespace

// Asks twice, first for the table names and then for their counts. A database without tables gives
// an empty map and no error; compareRowCounts decides what that means.
base::Result<countMap> sourceRowCounts(const liveCredentials& creds, std::string_view transport, std::string_view db) {
  auto list = sourceQuery(creds, transport, tablesQuery(db));
  if (!list) return base::Fail(list.error());
  auto names = splitLines(*list);
  if (names.empty()) return countMap{};
  auto out = sourceQuery(creds, transport, countQuery(db, names));
  if (!out) return base::Fail(out.error());
  return parseCountRows(names, *out);
}

// The local counterpart over the socket, with the same two queries and the same parser, so a
// difference in the counts comes from the data and not from the way of counting.
base::Result<countMap> localRowCounts(std::string_view db) {
  sys::Captured list = sys::Output("mysql", {"--protocol=socket", "-N", "-B", "-e", tablesQuery(db)});
  if (list.err) return base::Fail(list.err);
  auto names = splitLines(list.text);
  if (names.empty()) return countMap{};
  sys::Captured out = sys::Output("mysql", {"--protocol=socket", "-N", "-B", "-e", countQuery(db, names)});
  if (out.err) return base::Fail(out.err);
  return parseCountRows(names, out.text);
}

// Returns an empty string for a match and otherwise the reasons, joined by semicolons. An empty
// source is no match, since a copy cannot be proved against nothing.
std::string compareRowCounts(const countMap& source, const countMap& local) {
  if (source.empty())
    return "the source reported no tables at all, so there is nothing to compare — refusing to call that a match";
  std::vector<std::string> missing, differ;
  for (const auto& [t, n] : source) {
    auto it = local.find(t);
    if (it == local.end())
      missing.push_back(t);
    else if (it->second != n)
      differ.push_back(base::Sprintf("%s %d≠%d", t, n, it->second));
  }
  // Sorted, so the same differences give the same text on each run.
  std::sort(missing.begin(), missing.end());
  std::sort(differ.begin(), differ.end());
  std::vector<std::string> parts;
  if (!missing.empty()) parts.push_back("missing here: " + textfmt::Join(missing, ", "));
  if (!differ.empty()) parts.push_back("row counts differ: " + textfmt::Join(differ, ", "));
  // Local tables unknown to the source, without a second loop: source {a, b} and local {a, c, d}
  // miss b, so 3 + 1 - 2 = 2 extra tables.
  const int64_t extra = static_cast<int64_t>(local.size() + missing.size()) - static_cast<int64_t>(source.size());
  if (extra > 0) parts.push_back(base::Sprintf("%d table(s) here that the source does not have", extra));
  return textfmt::Join(parts, "; ");
}

// Returns nil when the database exists. It is never created here, because a database made on the
// side would have no owner, backup or user on this node.
base::Error requireLocalDatabase(std::string_view name) {
  if (base::ascii::TrimSpace(name).empty())
    return opreg::Fail("invalid_parameter", "dest", "name the destination database");
  sys::Captured out = sys::Output(
      "mysql", {"--protocol=socket", "-N", "-B", "-e",
                "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=" + dbserver::sqlStr(name)});
  if (out.err) return out.err;
  if (base::ascii::TrimSpace(out.text).empty())
    return opreg::Fail("not_found", "dest",
                       base::Sprintf("database %q does not exist on this node; create it first with `kelvctl db add "
                                     "<account> <name>` so it is owned, backed up and has a user",
                                     name));
  return nullptr;
}

// ---- the dump -----------------------------------------------------------------------

namespace {

// One dump process (ssh or mysqldump) run by a thread of its own, its
// standard output on a pipe this side reads, its standard error kept (the
// first MiB) and its process group killed on Kill.
class dumpProcess : public sourceDump {
 public:
  static base::Result<std::unique_ptr<dumpProcess>> Start(sys::Command cmd, std::string input, bool gzip,
                                                          const liveCredentials* creds) {
    int p[2];
    // Close-on-exec keeps the write end out of other programs started meanwhile. A stray copy
    // there would keep the pipe open and the reader would never see the end of the dump.
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", "", errno));
    std::unique_ptr<dumpProcess> d(new dumpProcess());
    d->outR_ = p[0];
    d->gzip_ = gzip;
    d->creds_ = creds;
    d->input_ = std::move(input);
    cmd.input = d->input_;
    cmd.out = sys::Stream::File;
    cmd.file = p[1];
    cmd.err = sys::Stream::Capture;
    cmd.new_group = true;
    dumpProcess* self = d.get();
    std::promise<void> up;
    auto started = up.get_future();
    const int w = p[1];
    // Called once the child is running. The pid is published under the mutex first, so that a Kill
    // after Start has returned knows its process group.
    cmd.started = [self, w, &up](pid_t pid) {
      {
        std::lock_guard g(self->mu_);
        self->pid_ = pid;
      }
      ::close(w);  // the child holds the write end now
      up.set_value();
    };
    d->runner_ = std::thread([self, cmd = std::move(cmd), w]() mutable {
      sys::Completed done = sys::Execute(cmd);
      std::lock_guard g(self->mu_);
      // The started callback closes the write end when the child runs; this closes it when no
      // child came up. Exactly one of the two may do so, as a second close could hit a descriptor
      // that was reused.
      if (self->pid_ < 0) ::close(w);  // never started
      self->done_ = std::move(done);
      self->ended_ = true;
    });
    // Wait until the child started (or Execute gave up).
    while (started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // The promise is not fulfilled when the program cannot be started, so ended_ has to be
      // looked at as well or this loop would not finish.
      std::lock_guard g(self->mu_);
      if (self->ended_) break;
    }
    {
      std::lock_guard g(self->mu_);
      // Ended without a pid means the program did not start: its error goes to the caller. A child
      // that started and has already ended is no failure here; its output is still in the pipe and
      // its status is left for Close.
      if (self->ended_ && self->pid_ < 0) {
        base::Error e = self->done_.err;
        self->runner_.join();
        return base::Fail(e);
      }
    }
    if (gzip && !d->z_.Ok()) return base::Fail(base::New("zlib: cannot start inflating"));
    return d;
  }

  // Kill must come before the join: the read end is still open, so a dump blocked on a full pipe
  // would otherwise never end.
  ~dumpProcess() override {
    Kill();
    if (runner_.joinable()) runner_.join();
    if (outR_ >= 0) ::close(outR_);
  }

  // Returns the next bytes of the dump, unpacked if it is gzip, and 0 at its end. Raw input is
  // fetched only when the inflater has nothing pending, because the fetch overwrites in_.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!gzip_) return readRaw(buf, n);
    while (!zEnd_) {
      if (z_.Pending().empty()) {
        auto got = readRaw(in_, sizeof in_);
        if (!got) return got;
        if (*got == 0) {
          // The end of the pipe is a proper end only after a complete gzip member. Anywhere else
          // the stream was cut, and reporting an end would pass off half a dump as a whole one.
          if (memberDone_) {
            zEnd_ = true;
            break;
          }
          return base::Fail(base::New("the dump ended in the middle of its gzip stream"));
        }
        z_.SetInput(std::string_view(in_, *got));
      }
      if (memberDone_) {  // gzip -c of one stream; another member may follow
        z_.NextMember();
        memberDone_ = false;
      }
      const base::Inflater::Step step = z_.Inflate(buf, n);
      if (step.ended)
        memberDone_ = true;
      else if (step.err)
        return base::Fail(base::Errorf("the dump is not valid gzip: %v", step.err));
      // A step may use up input without giving output, for instance while reading a header.
      // Returning 0 then would look like the end, so the loop goes on.
      if (step.produced > 0) return step.produced;
    }
    return size_t{0};
  }

  // Reads until the first two bytes are there: nil when they are gzip's.
  base::Error Prime() {
    size_t have = 0;
    while (have < 2) {
      auto got = readRaw(in_ + have, sizeof in_ - have);
      if (!got) return got.error();
      if (*got == 0) break;
      have += *got;
    }
    // The bytes read for the test are handed to the inflater, so the first Read continues with
    // them and nothing is lost.
    z_.SetInput(std::string_view(in_, have));
    if (have < 2) return base::New("no output");
    if (static_cast<unsigned char>(in_[0]) != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b)
      return base::New("not gzip");
    return nullptr;
  }

  // The negative pid addresses the whole process group that new_group set up. killed_ records that
  // the end was wanted, and Close then does not report it as a failure.
  void Kill() override {
    std::lock_guard g(mu_);
    if (pid_ > 0 && !ended_ && !killed_) {
      ::kill(-pid_, SIGKILL);
      killed_ = true;
    }
  }

  // Ends the dump and gives its verdict. A repeated call returns the first result and neither
  // joins nor logs again.
  base::Error Close(stepLog& log) override {
    if (closed_) return closeErr_;
    closed_ = true;
    if (outR_ >= 0) {
      ::close(outR_);  // a writer still going gets EPIPE and ends
      outR_ = -1;
    }
    // done_ is written by the runner thread, so it may be read without the mutex only after this
    // join.
    if (runner_.joinable()) runner_.join();
    const std::string errout = done_.errout.size() > kErrKeep ? done_.errout.substr(0, kErrKeep) : done_.errout;
    // A dump ended here because the restore stopped: its end is no failure
    // of its own.
    if (done_.err && !killed_) {
      log.write("mysqldump stderr", errout);
      closeErr_ = base::Errorf("%v — %s", done_.err, textfmt::firstLine(base::ascii::TrimSpace(errout)));
      return closeErr_;
    }
    if (gzip_ && !base::ascii::TrimSpace(errout).empty()) log.write("mysqldump stderr", errout);
    return nullptr;
  }

  // Waits for the process to end, so call it after Kill or when the output is exhausted; a dump
  // still writing into the open pipe would hold it up.
  std::string errout() {
    if (runner_.joinable()) runner_.join();
    return done_.errout;
  }

 private:
  dumpProcess() = default;
  base::Result<size_t> readRaw(char* buf, size_t n) {
    while (true) {
      ssize_t r = ::read(outR_, buf, n);
      if (r >= 0) {
        total_ += static_cast<size_t>(r);
        return static_cast<size_t>(r);
      }
      // A read interrupted by a signal is repeated; any other error ends the dump with the errno.
      if (errno != EINTR) return base::Fail(base::PathError("read", "dump pipe", errno));
    }
  }

  std::mutex mu_;  // guards pid_, ended_ and done_ against the runner
  pid_t pid_ = -1;
  bool ended_ = false;
  sys::Completed done_;
  std::thread runner_;
  int outR_ = -1;
  std::string input_;
  bool killed_ = false;  // guarded by mu_
  bool gzip_ = false, zEnd_ = false, memberDone_ = false;
  size_t total_ = 0;
  base::Inflater z_;
  char in_[1 << 16];
  const liveCredentials* creds_ = nullptr;
  bool closed_ = false;
  base::Error closeErr_;
};

}  // namespace

// Starts the dump and returns while it is still running; the caller reads it and must Close it to
// learn how it ended. Both transports deliver plain SQL from Read, as the SSH variant's gzip is
// undone on the way.
base::Result<std::unique_ptr<sourceDump>> openSourceDump(stepLog& log, const liveCredentials& creds,
                                                         std::string_view transport, std::string_view db,
                                                         bool lockWindow) {
  const char* opts = lockWindow ? kLockDump : kNormalDump;
  if (transport == "ssh") {
    std::string cmd = kDumpPrefix;
    if (creds.SSH && creds.SSH->Sudo) cmd += kSudo;
    cmd += "mysqldump " + sourceClientFlags(creds) + " " + opts + " " + imports::shellQuote(db) + " | gzip -c";
    auto t = liveSSHFor(creds);
    if (!t) return base::Fail(t.error());
    sys::Command c{.program = "ssh", .args = t->sshArgs()};
    c.args.insert(c.args.end(), {"--", t->Target, cmd});
    auto d = dumpProcess::Start(std::move(c), secretOf(creds) + "\n", true, &creds);
    if (!d) return base::Fail(d.error());
    // Checks for gzip's two leading bytes before anything is restored. A source that sends nothing
    // or prints a login message first is caught here, while the destination is still untouched.
    if (base::Error e = (*d)->Prime()) {
      (*d)->Kill();
      const std::string first = textfmt::firstLine(base::ascii::TrimSpace(redactSecrets((*d)->errout(), &creds)));
      return base::Fail(
          opreg::Fail("dump_failed", "", base::Sprintf("the source produced no readable dump: %s", first)));
    }
    return std::unique_ptr<sourceDump>(std::move(*d));
  }
  if (transport == "mysql") {
    if (!creds.MySQL) return base::Fail(opreg::Fail("no_credentials", "mysql", "this migration has no MySQL credentials"));
    sys::Command c{.program = "mysqldump", .args = remoteMySQLArgs(*creds.MySQL),
                   .env = db::mysqlEnv(creds.MySQL->Password)};
    // No shell is involved on this path, so the option string is split into separate arguments and
    // the database name needs no quoting.
    for (std::string& w : words(opts)) c.args.push_back(std::move(w));
    c.args.emplace_back(db);
    auto d = dumpProcess::Start(std::move(c), "", false, &creds);
    if (!d) return base::Fail(d.error());
    return std::unique_ptr<sourceDump>(std::move(*d));
  }
  return base::Fail(opreg::Fail("invalid_parameter", "transport", base::Sprintf("unknown transport %q", transport)));
}

// ---- the restore --------------------------------------------------------------------

int64_t rewriteDefiners(std::string& line) {
  db::portableRewriter rewriter(db::definerRules());
  std::string scratch;
  line = std::string(rewriter.Line(line, scratch));
  return rewriter.stats().Definers;
}

// Derived from the database name alone, so a repeated run reuses its login instead of adding
// another. Seven characters of prefix and 12 hex digits make 19, however long the database name
// is.
std::string restoreLogin(std::string_view dest) {
  return "kvr_lm_" + account::hexLower(account::sha256(dest)).substr(0, 12);
}

namespace {

// The login exists with a fresh password, unlocked, with every right on
// `dest` and no other.
base::Result<std::string> openRestoreLogin(std::string_view dest) {
  auto pw = db::randPassword();
  if (!pw) return base::Fail(pw.error());
  const std::string who = dbserver::sqlStr(restoreLogin(dest)) + "@'localhost'";
  const std::string ident = db::dbIdentified(*pw, false);
  // The order matters. CREATE leaves an existing login as it was, so ALTER is what sets the new
  // password and unlocks it. REVOKE then clears old rights before GRANT gives those on this one
  // database.
  const std::string sql = "CREATE USER IF NOT EXISTS " + who + " " + ident + ";\n" + "ALTER USER " + who + " " +
                          ident + " ACCOUNT UNLOCK;\n" + "REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + who + ";\n" +
                          "GRANT ALL PRIVILEGES ON " + dbserver::sqlGrantDB(dest) + ".* TO " + who + ";";
  if (base::Error e = db::mysqlExecInput(sql))
    return base::Fail(base::Errorf("preparing the restore login for %s: %w", dest, e));
  return *pw;
}

// Failing to lock is a warning and not an error, because by then the restore has its own result to
// report.
void lockRestoreLogin(stepLog& log, std::string_view dest) {
  const std::string who = dbserver::sqlStr(restoreLogin(dest)) + "@'localhost'";
  if (base::Error e = db::mysqlExecInput("ALTER USER " + who + " ACCOUNT LOCK;"))
    log.ctx.Warnf("warning: the restore login %s could not be locked again: %v", restoreLogin(dest), e);
}

}  // namespace

// Feeds the dump to a local mysql client that runs as the owner and logs in with the restore
// login. The dump is left open for the caller to close. An empty owner runs the client without
// switching to an account.
base::Error restoreDump(stepLog& log, sourceDump& dump, std::string_view dest, base::Duration limit,
                        std::string_view owner) {
  auto client = db::mysqlBinary();
  if (!client) return client.error();
  sys::UnixIDs ids{.uid = -1, .gid = -1};
  if (!owner.empty()) {
    auto got = sys::userIDs(owner);
    if (!got) return got.error();
    ids = *got;
  }
  auto pw = openRestoreLogin(dest);
  if (!pw) return pw.error();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    // The login is open from here on, so this early return has to lock it too.
    lockRestoreLogin(log, dest);
    return base::PathError("pipe", "", errno);
  }
  sys::Command cmd = db::accountClient(*client, *pw, ids.uid, ids.gid);
  // --binary-mode keeps the client from altering line ends or zero bytes in binary data, and the
  // large packet limit lets long INSERT lines through.
  cmd.args.insert(cmd.args.end(),
                  {"--protocol=socket", "--user=" + restoreLogin(dest), "--binary-mode", "--max-allowed-packet=1G"});
  cmd.input_fd = p[0];
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Merge;
  cmd.new_group = true;
  // The limit covers the whole restore, and since the dump is read while the client runs, a slow
  // source uses up the same time.
  cmd.deadline = std::chrono::steady_clock::now() + limit.Chrono();
  cmd.pipe_grace = base::Duration(5 * base::Duration::Second);
  for (const std::string& o : db::clientGuardOptions(*client)) cmd.args.push_back(o);
  cmd.args.emplace_back(dest);
  sys::Completed done;
  std::atomic<bool> ended{false};
  // The client needs a thread of its own because this one has to write its input. Closing the read
  // end after the client is gone makes a writer that is still going fail instead of blocking for
  // good.
  std::thread runner([&] {
    // As the account it restores for, as every program of hers runs.
    done = owner.empty() ? sys::Execute(cmd) : sys::runAsAccountUser(std::string(owner), cmd);
    ::close(p[0]);
    ended = true;
  });

  // Feed the preamble and the dump, a line at a time so a DEFINER clause is
  // never cut in two.
  base::Error feedErr;
  {
    // Writing to a client that has quit would raise SIGPIPE, which by default ends the whole
    // process. Under the guard it shows up as a write error in feedErr.
    sys::PipeSignalGuard noSigpipe;
    const int w = p[1];
    feedErr = sys::WriteAll(w, kPreamble);
    std::vector<char> buf(1 << 16);
    std::string pending;
    db::portableRewriter rewriter(db::definerRules());
    std::string scratch;
    while (!feedErr) {
      auto got = dump.Read(buf.data(), buf.size());
      if (!got) {
        feedErr = got.error();
        break;
      }
      if (*got == 0) break;
      pending.append(buf.data(), *got);
      size_t nl = pending.rfind('\n');
      // Without a newline it keeps collecting, up to 64 MiB; from there on the piece is passed on
      // as it is, which bounds the memory.
      if (nl == std::string::npos && pending.size() < (size_t{64} << 20)) continue;
      // Cuts after the last newline: with "a;\nb;\nc" pending, the newline at index 5 gives a cut
      // of 6, two lines go out and "c" waits for the next read.
      size_t cut = nl == std::string::npos ? pending.size() : nl + 1;
      std::string chunk = pending.substr(0, cut);
      pending.erase(0, cut);
      std::string out;
      for (size_t a = 0; a < chunk.size();) {
        size_t b = chunk.find('\n', a);
        b = b == std::string::npos ? chunk.size() : b + 1;
        out += rewriter.Line(std::string_view(chunk).substr(a, b - a), scratch);
        a = b;
      }
      feedErr = sys::WriteAll(w, out);
    }
    // The dump may end without a newline; the rest is still a statement and has to be sent.
    if (!feedErr && !pending.empty()) feedErr = sys::WriteAll(w, rewriter.Line(pending, scratch));
    ::close(w);
  }
  // A restore that stopped early leaves the dump writing into a pipe nobody
  // reads: end it, so closing it returns.
  if (feedErr) dump.Kill();
  // done belongs to the runner until this join. The login is locked only afterwards, when the
  // client no longer needs it.
  runner.join();
  lockRestoreLogin(log, dest);
  // Both sides must be good: a client that simply reached the end of its input reports success
  // even if the feeding broke off.
  if (!done.err && !feedErr) {
    std::string t(base::ascii::TrimSpace(done.out));
    if (!t.empty()) log.write("mysql restore", t);
    return nullptr;
  }
  dump.Kill();
  log.write("mysql restore", done.out);
  // Asked first, because a client stopped at the deadline also carries an error, and its last
  // output would not explain it.
  if (done.timed_out)
    return opreg::Fail("restore_failed", "",
                       base::Sprintf("restoring into %s timed out after %s", dest, limit.String()));
  if (!done.err) return feedErr;  // the dump's side broke; Close reports it
  // The client frames a failing statement with dashed lines; its ERROR line
  // says what went wrong, else the last lines do.
  std::string why = db::clientErrorLine(done.out);
  if (!why.starts_with("ERROR")) why = liveTail(done.out, 3);
  return opreg::Fail("restore_failed", "",
                     base::Sprintf("restoring into %s failed: %s", dest,
                                   textfmt::firstLine(redactSecrets(why, log.credentials()))));
}

// ---- the pass -----------------------------------------------------------------------

base::Error syncDatabase(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                         LiveStepResult& result, const liveDBJob& job) {
  std::string transport = job.Transport;
  // Settled here once, since openSourceDump does not know "auto". With neither kind of credentials
  // the job ends before anything is contacted.
  if (transport.empty() || transport == "auto") {
    if (creds.SSH)
      transport = "ssh";
    else if (creds.MySQL)
      transport = "mysql";
    else
      return opreg::Fail("no_credentials", "transport",
                         "this migration has neither an SSH login nor MySQL-over-TCP credentials, so there is no way "
                         "to reach the database");
  }
  result.Tool = "mysqldump/" + transport;
  if (base::Error e = ensureTool(&log.ctx, kToolMySQL)) return e;
  // The tool, the destination and its ownership are checked before the source is asked anything,
  // so a wrong destination costs no remote work.
  if (base::Error e = requireLocalDatabase(job.Dest)) return e;
  // The destination is one of the account's own databases.
  if (auto owner = db::dbOwned("dest", job.Dest, account.Username); !owner) return owner.error();

  auto engines = sourceEngines(creds, transport, job.Source);
  if (!engines) return engines.error();
  if (!engines->empty()) log.ctx.Logf("source engines in %s: %s", job.Source, formatCounts(*engines));
  int64_t nontx = 0;
  // Adds up the tables that a snapshot cannot hold still: 3 MyISAM and 1 Aria give 4.
  for (const char* e : {"MyISAM", "Aria", "MRG_MyISAM"})
    if (auto it = engines->find(e); it != engines->end()) nontx += it->second;
  bool lockWindow = false;
  // Locking stops writes on the source, so it takes all three: such tables exist, the job asks for
  // a freeze and this is the final pass. Otherwise the tables are dumped without a lock and a
  // warning is recorded.
  if (nontx > 0 && job.Freeze && job.Pass == "final") {
    log.ctx.Logf("%d non-transactional table(s) present and this is the final pass: taking a short lock window", nontx);
    lockWindow = true;
  } else if (nontx > 0) {
    result.Warnings.push_back(base::Sprintf(
        "%d table(s) in %s are not transactional (MyISAM/Aria), so --single-transaction cannot make them consistent. "
        "Re-dump this database during the cutover freeze with --freeze on the final pass",
        nontx, job.Source));
  }
  // Counted before the dump. A source still in use may gain rows in between, and the comparison
  // then shows them as a difference, such as "orders 100≠101".
  auto src = sourceRowCounts(creds, transport, job.Source);
  if (!src) return src.error();
  // Added and not assigned, so that several databases can share one result.
  result.Counts["source_tables"] += static_cast<int64_t>(src->size());
  result.Counts["source_rows"] += sum(*src);
  // A dry run has asked the source real questions by now and ends before the dump, so the
  // destination is not changed.
  if (job.DryRun) {
    result.Items.push_back({.Name = job.Source,
                            .Status = "OK",
                            .Detail = base::Sprintf("would restore %d table(s), %d row(s) into %s",
                                                    static_cast<int64_t>(src->size()), sum(*src), job.Dest)});
    return nullptr;
  }
  log.ctx.Logf("dumping %s from the source and restoring into %s", job.Source, job.Dest);
  auto dump = openSourceDump(log, creds, transport, job.Source, lockWindow);
  if (!dump) return dump.error();
  base::Error restored = restoreDump(log, **dump, job.Dest, job.Timeout, account.Username);
  // Close comes before the restore's error is looked at: a dump that broke off is the cause and
  // the failed restore its consequence. A dump killed because the restore failed closes without an
  // error, and the restore's own message is returned.
  if (base::Error closed = (*dump)->Close(log))
    return opreg::Fail("dump_failed", "",
                       base::Sprintf("the dump of %s stopped part-way, so %s now holds an incomplete copy: %s",
                                     job.Source, job.Dest, textfmt::firstLine(redactSecrets(closed.Message(), &creds))));
  if (restored) return restored;
  // Counted afresh from the local database and not from what was sent, so statements without
  // lasting effect do not pass as copied rows.
  auto local = localRowCounts(job.Dest);
  if (!local) return local.error();
  result.Counts["restored_tables"] += static_cast<int64_t>(local->size());
  result.Counts["restored_rows"] += sum(*local);
  LiveItem item{.Name = job.Source + " → " + job.Dest,
                .Counts = {{"tables", static_cast<int64_t>(local->size())}, {"rows", sum(*local)}}};
  if (std::string diff = compareRowCounts(*src, *local); !diff.empty()) {
    item.Status = "FAIL";
    item.Detail = diff;
  } else {
    item.Status = "OK";
    item.Detail = base::Sprintf("%d table(s), %d row(s), counts equal", static_cast<int64_t>(local->size()), sum(*local));
  }
  result.Items.push_back(std::move(item));
  (void)m;
  return nullptr;
}

}  // namespace kelvra::livemig
