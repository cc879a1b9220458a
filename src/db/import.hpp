// Loading an account's own SQL dumps into its databases.
//
// db.import.analyze reads the dump once through the scanner and reports
// what it holds and what would make the load land outside the target
// database or fail here. db.import runs that analysis, refuses a dump with a
// blocking finding, optionally empties the database, makes a temporary login
// that may act on the target database only, and reads the dump a second time
// through a fresh scanner whose (rewritten) output feeds the database client
// running as that login. The login is dropped on every way out.
//
// The node process never opens the dump: the file worker reads it as the
// account user inside the home and streams the bytes back. The client runs
// with the account's uid and gid, with --sandbox (where the client has it)
// and --local-infile=0, so the client's own commands in a dump (\!, system,
// \., tee, pager) and LOAD DATA LOCAL read or run nothing as root.
//
// Threads: during a pass the file worker's output is handed to one consumer
// thread through an unbuffered Handoff; the consumer alone touches the scan
// state until it has delivered its result, and the caller reads the state
// only after that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/portable.hpp"
#include "db/reach.hpp"
#include "db/stream.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::db {

struct DBImportFinding {
  std::string Code;
  std::string Severity;  // "blocking" or "warning"
  std::string Subject;
  int64_t Line = 0;
  int64_t Count = 0;
  std::string Message;
  friend bool operator==(const DBImportFinding&, const DBImportFinding&) = default;
};
KV_RECORD(DBImportFinding, KV_FIELD(Code, R"~(json:"code")~"), KV_FIELD(Severity, R"~(json:"severity")~"),
          KV_FIELD(Subject, R"~(json:"subject,omitempty")~"), KV_FIELD(Line, R"~(json:"line,omitempty")~"),
          KV_FIELD(Count, R"~(json:"count")~"), KV_FIELD(Message, R"~(json:"message")~"));

struct DBImportAnalysis {
  std::string Database;
  std::string Account;
  std::string File;
  int64_t Bytes = 0;
  bool Gzip = false;
  int64_t Lines = 0, Statements = 0;
  int64_t Tables = 0, Inserts = 0, Views = 0, Routines = 0, Definers = 0;
  std::vector<std::string> Collations;
  std::vector<DBImportFinding> Findings;
  bool Blocked = false;
  int64_t Warnings = 0;
  bool Portable = false;
  bool Wipe = false;
  int64_t ExistingTables = 0;
  double Duration = 0;
  std::string Text() const;
};
KV_RECORD(DBImportAnalysis, KV_FIELD(Database, R"~(json:"database")~"), KV_FIELD(Account, R"~(json:"account")~"),
          KV_FIELD(File, R"~(json:"file")~"), KV_FIELD(Bytes, R"~(json:"bytes")~"), KV_FIELD(Gzip, R"~(json:"gzip")~"),
          KV_FIELD(Lines, R"~(json:"lines")~"), KV_FIELD(Statements, R"~(json:"statements")~"),
          KV_FIELD(Tables, R"~(json:"tables")~"), KV_FIELD(Inserts, R"~(json:"inserts")~"),
          KV_FIELD(Views, R"~(json:"views")~"), KV_FIELD(Routines, R"~(json:"routines")~"),
          KV_FIELD(Definers, R"~(json:"definers")~"), KV_FIELD(Collations, R"~(json:"unknown_collations,omitempty")~"),
          KV_FIELD(Findings, R"~(json:"findings")~"), KV_FIELD(Blocked, R"~(json:"blocked")~"),
          KV_FIELD(Warnings, R"~(json:"warnings")~"), KV_FIELD(Portable, R"~(json:"portable")~"),
          KV_FIELD(Wipe, R"~(json:"wipe")~"), KV_FIELD(ExistingTables, R"~(json:"existing_tables")~"),
          KV_FIELD(Duration, R"~(json:"duration_seconds")~"));

struct DBImportAnalyzeParams {
  std::string Name;
  std::string File;
  std::string Account;
  bool Portable = true;
  bool Wipe = false;
};
KV_RECORD(DBImportAnalyzeParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(File, R"~(json:"file" arg:"2" doc:"Dump to read, relative to the account's home (.sql or .sql.gz)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the database belongs to")~"),
          KV_FIELD(Portable, R"~(json:"portable" cli:"portable" default:"true" doc:"Report the dump as it would be rewritten on the way in (--portable=false reads it verbatim)")~"),
          KV_FIELD(Wipe, R"~(json:"wipe" cli:"wipe" doc:"Report the import as one that empties the database first")~"));

struct DBImportParams {
  std::string Name;
  std::string File;
  std::string Account;
  bool Portable = true;
  bool Wipe = false;
};
KV_RECORD(DBImportParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(File, R"~(json:"file" arg:"2" doc:"Dump to load, relative to the account's home (.sql or .sql.gz)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the database belongs to")~"),
          KV_FIELD(Portable, R"~(json:"portable" cli:"portable" default:"true" doc:"Rewrite the dump on the way in: drop DEFINER clauses, replace collation names this server does not have (--portable=false loads it verbatim)")~"),
          KV_FIELD(Wipe, R"~(json:"wipe" cli:"wipe" doc:"Drop every table, view and routine in the database before loading")~"));

struct DBImportView {
  std::string Database;
  std::string Account;
  std::string File;
  int64_t Bytes = 0;
  DBImportAnalysis Analysis;
  int64_t Dropped = 0;
  int64_t Definers = 0, Collations = 0, SQLModes = 0;
  int64_t TablesAfter = 0;
  int64_t SizeAfter = 0;
  double Duration = 0;
  std::string Text() const;
};
KV_RECORD(DBImportView, KV_FIELD(Database, R"~(json:"database")~"), KV_FIELD(Account, R"~(json:"account")~"),
          KV_FIELD(File, R"~(json:"file")~"), KV_FIELD(Bytes, R"~(json:"bytes")~"),
          KV_FIELD(Analysis, R"~(json:"analysis")~"), KV_FIELD(Dropped, R"~(json:"dropped")~"),
          KV_FIELD(Definers, R"~(json:"definers_removed")~"), KV_FIELD(Collations, R"~(json:"collations_rewritten")~"),
          KV_FIELD(SQLModes, R"~(json:"sql_modes_dropped")~"), KV_FIELD(TablesAfter, R"~(json:"tables_after")~"),
          KV_FIELD(SizeAfter, R"~(json:"size_after_bytes")~"), KV_FIELD(Duration, R"~(json:"duration_seconds")~"));

// ---- the scanner ---------------------------------------------------------------------

// One scan pass; made for the pass and dropped after it.
struct dbScanState {
  std::string target;
  std::set<std::string, std::less<>> known;  // lower-cased collation and character-set names
  bool portable = false;
  int64_t lines = 0, statements = 0, bytes = 0;
  int64_t tables = 0, inserts = 0, views = 0, routines = 0, definers = 0, triggers = 0;
  int64_t collations = 0, sqlModes = 0;
  std::map<std::string, int64_t> unknown;  // spelled as in the dump
  std::map<std::string, int64_t> first;
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::vector<std::string>> subjects;
  std::vector<std::string> crossSchema;
  std::vector<std::string> privileged;
  std::vector<std::string> unchecked;  // the kinds of statement whose effect cannot be checked
  dumpReach reach;                     // the reader of the text across lines and pieces
  portableRewriter rewriter{importRules()};  // the definers counted; when portable, the rewrite
};

// Records one occurrence of a finding on the current line.
void mark(dbScanState& st, const std::string& code, std::string_view subject = {});
// The same for a finding of the reader, on the line it names.
void markAt(dbScanState& st, const std::string& code, std::string_view subject, int64_t line);
// Counts a collation or character-set name the server lacks.
void noteCollation(dbScanState& st, std::string_view name);
// Scans one line (newline included) and gives the line to pass on: `line`
// itself, or `scratch` holding its rewritten form. The reader sees the line
// as it is passed on, which is what the server runs.
std::string_view scanLine(dbScanState& st, std::string_view line, std::string& scratch);
// Reads the text to its end in pieces, scanning each and passing it to out
// (when given); progress with the bytes read every 32 MiB. The pieces of an
// over-long line that the line patterns skip still go through the reader.
base::Error scanDump(PieceReader& text, const ByteSink* out, dbScanState& st,
                     const std::function<void(int64_t)>& progress = {});
std::vector<DBImportFinding> findings(const dbScanState& st);

// The dump's text with compression recognised by content.
struct DumpText {
  std::unique_ptr<PieceReader> raw;
  std::unique_ptr<GzipReader> gz;
  std::unique_ptr<PieceReader> inflated;
  bool gzip = false;
  PieceReader& text() { return inflated ? *inflated : *raw; }
};
base::Result<std::unique_ptr<DumpText>> dbImportReader(ByteSource stream);

// Every collation and character-set name of the server, lower-cased.
base::Result<std::set<std::string, std::less<>>> dbServerCollations();
// The reader for the mode the server's sessions start in (@@GLOBAL.sql_mode).
base::Result<dumpReach> dbServerReach();

// ---- the passes ----------------------------------------------------------------------

base::Result<state::Account> dbImportPrepare(std::string_view database, std::string_view account);
// Streams the file from the file worker into consume, which runs in a thread
// of its own: consume(stream, size).
using ConsumeFn = std::function<base::Error(const ByteSource& stream, int64_t size)>;
base::Error dbImportOpen(opreg::Ctx& ctx, std::string_view user, std::string_view file, const ConsumeFn& consume);
base::Result<DBImportAnalysis> dbImportScan(opreg::Ctx& ctx, const state::Account& account, std::string_view database,
                                            std::string_view file, bool portable, bool wipe);

// ---- the import ----------------------------------------------------------------------

base::Result<int64_t> dbWipeSchema(opreg::Ctx& ctx, std::string_view database);
struct ImportLogin {
  std::string name;
  std::string password;
};
base::Result<ImportLogin> dbImportLogin(std::string_view database);
void dbDropImportLogin(opreg::Ctx& ctx, std::string_view login);
struct LoadCounts {
  int64_t definers = 0, collations = 0, sqlModes = 0;
};
// Loads the dump through the import login, as the account; the client keeps
// the bound of a load of `bytes` (dbserver::loadLimitOf).
base::Result<LoadCounts> dbImportLoad(opreg::Ctx& ctx, std::string_view database, std::string_view file,
                                      std::string_view account, bool portable, const ImportLogin& login,
                                      const state::Account& record, int64_t bytes = 0);
// The client's first ERROR line of its error output, else its first line.
std::string clientErrorLine(std::string_view errout);
// mariadb, else mysql, on the search path; not_configured.
base::Result<std::string> mysqlBinary();
// The options that keep a client from acting on the node on a dump's say:
// --sandbox when the client's --help lists it, and --local-infile=0.
std::vector<std::string> clientGuardOptions(const std::string& client);
// The same for a dump the node must not trust: --sandbox, else MySQL's
// --commands=OFF, with --local-infile=0; an error for a client with neither.
base::Result<std::vector<std::string>> strictClientGuardOptions(const std::string& client);

base::Result<DBImportAnalysis> dbImportAnalyze(opreg::Ctx& ctx, const DBImportAnalyzeParams& p);
base::Result<DBImportView> dbImport(opreg::Ctx& ctx, const DBImportParams& p);
// db.import.analyze and db.import.
void registerDBImport();

}  // namespace kelvra::db
