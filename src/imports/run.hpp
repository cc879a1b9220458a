// The record of a bulk import run, /var/lib/kelvra/migrations/<run>/run.json:
// where the accounts of one source server stand, so that an interrupted run
// can be resumed and the run views can show it. The run's directory also
// holds each account's staging space (payload/<user>) and its report
// (reports/<user>.json).
//
// A record is loaded by the operation that uses it and written back whole;
// nothing keeps it between operations. Its writers (a server import for its
// whole call, a run's removal) hold the migration runner lock (below), and
// a save replaces run.json by a rename after flushing it, so a reader sees
// one whole version and a power cut never leaves an empty record. Inside one run the runner serialises its
// changes and saves under a lock of its own; the record holds none.
//
// Every run id is checked as one path element (state::validRunID) before a
// path is made of it. The directory "uploads" beside the runs belongs to the
// staged uploads and is never a run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "homedoor/door.hpp"
#include "opreg/message.hpp"

namespace kelvra::imports {

struct MigrationAccount {
  std::string User;  // the name on the source (Plesk: the subscription's main domain)
  std::string Creator;
  std::string Domain;
  std::string Ref;    // the source's own reference, handed back to it unchanged
  std::string State;  // "pending", "skipped", "running", "presynced", "done" or "failed"
  std::string Status;  // "OK", "WARN" or "FAIL" once there is an outcome
  std::string Reason;
  std::vector<opreg::Message> ReasonMsgs;
  std::map<std::string, int64_t> Counts;
  int64_t Attempts = 0;
  int64_t Bytes = 0;
  std::string StartedAt;
  std::string FinishedAt;
  double Seconds = 0;
  std::string Report;  // the path of the account's report file
};
KV_RECORD(MigrationAccount, KV_FIELD(User, R"(json:"user")"), KV_FIELD(Creator, R"(json:"creator,omitempty")"),
          KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(Ref, R"(json:"ref,omitempty")"),
          KV_FIELD(State, R"(json:"state")"), KV_FIELD(Status, R"(json:"status,omitempty")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"), KV_FIELD(ReasonMsgs, R"(json:"reason_msgs,omitempty")"),
          KV_FIELD(Counts, R"(json:"counts,omitempty")"), KV_FIELD(Attempts, R"(json:"attempts,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(StartedAt, R"(json:"started_at,omitempty")"),
          KV_FIELD(FinishedAt, R"(json:"finished_at,omitempty")"), KV_FIELD(Seconds, R"(json:"seconds,omitempty")"),
          KV_FIELD(Report, R"(json:"report,omitempty")"));

struct MigrationRun {
  std::string ID;
  std::string Source;  // as the creating call named it: an SSH target or a directory
  std::string Mode;
  std::string State;  // "running", "done", "presync", "planned" or "failed"
  std::string Platform;  // empty reads as "directadmin"
  bool Presync = false;
  bool DryRun = false;
  std::map<std::string, std::string> Options;
  int64_t Parallel = 0;
  std::string CreatedAt;
  std::string StartedAt;
  std::string FinishedAt;
  std::vector<MigrationAccount> Accounts;  // written as null when empty

  // Writes run.json (through run.json.tmp, flushed) in the run's directory,
  // made 0700 with its parents when missing.
  base::Result<void> Save() const;
  // The first account of that exact name, or null.
  MigrationAccount* Account(std::string_view user);
  const MigrationAccount* Account(std::string_view user) const;
  // The accounts not "done", in record order.
  std::vector<MigrationAccount*> Remaining();
  // "accounts" and one count per outcome key ("ok", "warn", "fail",
  // "skipped", "presynced", "pending"); keys nobody adds to are absent.
  std::map<std::string, int64_t> Tally() const;
  std::string PlatformOr() const;
};
KV_RECORD(MigrationRun, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Platform, R"(json:"platform,omitempty")"), KV_FIELD(Presync, R"(json:"presync,omitempty")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"), KV_FIELD(Options, R"(json:"options,omitempty")"),
          KV_FIELD(Parallel, R"(json:"parallel,omitempty")"), KV_FIELD(CreatedAt, R"(json:"created_at")"),
          KV_FIELD(StartedAt, R"(json:"started_at,omitempty")"),
          KV_FIELD(FinishedAt, R"(json:"finished_at,omitempty")"), KV_FIELD(Accounts, R"(json:"accounts")"));

// /var/lib/kelvra/migrations.
std::string MigrationsDir();
// "m-<unix seconds>-<6 hex digits>", or "migration id: %w".
base::Result<std::string> NewMigrationID();
// /var/lib/kelvra/migrations/<run> (the id unchecked: callers validate).
std::string MigrationRunDir(std::string_view run);
std::string MigrationReportDir(std::string_view run);
std::string MigrationPayloadDir(std::string_view run, std::string_view user);

// The record; "migration run %q does not exist" (not found) when there is
// no run.json, "migration run %s: %w" when it does not decode.
base::Result<MigrationRun> LoadMigrationRun(std::string_view run);
// Every readable record, newest first; directories without a readable
// record are left out. A missing migrations directory lists nothing.
base::Result<std::vector<MigrationRun>> ListMigrationRuns();
// Deletes a run's directory with everything in it. Only a directory that
// holds run.json is a run: anything else answers as a missing run.
base::Result<void> RemoveMigrationRun(std::string_view run);

// The migration runner lock: one server import at a time on this node (two
// would share a run's record, and the work directory and backup queue of a
// source they both reach), and no run removed while one runs. An exclusive
// flock on <migrations>/.runner.lock, taken without waiting and held by the
// descriptor until it goes; conflict with `refusal` when another holder has
// it. Taken while the node write lock is held too, since it is never waited
// for.
base::Result<homedoor::Fd> TakeMigrationRunnerLock(std::string_view refusal);

// The current time in UTC to the second: "2026-12-16T17:00:00Z".
std::string utcNow();

}  // namespace kelvra::imports
