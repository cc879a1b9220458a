/*
 * Runs the mysql client once per call to put root's SQL to the engine, in two families. Plain runs
 * set their lock wait through --init-command. Guarded runs all pass through runGuarded, which
 * switches off the client's own commands, writes the session's bounds ahead of the SQL on standard
 * input, and ends the client at a deadline or an output cap; guardedError then turns the outcome
 * into one error. Calls share a cache of client probes and a default bound, each behind its own
 * mutex. Ending sessions and dropping a database are built on the guarded runs.
 */
#include "dbserver/socket.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/fmt.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"

namespace kelvra::dbserver {

namespace {

constexpr std::string_view kClient = "mysql";

sys::Args rootArgs(std::initializer_list<std::string> more) {
  sys::Args args = plainClientArgs();
  args.insert(args.end(), more);
  return args;
}

}  // namespace

std::vector<std::string> rootClientArgs() { return {"--protocol=socket", "--default-character-set=utf8mb4"}; }

std::vector<std::string> plainClientArgs() {
  // The session's lock wait before anything it runs: a lock a session of an
  // account's holds costs root's statement seconds, not the server's day.
  const int64_t wait = std::max<int64_t>(1, defaultEngineBound().lockWait.ns / base::Duration::Second);
  std::vector<std::string> args = rootClientArgs();
  // lock_wait_timeout covers metadata locks and innodb_lock_wait_timeout row locks, so both are
  // needed. The default bound of 10 s sets each to 10, and a bound under one second still gives 1.
  args.push_back(
      base::Sprintf("--init-command=SET SESSION lock_wait_timeout=%d, innodb_lock_wait_timeout=%d", wait, wait));
  return args;
}

clientGuards probeClientGuards(const std::string& client) {
  static std::mutex mu;
  static std::map<std::string, clientGuards> probed;  // guarded by mu
  // Keyed by the program the name finds and its inode and time: an engine
  // switch puts another client under the same name.
  std::string key = client;
  // If the program is not found or cannot be examined, the bare name stays the key.
  if (auto path = sys::LookPath(client)) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0)
      key = base::Sprintf("%s:%d:%d", *path, static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_mtime));
  }
  // Held while --help runs, so callers arriving together start one probe and the others wait for
  // its answer.
  std::lock_guard lock(mu);
  auto it = probed.find(key);
  if (it == probed.end()) {
    // Help text that mentions neither option, empty output included, is cached as having neither
    // switch.
    sys::Completed help = sys::Execute({.program = client, .args = {"--help"}, .out = sys::Stream::Capture});
    it = probed
             .emplace(key, clientGuards{.sandbox = help.out.find("--sandbox") != std::string::npos,
                                           .commands = help.out.find("--commands") != std::string::npos})
             .first;
  }
  return it->second;
}

std::vector<std::string> clientGuardArgs(const std::string& client) {
  const clientGuards g = probeClientGuards(client);
  std::vector<std::string> args;
  // Only a switch the probe found is passed, because the client exits on an option it does not
  // know. With neither, this adds nothing and reports nothing; strictClientGuardArgs is the
  // variant that refuses.
  if (g.sandbox) args.push_back("--sandbox");
  else if (g.commands) args.push_back("--commands=OFF");
  args.push_back("--local-infile=0");
  return args;
}

base::Result<std::vector<std::string>> strictClientGuardArgs(const std::string& client) {
  const clientGuards g = probeClientGuards(client);
  if (g.sandbox || g.commands) return clientGuardArgs(client);
  return base::Fail(base::Errorf(
      "the database client %s has neither --sandbox nor --commands, so a dump's own client commands would run as "
      "root; not loading it (install MariaDB's client 10.11.8 or later, or MySQL's 8.0.40 or later)",
      client));
}

base::Result<std::vector<std::vector<std::string>>> engineRows(const std::string& sql) {
  // -N leaves out the header line and -B prints tab-separated rows, one to a line, which is the
  // form splitRows is given.
  auto out = sys::RunInput("", kClient, rootArgs({"-N", "-B", "-e", sql}));
  if (!out) return base::Fail(out.error());
  return splitRows(*out);
}

base::Result<std::string> engineQuery(const std::string& sql) {
  sys::Captured c = sys::Output(kClient, rootArgs({"-N", "-B", "-e", sql}));
  if (c.err) return base::Fail(c.err);
  return c.text;
}

// With -e the SQL sits in the process's argument list, which other local users can often read, so
// statements with secrets belong in engineExecInput.
base::Error engineExec(const std::string& sql) { return sys::RunQ(kClient, rootArgs({"-e", sql})); }

base::Error engineExecInput(const std::string& sql) {
  auto out = sys::RunInput(sql + "\n", kClient, plainClientArgs());
  return out ? base::Error{} : out.error();
}

namespace {

sys::Args guardedArgs() {
  // Starts from rootClientArgs, not plainClientArgs: a guarded session gets its lock wait from
  // sessionBound instead.
  sys::Args args = rootClientArgs();
  for (std::string& a : clientGuardArgs(std::string(kClient))) args.push_back(std::move(a));
  return args;
}

// Covers the whole engineBound, which holds a vector and an optional; readers take a copy under
// the lock and work on that.
std::mutex boundMu;
engineBound boundNow;  // guarded by boundMu
std::atomic<int64_t> guardedRuns{0};

// Rounds up and never gives 0: 1.2 s becomes 2, and 0 becomes 1.
int64_t wholeSeconds(base::Duration d) { return std::max<int64_t>(1, (d.ns + 999999999) / 1000000000); }

// The session's bounds, first on its input: one statement, which MySQL
// reads without MariaDB's part.
std::string sessionBound(const engineBound& b) {
  return base::Sprintf(
      "SET SESSION lock_wait_timeout=%d, SESSION innodb_lock_wait_timeout=%d /*M!100108 , SESSION "
      "max_statement_time=%d */;\n",
      wholeSeconds(b.lockWait), wholeSeconds(b.lockWait), wholeSeconds(b.statement));
}

struct guardedRun {
  sys::Completed done;
  bool ended = false;
  base::Duration within{0};
};

guardedRun runGuarded(const std::string& sql, const engineBound& b, std::initializer_list<std::string> more) {
  guardedRuns++;
  sys::Args args = guardedArgs();
  args.insert(args.end(), more);
  // The bounds have to precede the caller's SQL, so that its first statement already runs under
  // them.
  const std::string input = sessionBound(b) + sql + "\n";
  sys::Command c{.program = std::string(kClient), .args = std::move(args)};
  c.input = input;
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  // Kept at 1 or more, since a negative output would turn into a huge size_t and lift the cap.
  c.capture_max = static_cast<size_t>(std::max<int64_t>(b.output, 1));
  c.cgroups = b.cgroups;
  auto deadline = std::chrono::steady_clock::now() + b.run.Chrono();
  // A caller's deadline can only shorten the run: with 30 minutes allowed and a deadline 5 minutes
  // away, the client gets 5.
  if (b.deadline && *b.deadline < deadline) deadline = *b.deadline;
  c.deadline = deadline;
  guardedRun r;
  r.within = base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
  r.done = sys::Execute(c);
  // True only when a bound stopped the client; a client that exits with an error of its own leaves
  // this false.
  r.ended = r.done.timed_out || r.done.overflowed;
  return r;
}

base::Error guardedError(const guardedRun& r) {
  // Both bounds are tested before done.err, so a run they ended is reported as such whatever error
  // came with it. The time left was measured just after the deadline was set, so it is rounded to
  // the nearest second: 1799.9999 s reads as 1800 s.
  if (r.done.timed_out)
    return base::Errorf("%s: ended, not done within %s", kClient, base::Duration((r.within.ns + base::Duration::Second / 2) / base::Duration::Second * base::Duration::Second).String());
  if (r.done.overflowed) return base::Errorf("%s: ended past the output it may give", kClient);
  if (r.done.err) {
    // The server's word first (a lock wait past its bound, a refusal), so
    // that the first line of the error says why.
    const std::string said = clientErrorLine(r.done.errout);
    if (said.empty()) return base::Errorf("%s: %v", kClient, r.done.err);
    return base::Errorf("%s: %s (%v)\n%s", kClient, said, r.done.err, r.done.errout);
  }
  return {};
}

}  // namespace

engineBound defaultEngineBound() {
  std::lock_guard lock(boundMu);
  return boundNow;
}

void SetEngineBoundForTesting(const engineBound& bound) {
  std::lock_guard lock(boundMu);
  // plainClientArgs reads the same value, so this also changes the lock wait of plain runs.
  boundNow = bound;
}

int64_t GuardedRunsForTesting() { return guardedRuns.load(); }

std::string clientErrorLine(std::string_view message) {
  // For an echoed statement between rulers followed by "ERROR 1205 …", the loop passes over the
  // echo and returns the ERROR line. Text without such a line falls through to its first line.
  for (size_t at = 0; at < message.size();) {
    const size_t nl = message.find('\n', at);
    const std::string_view line = message.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.starts_with("ERROR ")) return std::string(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string(message.substr(0, message.find('\n')));
}

base::Result<std::vector<std::vector<std::string>>> engineGuardedRows(const std::string& sql, const engineBound& bound) {
  guardedRun r = runGuarded(sql, bound, {"-N", "-B"});
  // Any failure discards the rows already printed; engineGuardedBatch is the one that keeps them.
  if (base::Error err = guardedError(r)) return base::Fail(err);
  return splitRows(r.done.out);
}

base::Error engineGuardedExec(const std::string& sql, const engineBound& bound) {
  return guardedError(runGuarded(sql, bound, {}));
}

base::Result<std::vector<std::vector<std::string>>> engineGuardedRows(const std::string& sql) {
  return engineGuardedRows(sql, defaultEngineBound());
}

base::Error engineGuardedExec(const std::string& sql) { return engineGuardedExec(sql, defaultEngineBound()); }

guardedBatch engineGuardedBatch(const std::string& sql, const engineBound& bound) {
  guardedRun r = runGuarded(sql, bound, {"-N", "-B", "--force"});
  guardedBatch out;
  out.err = guardedError(r);
  out.ended = r.ended;
  // Output cut at the cap can stop in the middle of a row, so none of it is returned. After a
  // deadline or a failed statement the rows come back next to err, and a caller has to look at
  // both.
  if (!r.done.overflowed) out.rows = splitRows(r.done.out);
  return out;
}

void endSessionsIn(const std::string& database) {
  // Comparing as BINARY matches the name byte for byte, so a collation cannot make "Shop" stand
  // for "shop".
  auto ids = engineGuardedRows("SELECT ID FROM information_schema.PROCESSLIST WHERE CAST(DB AS BINARY) = CAST(" +
                               sqlStr(database) + " AS BINARY) AND USER <> 'root' AND ID <> CONNECTION_ID();");
  // Best effort: if the sessions cannot be listed, nothing is ended and the caller is not told.
  if (!ids) return;
  std::string kill;
  for (const std::vector<std::string>& r : *ids)
    if (r.size() == 1 && !r[0].empty() && std::all_of(r[0].begin(), r[0].end(), ::isdigit))
      kill += "KILL CONNECTION " + r[0] + ";\n";
  // Ids 12 and 15 give two KILL statements in one run. The batch goes on past errors, so a session
  // that left after the listing does not keep the others from being ended.
  if (!kill.empty()) (void)engineGuardedBatch(kill, defaultEngineBound());
}

base::Error dropDatabase(const std::string& database) {
  // Comes first so that locks those sessions hold on the tables are let go before DROP has to wait
  // for them.
  endSessionsIn(database);
  if (base::Error err = engineGuardedExec("DROP DATABASE IF EXISTS " + sqlIdent(database) + ";"))
    return base::Errorf("drop the database %q: %w", database, err);
  return nullptr;
}

}  // namespace kelvra::dbserver
