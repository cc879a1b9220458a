// The database pass of a live migration: one database of the source into
// one that already exists here and belongs to the account, proved by exact
// row counts taken on both sides, as the body of a "db" step; and the layer
// that reads the source's database server, over SSH with the source's own
// client or from here over TCP.
//
// The source's SQL never runs with the node's rights: it is loaded by a
// login of its own for that one database (kvr_lm_ and twelve hex digits of
// the SHA-256 of its name, @localhost), which may do everything in that
// database and nothing else, gets a fresh password for each restore and is
// locked again afterwards (kept, so the definer of what the dump creates
// keeps its rights there). Every DEFINER clause of the stream goes, by the
// customer databases' own rule in any letter case, so what the dump creates
// has the restore login as its definer and a view runs as SQL SECURITY
// INVOKER; the client runs with --local-infile=0 and, where it has it,
// --sandbox.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "imports/ssh.hpp"
#include "livemig/conn.hpp"
#include "livemig/step.hpp"

namespace kelvra::livemig {

struct liveDBJob {
  std::string Source;
  std::string Dest;
  std::string Pass;
  std::string Transport;  // empty, "auto", "ssh" or "mysql"
  bool Freeze = false;
  base::Duration Timeout{7200 * base::Duration::Second};
  bool DryRun = false;
};

using countMap = std::map<std::string, int64_t>;

base::Error syncDatabase(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                         LiveStepResult& result, const liveDBJob& job);

base::Error requireLocalDatabase(std::string_view name);
base::Result<std::string> sourceQuery(const liveCredentials& creds, std::string_view transport, std::string_view query);
base::Result<std::string> sshMySQLQuery(const liveCredentials& creds, std::string_view query);
std::string sourceClientFlags(const liveCredentials& creds);
Captured2 sshRunWithSecret(const liveCredentials& creds, std::string_view command, std::string_view secret,
                           base::Duration limit);
base::Result<countMap> sourceEngines(const liveCredentials& creds, std::string_view transport, std::string_view db);
base::Result<countMap> sourceRowCounts(const liveCredentials& creds, std::string_view transport, std::string_view db);
std::string countQuery(std::string_view db, const std::vector<std::string>& tables);
// The counts; "counted %d of %d tables" when some table is missing.
base::Result<countMap> parseCountRows(const std::vector<std::string>& tables, std::string_view output);
base::Result<countMap> localRowCounts(std::string_view db);
std::string compareRowCounts(const countMap& source, const countMap& local);

// Every DEFINER clause of one statement taken out (db::definerRules: in the
// statement's syntax, never in its data; whatever its letter case; a view's
// comment keeps SQL SECURITY INVOKER); how many were.
int64_t rewriteDefiners(std::string& line);

// The dump as it streams from the source: SQL text, decompressed.
class sourceDump {
 public:
  virtual ~sourceDump() = default;
  // Up to n bytes; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the dump's processes now (the restore stopped early).
  virtual void Kill() = 0;
  // Waits for the dump; its failure as "<wait error> — <first line of its
  // standard error>", the standard error written to the log.
  virtual base::Error Close(stepLog& log) = 0;
};
base::Result<std::unique_ptr<sourceDump>> openSourceDump(stepLog& log, const liveCredentials& creds,
                                                         std::string_view transport, std::string_view db,
                                                         bool lockWindow);

// The login that loads dumps into `dest`: kvr_lm_<12 hex digits>.
std::string restoreLogin(std::string_view dest);
// The client runs with the account's uid and gid (`owner`, when given), so
// its own commands in a dump run with no more than the account's rights.
base::Error restoreDump(stepLog& log, sourceDump& dump, std::string_view dest, base::Duration limit,
                        std::string_view owner = {});

}  // namespace kelvra::livemig
