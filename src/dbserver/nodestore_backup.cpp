#include "dbserver/nodestore_backup.hpp"

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore_migrate.hpp"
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
    auto dump = sys::RunInput("", "runuser",
                              {"-u", "postgres", "--", "pg_dump", "--clean", "--if-exists", "--no-owner",
                               "--no-privileges", "-h", "/var/run/postgresql", "-d", database});
    if (!dump) return base::Errorf("dumping %s: %w", database, dump.error());
    const std::string file = dir + "/" + database + ".sql";
    if (auto w = base::WriteFileAtomic(file, *dump, 0600); !w) return w.error();
    ctx.Logf("dumped %s to %s", database, file);
  }
  return {};
}

}  // namespace kelvra::dbserver
