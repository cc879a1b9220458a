// One customer database in detail (db.detail): character set, size and
// reclaimable space, what it holds, its engines, whether REPAIR applies,
// health findings and every table. Measurements are cached for 600 seconds
// in /var/cache/kelvra/db-detail/<name>.json (dbDetailPath); maintenance and
// import share the measurement and the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::db {

struct DBTableView {
  std::string Name;
  std::string Type = "table";  // "table" or "view"
  std::string Engine;
  int64_t Rows = 0;
  int64_t SizeBytes = 0;
  int64_t DataFree = 0;
  std::string Collation;
  bool Repairable = false;
  bool NoPrimaryKey = false;
};
KV_RECORD(DBTableView, KV_FIELD(Name, R"~(json:"name")~"), KV_FIELD(Type, R"~(json:"type")~"),
          KV_FIELD(Engine, R"~(json:"engine,omitempty")~"), KV_FIELD(Rows, R"~(json:"rows")~"),
          KV_FIELD(SizeBytes, R"~(json:"size_bytes")~"), KV_FIELD(DataFree, R"~(json:"data_free,omitempty")~"),
          KV_FIELD(Collation, R"~(json:"collation,omitempty")~"), KV_FIELD(Repairable, R"~(json:"repairable,omitempty")~"),
          KV_FIELD(NoPrimaryKey, R"~(json:"no_primary_key,omitempty")~"));

struct DBDetailView {
  std::string Name;
  std::string Account;
  std::string Charset;
  std::string Collation;
  int64_t SizeBytes = 0;
  int64_t SizeMB = 0;
  int64_t FreeBytes = 0;
  int64_t Tables = 0, Views = 0, Routines = 0, Triggers = 0, Events = 0;
  std::vector<std::string> Engines;
  bool RepairSupported = false;
  int64_t FragmentedTables = 0;
  std::vector<std::string> NoPrimaryKeyTables;
  int64_t LegacyEngineTables = 0;
  std::vector<DBTableView> TableList;
  std::string MeasuredAt;
  bool Cached = false;
  std::string Text() const;
};
KV_RECORD(DBDetailView, KV_FIELD(Name, R"~(json:"name")~"), KV_FIELD(Account, R"~(json:"account,omitempty")~"),
          KV_FIELD(Charset, R"~(json:"charset,omitempty")~"), KV_FIELD(Collation, R"~(json:"collation,omitempty")~"),
          KV_FIELD(SizeBytes, R"~(json:"size_bytes")~"), KV_FIELD(SizeMB, R"~(json:"size_mb")~"),
          KV_FIELD(FreeBytes, R"~(json:"free_bytes")~"), KV_FIELD(Tables, R"~(json:"tables")~"),
          KV_FIELD(Views, R"~(json:"views")~"), KV_FIELD(Routines, R"~(json:"routines")~"),
          KV_FIELD(Triggers, R"~(json:"triggers")~"), KV_FIELD(Events, R"~(json:"events")~"),
          KV_FIELD(Engines, R"~(json:"engines,omitempty")~"), KV_FIELD(RepairSupported, R"~(json:"repair_supported")~"),
          KV_FIELD(FragmentedTables, R"~(json:"fragmented_tables")~"),
          KV_FIELD(NoPrimaryKeyTables, R"~(json:"no_primary_key_tables,omitempty")~"),
          KV_FIELD(LegacyEngineTables, R"~(json:"legacy_engine_tables")~"),
          KV_FIELD(TableList, R"~(json:"table_list")~"), KV_FIELD(MeasuredAt, R"~(json:"measured_at,omitempty")~"),
          KV_FIELD(Cached, R"~(json:"cached")~"));

struct DBDetailParams {
  std::string Name;
  std::string Account;
  bool Refresh = false;
};
KV_RECORD(DBDetailParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the database belongs to")~"),
          KV_FIELD(Refresh, R"~(json:"refresh" cli:"refresh" doc:"Measure now instead of serving the cached measurement")~"));

// The present time for measurements and cache ages; tests replace it.
extern base::Time (*detailClock)();

// The decimal 64-bit integer of the trimmed text, or 0.
int64_t parseInt64(std::string_view s);
// Whether a table's free space is worth an optimisation: at least 1 MiB and
// at least a fifth of size plus free space.
bool fragmented(int64_t size, int64_t free);

// Measures the database (no account, not cached, measured_at now), or the
// engine client's error.
base::Result<DBDetailView> measureDBDetail(std::string_view name);
// A cached view of that name at most 600 s old, marked cached; else nothing.
std::optional<DBDetailView> readDBDetailCache(std::string_view name);
// Stores the view under its name; failures are ignored.
void writeDBDetailCache(const DBDetailView& view);

base::Result<DBDetailView> dbDetail(opreg::Ctx& ctx, const DBDetailParams& p);
// db.detail.
void registerDBDetail();

}  // namespace kelvra::db
