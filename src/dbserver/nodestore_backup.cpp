/*
 * Dumps the node's own databases to files, and loads such files back into the live store. Both
 * directions walk storeSchemas and share the names "<database>.sql" and "roundcube.db", so a name
 * changed on one side must change on the other. PostgreSQL data goes through pg_dump and psql,
 * while the webmail's SQLite store goes through the hooks of nodeStoreHooks. Restoring runs in a
 * fixed order: refusals, cluster install, one pass per database, webmail, reconcile.
 */
#include "dbserver/nodestore_backup.hpp"

#include <sys/stat.h>
#include <unistd.h>


#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_migrate.hpp"
#include "dbserver/pgclient.hpp"
#include "dbserver/sqlite.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"

namespace kelvra::dbserver {

std::string storeDumpDir() { return paths::At("/var/lib/kelvra/backup/node/store"); }

base::Error dumpNodeStore(const opreg::Ctx& ctx, const state::NodeState& node, bool dryRun) {
  if (!node.StoreMigrated()) return {};
  const std::string dir = storeDumpDir();
  if (dryRun) {
    ctx.Logf("would dump the node store to %s", dir);
    return {};
  }
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  for (const std::string& database : storeSchemas(node)) {
    // Runs as the postgres system user over the local socket. The output is held in memory and
    // written only once pg_dump has succeeded, so a failed run leaves that database's earlier file
    // in place.
    auto dump = sys::RunInput("", "runuser",
                              {"-u", "postgres", "--", pgClient("pg_dump"), "--clean", "--if-exists", "--no-owner",
                               "--no-privileges", "-h", "/var/run/postgresql", "-d", database});
    if (!dump) return base::Errorf("dumping %s: %w", database, dump.error());
    const std::string file = dir + "/" + database + ".sql";
    if (auto w = base::WriteFileAtomic(file, *dump, 0600); !w) return w.error();
    ctx.Logf("dumped %s to %s", database, file);
  }
  const std::string live = paths::At(kWebmailStore);
  // A mail node without a webmail store is no error: the step ends here with the SQL dumps alone.
  if (!node.HasRole("mail") || ::access(live.c_str(), F_OK) != 0) return {};
  const std::string copy = dir + "/roundcube.db";
  ::unlink(copy.c_str());
  const NodeStoreSchemaHooks& hooks = nodeStoreHooks();
  // An unset hook counts as a failure, so a backup cannot pass as complete without the webmail's
  // data.
  if (base::Error err = hooks.WebmailCopy ? hooks.WebmailCopy(ctx, copy)
                                          : base::Errorf("this build cannot copy the webmail's store"))
    return base::Errorf("copying the webmail database: %w", err);
  ctx.Logf("copied the webmail database to %s", copy);
  return {};
}

base::Result<NodeStoreRestoreView> nodeStoreRestore(opreg::Ctx& ctx, const NodeStoreRestoreParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->StoreMigrated())
    return base::Fail(opreg::Fail("not_migrated", "",
                                  "this node serves its own schemas from the customer engine; restore those from a "
                                  "node snapshot's database dumps, one at a time: kelvctl backup restore node "
                                  "--snapshot <id> --databases <schema>"));
  NodeStoreRestoreView view{.From = p.From.empty() ? storeDumpDir() : p.From};
  struct stat st {};
  if (::stat(view.From.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(opreg::Fail("not_found", "from", base::Sprintf("no store dumps at %s", view.From)));
  // Asked only after the directory was found, so the prompt names a dump that exists.
  if (!p.Confirm)
    return base::Fail(opreg::Fail("confirm_required", "confirm",
                                  base::Sprintf("this replaces the live mail and DNS data of this node with the dump in "
                                                "%s. Re-run with --confirm",
                                                view.From)));
  if (base::Error err = storeInstall([&ctx](const std::string& line) { ctx.Logf("%s", line); })) return base::Fail(err);
  const NodeStoreSchemaHooks& hooks = nodeStoreHooks();
  for (const std::string& database : storeSchemas(*node)) {
    const std::string file = view.From + "/" + database + ".sql";
    auto dump = base::ReadFile(file);
    // Skipping comes before storeEnsureSchema, so a database without a dump is neither created nor
    // altered here.
    if (!dump) {
      view.Skipped.push_back(base::Sprintf("%s (no dump at %s)", database, file));
      continue;
    }
    const bool dns = database == "kelvra_dns";
    // The dump is made without --create and holds no CREATE DATABASE, so the database must exist
    // before psql connects to it.
    if (base::Error err = storeEnsureSchema(ctx, database)) return base::Fail(err);
    if (auto loaded = psqlSuperWith(database, *dump); !loaded)
      return base::Fail(base::Errorf("loading %s: %w", database, loaded.error()));
    auto log = [&](const std::string& line) { ctx.Logf("%s", line); };
    // Granting has to follow the load: --clean drops the old tables together with their grants,
    // and --no-privileges keeps grants out of the dump. Only kelvra_dns gets write access.
    base::Error err = dns ? storeGrantWrite(database, database, log) : storeGrantReadOnly(database, database, log);
    if (err) return base::Fail(err);
    view.Restored.push_back(database);
    ctx.Logf("loaded %s from %s", database, file);
  }
  if (node->HasRole("mail")) {
    const std::string copy = view.From + "/roundcube.db";
    // A missing copy is listed as skipped, but a failed restore returns at once; databases loaded
    // above stay loaded.
    if (::stat(copy.c_str(), &st) != 0)
      view.Skipped.push_back(base::Sprintf("roundcube (no copy at %s)", copy));
    else if (base::Error err = hooks.WebmailRestore ? hooks.WebmailRestore(ctx, copy)
                                                     : base::Errorf("this build cannot restore the webmail's store"))
      return base::Fail(err);
    else
      view.Restored.push_back("roundcube");
  }
  // Runs even when everything was skipped and Restored is empty.
  if (base::Error err = hooks.Reconcile(ctx, *node)) return base::Fail(err);
  return view;
}

// Entries each start with a line feed, so the text ends without one: From "/d" and Restored
// {"kelvra_dns"} give two lines, the second "  restored   kelvra_dns".
std::string NodeStoreRestoreView::Text() const {
  std::string out = base::Sprintf("[kelvra] node store restored from %s", From);
  for (const auto& r : Restored) out += "\n  restored   " + r;
  for (const auto& s : Skipped) out += "\n  skipped    " + s;
  return out;
}

}  // namespace kelvra::dbserver
