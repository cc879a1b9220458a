// One step of a live migration: a numbered entry in the record with a log
// file of its own, run around a pass's body.
//
// runStep loads the migration and its account, opens the source credentials,
// records the step as "running", opens its log and calls the body with a
// step log whose context writes every line, redacted, to the file and on to
// the caller's own sinks. When the body returns, the step's state, reason,
// counts and tool go into the record, which is saved again.
//
// Redaction hides every source password, the SSH private key (whole) and the
// secrets minted during the run, in one pass over the text.
//
// A step log takes no lock: each line is one append to the step's own file.
// The record's changes (the step started, the step settled) are each a
// reload-change-save under the migration's lock, so steps of one migration
// running at once in several processes keep each other's entries and never
// share a number or a log; the lock is never held while the body runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/credentials.hpp"
#include "livemig/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::livemig {

struct LiveItem {
  std::string Name;
  std::string Status;  // "OK", "WARN" or "FAIL"
  std::string Detail;
  std::map<std::string, int64_t> Counts;
};
KV_RECORD(LiveItem, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(Counts, R"(json:"counts,omitempty")"));

struct LiveStepResult {
  std::string ID;
  std::string Account;
  std::string Service;  // "files", "db", "mail" or "dns"
  std::string Pass;     // "initial", "delta" or "final"
  std::string Tool;
  std::string State;  // "done", "failed" or "partial"
  std::vector<LiveItem> Items;
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> Warnings;
  // What a transfer left behind on the source, the first names of it and
  // "and <n> more" (all of it is named in the log).
  std::vector<std::string> NotCopied;
  std::string Log;  // relative to the migration directory
  double Seconds = 0;
  bool Resumable = false;
  bool OK = false;

  std::string Text() const;
};
KV_RECORD(LiveStepResult, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Service, R"(json:"service")"), KV_FIELD(Pass, R"(json:"pass")"),
          KV_FIELD(Tool, R"(json:"tool,omitempty")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Items, R"(json:"items,omitempty")"), KV_FIELD(Counts, R"(json:"counts,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"), KV_FIELD(NotCopied, R"(json:"not_copied,omitempty")"),
          KV_FIELD(Log, R"(json:"log,omitempty")"),
          KV_FIELD(Seconds, R"(json:"seconds,omitempty")"), KV_FIELD(Resumable, R"(json:"resumable,omitempty")"),
          KV_FIELD(OK, R"(json:"ok")"));

// The open log of one step. Its context (`ctx`) carries the caller's actor
// and two sinks that redact a line, write it with the time of day and hand
// it on to the caller's sink of the same kind. Not movable: the sinks point
// at it.
class stepLog {
 public:
  stepLog(const stepLog&) = delete;
  stepLog& operator=(const stepLog&) = delete;
  ~stepLog();

  // Appends "--- label ---", the redacted text without its trailing
  // newlines, and a newline; nothing once closed.
  void write(std::string_view label, std::string_view text);
  void Close();

  opreg::Ctx ctx;
  const std::string& path() const { return path_; }
  const liveCredentials* credentials() const { return creds_; }

 private:
  friend base::Result<std::unique_ptr<stepLog>> openStepLog(const opreg::Ctx* ctx, const LiveMigration& m,
                                                            const LiveStep& step, const liveCredentials* creds);
  stepLog() = default;
  void line(std::string_view text);

  int fd_ = -1;
  std::string path_;
  const liveCredentials* creds_ = nullptr;
};

// Makes the logs directory (0700), opens the step's log for appending
// (0600) and writes its header line.
base::Result<std::unique_ptr<stepLog>> openStepLog(const opreg::Ctx* ctx, const LiveMigration& m,
                                                   const LiveStep& step, const liveCredentials* creds);

using StepBody = std::function<base::Error(stepLog& log, LiveMigration& m, const state::Account& account,
                                           liveCredentials& creds, LiveStepResult& result)>;

// The result is filled once the step was recorded; an error before that
// gives an empty result and the body is never called. A failed final save
// is returned in place of the body's error.
std::pair<LiveStepResult, base::Error> runStep(const opreg::Ctx* ctx, std::string_view id, std::string_view service,
                                               std::string_view name, std::string_view pass, std::string_view tool,
                                               const StepBody& body);

// The body's error; a body that throws gives the exception's text as its
// error, so no transfer takes the operation down.
base::Error guardedBody(const std::function<base::Error()>& body);

// Settles step `seq` from the body's outcome: "failed" with the error's
// first line (redacted), "partial" with `partialReason` when the transfer
// can resume, else "done" unless an item failed; the step takes the
// result's counts and tool, the result the step's run time.
base::Result<void> finishLiveStep(LiveMigration& m, int64_t seq, LiveStepResult& r, const base::Error& err,
                                  const liveCredentials* creds, std::string_view partialReason);

// Appends a running step to the stored record under the migration's lock
// and brings `m` up to date with what was saved; the step's number.
base::Result<int64_t> startLiveStep(LiveMigration& m, std::string_view service, std::string_view name,
                                    std::string_view pass, std::string_view tool);
// Changes step `seq` of the stored record under the lock (the step of `m`
// is put back first when the stored record lost it), then the record itself
// with `also` when given, and brings `m` up to date.
base::Result<void> settleLiveStep(LiveMigration& m, int64_t seq, const std::function<void(LiveStep&)>& change,
                                  const std::function<void(LiveMigration&)>& also = nullptr);

struct LoadedLive {
  LiveMigration migration;
  state::Account account;
};
// The record, then its account (not_found on "account" when that fails).
base::Result<LoadedLive> loadLive(std::string_view id);

// The absolute destination inside /home/<user> (lexical: links under the
// home are not resolved), or invalid_parameter on "dest"; one whose last
// name is ".." is refused as well, for it names the directory above the one
// written.
base::Result<std::string> liveDest(const state::Account& account, std::string_view dest);
// "initial", "delta" or "final"; else invalid_parameter on "pass".
base::Error validLivePass(std::string_view pass);

// The most transfers a pass runs at once, and the most a single FTP mirror
// opens: as many as the bulk import moves accounts at once.
inline constexpr int64_t kMaxLiveTransfers = 16;
// n when above 0, else fallback; a larger number is taken as the most.
int64_t liveTransfers(int64_t n, int64_t fallback);

// Gives the tree to <owner>:<owner> (chown -R, which does not follow links)
// and, with `modes`, sets directories to 755 and files to 644. The two finds
// run as the owner, so a link the account swaps in meanwhile leads them
// nowhere the account could not already change.
base::Error normaliseTree(const opreg::Ctx* ctx, std::string_view owner, std::string_view dir, bool modes);

struct TreeCounts {
  int64_t files = 0;
  int64_t bytes = 0;
};
// Every entry that is not a directory, links not followed; what cannot be
// read is skipped.
TreeCounts treeCounts(std::string_view dir);
// "name value" pairs in byte order, joined by ", ".
std::string formatCounts(const std::map<std::string, int64_t>& counts);

// The lines of a text, each trimmed of white space (a carriage return
// too), blank ones dropped.
std::vector<std::string> splitLines(std::string_view text);

// The text with every secret of at least 3 bytes replaced by "***". The
// secrets in order: SSH password, SSH private key, FTP, MySQL, the IMAP
// passwords, then the minted ones. All are matched in one left-to-right pass;
// where several begin at one place the first in that order wins.
std::string redactSecrets(std::string_view text, const liveCredentials* creds);
// The first line of the text, trimmed, after redactSecrets: how a tool's or
// an error's words go into a detail, a note or a warning.
std::string redactedLine(std::string_view text, const liveCredentials* creds);
// The same over an explicit list (the order as above).
std::string redactSecretList(std::string_view text, const std::vector<std::string>& secrets);
// The secrets of the credentials in redaction order, shorter ones included.
std::vector<std::string> liveSecrets(const liveCredentials& creds);

}  // namespace kelvra::livemig
