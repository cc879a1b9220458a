// The certificate denylist operations and the security report:
// node.security.denylist (read), node.security.denylist.set (unlocked
// mutation writing /etc/kelvra/agent/revoked and its generation file) and
// node.security.report (the ledger of refused presentations and what the
// node does without a panel).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "state/security_ledger.hpp"

namespace kelvra::agent {

struct DenylistSetParams {
  std::string Serials;
  bool Clear = false;
  std::string Generation;
};
KV_RECORD(DenylistSetParams,
          KV_FIELD(Serials, R"(json:"serials" cli:"serial" doc:"Certificate serials, hexadecimal, comma separated")"),
          KV_FIELD(Clear, R"(json:"clear" cli:"clear" doc:"Write an empty list: nothing is revoked")"),
          KV_FIELD(Generation, R"(json:"generation" cli:"generation" doc:"The authority's digest of this list")"));

struct DenylistView {
  std::vector<std::string> Serials;
  std::string Generation;
  bool Applied = false;
  std::string Path;
  std::string Text() const;
};
KV_RECORD(DenylistView, KV_FIELD(Serials, R"(json:"serials")"), KV_FIELD(Generation, R"(json:"generation")"),
          KV_FIELD(Applied, R"(json:"applied")"), KV_FIELD(Path, R"(json:"path")"));

struct FailStaticView {
  bool Serving = true;
  std::string ConfigSource;
  std::optional<base::Time> ConfigChangedAt;
  int64_t TelemetryQueued = 0;
  std::string TelemetryRetention;
  std::string SelfDestruct;
};
KV_RECORD(FailStaticView, KV_FIELD(Serving, R"(json:"serving")"), KV_FIELD(ConfigSource, R"(json:"config_source")"),
          KV_FIELD(ConfigChangedAt, R"(json:"config_changed_at,omitempty")"),
          KV_FIELD(TelemetryQueued, R"(json:"telemetry_queued")"),
          KV_FIELD(TelemetryRetention, R"(json:"telemetry_retention")"),
          KV_FIELD(SelfDestruct, R"(json:"self_destruct")"));

struct SecurityReportView {
  std::vector<state::Refusal> Refusals;
  FailStaticView FailStatic;
  std::string Text() const;
};
KV_RECORD(SecurityReportView, KV_FIELD(Refusals, R"(json:"revoked_presentations")"),
          KV_FIELD(FailStatic, R"(json:"fail_static")"));

bool isHexSerial(std::string_view s);
base::Result<DenylistView> readDenylistAt(const std::string& list, const std::string& generation);
base::Result<DenylistView> applyDenylist(const std::string& list, const std::string& generation_path,
                                         const std::vector<std::string>& serials, const std::string& generation);
// The checked serial pieces of a set call (failures carry field "serials").
base::Result<std::vector<std::string>> denylistPieces(const DenylistSetParams& p);

// Registration: the report, then the two denylist operations.
void registerSecurityReport();
void registerSecurityDenylist();

}  // namespace kelvra::agent
