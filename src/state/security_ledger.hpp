// The agent security ledger and the revoked-serial list.
//
// The ledger, /var/lib/kelvra/agent-security.json, records every revoked
// certificate presented to the node (first and latest time, count, latest
// remote address), at most 64 entries. The revoked-serial list,
// /etc/kelvra/agent/revoked, holds one serial per line with "#" comments.
// Serials are compared in NormaliseSerial's form (serial.hpp).
//
// Both files are replaced through base::WriteFileAtomic (base/files.hpp): a unique
// temporary, fsync'ed with its directory, renamed. One process-wide mutex
// guards each writer: `recordRefusalIn` from load to rename (so concurrent
// refusals keep each other's counts) and `WriteDenylist` around its write.
// Readers take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::state {

// One revoked certificate that was presented.
struct Refusal {
  std::string Serial;  // canonical
  std::string CommonName;
  std::string RemoteAddr;
  base::Time First;
  base::Time Last;
  int64_t Count = 0;
};
KV_RECORD(Refusal, KV_FIELD(Serial, R"(json:"serial")"), KV_FIELD(CommonName, R"(json:"common_name")"),
          KV_FIELD(RemoteAddr, R"(json:"remote_addr")"), KV_FIELD(First, R"(json:"first")"),
          KV_FIELD(Last, R"(json:"last")"), KV_FIELD(Count, R"(json:"count")"));

struct SecurityLedger {
  std::vector<Refusal> Refusals;
};
KV_RECORD(SecurityLedger, KV_FIELD(Refusals, R"(json:"revoked_presentations")"));

// The most entries the ledger keeps.
inline constexpr size_t kLedgerBound = 64;

// Records one presentation in /var/lib/kelvra/agent-security.json now (UTC).
base::Result<void> RecordRefusal(std::string_view serial, std::string_view common_name, std::string_view remote_addr);
// RecordRefusal's body with the ledger path and the time given. A ledger
// that cannot be read or parsed is replaced by a fresh one.
base::Result<void> recordRefusalIn(const std::string& path, std::string_view serial, std::string_view common_name,
                                   std::string_view remote_addr, base::Time at);
// The ledger at `path`; a missing file is an empty ledger.
base::Result<SecurityLedger> loadSecurityFrom(const std::string& path);
// Writes the ledger as two-space indented JSON and a line feed.
base::Result<void> writeSecurity(const std::string& path, const SecurityLedger& ledger);

// The serials of a list file, canonical, first occurrence kept, in file
// order. Never fails.
std::vector<std::string> ParseDenylist(std::string_view content);
// The three header lines, then each canonical serial once, ascending, "0"
// left out.
std::string RenderDenylist(const std::vector<std::string>& serials);
// Renders the serials and replaces the list file at `path` (mode 0644, its
// directory 0750) durably, under the list writer's mutex.
base::Result<void> WriteDenylist(const std::string& path, const std::vector<std::string>& serials);

}  // namespace kelvra::state
