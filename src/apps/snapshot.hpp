// Application restore points: one directory each below
// /var/lib/kelvra/apps/snapshots, named by its id, holding snapshot.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::apps {

struct AppSnapshot {
  std::string ID;
  std::string Instance;
  std::string App;
  std::string Account;
  base::Time CreatedAt;
  std::string Reason;
  std::string Root;
  std::string CopyMode;
  std::vector<std::string> Paths;
  std::vector<std::string> Excluded;
  std::string Database;
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::string Note;
};
KV_RECORD(AppSnapshot, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Instance, R"(json:"instance")"),
          KV_FIELD(App, R"(json:"app")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(Reason, R"(json:"reason")"),
          KV_FIELD(Root, R"(json:"root")"), KV_FIELD(CopyMode, R"(json:"copy_mode")"),
          KV_FIELD(Paths, R"(json:"paths,omitempty")"), KV_FIELD(Excluded, R"(json:"excluded,omitempty")"),
          KV_FIELD(Database, R"(json:"database,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(Files, R"(json:"files")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

// /var/lib/kelvra/apps/snapshots.
std::string appSnapshotsRoot();
// The same file-name rule as WordPress restore point ids.
bool appSafeID(std::string_view id);
base::Result<AppSnapshot> LoadAppSnapshot(std::string_view id);
// Every restore point (of one installation when instance is not empty),
// newest first; unreadable ones are skipped and a missing root lists none.
base::Result<std::vector<AppSnapshot>> ListAppSnapshots(std::string_view instance);

}  // namespace kelvra::apps
