/*
 * Loads an SQL dump from an account's home into one of its databases, reading the file twice. The
 * first pass scans the text and turns what it finds into findings, and a blocking one ends the
 * import before anything is changed. The second pass runs the same scanner, this time passing the
 * text on to a command-line client that works under a temporary login. dbScanState carries the
 * counts, the rewriter and the statement reader through a pass and must be fresh for each. File
 * bytes arrive on one thread and are consumed on another, joined by a handoff pipe.
 */
#include "db/import.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "sys/randhex.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "db/client.hpp"
#include "db/definers.hpp"
#include "db/detail.hpp"
#include "db/export.hpp"
#include "db/bytescan.hpp"
#include "dbserver/dbdump.hpp"
#include "dbserver/dbobjects.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "files/worker.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::db {

namespace {

// The scanner's patterns, compiled once.
struct Patterns {
  re2::RE2 use{R"re((?i)^\s*(?:/\*![0-9]* *)?USE\s+`?([^`;\s]+)`?)re"};
  re2::RE2 databaseStatement{
      R"re((?i)^\s*(?:/\*![0-9]* *)?(CREATE|ALTER|DROP)\s+(?:DATABASE|SCHEMA)\s+(?:IF\s+(?:NOT\s+)?EXISTS\s+)?`?([^`;\s]+)`?)re"};
  // Captures a name only where a dot and a backquote follow it: INSERT INTO `shop`.`t` gives shop,
  // while INSERT INTO `t` names no schema and does not match.
  re2::RE2 qualifiedObject{
      R"re((?i)^\s*(?:/\*![0-9]* *)?(?:INSERT\s+(?:LOW_PRIORITY\s+|DELAYED\s+|HIGH_PRIORITY\s+|IGNORE\s+)*INTO|REPLACE\s+INTO|CREATE\s+(?:TEMPORARY\s+)?TABLE(?:\s+IF\s+NOT\s+EXISTS)?|DROP\s+(?:TEMPORARY\s+)?TABLE(?:\s+IF\s+EXISTS)?|ALTER\s+TABLE|TRUNCATE(?:\s+TABLE)?|LOCK\s+TABLES|RENAME\s+TABLE|DELETE\s+FROM|UPDATE|CREATE\s+(?:OR\s+REPLACE\s+)?VIEW|CREATE\s+INDEX|CREATE\s+TRIGGER)\s+`?([A-Za-z0-9_$]+)`?\s*\.\s*`)re"};
  re2::RE2 serverStatement{
      R"re((?i)^\s*(?:/\*![0-9]* *)?(GRANT\s|REVOKE\s|CREATE\s+USER|DROP\s+USER|ALTER\s+USER|RENAME\s+USER|CREATE\s+ROLE|SET\s+GLOBAL|SET\s+PERSIST|SET\s+@@GLOBAL|FLUSH\s|SHUTDOWN|INSTALL\s+PLUGIN|UNINSTALL\s+PLUGIN|LOAD\s+DATA|CREATE\s+TABLESPACE))re"};
  re2::RE2 outfile{R"re((?i)INTO\s+(OUTFILE|DUMPFILE)\s)re"};
  re2::RE2 trigger{R"re((?i)CREATE\s+(?:DEFINER\s*=\s*\S+\s+)?TRIGGER\s)re"};
  // Covers both a COLLATE clause and the session variables a dump sets, so one capture group
  // serves each form.
  re2::RE2 collationName{R"re((?i)(?:COLLATE\s*=?\s*|collation_connection\s*=\s*|collation_database\s*=\s*)`?([A-Za-z0-9_]+)`?)re"};
  re2::RE2 charsetName{R"re((?i)(?:DEFAULT\s+CHARSET\s*=\s*|CHARACTER\s+SET\s+|SET\s+NAMES\s+)`?([A-Za-z0-9]+)`?)re"};
  re2::RE2 createTable{R"re((?i)^\s*CREATE\s+(?:TEMPORARY\s+)?TABLE)re"};
  re2::RE2 rowStatement{R"re((?i)^\s*(?:INSERT|REPLACE)\s)re"};
  // Wider than a view on purpose: CREATE DEFINER and CREATE ALGORITHM may open other things, so
  // scanLine also asks for the word VIEW on the line.
  re2::RE2 view{R"re((?i)^\s*(?:/\*![0-9]* *)?CREATE\s+(?:ALGORITHM|OR\s+REPLACE|DEFINER|SQL\s+SECURITY|VIEW))re"};
  re2::RE2 routine{R"re((?i)CREATE\s+(?:DEFINER\s*=\s*\S+\s+)?(PROCEDURE|FUNCTION|TRIGGER|EVENT)\s)re"};
};

const Patterns& pat() {
  // Initialisation of a function-local static is thread-safe, which matters because scans run on
  // the consumer thread that dbImportOpen starts.
  static const Patterns p;
  return p;
}

// Neither conversion copies: the result points into the same characters, so a capture is valid
// only as long as the scanned line.
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }
std::string_view view(const re2::StringPiece& s) { return {s.data(), s.size()}; }

bool has(std::string_view line, std::string_view word) { return indexFold(line, word) >= 0; }

bool containsFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return base::ascii::EqualFold(x, s); });
}

void addOnce(std::vector<std::string>& list, std::string_view s) {
  // Entries differing only in case are one entry, and the first spelling seen is the one shown in
  // messages.
  if (!containsFold(list, s)) list.emplace_back(s);
}

// Runs of white space as one blank, trimmed.
std::string collapseSpace(std::string_view s) {
  std::string out;
  // A blank is owed, not written, until the next visible character, so leading and trailing ones
  // vanish. "SET \t GLOBAL " becomes "SET GLOBAL".
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string joinComma(const std::vector<std::string>& v) { return textfmt::Join(v, ", "); }

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// ---- the scanner ---------------------------------------------------------------------

void mark(dbScanState& st, const std::string& code, std::string_view subject) {
  markAt(st, code, subject, st.lines);
}

void markAt(dbScanState& st, const std::string& code, std::string_view subject, int64_t line) {
  st.counts[code]++;
  auto [it, fresh] = st.first.try_emplace(code, line);
  if (!fresh && line < it->second) it->second = line;
  if (!subject.empty()) addOnce(st.subjects[code], subject);
}

void noteCollation(dbScanState& st, std::string_view name) {
  if (name.empty()) return;
  std::string lower = base::ascii::ToLower(name);
  // known holds lower-case names, so the look-up uses the folded form while the counts and
  // messages keep the dump's spelling. The short list below is accepted whether or not the server
  // reported those names.
  if (st.known.contains(lower)) return;
  for (std::string_view ok : {"utf8", "utf8mb3", "utf8mb4", "binary", "latin1", "default"})
    if (lower == ok) return;
  st.unknown[std::string(name)]++;
  mark(st, "unknown_collation", name);
}

namespace {

// The reader's findings so far. One that the line patterns already counted
// on the same line (`marked`, each taken once) is not counted again.
void takeReach(dbScanState& st, std::vector<std::pair<std::string, std::string>> marked = {}) {
  for (reachFinding& f : st.reach.take()) {
    // A statement such as USE other; is seen by both the line pattern and the reader. The pair
    // left in marked absorbs the reader's report, so it counts once. Being erased on use, one pair
    // absorbs one report: a second on the same line is counted. A finding for an earlier line is
    // not compared.
    auto same = std::find_if(marked.begin(), marked.end(), [&](const auto& m) {
      return f.line == st.lines && m.first == f.code && base::ascii::EqualFold(m.second, f.subject);
    });
    if (same != marked.end()) {
      marked.erase(same);
      continue;
    }
    markAt(st, f.code, f.subject, f.line);
    // These three lists are what findings() tests to refuse a dump, so a finding the reader alone
    // makes blocks just as one from the line patterns does.
    if (f.code == "cross_schema") addOnce(st.crossSchema, f.subject);
    if (f.code == "privileged_statement") addOnce(st.privileged, f.subject);
    if (f.code == "unchecked_statement") addOnce(st.unchecked, f.subject);
  }
}

}  // namespace

namespace {

// The words whose patterns scanLine runs only on a line that holds them.
enum lineWord : uint32_t {
  kCreate = 1u << 0,
  kOutfile = 1u << 1,
  kDumpfile = 1u << 2,
  kCollat = 1u << 3,
  kCharset = 1u << 4,
  kCharacter = 1u << 5,
  kNames = 1u << 6,
};

uint32_t lineWords(std::string_view line) {
  static const wordSet words{"CREATE", "OUTFILE", "DUMPFILE", "COLLAT", "CHARSET", "CHARACTER", "NAMES"};
  return words.In(line);
}

}  // namespace

// Takes one line, or the last piece of a long one, counts what it holds, and returns the text to
// be passed on: the line itself, or the rewritten one when portable is set. The returned view may
// point into line or scratch, so it has to be used before either changes; scanDump writes it out
// before asking for the next piece.
std::string_view scanLine(dbScanState& st, std::string_view line, std::string& scratch) {
  const Patterns& p = pat();
  const uint32_t words = lineWords(line);
  std::vector<std::pair<std::string, std::string>> marked;  // by the line patterns
  st.lines++;
  // Counts the incoming text, not the rewritten one, so progress reflects what was read from the
  // dump.
  st.bytes += static_cast<int64_t>(line.size());
  // The rewrite reads every line, on or off: the definers counted are those
  // the statements name, never a row's or a comment's.
  const int64_t definersBefore = st.rewriter.stats().Definers;
  const std::string_view rewritten = st.rewriter.Line(line, scratch);
  const int64_t definers = st.rewriter.stats().Definers - definersBefore;
  const re2::StringPiece l = piece(line);
  size_t lead = line.find_first_not_of(" \t");
  std::string_view body = lead == std::string_view::npos ? std::string_view() : line.substr(lead);
  // A comment line adds to the line and byte counts only. It is still passed on and fed to the
  // reader below.
  const bool comment = body.starts_with("--") || body.starts_with("#");
  if (!comment) {
    // Counts lines that hold a semicolon, so two statements on one line add one, and a statement
    // spread over five lines adds one if only its last has the semicolon.
    if (line.find(';') != std::string_view::npos) st.statements++;
    if (re2::RE2::PartialMatch(l, p.createTable))
      st.tables++;
    else if (re2::RE2::PartialMatch(l, p.rowStatement))
      st.inserts++;
    if (re2::RE2::PartialMatch(l, p.view) && has(line, "VIEW")) st.views++;
    const bool create = words & kCreate;
    if (create && re2::RE2::PartialMatch(l, p.routine)) st.routines++;

    re2::StringPiece name, verb;
    // Names equal to the target, ignoring case, are allowed: a dump of shop may say USE `shop`.
    // Any other name is counted, listed for the refusal and noted in marked, so that takeReach
    // does not count it again.
    auto other = [&](bool matched) {
      if (!matched || base::ascii::EqualFold(view(name), st.target)) return;
      mark(st, "cross_schema", view(name));
      addOnce(st.crossSchema, view(name));
      marked.emplace_back("cross_schema", view(name));
    };
    other(re2::RE2::PartialMatch(l, p.use, &name));
    other(re2::RE2::PartialMatch(l, p.databaseStatement, &verb, &name));
    other(re2::RE2::PartialMatch(l, p.qualifiedObject, &name));

    re2::StringPiece kind;
    auto privileged = [&](const std::string& k) {
      mark(st, "privileged_statement", k);
      addOnce(st.privileged, k);
      marked.emplace_back("privileged_statement", k);
    };
    // The captured text may hold any run of blanks, so it is folded to one form: "create   user"
    // and "CREATE USER" then make one entry in the message.
    if (re2::RE2::PartialMatch(l, p.serverStatement, &kind)) privileged(upperASCII(collapseSpace(view(kind))));
    if ((words & (kOutfile | kDumpfile)) && re2::RE2::PartialMatch(l, p.outfile, &kind))
      privileged("SELECT … INTO " + upperASCII(view(kind)));

    // Each call adds one to the count and keeps the first line; no subject is given, since the
    // finding names none.
    for (int64_t i = 0; i < definers; i++) mark(st, "definer");
    st.definers += definers;
    if (create && re2::RE2::PartialMatch(l, p.trigger)) st.triggers++;

    // FindAndConsume moves the start of its input past each match, which is how one line can yield
    // several names. The input is therefore set back to the whole line before the second pattern.
    re2::StringPiece in = l, cap;
    if (words & kCollat)
      while (re2::RE2::FindAndConsume(&in, p.collationName, &cap)) noteCollation(st, view(cap));
    in = l;
    if (words & (kCharset | kCharacter | kNames))
      while (re2::RE2::FindAndConsume(&in, p.charsetName, &cap)) noteCollation(st, view(cap));
  }
  std::string_view pass = line;
  // From here on the reader gets exactly the text that the client would get. With the rewrite on
  // that is the changed line, so a clause the rewrite has removed is not judged by the reader.
  if (st.portable) {
    pass = rewritten;
    st.collations = st.rewriter.stats().Collations;
    st.sqlModes = st.rewriter.stats().SQLModes;
  }
  // The line must be fed before the findings are taken, because takeReach compares them with
  // st.lines and with what the patterns marked on this same line.
  st.reach.feed(pass, st.target);
  takeReach(st, std::move(marked));
  return pass;
}

base::Error scanDump(PieceReader& text, const ByteSink* out, dbScanState& st,
                     const std::function<void(int64_t)>& progress) {
  constexpr int64_t kProgressStep = 33554432;
  int64_t reported = 0;
  std::string scratch;
  while (true) {
    auto pc = text.Next();
    if (!pc) return pc.error();
    // An empty piece is the end of the text, not an empty line. finish gives the reader its chance
    // to report on whatever is still open, and takeReach collects that before the scan succeeds.
    if (pc->data.empty()) {
      st.reach.finish(st.target);
      takeReach(st);
      return {};
    }
    std::string_view pass;
    // A full piece is part of a line longer than the reader's buffer. It goes on unchanged and
    // skips the line patterns and the line count, but the rewriter and the statement reader both
    // still see it, so they can keep their place in the text. The line is counted when its last
    // piece reaches scanLine.
    if (pc->full) {
      st.bytes += static_cast<int64_t>(pc->data.size());
      pass = pc->data;
      st.rewriter.Pass(pass);
      st.reach.feed(pass, st.target);  // its findings are counted with the line's last piece
    } else {
      pass = scanLine(st, pc->data, scratch);
    }
    // The analysis passes no sink and only counts. During a load, a failed write ends the scan at
    // once with the write's error.
    if (out)
      if (base::Error err = (*out)(pass)) return err;
    // The mark moves to the bytes actually read rather than to an exact multiple of the step, so
    // one large piece leads to one report.
    if (progress && st.bytes - reported >= kProgressStep) {
      reported = st.bytes;
      progress(st.bytes);
    }
  }
}

std::vector<DBImportFinding> findings(const dbScanState& st) {
  std::vector<DBImportFinding> out;
  // Looks up without inserting, as st is const here; a missing key counts as zero.
  auto at = [](const std::map<std::string, int64_t>& m, const std::string& k) -> int64_t {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };
  // The blocking kinds come first and in a fixed order. dbImport fails with the first blocking
  // entry, so a dump that has both faults is refused as cross_schema before privileged_statement.
  if (!st.crossSchema.empty()) {
    std::string names = joinComma(st.crossSchema);
    out.push_back({"cross_schema", "blocking", names, at(st.first, "cross_schema"), at(st.counts, "cross_schema"),
                   base::Sprintf("this dump names another database (%s) and would not land in %s; export it again "
                                 "without a USE or CREATE DATABASE statement, or remove those lines",
                                 names, st.target)});
  }
  if (!st.privileged.empty()) {
    std::string kinds = joinComma(st.privileged);
    out.push_back({"privileged_statement", "blocking", kinds, at(st.first, "privileged_statement"),
                   at(st.counts, "privileged_statement"),
                   base::Sprintf("this dump contains a statement that acts on the whole server rather than on one "
                                 "database (%s); a hosting account cannot run it, and the import is refused rather than "
                                 "half done",
                                 kinds)});
  }
  if (!st.unchecked.empty()) {
    std::string kinds = joinComma(st.unchecked);
    out.push_back({"unchecked_statement", "blocking", kinds, at(st.first, "unchecked_statement"),
                   at(st.counts, "unchecked_statement"),
                   base::Sprintf("this dump contains a statement whose effect cannot be checked before it runs (%s); "
                                 "the import is refused rather than let it reach beyond %s",
                                 kinds, st.target)});
  }
  if (st.definers > 0) {
    std::string msg;
    // With the rewrite on, the clauses are removed and the message says what that changes. With it
    // off the same count becomes a warning that the load would fail. Triggers are told apart
    // because the invoker option named in the message is not available to them.
    if (st.portable) {
      msg = base::Sprintf("%d view, routine or trigger in this dump names the login that created it on the other "
                          "server (DEFINER); those clauses are removed on the way in and the object runs as whoever "
                          "calls it, so it works here without that login existing",
                          st.definers);
      if (st.triggers > 0)
        msg += base::Sprintf(". %d of them is a trigger, and a trigger has no such option: recreate it from your own "
                             "login after the import",
                             st.triggers);
    } else {
      msg = base::Sprintf("%d view, routine or trigger in this dump names a login that does not exist here (DEFINER). "
                          "Loading it verbatim fails with ERROR 1227; turn the rewrite on to strip them",
                          st.definers);
    }
    out.push_back({"definer", "warning", "", at(st.first, "definer"), st.definers, msg});
  }
  if (auto it = st.subjects.find("unknown_collation"); it != st.subjects.end())
    for (const std::string& name : it->second) {
      // Whether a name can be rewritten hangs on the rewrite being on and on _uca1400_ in the
      // name: utf8mb4_uca1400_ai_ci is reported with its replacement, another unknown name as one
      // that will fail.
      std::string lower = base::ascii::ToLower(name);
      std::string msg =
          st.portable && lower.find("_uca1400_") != std::string::npos
              ? base::Sprintf("%s is a collation only MariaDB has; it is written as %s on the way in, which changes how "
                              "strings sort",
                              name, portableCollation(name))
              : base::Sprintf("%s is a collation this server does not have; the statements using it will fail (ERROR "
                              "1273) unless you change them in the dump",
                              name);
      out.push_back({"unknown_collation", "warning", name, at(st.first, "unknown_collation"), at(st.unknown, name), msg});
    }
  if (st.statements == 0)
    out.push_back({"empty_dump", "warning", "", 0, 1,
                   "this file contains no SQL statement at all; check that it is the dump you meant"});
  // Added only when the dump has something the rewrite deals with, so a plain dump loaded with the
  // rewrite off gives no warning.
  if (!st.portable && (st.definers > 0 || !st.unknown.empty()))
    out.push_back({"not_portable", "warning", "", 0, 1,
                   "the rewrite is off, so this dump is loaded exactly as it is — including the parts above"});
  return out;
}

base::Result<std::unique_ptr<DumpText>> dbImportReader(ByteSource stream) {
  auto t = std::make_unique<DumpText>();
  t->raw = std::make_unique<PieceReader>(std::move(stream));
  // Peek leaves the two bytes in the stream, so whichever reader is chosen still starts at the
  // first byte. The file's name plays no part in the choice, and a stream of fewer than two bytes
  // is taken as plain text.
  auto head = t->raw->Peek(2);
  if (!head) return base::Fail(head.error());
  if (head->size() == 2 && static_cast<unsigned char>((*head)[0]) == 0x1f &&
      static_cast<unsigned char>((*head)[1]) == 0x8b) {
    auto gz = GzipReader::Open(*t->raw);
    if (!gz)
      return base::Fail(opreg::Fail(
          "invalid_parameter", "file",
          base::Sprintf("the file begins like a gzip archive but cannot be read as one: %v", gz.error())));
    t->gz = std::move(*gz);
    t->gzip = true;
    // The inflating reader keeps a plain pointer to the gzip reader, which in turn reads from raw.
    // All three belong to the same DumpText and live on the heap, so returning it does not move
    // them, but they must be kept and released together.
    GzipReader* g = t->gz.get();
    t->inflated = std::make_unique<PieceReader>([g](char* b, size_t n) { return g->Read(b, n); });
  }
  return t;
}

base::Result<std::set<std::string, std::less<>>> dbServerCollations() {
  std::set<std::string, std::less<>> known;
  // Character sets are fetched along with collations because noteCollation checks names from both
  // kinds of clause against this one set.
  for (const char* q : {"SELECT collation_name FROM information_schema.collations;",
                        "SELECT character_set_name FROM information_schema.character_sets;"}) {
    auto rows = mysqlRows(q);
    if (!rows) return base::Fail(rows.error());
    for (const auto& r : *rows)
      if (!r.empty() && !r[0].empty()) known.insert(base::ascii::ToLower(r[0]));
  }
  return known;
}

base::Result<dumpReach> dbServerReach() {
  // The SQL mode changes how text is parsed, for example whether double quotes enclose a name or a
  // string, so the reader has to follow the mode that new sessions start with.
  auto mode = mysqlQuery("SELECT @@GLOBAL.sql_mode;");
  if (!mode) return base::Fail(mode.error());
  return dumpReach::ForMode(*mode);
}

// ---- the passes ----------------------------------------------------------------------

base::Result<state::Account> dbImportPrepare(std::string_view database, std::string_view account) {
  // Runs before both the analysis and the import. Whether the database exists is asked only once
  // the account is known to own the name, so a foreign name ends with the ownership error.
  if (base::Error err = requireDBRole()) return base::Fail(err);
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto owner = dbOwned("name", database, account);
  if (!owner) return base::Fail(owner.error());
  auto exists = dbExists(database);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(state::NotFound("database %q does not exist", database));
  return *owner;
}

// Streams the file to consume without holding it in memory. The file worker runs on the calling
// thread and writes into the pipe, while consume reads from it on a second thread, started once
// the worker has answered with the file's size. consume gets that size too, and its error becomes
// the result.
base::Error dbImportOpen(opreg::Ctx& ctx, std::string_view user, std::string_view file, const ConsumeFn& consume) {
  auto target = files::filesRequestFor(ctx, user, "download", "", false);
  if (!target) return target.error();
  target->request.Path = std::string(file);

  // Shared because the sink, the consumer's thread and this function each hold it, and the last
  // one to finish releases it.
  auto pipe = std::make_shared<Handoff>();
  std::optional<base::Error> result;  // the queue of one, guarded by mu
  std::mutex mu;
  std::thread consumer;
  const std::string shown(file);

  auto handler = [&](const files::fileResponse& r) -> base::Result<files::StreamSink> {
    int64_t size = r.Size;
    // Refused before the thread is started, so there is nothing to join on this path; the joinable
    // tests below allow for that.
    if (size == 0)
      return base::Fail(
          opreg::Fail("invalid_parameter", "file", base::Sprintf("%s is empty; there is nothing to import", shown)));
    // The thread captures this function's locals by reference, so every way out after this point
    // has to join it first.
    consumer = std::thread([&, size, pipe] {
      ByteSource stream = [pipe](char* b, size_t n) { return pipe->Read(b, n); };
      base::Error err = consume(stream, size);
      // A consumer that fails stops reading. Closing its end with the error makes the worker's
      // next write fail instead of waiting for room that will not come.
      if (err) pipe->CloseRead(err);
      std::lock_guard lock(mu);
      result = err;
    });
    return files::StreamSink([pipe](std::string_view d) { return pipe->Write(d); });
  };
  auto answer = files::runFileWorker(&ctx, target->account, target->request, handler);
  // Tells the consumer that the text has ended. Without this its last read would go on waiting and
  // the join below would not return.
  pipe->CloseWrite();
  if (!answer) {
    // The consumer ends at its next read of the closed stream; it is joined
    // so that nothing it uses outlives this call.
    pipe->CloseRead(answer.error());
    if (consumer.joinable()) consumer.join();
    return answer.error();
  }
  if (consumer.joinable()) consumer.join();
  std::lock_guard lock(mu);
  return result ? *result : base::Error{};
}

// The first pass: reads the whole file and changes nothing in the database. Errors returned here
// mean that the file or the server could not be read; problems with the dump's content are
// returned as findings in a successful result.
base::Result<DBImportAnalysis> dbImportScan(opreg::Ctx& ctx, const state::Account& account, std::string_view database,
                                            std::string_view file, bool portable, bool wipe) {
  auto start = std::chrono::steady_clock::now();
  DBImportAnalysis a{.Database = std::string(database),
                     .Account = account.Username,
                     .File = std::string(file),
                     .Portable = portable,
                     .Wipe = wipe};
  auto known = dbServerCollations();
  if (!known) return base::Fail(known.error());
  auto reach = dbServerReach();
  if (!reach) return base::Fail(reach.error());
  dbScanState st{.target = std::string(database), .known = std::move(*known), .portable = portable};
  st.reach = std::move(*reach);
  base::Error err = dbImportOpen(ctx, account.Username, file, [&](const ByteSource& stream, int64_t size) -> base::Error {
    a.Bytes = size;
    auto text = dbImportReader(stream);
    if (!text) return text.error();
    a.Gzip = (*text)->gzip;
    // Without a sink the rewritten text is thrown away, yet portable still matters, as it decides
    // which text the reader judges and how the findings are worded.
    return scanDump((*text)->text(), nullptr, st);
  });
  if (err) return base::Fail(err);
  a.Lines = st.lines;
  a.Statements = st.statements;
  a.Tables = st.tables;
  a.Inserts = st.inserts;
  a.Views = st.views;
  a.Routines = st.routines;
  a.Definers = st.definers;
  for (const auto& [name, n] : st.unknown) a.Collations.push_back(name);  // std::map: sorted by byte value
  a.Findings = findings(st);
  for (const DBImportFinding& f : a.Findings)
    if (f.Severity == "blocking")
      a.Blocked = true;
    else
      a.Warnings++;
  // Only informative, so a failed measurement leaves the field at its default instead of failing
  // the analysis.
  if (auto d = measureDBDetail(database)) a.ExistingTables = d->Tables;
  a.Duration = since(start);
  return a;
}

std::string DBImportAnalysis::Text() const {
  std::string s = base::Sprintf("IMPORT ANALYSIS %s → %s\n", File, Database);
  s += base::Sprintf("  file       %s%s\n", textfmt::humanBytes(Bytes), Gzip ? " (gzip)" : "");
  s += base::Sprintf("  contains   %d statement(s): %d table(s), %d insert(s), %d view(s), %d routine(s)\n", Statements,
                     Tables, Inserts, Views, Routines);
  s += base::Sprintf("  target     %s (%d table(s) now, %s)\n", Database, ExistingTables, Wipe ? "wiped first" : "kept");
  bool cross = false;
  if (Findings.empty()) s += "  findings   none — this dump loads as it is\n";
  for (const DBImportFinding& f : Findings) {
    if (f.Code == "cross_schema") cross = true;
    s += base::Sprintf("  %-9s %s%s%s\n", f.Severity == "blocking" ? "REFUSED" : "warning", f.Message,
                       f.Count > 1 ? base::Sprintf(" ×%d", f.Count) : std::string(),
                       f.Line > 0 ? base::Sprintf(" (line %d)", f.Line) : std::string());
  }
  if (cross) s += "\n  this dump will NOT be imported: it names a database other than the target";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// ---- the import ----------------------------------------------------------------------

std::vector<std::string> clientGuardOptions(const std::string& client) {
  std::vector<std::string> opts;
  // The client is probed first because one that does not know --sandbox would refuse to start with
  // it. Turning local-infile off is supported by both clients and keeps a dump from loading files
  // from the client's side.
  if (dbserver::probeClientGuards(client).sandbox) opts.push_back("--sandbox");
  opts.push_back("--local-infile=0");
  return opts;
}

base::Result<std::vector<std::string>> strictClientGuardOptions(const std::string& client) {
  return dbserver::strictClientGuardArgs(client);
}

base::Result<std::string> mysqlBinary() {
  // The first client found is used, so mariadb wins where both are installed.
  for (const char* name : {"mariadb", "mysql"})
    if (auto p = sys::LookPath(name)) return *p;
  return base::Fail(
      opreg::Fail("not_configured", "", "neither the mariadb nor the mysql client is installed on this node"));
}

// Empties the database by listing its tables, views, routines, triggers and events and dropping
// them in one script, which leaves the database itself and the grants on it in place. Returns how
// many objects were listed for dropping, or zero without running a script if there were none.
base::Result<int64_t> dbWipeSchema(opreg::Ctx& ctx, std::string_view database) {
  struct Object {
    std::string name, kind;
  };
  std::vector<Object> objects;
  const std::string lit = dbserver::sqlStr(database);
  // Root's questions name her schema by the column the server looks it up
  // by (a trigger's by its table's schema), so they open her tables alone,
  // and keep the guarded client's bound: a lock of another account's never
  // holds them, and one of hers for seconds only.
  auto tables = dbserver::engineGuardedRows(
      base::Sprintf("SELECT table_name, table_type FROM information_schema.tables WHERE table_schema=%s;", lit));
  if (!tables) return base::Fail(tables.error());
  for (const auto& r : *tables)
    if (r.size() >= 2) objects.push_back({dbserver::unescapeField(r[0]), base::ascii::EqualFold(r[1], "VIEW") ? "VIEW" : "TABLE"});
  // Each query ends at the equals sign, so the quoted name can be appended. The second column is
  // used directly as the DROP keyword, which is why two of the queries select a constant there.
  for (const char* q : {"SELECT routine_name, routine_type FROM information_schema.routines WHERE routine_schema=",
                        "SELECT trigger_name, 'TRIGGER' FROM information_schema.triggers WHERE event_object_schema=",
                        "SELECT event_name, 'EVENT' FROM information_schema.events WHERE event_schema="}) {
    auto rows = dbserver::engineGuardedRows(std::string(q) + lit + ";");
    // A kind that cannot be listed is left out with a warning, while a failure to list the tables
    // above ends the wipe before anything is dropped.
    if (!rows) {
      ctx.Warnf("warning: could not list every object kind in %s: %v", database, rows.error());
      continue;
    }
    for (const auto& r : *rows)
      if (r.size() >= 2) objects.push_back({dbserver::unescapeField(r[0]), upperASCII(r[1])});
  }
  if (objects.empty()) {
    ctx.Logf("%s is already empty", database);
    return int64_t{0};
  }
  // With foreign key checks off, tables can go in any order, whichever refers to which. IF EXISTS
  // is needed because the tables come first and dropping one takes its triggers with it, so a
  // later DROP TRIGGER may find nothing.
  std::string script = "SET FOREIGN_KEY_CHECKS=0;\n";
  for (const Object& o : objects)
    script += dbserver::dropMode(o.kind) + "DROP " + o.kind + " IF EXISTS " + dbserver::sqlIdent(database) + "." +
              dbserver::sqlIdent(o.name) + ";\n";
  script += "SET FOREIGN_KEY_CHECKS=1;\n";
  ctx.Logf("emptying %s: %d object(s) to drop", database, static_cast<int64_t>(objects.size()));
  if (base::Error err = dbserver::engineGuardedExec(script))
    return base::Fail(opreg::Fail("wipe_failed", "wipe",
                                  base::Sprintf("could not empty %s before importing: %v", database, err)));
  // The stored measurements describe the objects just dropped.
  forgetDBDetail(database);
  return static_cast<int64_t>(objects.size());
}

base::Result<ImportLogin> dbImportLogin(std::string_view database) {
  // The random part keeps two imports from sharing a login. The account may connect from localhost
  // only and holds privileges on this one database, so the server itself refuses statements that
  // reach for others.
  ImportLogin login{.name = "kelvra_imp_" + sys::randHex(6)};
  auto pw = randPassword();
  if (!pw) return base::Fail(pw.error());
  login.password = *pw;
  std::string script = "CREATE USER " + dbserver::sqlStr(login.name) + "@'localhost' " +
                       dbIdentified(login.password, true) + ";\n" + "GRANT ALL PRIVILEGES ON " +
                       dbserver::sqlGrantDB(database) + ".* TO " + dbserver::sqlStr(login.name) + "@'localhost';\n";
  if (base::Error err = mysqlExecInput(script)) return base::Fail(err);
  return login;
}

void dbDropImportLogin(opreg::Ctx& ctx, std::string_view login) {
  if (login.empty()) return;
  // Runs from a destructor in dbImport, where no error can be returned, so a login that stays
  // behind is reported as a warning with its name.
  if (base::Error err = mysqlExecInput(base::Sprintf("DROP USER IF EXISTS %s@'localhost';", dbserver::sqlStr(login))))
    ctx.Warnf("warning: the temporary import login %s could not be removed: %v", login, err);
}

std::string clientErrorLine(std::string_view errout) {
  // The client frames the failing statement with dashed lines before its
  // ERROR line; the ERROR line is the one that says what went wrong.
  for (std::string_view rest = errout; !rest.empty();) {
    // On a last line without a line break, nl is npos: substr then takes all that is left, and
    // rest becomes empty, which ends the loop.
    size_t nl = rest.find('\n');
    std::string_view l = base::ascii::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (l.starts_with("ERROR")) return std::string(l);
  }
  // With no ERROR line, the first line of the trimmed output has to do.
  return textfmt::firstLine(base::ascii::TrimSpace(errout));
}

// The second pass: scans the file again and pipes the resulting text into a client process. The
// caller has already created the login and judged the findings of the first pass; here the scan
// supplies the text and the rewrite counts.
base::Result<LoadCounts> dbImportLoad(opreg::Ctx& ctx, std::string_view database, std::string_view file,
                                      std::string_view account, bool portable, const ImportLogin& login,
                                      const state::Account& record, int64_t bytes) {
  auto known = dbServerCollations();
  if (!known) return base::Fail(known.error());
  auto reach = dbServerReach();
  if (!reach) return base::Fail(reach.error());
  // A fresh state, so the counts returned at the end are those of the text written in this pass.
  dbScanState st{.target = std::string(database), .known = std::move(*known), .portable = portable};
  st.reach = std::move(*reach);
  auto client = mysqlBinary();
  if (!client) return base::Fail(client.error());
  auto ids = sys::userIDs(record.Username);
  if (!ids) return base::Fail(ids.error());

  // The client runs with the account's own user and group ids, not as root, and signs in with the
  // temporary login.
  sys::Command cmd = accountClient(*client, login.password, ids->uid, ids->gid);
  cmd.args.insert(cmd.args.end(), {"--protocol=socket", "--user=" + login.name, "--default-character-set=utf8mb4",
                                   "--max-allowed-packet=512M"});
  for (const std::string& o : clientGuardOptions(*client)) cmd.args.push_back(o);
  cmd.args.emplace_back(database);
  // The time allowed is worked out from the file size found by the analysis, and the clock starts
  // before the client does.
  const dbserver::dumpLimit limit = dbserver::loadLimitOf(bytes);
  cmd.deadline = std::chrono::steady_clock::now() + limit.time.Chrono();
  auto child = Child::Start(std::move(cmd), false, true, record.Username);
  if (!child) return base::Fail(child.error());

  int64_t fileSize = 0;
  const int in = (*child)->in();
  base::Error openErr = dbImportOpen(ctx, account, file, [&](const ByteSource& stream, int64_t size) -> base::Error {
    sys::PipeSignalGuard noSigpipe;  // a client that stopped early fails the write, it does not end us
    fileSize = size;
    auto text = dbImportReader(stream);
    if (!text) return text.error();
    BufWriter w(in);
    ByteSink out = [&](std::string_view d) { return w.Write(d); };
    base::Error err = scanDump((*text)->text(), &out, st, [&](int64_t bytes) {
      ctx.Logf("loading %s: %s read", file, textfmt::humanBytes(bytes));
    });
    // The flush happens even after a failed scan, as it stands in the condition's initialiser, but
    // its error is kept only if the scan had none. The earlier error is the one that explains the
    // failure.
    if (base::Error e = w.Flush(); !err) err = e;
    return err;
  });
  // The child is waited for before openErr is looked at, so it is collected on success and failure
  // alike and its error output is complete when the checks below read it.
  sys::Completed done = (*child)->Wait();

  // Tested first because ending the client also breaks the pipe and gives it an exit error, and
  // either would hide the real reason.
  if (done.timed_out)
    return base::Fail(opreg::Fail("import_failed", "file",
                                  base::Sprintf("loading %s into %s was ended, not done within %s", file, database,
                                                limit.time.String())));
  auto importFailed = [&] {
    return base::Fail(opreg::Fail("import_failed", "file",
                                  base::Sprintf("loading %s into %s failed: %s", file, database,
                                                clientErrorLine(done.errout))));
  };
  // A client that stopped at a failing statement breaks the pipe: its own
  // first error line says more than the failed write.
  if (openErr && done.err && base::Is(openErr, base::Errno(EPIPE))) return importFailed();
  if (openErr) return base::Fail(openErr);
  if (done.err) return importFailed();
  // The load succeeded, so what the client wrote to its error output becomes warnings, limited to
  // the first five lines.
  if (std::string_view rest = base::ascii::TrimSpace(done.errout); !rest.empty()) {
    std::string shown = textfmt::firstLines(rest, 5);
    for (std::string_view s = shown; !s.empty();) {
      size_t nl = s.find('\n');
      std::string_view l = base::ascii::TrimSpace(s.substr(0, nl));
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
      if (!l.empty()) ctx.Warnf("%s", l);
    }
  }
  // With the rewrite off, the definers were counted but left in the text, so zero is reported as
  // rewritten. The other two are set by scanLine only when portable is on.
  LoadCounts c{.definers = portable ? st.counts["definer"] : 0, .collations = st.collations, .sqlModes = st.sqlModes};
  if (fileSize > 0) ctx.Logf("read all %s of %s", textfmt::humanBytes(fileSize), file);
  return c;
}

base::Result<DBImportAnalysis> dbImportAnalyze(opreg::Ctx& ctx, const DBImportAnalyzeParams& p) {
  auto account = dbImportPrepare(p.Name, p.Account);
  if (!account) return base::Fail(account.error());
  // Stops after the first pass. Wipe is only recorded in the result here and drops nothing.
  return dbImportScan(ctx, *account, p.Name, p.File, p.Portable, p.Wipe);
}

std::string DBImportView::Text() const {
  std::string s = base::Sprintf("[kelvra] imported %s into %s\n", File, Database);
  if (Dropped > 0) s += base::Sprintf("  wiped     %d object(s) before loading\n", Dropped);
  s += base::Sprintf("  rewrote   %d DEFINER clause(s), %d collation name(s), %d sql_mode value(s)\n", Definers,
                     Collations, SQLModes);
  s += base::Sprintf("  now holds %d table(s), %s\n", TablesAfter, textfmt::humanBytes(SizeAfter));
  s += base::Sprintf("  took      %.1fs", Duration);
  return s;
}

// Order matters throughout: the whole file is judged before the wipe, the wipe comes before the
// login is made, and the objects are handed over while that login still exists. Up to the wipe,
// every return leaves the database as it was.
base::Result<DBImportView> dbImport(opreg::Ctx& ctx, const DBImportParams& p) {
  auto account = dbImportPrepare(p.Name, p.Account);
  if (!account) return base::Fail(account.error());
  auto start = std::chrono::steady_clock::now();
  ctx.Logf("reading %s before loading anything", p.File);
  auto analysis = dbImportScan(ctx, *account, p.Name, p.File, p.Portable, p.Wipe);
  if (!analysis) return base::Fail(analysis.error());
  // Warnings are logged in a loop of their own before the refusal, so a refused import still shows
  // them all. The refusal itself carries only the first blocking finding.
  for (const DBImportFinding& f : analysis->Findings)
    if (f.Severity != "blocking") ctx.Warnf("warning: %s", f.Message);
  for (const DBImportFinding& f : analysis->Findings)
    if (f.Severity == "blocking") return base::Fail(opreg::Fail(f.Code, "file", f.Message));
  ctx.Logf("%s: %d statement(s), %d table(s), %d insert(s) — nothing outside %s", p.File, analysis->Statements,
           analysis->Tables, analysis->Inserts, p.Name);

  DBImportView v{.Database = p.Name, .Account = account->Username, .File = p.File, .Bytes = analysis->Bytes,
                 .Analysis = *analysis};
  if (p.Wipe) {
    auto dropped = dbWipeSchema(ctx, p.Name);
    if (!dropped) return base::Fail(dropped.error());
    v.Dropped = *dropped;
  }
  auto login = dbImportLogin(p.Name);
  if (!login) return base::Fail(login.error());
  // Declared right after the login is created, so its destructor removes the login on every later
  // return, failed loads included. It runs as the function ends, after handObjectsOver has used
  // the name.
  struct DropLogin {
    opreg::Ctx& ctx;
    std::string name;
    ~DropLogin() { dbDropImportLogin(ctx, name); }
  } dropLogin{ctx, login->name};

  auto counts = dbImportLoad(ctx, p.Name, p.File, account->Username, p.Portable, *login, *account, analysis->Bytes);
  // What the dump defined lives on under her own login, not the import's,
  // a load that stopped part way included.
  const definerHandover handed = handObjectsOver(p.Name, login->name);
  if (std::string line = handed.Line(p.Name); !line.empty()) ctx.Logf("%s", line);
  for (const std::string& w : handed.warnings) ctx.Warnf("warning: %s", w);
  // Checked only now, because objects created before a failed load also need their handover.
  if (!counts) return base::Fail(counts.error());
  v.Definers = counts->definers;
  v.Collations = counts->collations;
  v.SQLModes = counts->sqlModes;
  // The sizes are measured again after the load and stored for later readers. If that fails, the
  // old entry is dropped, since it describes the database before the import, and the view's
  // figures stay at their defaults.
  if (auto d = measureDBDetail(p.Name)) {
    d->Account = account->Username;
    writeDBDetailCache(*d);
    v.TablesAfter = d->Tables;
    v.SizeAfter = d->SizeBytes;
  } else {
    forgetDBDetail(p.Name);
  }
  v.Duration = since(start);
  ctx.Logf("imported %s into %s: %d table(s), %s", p.File, p.Name, v.TablesAfter, textfmt::humanBytes(v.SizeAfter));
  return v;
}

void registerDBImport() {
  const std::vector<std::string> user{"user"};
  // Only the import is registered as mutating; the analysis is a GET that takes the same dump and
  // reports without loading it.
  opreg::Register<DBImportAnalyzeParams, DBImportAnalysis>(
      {.Name = "db.import.analyze", .Summary = "Read a dump and report what importing it would do", .Method = "GET",
       .Path = "/v1/databases/{name}/import/analyze", .CLI = "db import analyze", .Roles = user},
      dbImportAnalyze);
  opreg::Register<DBImportParams, DBImportView>(
      {.Name = "db.import", .Summary = "Import a dump from the account's home into one of its databases",
       .Method = "POST", .Path = "/v1/databases/{name}/import", .CLI = "db import", .Mutates = true, .Roles = user,
       .Unlocked = true, .AIHidden = true},
      dbImport);
}

}  // namespace kelvra::db
