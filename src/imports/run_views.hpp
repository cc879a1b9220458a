// import.runs, import.run and import.run-remove: the bulk runs recorded on
// this node listed with a tally each, one shown account by account, and one
// deleted with everything it staged; with the command line's renderings of
// these results and of the server imports' ImportRunResult.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "imports/bulk.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::imports {

struct ImportRunParams {
  std::string Run;
};
KV_RECORD(ImportRunParams, KV_FIELD(Run, R"~(json:"run" arg:"1" doc:"Run id, as listed by kelvctl import runs")~"));

struct ImportRunsParams {};
KV_RECORD(ImportRunsParams);

struct ImportRunSummary {
  std::string RunID, Platform, Source, Mode, State, Created, Finished;
  std::map<std::string, int64_t> Counts;
};
KV_RECORD(ImportRunSummary, KV_FIELD(RunID, R"(json:"run_id")"), KV_FIELD(Platform, R"(json:"platform,omitempty")"),
          KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Created, R"(json:"created_at")"), KV_FIELD(Finished, R"(json:"finished_at,omitempty")"),
          KV_FIELD(Counts, R"(json:"counts")"));

struct ImportRunsResult {
  std::optional<std::vector<ImportRunSummary>> Runs;  // newest first; null when there is none

  std::string Text() const;
};
KV_RECORD(ImportRunsResult, KV_FIELD(Runs, R"(json:"runs")"));

struct ImportRunRemoveResult {
  std::string RunID;
  bool Removed = false;
};
KV_RECORD(ImportRunRemoveResult, KV_FIELD(RunID, R"(json:"run_id")"), KV_FIELD(Removed, R"(json:"removed")"));

base::Result<ImportRunsResult> importRuns(const opreg::Ctx* ctx);
base::Result<ImportRunResult> importRunShow(const opreg::Ctx* ctx, const ImportRunParams& p);
base::Result<ImportRunRemoveResult> importRunRemove(const opreg::Ctx* ctx, const ImportRunParams& p);

// "2 domains, 1 mailboxes": the content counts an account row shows.
std::string countsLine(const std::map<std::string, int64_t>& counts);
// "3 total, 2 ok, 1 skipped": a run's tally in the run list.
std::string tallyLine(const std::map<std::string, int64_t>& tally);

}  // namespace kelvra::imports
