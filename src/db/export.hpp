// db.export: a SQL dump of one customer database into the owning account's
// ~/backups/db, gzip-compressed unless asked otherwise, rewritten on the fly
// so that it loads on the other engine family and on other versions
// (DEFINER clauses removed, MariaDB-only collation names replaced, one-engine
// sql_mode values dropped), optionally copied to one of the account's backup
// destinations with rclone. It runs beside the node write lock.
//
// The rewriting pieces are shared with the dump scan of the import
// (db/import.hpp). The patterns and the mode set are built once, on first
// use, and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/record.hpp"
#include "db/stream.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace re2 {
class RE2;
}

namespace kelvra::db {

struct DBExportParams {
  std::string Name;
  std::string Account;
  bool Gzip = true;
  bool Portable = true;
  std::string Dest;
};
KV_RECORD(DBExportParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the database belongs to")~"),
          KV_FIELD(Gzip, R"~(json:"gzip" cli:"gzip" default:"true" doc:"Compress the dump with gzip (--gzip=false for plain SQL)")~"),
          KV_FIELD(Portable, R"~(json:"portable" cli:"portable" default:"true" doc:"Rewrite the dump so it loads elsewhere: drop DEFINER clauses, replace MariaDB-only collation names (--portable=false keeps it verbatim)")~"),
          KV_FIELD(Dest, R"~(json:"dest" cli:"dest" doc:"Also copy the file to one of the account's backup destinations")~"));

struct DBExportView {
  std::string Database;
  std::string Account;
  std::string File;
  std::string Path;
  int64_t Bytes = 0;
  bool Gzip = false;
  bool Portable = false;
  int64_t Definers = 0, Collations = 0, SQLModes = 0;
  std::string Dest;
  std::string Remote;
  double Duration = 0;
  std::string Text() const;
};
KV_RECORD(DBExportView, KV_FIELD(Database, R"~(json:"database")~"), KV_FIELD(Account, R"~(json:"account")~"),
          KV_FIELD(File, R"~(json:"file")~"), KV_FIELD(Path, R"~(json:"path")~"), KV_FIELD(Bytes, R"~(json:"bytes")~"),
          KV_FIELD(Gzip, R"~(json:"gzip")~"), KV_FIELD(Portable, R"~(json:"portable")~"),
          KV_FIELD(Definers, R"~(json:"definers_removed")~"), KV_FIELD(Collations, R"~(json:"collations_rewritten")~"),
          KV_FIELD(SQLModes, R"~(json:"sql_modes_dropped")~"), KV_FIELD(Dest, R"~(json:"dest,omitempty")~"),
          KV_FIELD(Remote, R"~(json:"remote,omitempty")~"), KV_FIELD(Duration, R"~(json:"duration_seconds")~"));

// The rewriting counters of one export (or one scan pass), with the notes
// each listed once, in the order first noted.
struct dumpStats {
  int64_t Definers = 0, Collations = 0, SQLModes = 0;
  std::vector<std::string> notes;
  std::set<std::string, std::less<>> noted;

  template <class... A>
  void note(std::string_view format, const A&... args) {
    std::string text = base::Sprintf(format, args...);
    if (noted.insert(text).second) notes.push_back(std::move(text));
  }
};

// The three rewriting patterns, compiled once.
const re2::RE2& definerPattern();
// What replaces one DEFINER match: a view's comment keeps its SQL SECURITY as
// INVOKER (a view whose definer is gone cannot be read); anything else goes.
std::string portableDefiner(std::string_view match);
const re2::RE2& ucaCollationPattern();
const re2::RE2& sqlModePattern();
// The 16 sql_mode names only one engine family has, upper case.
const std::set<std::string, std::less<>>& oneEngineSQLModes();

// utf8mb4_uca1400_ai_ci → utf8mb4_unicode_ci; *_uca1400_*_cs → <charset>_bin.
std::string portableCollation(std::string_view name);
// One sqlModePattern match with the one-engine values dropped (counted and
// noted into st).
std::string portableSQLMode(std::string_view match, dumpStats& st);
// The first position of word in line, ASCII letters compared without case;
// -1 when absent, when word is empty or longer than the line.
ptrdiff_t indexFold(std::string_view line, std::string_view word);
// ASCII letters upper-cased.
std::string upperASCII(std::string_view s);

// Copies the stream to out, rewritten by a portableRewriter with
// exportRules() when portable.
base::Result<dumpStats> copyDump(const ByteSink& out, const ByteSource& in, bool portable);

// mariadb-dump, else mysqldump, on the search path; not_configured.
base::Result<std::string> dumpBinary();
// The nine options every dump of a customer database runs with.
std::vector<std::string> dumpOptions();

struct WrittenDump {
  dumpStats stats;
  int64_t size = 0;
};
// Dumps the database in the node's own form (dbserver::dumpDatabase: the
// dump program for its tables and rows, her objects written by the node
// from the server's text, the whole within the bound of every dump of it;
// a dump of no database, so that it loads into any),
// its programs in `cgroups` (her slice), into a file of root's; then copies
// that into a new file `temp` of the open folder dirfd (O_EXCL, never
// through a link), gzip-compressed and rewritten as asked by this
// program's dump filter in the same groups, owned by uid:gid with mode 0600.
base::Result<WrittenDump> writeDump(std::string_view database, int dirfd, const std::string& temp, bool gzip,
                                    bool portable, int uid, int gid, const std::vector<std::string>& cgroups = {});

// "<program> dump-filter [--gzip] [--portable]": the standard input copied
// to the standard output as copyDump does, gzip-compressed with --gzip; its
// counters and notes then on one JSON line on the standard error.
inline constexpr std::string_view kDumpFilterWord = "dump-filter";
base::Error RunDumpFilter(const std::vector<std::string>& args);

// One of the account's own backup destinations as the export copies to it.
// The customer backups are built on this subsystem: they fill the hook from
// their registration.
struct ExportRemote {
  std::vector<std::string> env;  // defines the rclone remote
  std::string root;              // the remote's root
  // The names rclone may resolve, each to the addresses checked before
  // (sys::Command::resolve_only); empty: any.
  std::vector<std::pair<std::string, std::string>> resolve;
};
struct ExportDest {
  std::string Name;
  std::string Location;  // for people
  std::function<base::Result<ExportRemote>()> remote;
};
struct ExportDestHooks {
  // The stored destination of the name, allowed by the account's allowance
  // and reachable; their failures otherwise (not_found on dest for an
  // unknown name).
  std::function<base::Result<ExportDest>(const state::NodeState& node, const state::Account& account,
                                         std::string_view name)>
      resolve;
};
ExportDestHooks& exportDestHooks();

// rclone copyto of the finished file to <root>/db/<file>, run as the
// account `user` (uid:gid) as every program of hers runs
// (sys::runAsAccountUser): in her slice, and in her cage on a node that
// isolates accounts.
base::Error uploadExport(opreg::Ctx& ctx, const std::string& local, const std::string& file, const ExportDest& dest,
                         const std::string& user, int uid, int gid);

// <database>-<YYYYMMDDTHHMMSSZ>.sql[.gz] for the time given in Unix seconds.
std::string exportFileName(std::string_view database, int64_t unixSeconds, bool gzip);

base::Result<DBExportView> dbExport(opreg::Ctx& ctx, const DBExportParams& p);
// db.export.
void registerDBExport();

}  // namespace kelvra::db
