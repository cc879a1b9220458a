/*
 * Exports one database in two stages: a raw dump goes into a file of root's, then a child process
 * of this same program rewrites and compresses it into a hidden temporary file in the account's
 * home. dbExport makes its checks, takes the account's lock, calls writeDump, renames the result
 * to its final name and may then upload it. The child enters at RunDumpFilter, streams standard
 * input through copyDump and reports its counters as JSON on standard error, which filterAnswer
 * turns back into dumpStats. Processes share only files, descriptors and that JSON; within the
 * process, the destination hook must be filled before an export names a remote destination.
 */
#include "db/export.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "account/homefs.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "db/portable.hpp"
#include "dbserver/dbdump.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"
#include "state/node.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/randhex.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "sys/runas.hpp"
#include "textfmt/text.hpp"

namespace kelvra::db {

// ---- the rewriting pieces ---------------------------------------------------------------

const re2::RE2& definerPattern() {
  // The first alternative takes a whole versioned comment, so no empty comment shell is left
  // behind; the second takes a bare clause with any of the three quote styles on either side of
  // the @. Both need an equals sign after DEFINER, so the words SQL SECURITY DEFINER alone do not
  // match.
  static const re2::RE2 re(
      R"re((?i)/\*![0-9]* *DEFINER *= *[^*]*\*/|DEFINER *= *(?:`[^`]*`|'[^']*'|"[^"]*")@(?:`[^`]*`|'[^']*'|"[^"]*"))re");
  return re;
}

const re2::RE2& ucaCollationPattern() {
  // A character set must stand before _uca1400_, so a name that starts directly with uca1400 is
  // left as it is.
  static const re2::RE2 re(R"re((?i)\b([a-z0-9]+)_uca1400_[a-z0-9_]+\b)re");
  return re;
}

const re2::RE2& sqlModePattern() {
  // Group 1 keeps the assignment with its own spacing and case, group 2 is the list between the
  // quotes. An assignment from a variable has no quote and does not match.
  static const re2::RE2 re(R"re((?i)(sql_mode\s*=\s*)'([^']*)')re");
  return re;
}

const std::set<std::string, std::less<>>& oneEngineSQLModes() {
  static const std::set<std::string, std::less<>> modes{
      "NO_AUTO_CREATE_USER", "NO_FIELD_OPTIONS",         "NO_KEY_OPTIONS", "NO_TABLE_OPTIONS",
      "PAD_CHAR_TO_FULL_LENGTH", "EMPTY_STRING_IS_NULL", "SIMULTANEOUS_ASSIGNMENT", "TIME_ROUND_FRACTIONAL",
      "IGNORE_BAD_TABLE_OPTIONS", "DB2", "MAXDB", "MSSQL", "MYSQL323", "MYSQL40", "ORACLE", "POSTGRESQL"};
  return modes;
}

// Touches only the bytes a to z, whatever the locale, so the bytes of multibyte UTF-8 characters
// pass through unchanged.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {

inline char foldByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string portableCollation(std::string_view name) {
  std::string lower = base::ascii::ToLower(name);
  // The search runs on the lowered copy, but a name without the marker is returned in its original
  // spelling.
  size_t at = lower.find("_uca1400_");
  if (at == std::string::npos) return std::string(name);
  // The marker is 9 bytes long: utf8mb4_uca1400_as_cs splits into utf8mb4 and as_cs, and so
  // becomes utf8mb4_bin.
  std::string before = lower.substr(0, at), after = lower.substr(at + 9);
  // A case-sensitive collation becomes the binary one because a _ci collation would make values
  // that differ only in case equal, and unique keys could then collide on load.
  if (after.size() >= 3 && after.ends_with("_cs")) return before + "_bin";
  return before + "_unicode_ci";
}

std::string portableSQLMode(std::string_view match, dumpStats& st) {
  re2::StringPiece g1, g2;
  // The text is matched again to get at its groups. They are views into the caller's text, so
  // nothing is copied until the result is built; text that does not match comes back unchanged.
  if (!re2::RE2::PartialMatch(re2::StringPiece(match.data(), match.size()), sqlModePattern(), &g1, &g2))
    return std::string(match);
  std::string_view prefix(g1.data(), g1.size()), list(g2.data(), g2.size());
  std::string kept;
  size_t start = 0;
  // Equality is allowed so that an empty list, or the empty end after a trailing comma, still
  // makes one harmless pass. For 'STRICT_TRANS_TABLES,NO_AUTO_CREATE_USER' the comma is at 19, the
  // second item starts at 20 and is dropped, and 'STRICT_TRANS_TABLES' remains.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    item = base::ascii::TrimSpace(item);
    if (!item.empty()) {
      if (oneEngineSQLModes().contains(upperASCII(item))) {
        // Counts every occurrence, while note() keeps equal texts once, so the counter can be
        // higher than the number of notes.
        st.SQLModes++;
        st.note("sql_mode %s exists on only one of the two engines and was dropped", item);
      } else {
        // The comma is written before an item only when one was kept already, so dropping the
        // first or last item leaves no stray comma. The item keeps its own letter case.
        kept += (kept.empty() ? "" : ",") + std::string(item);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // When every value was dropped the result is an empty quoted list, which is still a valid
  // assignment.
  return std::string(prefix) + "'" + kept + "'";
}

ptrdiff_t indexFold(std::string_view line, std::string_view word) {
  if (word.empty() || word.size() > line.size()) return -1;
  const char lo = foldByte(word[0]);
  const char up = (lo >= 'a' && lo <= 'z') ? static_cast<char>(lo - ('a' - 'A')) : lo;
  const char* data = line.data();
  // With a line of 20 bytes and a word of 12, the candidates are offsets 0 to 8 and end is offset
  // 9. This bound is what keeps at[k] below inside the line.
  const char* end = data + (line.size() - word.size()) + 1;  // candidates start before this
  // The next candidate of each letter case, each found by memchr and looked
  // for again only once passed, so the line is read about once.
  auto find = [&](const char* from, char c) {
    const void* p = from < end ? std::memchr(from, c, static_cast<size_t>(end - from)) : nullptr;
    return p ? static_cast<const char*>(p) : end;
  };
  const char* nextLo = find(data, lo);
  // A first byte that is no letter has one form only; the second pointer then stays parked at end
  // and never wins the minimum.
  const char* nextUp = up == lo ? end : find(data, up);
  while (true) {
    // Taking the nearer candidate of the two makes the first full match also the leftmost one.
    const char* at = std::min(nextLo, nextUp);
    if (at == end) return -1;
    // The first byte was already matched by memchr, so the comparison starts at the second.
    size_t k = 1;
    while (k < word.size() && foldByte(at[k]) == foldByte(word[k])) k++;
    if (k == word.size()) return at - data;
    // Only the pointer just tried moves on; the other still points further ahead and stays valid
    // without a new search.
    if (at == nextLo) nextLo = find(at + 1, lo);
    if (at == nextUp) nextUp = up == lo ? end : find(at + 1, up);
  }
}

std::string portableDefiner(std::string_view match) {
  return indexFold(match, "SQL SECURITY") >= 0 ? "/*!50013 SQL SECURITY INVOKER */" : "";
}

base::Result<dumpStats> copyDump(const ByteSink& out, const ByteSource& in, bool portable) {
  if (!portable) {
    std::vector<char> buf(kDumpBuffer);
    while (true) {
      auto n = in(buf.data(), buf.size());
      if (!n) return base::Fail(n.error());
      // A read of zero bytes is the end of the stream. A verbatim copy counts nothing, so its
      // statistics are empty.
      if (*n == 0) return dumpStats{};
      if (base::Error err = out({buf.data(), *n})) return base::Fail(err);
    }
  }
  portableRewriter rewriter(exportRules());
  PieceReader r(in);
  // One buffer lent to each Line call; the line is written out before the next piece is read.
  std::string scratch;
  while (true) {
    auto piece = r.Next();
    if (!piece) return base::Fail(piece.error());
    // An empty piece marks the end. The statistics are moved out, which is fine because the
    // rewriter is not used again.
    if (piece->data.empty()) return std::move(rewriter.stats());
    base::Error err;
    // A piece marked full is written exactly as read, but the rewriter is still told of it through
    // Pass; any other piece is rewritten as a line.
    if (piece->full) {
      rewriter.Pass(piece->data);
      err = out(piece->data);
    } else {
      err = out(rewriter.Line(piece->data, scratch));
    }
    if (err) return base::Fail(err);
  }
}

// ---- the dump -----------------------------------------------------------------------------

base::Result<std::string> dumpBinary() {
  for (const char* name : {"mariadb-dump", "mysqldump"})
    if (auto p = sys::LookPath(name)) return *p;
  return base::Fail(opreg::Fail("not_configured", "", "neither mariadb-dump nor mysqldump is installed on this node"));
}

std::vector<std::string> dumpOptions() {
  // The dump reads from one transaction instead of locking the tables, and streams rows instead of
  // holding a table in memory. Routines and events are named because the dump programs leave them
  // out by default.
  return {"--protocol=socket", "--single-transaction",    "--skip-lock-tables",
          "--quick",           "--routines",              "--triggers",
          "--events",          "--no-tablespaces",        "--default-character-set=utf8mb4"};
}

namespace {

// Root's own room for exports: each account's lock (one export of hers at a
// time) and the node's dumps before they are copied into her home.
constexpr std::string_view kExportRoom = "/var/lib/kelvra/db-export";

// Run by both exportTurn and writeDump, so it must be harmless to repeat. The chmod sets the mode
// even when the directory was there before.
base::Result<std::string> exportRoom() {
  const std::string room = paths::At(std::string(kExportRoom));
  if (base::Error err = base::MkdirAll(room, 0700)) return base::Fail(err);
  if (::chmod(room.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", room, errno));
  return room;
}

// The dump's own words about why it is not whole, as the export says them:
// "its dump was ended, …" becomes "the dump of <database> was ended, …".
base::Error notWhole(std::string_view database, const dbserver::dumpedDatabase& dumped) {
  std::string why = dumped.Why();
  // The dump program's own error line says what failed, without its status.
  static const re2::RE2 status(R"(^exit status \d+: )");
  re2::RE2::Replace(&why, status, "");
  if (why.starts_with("its dump "))
    return opreg::Fail("dump_failed", "", base::Sprintf("the dump of %s %s", database, why.substr(9)));
  // An answer of "exit status 2: no space left" for shop_main becomes "the dump of shop_main
  // failed: no space left".
  return opreg::Fail("dump_failed", "", base::Sprintf("the dump of %s failed: %s", database, why));
}

// The filter's whole answer on its standard error: its counters and notes
// on one line, or its error.
constexpr size_t kFilterAnswerMax = 1 << 20;

// The form in which dumpStats crosses from the filter process to its parent. RunDumpFilter writes
// it and filterAnswer reads it, so a changed field or key must suit both.
struct filterCounts {
  int64_t Definers = 0, Collations = 0, SQLModes = 0;
  std::vector<std::string> Notes;
};
KV_RECORD(filterCounts, KV_FIELD(Definers, R"~(json:"definers")~"), KV_FIELD(Collations, R"~(json:"collations")~"),
          KV_FIELD(SQLModes, R"~(json:"sql_modes")~"), KV_FIELD(Notes, R"~(json:"notes")~"));

// The filter is this same executable, which keeps its options and its answer in step with the code
// here; the fixed path serves only when the own path cannot be found.
std::string filterProgram() {
  auto self = sys::SelfExecutable();
  return self ? *self : "/usr/bin/kelvctl";
}

// The time limit is tested first so that a filter ended by it is reported as such and not by its
// exit. After a failure standard error holds an error text, and only after success is it read as
// JSON.
base::Result<dumpStats> filterAnswer(const sys::Completed& done) {
  if (done.timed_out) return base::Fail(base::New("rewriting the dump was ended, not done within its bound"));
  if (done.err) {
    std::string why(textfmt::firstLine(base::ascii::TrimSpace(done.errout)));
    // The prefix is 9 bytes; it is cut so that the program's name does not appear in the middle of
    // the message.
    if (why.starts_with("kelvctl: ")) why.erase(0, 9);
    return base::Fail(base::Errorf("rewriting the dump: %v%s", done.err, why.empty() ? "" : ": " + why));
  }
  filterCounts counts;
  // The whole of standard error must be the one JSON value: anything else the filter printed there
  // makes the export fail.
  if (auto r = base::UnmarshalJSON(base::ascii::TrimSpace(done.errout), counts); !r)
    return base::Fail(base::Errorf("rewriting the dump: its answer: %w", r.error()));
  dumpStats st{.Definers = counts.Definers, .Collations = counts.Collations, .SQLModes = counts.SQLModes};
  // The note is passed as an argument and not as the format, so a percent sign in it stays text.
  // Going through note() also refills the set that removes duplicates.
  for (std::string& n : counts.Notes) st.note("%s", n);
  return st;
}

}  // namespace

base::Result<WrittenDump> writeDump(std::string_view database, int dirfd, const std::string& temp, bool gzip,
                                    bool portable, int uid, int gid, const std::vector<std::string>& cgroups) {
  // The path itself is not used here; the call makes a node without a dump program fail as
  // not_configured before any file is created.
  if (auto bin = dumpBinary(); !bin) return base::Fail(bin.error());
  auto room = exportRoom();
  if (!room) return base::Fail(room.error());
  // The random part keeps exports of different accounts, which may run at the same time, from
  // sharing a raw file.
  const std::string raw = *room + "/." + sys::randHex(8) + ".sql";
  // Set up before the dump starts, so that a partly written raw file is also covered when a later
  // step returns early.
  const base::RemovedAtEnd dropRaw(raw);
  // Her objects can make the dump program loop, and her session can hold a
  // lock its read waits for: the node's own dump keeps the bound of every
  // dump of a database, in time and in what it writes.
  const dbserver::dumpedDatabase dumped =
      dbserver::dumpDatabase(database, raw, {.cgroups = cgroups, .unnamed = true});
  // A dump that is not whole stops here and never reaches the account's home.
  if (!dumped.whole()) return base::Fail(notWhole(database, dumped));
  const homedoor::Fd in(::open(raw.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return base::Fail(base::PathError("open", raw, errno));
  // The raw size decides how long the filter may run.
  struct stat rawSt{};
  if (::fstat(in.get(), &rawSt) != 0) return base::Fail(base::PathError("stat", raw, errno));

  // O_EXCL makes an existing file of that name an error instead of overwriting it. From here on
  // the steps collect their failure in err and do not return, since the descriptor has to be
  // closed and the temporary file removed at the end.
  int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", temp, errno));
  // The rewrite and the gzip cost as much as the dump itself: they run in
  // her slice too, in a filter of this program's own, from the root's file
  // into hers, within the bound of a load of the dump's size.
  sys::Command filter{.program = filterProgram(),
                      .args = {std::string(kDumpFilterWord)},
                      .env = sys::ToolEnv(),
                      .input_fd = in.get(),
                      .out = sys::Stream::File,
                      .err = sys::Stream::Capture,
                      .file = fd,
                      .cgroups = cgroups,
                      .deadline = std::chrono::steady_clock::now() +
                                  dbserver::loadLimitOf(static_cast<int64_t>(rawSt.st_size)).time.Chrono(),
                      .capture_max = kFilterAnswerMax};
  // These words must stay among those RunDumpFilter knows, because it refuses any other.
  if (gzip) filter.args.emplace_back("--gzip");
  if (portable) filter.args.emplace_back("--portable");
  const sys::Completed done = sys::Execute(filter);
  base::Result<dumpStats> stats = filterAnswer(done);
  base::Error err = stats ? base::Error{} : stats.error();
  // The file is handed to the account only after the filter has succeeded. Working on the
  // descriptor changes the file just written, whatever its name points to by then.
  if (!err && ::fchown(fd, uid, gid) != 0) err = base::PathError("fchown", temp, errno);
  if (!err && ::fchmod(fd, 0600) != 0) err = base::PathError("fchmod", temp, errno);
  // Taken after the filter has ended, so the size reported is that of the finished, possibly
  // compressed file.
  struct stat st{};
  if (!err && ::fstat(fd, &st) != 0) err = base::PathError("stat", temp, errno);
  // A delayed write error can show up only at close, so it counts as a failure too, but it does
  // not replace an earlier error.
  if (::close(fd) != 0 && !err) err = base::PathError("close", temp, errno);
  if (err) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return base::Fail(err);
  }
  return WrittenDump{std::move(*stats), static_cast<int64_t>(st.st_size)};
}

base::Error RunDumpFilter(const std::vector<std::string>& args) {
  bool gzip = false, portable = false;
  for (const std::string& a : args) {
    if (a == "--gzip") gzip = true;
    else if (a == "--portable") portable = true;
    else return base::Errorf("%s: unknown option %q", kDumpFilterWord, a);
  }
  // Declared before the gzip writer, whose callback refers to it, so that it outlives that writer.
  // Data runs from copyDump through gzip, when asked for, into this buffer and then to standard
  // output.
  BufWriter buffered(1);
  std::unique_ptr<GzipWriter> gz;
  if (gzip) gz = std::make_unique<GzipWriter>([&](std::string_view d) { return buffered.Write(d); });
  ByteSink write = gz ? ByteSink([&](std::string_view d) { return gz->Write(d); })
                      : ByteSink([&](std::string_view d) { return buffered.Write(d); });
  auto stats = copyDump(write, fdSource(0), portable);
  if (!stats) return stats.error();
  // Closing the gzip stream writes its last block and trailer into the buffer, so it has to come
  // before the flush; the other way round the file would be cut short.
  if (gz)
    if (base::Error err = gz->Close()) return err;
  if (base::Error err = buffered.Flush()) return err;
  const filterCounts counts{.Definers = stats->Definers, .Collations = stats->Collations, .SQLModes = stats->SQLModes,
                            .Notes = stats->notes};
  // Sent only after the last output byte was written without error, so a parent that can read the
  // counters knows the copy is complete.
  return sys::WriteAll(2, base::ToJSON(counts) + "\n");
}

namespace {

// The lock of the account's one export at a time; nothing while another
// export of hers holds it.
base::Result<std::optional<base::FileLock>> exportTurn(std::string_view account) {
  auto room = exportRoom();
  if (!room) return base::Fail(room.error());
  // The three outcomes are an error, an empty optional when the lock is taken, and the lock
  // itself, which the caller must keep for as long as its turn lasts.
  return base::FileLock::Try(*room + "/" + std::string(account) + ".lock");
}

}  // namespace

// The object is built on the first call and handed out by reference, so filling it in place
// changes what each later export sees.
ExportDestHooks& exportDestHooks() {
  static ExportDestHooks hooks;
  return hooks;
}

base::Error uploadExport(opreg::Ctx& ctx, const std::string& local, const std::string& file, const ExportDest& dest,
                         const std::string& user, int uid, int gid) {
  if (!sys::LookPath("rclone")) return base::New("rclone is not installed on this node");
  // Asked for only now, after the dump is finished, and not when the destination was resolved.
  auto remote = dest.remote();
  if (!remote) return remote.error();
  std::string root = remote->root;
  // Avoids a double slash: the root dst:bucket/ and the file a.sql give dst:bucket/db/a.sql.
  if (root.ends_with('/')) root.pop_back();
  std::string target = root + "/db/" + file;
  ctx.Logf("copying to %s", dest.Location);
  // The remote is defined through the environment, which keeps its settings out of the argument
  // list. The program runs under the uid that owns the file, as mode 0600 requires for reading it.
  sys::Command cmd{.program = "rclone",
                   .args = {"copyto", "--retries", "2", "--low-level-retries", "3", local, target},
                   .env = sys::ToolEnv(remote->env),
                   .err = sys::Stream::Capture,
                   .uid = uid,
                   .gid = gid,
                   .resolve_only = std::move(remote->resolve)};
  sys::Completed done = sys::runAsAccountUser(user, cmd);
  if (done.err) return base::Errorf("%v: %s", done.err, textfmt::firstLine(base::ascii::TrimSpace(done.errout)));
  return {};
}

std::string exportFileName(std::string_view database, int64_t unixSeconds, bool gzip) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  // Uses UTC, so the trailing Z is true and names sort by time across clock changes. shop_main at
  // second 0 with gzip gives shop_main-19700101T000000Z.sql.gz.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return base::Sprintf("%s-%s.sql", database, std::string(stamp)) + (gzip ? ".gz" : "");
}

// ---- the operation ----------------------------------------------------------------------

std::string DBExportView::Text() const {
  std::string s = base::Sprintf("[kelvra] exported %s\n", Database);
  s += base::Sprintf("  file      %s (%s)\n", Path, textfmt::humanBytes(Bytes));
  s += base::Sprintf("  download  ~/%s\n", File);
  if (Portable)
    s += base::Sprintf(
        "  portable  %d DEFINER clause(s) removed, %d collation name(s) rewritten, %d sql_mode value(s) dropped\n",
        Definers, Collations, SQLModes);
  else
    s += "  portable  no — this dump only loads on a server exactly like this one\n";
  // Dest is set only after a successful upload, so a failed copy leaves this line out.
  if (!Dest.empty()) s += base::Sprintf("  copied to %s (%s)\n", Dest, Remote);
  s += base::Sprintf("  took      %.1fs", Duration);
  return s;
}

base::Result<DBExportView> dbExport(opreg::Ctx& ctx, const DBExportParams& p) {
  if (base::Error err = requireDBRole()) return base::Fail(err);
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The account found here supplies the username for the home, the lock, the slice and the upload,
  // rather than the parameter as it was given.
  auto account = dbOwned("name", p.Name, p.Account);
  if (!account) return base::Fail(account.error());
  auto exists = dbExists(p.Name);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(state::NotFound("database %q does not exist", p.Name));
  // The engine allows "/" in a database name; the export's files are named
  // after it and must stay in ~/backups/db.
  if (p.Name.find('/') != std::string::npos || p.Name.find('\0') != std::string::npos)
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("database %q cannot be exported to a file: its name holds a \"/\"",
                                                p.Name)));

  std::optional<ExportDest> dest;
  // Resolved before the dump, so that an unusable destination fails before any costly work. An
  // empty name and "local" both mean no upload.
  if (!p.Dest.empty() && p.Dest != "local") {
    auto node = state::LoadNode();
    if (!node) return base::Fail(node.error());
    if (!exportDestHooks().resolve)
      return base::Fail(opreg::Fail("not_configured", "dest", "customer backup destinations are not available here"));
    auto d = exportDestHooks().resolve(*node, *account, p.Dest);
    if (!d) return base::Fail(d.error());
    dest = std::move(*d);
  }

  auto ids = sys::userIDs(account->Username);
  if (!ids) return base::Fail(ids.error());
  const std::string home = "/home/" + account->Username;
  if (base::Error err = account::ensureDirBeneath(home, "backups/db", ids->uid, ids->gid, 0700, account::ownWholePath))
    return base::Fail(err);
  // The temporary file is created, renamed and removed relative to this one open directory, so
  // these steps stay in the same folder even if the path changes meanwhile.
  auto dirfd = account::openDirStrict(home, "backups/db", false, 0700);
  if (!dirfd) return base::Fail(dirfd.error());
  // Closes the directory on each of the many returns below.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeDir{*dirfd};

  // One export of hers at a time: each runs the dump program in her slice,
  // and a second waits for none of the node's room.
  auto turn = exportTurn(account->Username);
  if (!turn) return base::Fail(turn.error());
  // An empty optional is a conflict and not a failure of the lock. The lock is held by a local
  // variable, so it lasts until this function returns, upload included.
  if (!*turn)
    return base::Fail(opreg::Fail("conflict", "",
                                  base::Sprintf("an export of one of %s's databases is running; export again once it "
                                                "has ended",
                                                account->Username)));

  const std::string file = exportFileName(p.Name, static_cast<int64_t>(::time(nullptr)), p.Gzip);
  // Lies in the same directory as the final file, so the rename is a single step and the final
  // name never shows a half-written dump.
  const std::string temp = "." + file + ".part";
  auto start = std::chrono::steady_clock::now();
  ctx.Logf("exporting %s to ~/%s", p.Name, "backups/db/" + file);

  auto written = writeDump(p.Name, *dirfd, temp, p.Gzip, p.Portable, ids->uid, ids->gid,
                           sys::accountSliceProcs(account->Username));
  if (!written) return base::Fail(written.error());
  if (::renameat(*dirfd, temp.c_str(), *dirfd, file.c_str()) != 0) {
    // Saved first because the unlink may overwrite errno.
    int e = errno;
    ::unlinkat(*dirfd, temp.c_str(), 0);
    return base::Fail(base::Errorf("rename %s %s: %w", temp, file, base::Errno(e)));
  }
  ctx.Logf("wrote %s (%s)", file, textfmt::humanBytes(written->size));

  DBExportView v{.Database = p.Name,
                 .Account = account->Username,
                 .File = "backups/db/" + file,
                 .Path = home + "/backups/db/" + file,
                 .Bytes = written->size,
                 .Gzip = p.Gzip,
                 .Portable = p.Portable};
  // For a verbatim export the counters stay zero, as nothing was rewritten.
  if (p.Portable) {
    v.Definers = written->stats.Definers;
    v.Collations = written->stats.Collations;
    v.SQLModes = written->stats.SQLModes;
    ctx.Logf("made portable: %d DEFINER clause(s) removed, %d collation name(s) rewritten, %d sql_mode value(s) dropped",
             v.Definers, v.Collations, v.SQLModes);
    for (const std::string& n : written->stats.notes) ctx.Warnf("warning: %s", n);
  }
  if (dest) {
    // A failed upload is only a warning: the file in the home is complete, so the export succeeds
    // and the empty Dest and Remote show that no copy was made.
    if (base::Error err = uploadExport(ctx, v.Path, file, *dest, account->Username, ids->uid, ids->gid)) {
      ctx.Warnf("warning: copying the export to %s failed: %v", dest->Name, err);
    } else {
      ctx.Logf("copied to %s (%s)", dest->Name, dest->Location);
      v.Dest = dest->Name;
      v.Remote = dest->Location;
    }
  }
  // Counts from after the checks and the lock to the end of any upload, on a clock that changes to
  // the system time do not affect.
  v.Duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return v;
}

void registerDBExport() {
  // The operation changes files but is registered as Unlocked, so the account's own lock in
  // dbExport is what keeps two of its exports apart.
  opreg::Register<DBExportParams, DBExportView>(
      {.Name = "db.export", .Summary = "Export a database to a file in the account's home", .Method = "POST",
       .Path = "/v1/databases/{name}/export", .CLI = "db export", .Mutates = true, .Roles = {"user"}, .Unlocked = true},
      dbExport);
}

}  // namespace kelvra::db
