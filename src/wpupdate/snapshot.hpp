// WordPress restore points: one directory each below
// /var/lib/kelvra/wp/snapshots, named by its id, holding snapshot.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::wpupdate {

struct WPSnapshot {
  std::string ID;
  std::string Site;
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
KV_RECORD(WPSnapshot, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Site, R"(json:"site")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(CreatedAt, R"(json:"created_at")"),
          KV_FIELD(Reason, R"(json:"reason")"), KV_FIELD(Root, R"(json:"root")"),
          KV_FIELD(CopyMode, R"(json:"copy_mode")"), KV_FIELD(Paths, R"(json:"paths,omitempty")"),
          KV_FIELD(Excluded, R"(json:"excluded,omitempty")"), KV_FIELD(Database, R"(json:"database,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(Files, R"(json:"files")"),
          KV_FIELD(Note, R"(json:"note,omitempty")"));

// /var/lib/kelvra/wp/snapshots.
std::string snapshotsRoot();
// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", not beginning
// with "." and without "..".
bool wpSafeID(std::string_view id);
base::Result<WPSnapshot> LoadWPSnapshot(std::string_view id);
// Every restore point (of one site when site is not empty), newest first;
// unreadable ones are skipped and a missing root lists none.
base::Result<std::vector<WPSnapshot>> ListWPSnapshots(std::string_view site);

}  // namespace kelvra::wpupdate
