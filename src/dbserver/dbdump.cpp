#include "dbserver/dbdump.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "dbserver/dbload.hpp"
#include "dbserver/dbobjects.hpp"
#include "dbserver/dumpbin.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dbserver {

namespace {

constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode */";
// The line the node writes at the head of every dump, after the dump
// program's sandbox line: the rows go back as they were dumped, whatever
// CHECK constraint their table holds now (as the dump program's own head
// does for foreign keys); the dump's end sets it back.
constexpr std::string_view kChecksOff =
    "/*M!100201 SET @OLD_CHECK_CONSTRAINT_CHECKS=@@CHECK_CONSTRAINT_CHECKS, CHECK_CONSTRAINT_CHECKS=0 */;\n";
constexpr std::string_view kChecksBack = "/*M!100201 SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS */;\n";

constexpr std::string_view kEngineSchemas[] = {"information_schema", "performance_schema", "mysql", "sys"};
// What the dump and the client may say on standard error: their messages
// quote the account's SQL, so a run that says more is stopped, never kept.
constexpr size_t kClientErrorsMax = 1 << 20;

const RE2& uca1400() {
  static const RE2 re("([a-z0-9]+)_uca1400_[a-z0-9_]+");
  return re;
}

bool nameByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether a line that begins with `c` may name a character set for what
// follows: /*!…*/, SET, \C or charset.
bool mayNameCharset(char c) { return c == '/' || c == 's' || c == 'S' || c == '\\' || c == 'c' || c == 'C'; }

bool sandboxLine(std::string_view line) { return base::ascii::TrimSpace(line).starts_with(kSandboxLine); }

}  // namespace

std::string dumpFileName(std::string_view database) {
  std::string out;
  for (unsigned char c : database) {
    if (nameByte(c)) out += static_cast<char>(c);
    else out += base::Sprintf("%%%02X", static_cast<int64_t>(c));
  }
  return out + ".sql";
}

std::optional<std::string> dumpFileDatabase(std::string_view file) {
  if (!file.ends_with(".sql") || file.size() == 4) return std::nullopt;
  file.remove_suffix(4);
  std::string name;
  for (size_t i = 0; i < file.size(); i++) {
    if (file[i] != '%') {
      name += file[i];
      continue;
    }
    if (i + 2 >= file.size()) return std::nullopt;
    const std::string hex(file.substr(i + 1, 2));
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return std::nullopt;
    name += static_cast<char>(v);
    i += 2;
  }
  // Only the one spelling dumpFileName gives.
  if (dumpFileName(name) != std::string(file) + ".sql") return std::nullopt;
  return name;
}

base::Result<std::vector<std::string>> engineDatabases() {
  auto rows = engineRows("SHOW DATABASES;");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> names;
  for (const std::vector<std::string>& r : *rows) {
    if (r.empty()) continue;
    std::string name = unescapeField(r[0]);
    if (name.empty() || std::find(std::begin(kEngineSchemas), std::end(kEngineSchemas), name) != std::end(kEngineSchemas))
      continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> proneCharsetLine(std::string_view line) {
  static const RE2 set(
      R"((?i)^\s*(?:/\*!\d*\s*)?SET\s+(?:(?:SESSION\s+|@@SESSION\.|@@LOCAL\.|@@)?character_set_client\s*=\s*|NAMES\s+|CHARACTER\s+SET\s+|CHARSET\s+)['"`]?([a-z0-9_]+))");
  static const RE2 command(R"((?i)^\s*(?:\\C|charset)\s*['"`]?([a-z0-9_]+))");
  size_t first = 0;
  while (first < line.size() && base::ascii::IsSpace(line[first])) first++;
  if (first == line.size() || !mayNameCharset(line[first])) return std::nullopt;
  // What names a character set stands near the line's head.
  const re2::StringPiece head(line.data(), std::min<size_t>(line.size(), 512));
  std::string charset;
  if (!RE2::PartialMatch(head, set, &charset) && !RE2::PartialMatch(head, command, &charset)) return std::nullopt;
  if (!splitProneCharset(charset)) return std::nullopt;
  return charset;
}

std::string dumpedDatabase::Why() const {
  if (err) return textfmt::firstLine(err.Message());
  if (!leftOut.empty()) return "left out of its dump: " + textfmt::Join(leftOut, "; ");
  return "";
}

namespace {

// Whether `line` opens an object in the dump program's executable
// comments (a view, a trigger, a routine, an event).
bool wrappedObjectLine(std::string_view line) {
  return line.starts_with("/*!50001 ") || line.starts_with("/*!50003 ") || line.starts_with("/*!50106 ");
}

// What a scan of a dump finds: the first character set proneCharsetLine
// names, and whether an object stands in the dump program's own form.
struct dumpScan {
  std::optional<std::string> charset;
  bool wrapped = false;
};

// Reads `file` in pieces, looking at the head (512 bytes) of each line.
base::Result<dumpScan> scanDump(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::PathError("open", file, errno));
  const base::Fd owned(fd);
  std::unique_ptr<char[]> buf(new char[1 << 18]);
  std::string head;  // the head of the line being read, at most 512 bytes
  dumpScan out;
  auto look = [&] {
    if (wrappedObjectLine(head)) out.wrapped = true;
    if (auto cs = proneCharsetLine(head)) out.charset = *cs;
    return out.charset.has_value();
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), 1 << 18);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", file, errno));
    if (n == 0) break;
    std::string_view data(buf.get(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (head.size() < 512) head.append(piece.substr(0, 512 - head.size()));
      if (nl == std::string_view::npos) break;
      if (look()) return out;
      head.clear();
      data.remove_prefix(nl + 1);
    }
  }
  look();
  return out;
}

// Orders the views among `scripts` (which end them) so that a view comes
// after the views its statement names: each is written once every other
// view it names is, and the rest in their order when
// none is left that can be.
void viewsAfterTheirs(std::vector<std::pair<const dbObject*, std::string>>& scripts, bool unnamed) {
  auto first = std::find_if(scripts.begin(), scripts.end(), [](const auto& s) { return s.first->kind == "VIEW"; });
  std::vector<std::pair<const dbObject*, std::string>> pending(std::make_move_iterator(first),
                                                               std::make_move_iterator(scripts.end()));
  scripts.erase(first, scripts.end());
  // The server writes what a view reads as `database`.`name`, or in a dump
  // of no database as `name`.
  auto names = [unnamed](const std::string& script, const dbObject& o) {
    return script.find((unnamed ? "" : ".") + sqlIdent(o.name)) != std::string::npos;
  };
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& v) {
      return std::none_of(pending.begin(), pending.end(),
                          [&](const auto& w) { return w.first != v.first && names(v.second, *w.first); });
    });
    if (ready == pending.end()) ready = pending.begin();
    scripts.push_back(std::move(*ready));
    pending.erase(ready);
  }
}

dumpBounds& boundsNow() {
  static dumpBounds bounds;
  return bounds;
}

// What the tables of `database` hold, as the server counts it.
base::Result<int64_t> bytesOf(std::string_view database, const engineBound& bound = defaultEngineBound()) {
  auto rows = engineGuardedRows("SELECT IFNULL(SUM(DATA_LENGTH), 0) FROM information_schema.TABLES WHERE TABLE_SCHEMA=" +
                                sqlStr(database) + ";", bound);
  if (!rows) return base::Fail(rows.error());
  if (rows->size() != 1 || (*rows)[0].size() != 1) return base::Fail(base::Errorf("the server gave no size of it"));
  return std::strtoll((*rows)[0][0].c_str(), nullptr, 10);
}

dumpLimit limitFor(int64_t bytes) {
  const dumpBounds bounds = boundsNow();
  return {.time = bounds.time +
                  base::Duration(bytes / std::max<int64_t>(bounds.bytesPerSecond, 1) * base::Duration::Second),
          .idle = bounds.idle,
          .output = bounds.output + bytes * bounds.outputPerByte};
}

// The largest packet the client and the server's protocol take: a row or a
// text as long as the server keeps never fails the dump.
constexpr std::string_view kLargestPacket = "--max-allowed-packet=1073741824";

// The line of the dump program's error output that says what failed it (it
// names the table it was dumping), else the first.
std::string dumpErrorLine(std::string_view errout) {
  const std::string_view text = base::ascii::TrimSpace(errout);
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.find("Error") != std::string_view::npos || line.find("error") != std::string_view::npos)
      return std::string(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return textfmt::firstLine(text);
}

// Where one dump runs: its deadline, its bounds and the groups its programs
// run in.
struct dumpRun {
  dumpLimit limit;
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::string> cgroups;
  bool unnamed = false;
  engineBound bound() const {
    engineBound b = defaultEngineBound();
    if (!b.deadline || deadline < *b.deadline) b.deadline = deadline;
    b.cgroups = cgroups;
    return b;
  }
};

// A thread that, once `first` passes before Done, marks itself passed and
// runs `look`, again each second until Done: the bound of a load (her
// sessions ended past it) and the dump program's lock wait.
class secondsWatch {
 public:
  secondsWatch(std::chrono::steady_clock::time_point first, std::function<void()> look)
      : first_(first), look_(std::move(look)), thread_([this] { watch(); }) {}
  ~secondsWatch() { Done(); }
  void Done() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  const std::atomic<bool>& passed() const { return passed_; }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, first_, [this] { return done_; })) return;
    passed_ = true;
    while (!done_) {
      lock.unlock();
      look_();
      lock.lock();
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
    }
  }

  std::chrono::steady_clock::time_point first_;
  std::function<void()> look_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::atomic<bool> passed_{false};
  std::thread thread_;
};

// The name a waiting statement of the dump program's reads: its last quoted
// name (`…`), else its last string ('…', as in its LIKE 'r').
std::string waitedName(std::string_view statement) {
  static const RE2 ident("`((?:[^`]|``)+)`"), literal("'((?:[^'\\\\]|\\\\.)*)'");
  std::string name, last;
  re2::StringPiece in(statement.data(), statement.size());
  while (RE2::FindAndConsume(&in, ident, &name)) last = name;
  if (!last.empty()) {
    std::string out;
    for (size_t i = 0; i < last.size(); i++)
      if (!(last[i] == '`' && i + 1 < last.size() && last[i + 1] == '`')) out += last[i];
    return out;
  }
  in = re2::StringPiece(statement.data(), statement.size());
  while (RE2::FindAndConsume(&in, literal, &name)) last = name;
  return last;
}

// The dump program's lock wait, kept by the node: Debian 12's mariadb-dump
// takes no lock wait for its session (it has no init-command and refuses
// one in an option file), so a lock an account's session holds would hold
// its read for the server's day. Once the program has run for the lock
// wait, the node looks each second for a session of root's in the database
// that has waited that long for a lock, ends its statement (which fails the
// dump) and keeps what it waited for.
class dumpLockWatch {
 public:
  dumpLockWatch(std::string database, base::Duration wait, engineBound bound)
      : database_(std::move(database)),
        wait_(wait),
        bound_(std::move(bound)),
        watch_(std::chrono::steady_clock::now() + wait.Chrono(), [this] { look(); }) {}
  void Done() { watch_.Done(); }
  // What a statement of the dump waited for, once one was ended.
  std::optional<std::string> held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void look() {
    const int64_t seconds = std::max<int64_t>(1, wait_.ns / base::Duration::Second);
    auto rows = engineGuardedRows(
        base::Sprintf("SELECT ID, INFO FROM information_schema.PROCESSLIST WHERE USER='root' AND ID <> "
                      "CONNECTION_ID() AND CAST(DB AS BINARY) = CAST(%s AS BINARY) AND STATE LIKE 'Waiting for%%lock' "
                      "AND TIME >= %d;",
                      sqlStr(database_), seconds),
        bound_);
    if (!rows) return;
    std::string kill;
    for (const std::vector<std::string>& r : *rows) {
      if (r.size() != 2 || r[0].empty() || !std::all_of(r[0].begin(), r[0].end(), ::isdigit)) continue;
      kill += "KILL QUERY " + r[0] + ";\n";
      std::lock_guard lock(mu_);
      if (!held_) held_ = waitedName(unescapeField(r[1]));
    }
    if (!kill.empty()) (void)engineGuardedBatch(kill, bound_);
  }

  std::string database_;
  base::Duration wait_;
  engineBound bound_;
  mutable std::mutex mu_;
  std::optional<std::string> held_;  // guarded by mu_
  secondsWatch watch_;               // last: its thread starts once the rest is made
};

// One run of the dump program into `fd`, within the dump's bounds; with
// `remake`, without the triggers, routines and events and without any
// view, which the caller writes after it. Without `remake` (the mysql
// schema), without the rows of mysql.proc and mysql.event: each database's
// own dump holds its routines and events, so nothing an account wrote in
// one makes the node's own dump fail.
base::Error runDumpProgram(std::string_view database, int fd, const std::string& file, bool remake,
                           const std::vector<dbObject>& objects, const dumpRun& run) {
  sys::Command c{.program = mariadbDumpBinary(),
                 .args = {"--protocol=socket", "--single-transaction", "--quick", "--default-character-set=utf8mb4",
                          std::string(kLargestPacket)}};
  if (remake) {
    c.args.push_back("--skip-triggers");
    for (const dbObject& o : objects)
      if (o.kind == "VIEW") c.args.push_back("--ignore-table=" + std::string(database) + "." + o.name);
  } else {
    c.args.insert(c.args.end(), {"--skip-triggers", "--ignore-table=mysql.proc", "--ignore-table=mysql.event"});
  }
  if (run.unnamed) c.args.emplace_back(database);
  else c.args.insert(c.args.end(), {"--databases", std::string(database)});
  const dumpLimit& limit = run.limit;
  const int64_t most = limit.output;
  int64_t written = 0;
  base::Error writeErr;
  bool over = false;
  // The program is ended through a descriptor of its process, taken at its
  // start: never a process that took its number since.
  int pidfd = -1;
  c.started = [&](pid_t pid) { pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); };
  auto end = [&] {
    if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  };
  // The head line of the output, until its newline: the node's own line
  // goes after it when it is the sandbox line, else before it.
  std::string head;
  bool headDone = false;
  auto put = [&](std::string_view data) {
    written += static_cast<int64_t>(data.size());
    if ((writeErr = sys::WriteAll(fd, data))) end();
  };
  c.out = sys::Stream::Capture;
  c.out_sink = [&](std::string_view data) {
    if (over || writeErr) return;
    if (written + static_cast<int64_t>(head.size() + data.size()) > most) {
      over = true;
      end();
      return;
    }
    if (!headDone) {
      const size_t nl = data.find('\n');
      head.append(data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1));
      if (nl == std::string_view::npos) return;
      headDone = true;
      data.remove_prefix(nl + 1);
      if (sandboxLine(head)) {
        put(head);
        if (!writeErr) put(kChecksOff);
      } else {
        put(kChecksOff);
        if (!writeErr) put(head);
      }
      head.clear();
      if (writeErr) return;
    }
    put(data);
  };
  c.err = sys::Stream::Capture;
  c.capture_max = kClientErrorsMax;
  c.deadline = run.deadline;
  c.idle = limit.idle;
  c.cgroups = run.cgroups;
  const engineBound looks = run.bound();
  dumpLockWatch locks(std::string(database), looks.lockWait, looks);
  sys::Completed done = sys::Execute(c);
  locks.Done();
  if (pidfd >= 0) ::close(pidfd);
  if (!writeErr && !over && !headDone) {
    if (!head.empty()) put(head);
    if (!writeErr) put(kChecksOff);
  }
  if (writeErr) return base::Errorf("write %s: %w", file, writeErr);
  if (over)
    return base::Errorf("its dump was ended past %s of output, which is more than its tables can give",
                        textfmt::humanBytes(most));
  if (auto held = locks.held(); held && done.err)
    return base::Errorf("not taken: a session holds a lock on %s, which its dump waited for past %s",
                        held->empty() ? std::string("its tables") : base::Sprintf("%q", *held),
                        looks.lockWait.String());
  if (done.idled) return base::Errorf("its dump was ended after %s without output", limit.idle.String());
  if (done.timed_out) return base::Errorf("its dump was ended, not done within %s", limit.time.String());
  if (done.err) return base::Errorf("%v: %s", done.err, dumpErrorLine(done.errout));
  if (base::Error err = sys::WriteAll(fd, kChecksBack)) return base::Errorf("write %s: %w", file, err);
  return {};
}

// One dump of `database` into `file`: the dump program, then (with
// `remake`) each trigger, routine, event and view from the server's text,
// all of them read in one pass within the dump's deadline.
dumpedDatabase runDump(std::string_view database, const std::string& file, bool remake,
                       const std::vector<dbObject>& objects, const dumpRun& run) {
  dumpedDatabase out;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.err = base::PathError("open", file, errno);
    return out;
  }
  const base::Fd owned(fd);
  if (::fchmod(fd, 0600) != 0) {  // a file left by an earlier run keeps no looser mode
    out.err = base::PathError("chmod", file, errno);
    return out;
  }
  if ((out.err = runDumpProgram(database, fd, file, remake, objects, run))) return out;
  if (remake && !objects.empty()) {
    auto shown = shownCreates(database, objects, run.bound(), run.unnamed);
    if (!shown) {
      out.err = std::chrono::steady_clock::now() >= run.deadline
                    ? base::Errorf("its dump was ended, not done within %s", run.limit.time.String())
                    : base::Errorf("read its triggers, routines, events and views: %w", shown.error());
      return out;
    }
    // Routines, packages (each before its body, which its drop takes with
    // it) and events first, then the triggers over the rows loaded, then
    // the views, as the dump program orders them.
    std::vector<std::pair<const dbObject*, std::string>> scripts;
    for (const char* kind : {"PROCEDURE", "FUNCTION", "PACKAGE", "PACKAGE BODY", "EVENT", "TRIGGER", "VIEW"})
      for (size_t i = 0; i < objects.size(); i++) {
        const dbObject& o = objects[i];
        if (o.kind != kind) continue;
        const shownObject& s = (*shown)[i];
        std::string why = !s.why.empty() ? s.why : s.broken;
        base::Result<std::string> script = why.empty() ? scriptFrom(o, s.fields, {}, true) : base::Fail(base::New(why));
        if (!script) {
          out.leftOut.push_back(
              base::Sprintf("the %s %q (%s)", objectWord(o), o.name, textfmt::firstLine(script.error().Message())));
          continue;
        }
        scripts.emplace_back(&o, std::move(*script));
      }
    viewsAfterTheirs(scripts, run.unnamed);
    for (const auto& [o, script] : scripts) {
      if (base::Error err = sys::WriteAll(fd, script)) {
        out.err = base::Errorf("write %s: %w", file, err);
        return out;
      }
      if (splitProneCharset(o->charset))
        out.remade.push_back(base::Sprintf("the %s %q, made in %s", objectWord(*o), o->name, o->charset));
    }
  }
  if (::fsync(fd) != 0) out.err = base::PathError("sync", file, errno);
  return out;
}

}  // namespace

void SetDumpBoundsForTesting(const dumpBounds& bounds) { boundsNow() = bounds; }

dumpLimit loadLimitOf(int64_t bytes) {
  dumpLimit limit = limitFor(bytes);
  const dumpBounds bounds = boundsNow();
  limit.time =
      bounds.loadTime + base::Duration(bytes / std::max<int64_t>(bounds.bytesPerSecond, 1) * base::Duration::Second);
  return limit;
}

base::Result<dumpLimit> dumpLimitOf(std::string_view database) {
  auto bytes = bytesOf(database);
  if (!bytes) return base::Fail(bytes.error());
  return limitFor(*bytes);
}

dumpedDatabase dumpDatabase(std::string_view database, const std::string& file, const dumpAs& as) {
  dumpedDatabase out;
  if (database.empty() || database.front() == '-') {
    out.err = base::Errorf("the name %q cannot be handed to the dump program", database);
    return out;
  }
  // One deadline for the whole of the database's dump, from what its tables
  // hold: the questions about it, the dump program and its objects.
  const auto start = std::chrono::steady_clock::now();
  dumpRun run{.cgroups = as.cgroups, .unnamed = as.unnamed};
  engineBound first = defaultEngineBound();
  first.cgroups = as.cgroups;
  auto bytes = bytesOf(database, first);
  if (!bytes) {
    out.err = base::Errorf("read what it holds: %w", bytes.error());
    return out;
  }
  run.limit = limitFor(*bytes);
  run.deadline = start + run.limit.time.Chrono();
  // The mysql schema is the node's own; every other database's objects are
  // written from the server's text. A view made while the dump program read
  // the database is found in its output, in its form: the second run writes
  // it from the server's text too.
  const bool remake = database != "mysql";
  for (int pass = 0; pass < 2; pass++) {
    std::vector<dbObject> objects;
    if (remake) {
      auto read = objectsOf(database, run.bound());
      if (!read) {
        out = {};
        out.err = std::chrono::steady_clock::now() >= run.deadline
                      ? base::Errorf("its dump was ended, not done within %s", run.limit.time.String())
                      : base::Errorf("read its triggers, routines, events and views: %w", read.error());
        return out;
      }
      objects = std::move(*read);
    }
    out = runDump(database, file, remake, objects, run);
    if (out.err) return out;
    auto scan = scanDump(file);
    if (!scan) {
      out.err = scan.error();
      return out;
    }
    if (scan->charset) {
      out.leftOut.push_back(base::Sprintf("a line of it switches to %s, which the node does not load", *scan->charset));
      return out;
    }
    if (!remake || !scan->wrapped) return out;
  }
  out.err = base::Errorf("a view was made in it while each of two dumps read it");
  return out;
}

namespace {

// MariaDB's uca1400 collations as the same character set's _unicode_ci;
// whether anything changed.
bool rewriteCollations(std::string& line) {
  return line.find("_uca1400_") != std::string::npos && RE2::GlobalReplace(&line, uca1400(), "\\1_unicode_ci") > 0;
}

}  // namespace

std::optional<std::string> loadDumpLine(std::string_view line, bool toMySQL, bool& rewritten) {
  rewritten = false;
  if (toMySQL && sandboxLine(line)) return std::nullopt;
  std::string out(line);
  if (toMySQL) rewritten = rewriteCollations(out);
  return out;
}

namespace {

constexpr size_t kLineStart = 1 << 20;  // the line buffer's first size
constexpr size_t kLineMax = 64 << 20;   // the longest line a dump may hold
constexpr size_t kChunk = 1 << 18;      // the size of one read: a few pipe buffers

struct feedReport {
  int64_t rewritten = 0;
  base::Error err;
};

// A line being assembled across reads: malloc'd and grown with realloc, so
// a long line grows in place (glibc moves large blocks with mremap) instead
// of sitting in memory twice while it is copied.
class lineBuffer {
 public:
  ~lineBuffer() { std::free(p_); }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  std::string_view view() const { return {p_, n_}; }
  bool append(std::string_view data) {
    if (n_ + data.size() > cap_) {
      size_t cap = std::max({cap_ * 2, n_ + data.size(), kLineStart});
      char* p = static_cast<char*>(std::realloc(p_, cap));
      if (!p) return false;
      p_ = p;
      cap_ = cap;
    }
    std::memcpy(p_ + n_, data.data(), data.size());
    n_ += data.size();
    return true;
  }
  // Empties the buffer and keeps its memory: the next long line reuses the
  // pages the last one faulted in, and the buffer never grows past the
  // longest line a dump may hold.
  void clear() { n_ = 0; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

// Passes the dump from `in` to `out` line by line: a line is cut at its
// newline (and a carriage return before it) and written on with a newline;
// for MySQL the sandbox line is dropped and collations rewritten; a line
// that switches to a character set root's client would read otherwise
// than the server stops the feed. Lines
// that pass unchanged go out as runs straight from the read buffer; a line
// that spans reads is assembled first (at most 64 MiB). Owns both
// descriptors and closes them on every way out.
class dumpFeeder {
 public:
  // `stop`, when given, ends the feed at the next read once it is set.
  dumpFeeder(int in, int out, bool toMySQL, const std::atomic<bool>* stop = nullptr)
      : in_(in), out_(out), toMySQL_(toMySQL), stop_(stop) {}
  ~dumpFeeder() {
    ::close(in_);
    ::close(out_);
  }

  feedReport run() {
    sys::PipeSignalGuard guard;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    while (!rep_.err) {
      if (stop_ && stop_->load()) {
        rep_.err = base::New("the load was ended");
        break;
      }
      ssize_t n = ::read(in_, chunk.get(), kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        rep_.err = base::Errno(errno);
        break;
      }
      if (n == 0) {
        if (!line_.empty()) rep_.err = emit(line_.view());
        break;
      }
      take(std::string_view(chunk.get(), static_cast<size_t>(n)));
    }
    return rep_;
  }

 private:
  // One read's bytes: the lines it completes, and the start of the next.
  void take(std::string_view data) {
    size_t run = 0;  // start of the run of unchanged lines not written yet
    size_t pos = 0;
    auto flush = [&](size_t end) {
      if (!rep_.err && end > run) rep_.err = sys::WriteAll(out_, data.substr(run, end - run));
    };
    if (!line_.empty()) {  // finish the line an earlier read began
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (line_.size() + piece.size() > kLineMax) {
        rep_.err = base::New("bufio.Scanner: token too long");
        return;
      }
      if (!line_.append(piece)) {
        rep_.err = base::Errno(ENOMEM);
        return;
      }
      if (nl == std::string_view::npos) return;
      rep_.err = emit(line_.view());
      line_.clear();
      pos = run = nl + 1;
    }
    while (!rep_.err && pos < data.size()) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        flush(pos);
        if (data.size() - pos > kLineMax) {
          rep_.err = base::New("bufio.Scanner: token too long");
        } else if (!line_.append(data.substr(pos))) {
          rep_.err = base::Errno(ENOMEM);
        }
        return;
      }
      std::string_view line = data.substr(pos, nl - pos);
      if (needsWork(line)) {
        flush(pos);
        if (!rep_.err) rep_.err = emit(line);
        run = nl + 1;
      }
      pos = nl + 1;
    }
    flush(pos);
  }

  // Whether the line cannot go out as it stands, or must be looked at.
  bool needsWork(std::string_view line) const {
    if (!line.empty() && line.back() == '\r') return true;
    size_t first = 0;
    while (first < line.size() && base::ascii::IsSpace(line[first])) first++;
    if (first < line.size() && mayNameCharset(line[first])) return true;
    return toMySQL_ && line.find("_uca1400_") != std::string_view::npos;
  }

  // Writes one line (and its newline) as loadDumpLine passes it on.
  base::Error emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (toMySQL_ && sandboxLine(line)) return {};
    if (auto charset = proneCharsetLine(line))
      return base::Errorf("the dump switches to %s, which root's client would read otherwise than the server; "
                          "the rest of it was not loaded",
                          *charset);
    std::string rewritten;
    if (toMySQL_ && line.find("_uca1400_") != std::string_view::npos) {
      rewritten.assign(line);
      if (rewriteCollations(rewritten)) rep_.rewritten++;
      line = rewritten;
    }
    if (base::Error err = sys::WriteAll(out_, line)) return err;
    return sys::WriteAll(out_, "\n");
  }

  int in_, out_;
  bool toMySQL_;
  const std::atomic<bool>* stop_;
  lineBuffer line_;
  feedReport rep_;
};

}  // namespace

base::Result<int64_t> loadDump(const std::string& file, std::string_view engine) {
  auto guard = strictClientGuardArgs("mysql");
  if (!guard) return base::Fail(guard.error());
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::PathError("open", file, errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in);
    return base::Fail(base::Errno(e));
  }
  bool toMySQL = engine == "mysql";
  feedReport report;
  std::thread feeder([&, in, out = p[1]] { report = dumpFeeder(in, out, toMySQL).run(); });
  sys::Command c{.program = "mysql", .args = rootClientArgs()};
  c.args.insert(c.args.end(), guard->begin(), guard->end());
  c.args.push_back("--binary-mode");
  c.input_fd = p[0];
  c.err = sys::Stream::Capture;
  c.capture_max = kClientErrorsMax;
  sys::Completed done = sys::Execute(c);
  // The client has ended: without a reader the feeder's next write fails
  // and it reports.
  ::close(p[0]);
  feeder.join();
  if (done.err && !base::As<sys::ExitError>(done.err)) return base::Fail(done.err);  // the client never started
  if (report.err) return base::Fail(base::Errorf("read the dump: %w", report.err));
  if (done.err) return base::Fail(base::Errorf("%v\n%s", done.err, done.errout));
  return report.rewritten;
}

base::Result<int64_t> loadDatabaseDump(const opreg::Ctx& ctx, const std::string& database, const std::string& file,
                                       std::string_view engine, std::vector<std::string>& warnings) {
  if (nodeOwnDatabase(database)) return loadDump(file, engine);
  if (!limitedLoad())
    return base::Fail(base::Errorf("no login limited to one database can load it here, and root's client loads only "
                                   "the node's own databases"));
  auto watch = outsideWatch::Before(database);
  if (!watch) return base::Fail(watch.error());
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::Fail(base::PathError("open", file, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return base::Fail(base::PathError("stat", file, e));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in);
    return base::Fail(base::Errno(e));
  }
  // A load keeps the bound of a dump of its size: past it the load is ended
  // and her database named, whatever her rows or her statements make the
  // server do.
  const dumpLimit limit = loadLimitOf(static_cast<int64_t>(st.st_size));
  const std::string db(database);
  secondsWatch bound(std::chrono::steady_clock::now() + limit.time.Chrono(), [&db] { endSessionsIn(db); });
  feedReport report;
  std::thread feeder(
      [&, in, out = p[1]] { report = dumpFeeder(in, out, engine == "mysql", &bound.passed()).run(); });
  // The loader closes the read end on every way out: a feeder it stopped
  // reading from fails its next write and reports.
  base::Error err = limitedLoad()(ctx, database, p[0], warnings);
  bound.Done();
  feeder.join();
  watch->After(ctx, warnings);
  if (bound.passed()) return base::Fail(base::Errorf("its load was ended, not done within %s", limit.time.String()));
  if (err) return base::Fail(err);
  if (report.err) return base::Fail(base::Errorf("read the dump: %w", report.err));
  return report.rewritten;
}

}  // namespace kelvra::dbserver
