// The log viewer's source catalogue and the `logs.sources` operation: the
// ten sources, what each is read for, whether it covers the whole machine,
// whether it lives in the journal, where its levels come from, and how long
// the node keeps its lines (from logrotate's and journald's configuration).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::telemetry {

struct logSourceSpec {
  std::string Target;  // "domain", "account", "unit", "task" or "" (the node)
  bool NodeWide = false;
  bool Journal = false;
  std::string LevelFrom;
  std::string Summary;
};

// The catalogue, built on first use and read-only after that.
const std::map<std::string, logSourceSpec, std::less<>>& logSources();
// The source names in catalogue order, and joined with ",".
const std::vector<std::string>& logSourceOrder();
const std::string& logSourceNames();

// logrotate's policy for the node's logs in words (or ""), and journald's
// (never empty).
std::pair<std::string, std::string> readLogRotation();
std::string readLogrotatePolicy();
std::string readJournaldPolicy();
// The retention text of a source given the two policy texts.
std::string retentionOf(std::string_view source, const std::string& logrotate, const std::string& journald);

std::vector<std::string> allDomainNames();
std::vector<std::string> allAccountNames();
std::vector<std::string> suggestedUnits(const state::NodeState& node);
std::vector<std::string> examplePaths(std::string_view source, const state::NodeState& node, std::string_view user,
                                      const std::vector<std::string>& domains);

struct LogSourceInfo {
  std::string Name;
  std::string Summary;
  std::string Target;
  std::vector<std::string> Targets;
  bool AdminOnly = false;
  std::string LevelFrom;
  std::vector<std::string> Paths;
  std::string Retention;
};
KV_RECORD(LogSourceInfo, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Summary, R"(json:"summary")"),
          KV_FIELD(Target, R"(json:"target,omitempty")"), KV_FIELD(Targets, R"(json:"targets,omitempty")"),
          KV_FIELD(AdminOnly, R"(json:"admin_only,omitempty")"), KV_FIELD(LevelFrom, R"(json:"level_from")"),
          KV_FIELD(Paths, R"(json:"paths,omitempty")"), KV_FIELD(Retention, R"(json:"retention,omitempty")"));

struct LogSourcesView {
  std::string Node;
  std::vector<LogSourceInfo> Sources;
  base::Time At;
  std::string Text() const;
};
KV_RECORD(LogSourcesView, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Sources, R"(json:"sources")"),
          KV_FIELD(At, R"(json:"at")"));

struct LogSourcesParams {
  std::string Account;
};
KV_RECORD(LogSourcesParams,
          KV_FIELD(Account, R"(json:"account" cli:"account" validate:"username" doc:"Only what this hosting account may read")"));

base::Result<LogSourcesView> logsSources(opreg::Ctx& ctx, const LogSourcesParams& p);

}  // namespace kelvra::telemetry
