/*
 * Loads and saves a single JSON record, keeping a file that does not exist (an empty optional)
 * apart from one that cannot be read or parsed (an error), so a damaged record is not mistaken for
 * a move that never happened.
 */
#include "state/cache_migration.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::state {

namespace {
std::string recordPath() { return paths::At("/var/lib/kelvra/cache-migration.json"); }
}  // namespace

base::Result<std::optional<CacheMigration>> LoadCacheMigration() {
  auto text = base::ReadFile(recordPath());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return std::optional<CacheMigration>();
    return base::Fail(text.error());
  }
  CacheMigration m;
  if (auto r = base::UnmarshalJSON(*text, m); !r) return base::Fail(r.error());
  return std::optional<CacheMigration>(std::move(m));
}

base::Error SaveCacheMigration(const CacheMigration& m) {
  auto w = base::WriteFileAtomic(recordPath(), base::ToJSON(m, {.indent = 2}) + "\n", 0600, {.dir_mode = 0755});
  // An empty Error means success.
  return w ? base::Error{} : w.error();
}

}  // namespace kelvra::state
