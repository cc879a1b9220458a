// The fault journal and the snapshot store under the fault directory
// (/var/lib/kelvra/faults): one JSON-lines file of events per UTC day,
// events-<yyyy-mm-dd>.jsonl, appended to, and one JSON file per snapshot,
// snapshots/<id>.json, written in place. Directories 0700, files 0600.
//
// Writers run only inside the fault pass, under its lock; readers take no
// lock and skip what they catch half-written. Retention: a day file lives
// until its whole day lies more than 14 days back; at most 500 snapshots,
// none older than 14 days.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "telemetry/faults_capture.hpp"

namespace kelvra::telemetry {

struct FaultEvent {
  std::string ID;
  base::Time At;
  std::string Account;
  std::string Resource;
  int64_t Count = 0;
  int64_t Total = 0;
  int64_t Kills = 0;
  double ThrottledSeconds = 0;
  std::string SnapshotID;
  bool Damped = false;
};
KV_RECORD(FaultEvent, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(At, R"(json:"at")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Resource, R"(json:"resource")"), KV_FIELD(Count, R"(json:"count")"), KV_FIELD(Total, R"(json:"total")"),
          KV_FIELD(Kills, R"(json:"kills,omitempty")"),
          KV_FIELD(ThrottledSeconds, R"(json:"throttled_seconds,omitempty")"),
          KV_FIELD(SnapshotID, R"(json:"snapshot_id,omitempty")"), KV_FIELD(Damped, R"(json:"damped,omitempty")"));

// The fault directory; empty: /var/lib/kelvra/faults. Tests set their own.
std::string& faultDirSetting();
std::string faultDir();
std::string snapshotDir();
std::string snapshotPath(std::string_view id);
// The journal file of the time's UTC day.
std::string eventFile(base::Time at);

base::Error appendEvents(const std::vector<FaultEvent>& events, base::Time pass);
// limit outside 1..5000: 500. Newest first unless oldest.
base::Result<std::vector<FaultEvent>> List(base::Time since, std::string_view account, std::string_view resource,
                                           int64_t limit, bool oldest);
base::Error writeSnapshot(const FaultSnapshot& s);
base::Result<FaultSnapshot> ReadSnapshot(std::string_view id);
// 1 to 128 of [A-Za-z0-9._-], without "..".
bool validID(std::string_view id);
void prune(base::Time now);

}  // namespace kelvra::telemetry
