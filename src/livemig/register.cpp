#include "livemig/register.hpp"

#include "livemig/sources.hpp"
#include "opreg/registry.hpp"

namespace kelvra::livemig {

void registerMigrateEngine() {
  opreg::Register<MigrateSourceAddParams, MigrateSourceView>(
      {.Name = "migrate.source.add", .Summary = "Register a live-migration source and seal its credentials",
       .Method = "POST", .Path = "/v1/migrate/sources", .CLI = "migrate source add", .Mutates = true,
       .AIHidden = true, .CLIInput = migrateSourceCLIInput},
      [](opreg::Ctx& ctx, const MigrateSourceAddParams& p) { return migrateSourceAdd(&ctx, p); });
  opreg::Register<MigrateSourceListParams, MigrateSourceView>(
      {.Name = "migrate.source.list", .Summary = "List the live migrations on this node", .Method = "GET",
       .Path = "/v1/migrate/sources", .CLI = "migrate source list"},
      [](opreg::Ctx& ctx, const MigrateSourceListParams& p) { return migrateSourceList(&ctx, p); });
  opreg::Register<MigrateIDParams, MigrateSourceView>(
      {.Name = "migrate.source.show", .Summary = "Show one live migration, its steps and its credential state",
       .Method = "GET", .Path = "/v1/migrate/sources/{id}", .CLI = "migrate source show"},
      [](opreg::Ctx& ctx, const MigrateIDParams& p) { return migrateSourceShow(&ctx, p); });
}

}  // namespace kelvra::livemig
