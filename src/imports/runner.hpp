// One pass of a bulk server import over the accounts of its run that are not
// done: every account a thread of its own behind a semaphore of the run's
// `Parallel` slots; fetched through the source (one fetch at a time for a
// serialised source), imported through the platform's single-account
// pipeline one account at a time, graded, reported, and every change of the
// account saved to the run record at once, so that an interrupted run is
// resumed from what is on disk.
//
// The pass runs beside the node write lock: an account's fetch, the reading
// and mapping of its backup, its verification and report change nothing of
// the node's; only its import's steps that do (from the checks of the
// account and its names to the reconcile) take the lock, as the server
// import, with the node record read again under it. Each account works on
// a node record of its own, loaded when its import begins.
//
// Locks: `apply_` is an account's turn, held from after its fetch until its
// import, report and staging removal are done, except while its import's
// changing steps wait for and hold the node write lock: the turn is given
// up first and taken back once the node is let go, so no thread waits for
// the node holding it, or for it holding the node. `source_` is held around
// the Fetch of a serialised source only; `mu_` guards the run record with
// the save that follows each change, and the notes and warnings;
// `progress_` the calls of the context's Count. The order is `apply_`
// before `mu_`; `source_` and `apply_` are never held together, and nothing
// else is taken under `mu_` or `progress_`.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "imports/bulk.hpp"
#include "imports/result.hpp"
#include "imports/run.hpp"
#include "imports/source.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"

namespace kelvra::imports {

// The reason line of an import result and its messages: at most three, then
// "import.reason.more" with the number left out. Nothing for no result.
std::pair<std::string, std::vector<opreg::Message>> reasonsOf(const ImportResult* r);
// "OK", "WARN" or "FAIL" for an import result; "OK" for none (a presync).
std::string statusOf(const ImportResult* r);
// One row per account of the run (no check rows), sorted by user.
std::vector<ImportRunAccount> summaryOf(const MigrationRun& run);
// Nil for a user that can name the account's staging directory and report:
// one plain path element without control characters.
base::Error usableAccountName(std::string_view user);

// Test-only: called with the account's name once its fetch is done and
// before its import begins, while the copy waits on this node; empty in the
// program.
std::function<void(const std::string& user)>& accountFetchedHook();

class runner {
 public:
  runner(opreg::Ctx& ctx, const importSource& src, MigrationRun& run, const fleetParams& p, importPipeline pipeline)
      : ctx_(ctx), src_(src), run_(run), p_(p), pipeline_(std::move(pipeline)) {}

  // Runs the pass and completes the result; a save at its start or its end
  // that fails is its error.
  base::Error pass(bool resumed, ImportRunResult& out);

  void migrateAll(const std::vector<MigrationAccount*>& todo);
  // One attempt at one account; its outcome is recorded, never raised.
  void one(MigrationAccount& a);
  // The import's result, none for a presync, or what ended the attempt.
  base::Result<std::optional<ImportResult>> migrate(MigrationAccount& a);
  commonImportParams accountCommon(const MigrationAccount& a);
  base::Result<std::string> writeAccountReport(const MigrationAccount& a, const ImportResult& r);

  // Applies the change to the account and saves the run, under mu_.
  template <class F>
  void mark(MigrationAccount& a, const F& change) {
    std::lock_guard lock(mu_);
    change(a);
    saveLocked();
  }
  void note(const std::string& text);
  void warn(const std::string& text);
  void warnMsg(const opreg::Message& m);

 private:
  void saveLocked();

  opreg::Ctx& ctx_;
  const importSource& src_;
  MigrationRun& run_;
  const fleetParams& p_;
  importPipeline pipeline_;
  std::mutex apply_, source_, mu_, progress_;
  std::vector<std::string> notes_, warnings_;
  std::vector<opreg::Message> warningMsgs_;
};

}  // namespace kelvra::imports
