// The record of one live migration: everything the node remembers about
// moving one account from a running source server, as
// /var/lib/kelvra/live-migrations/<id>/run.json. The record holds what the
// operator gave, the numbered steps with their logs, and the documents of the
// phases (discovery, plan, dry run, checklist, cutover); the phase itself is
// never stored but derived from which documents are present.
//
// Every id is checked as one safe path element before a path is made of it.
// A save writes a temporary file of its own (exclusive create, 0600),
// flushes it, renames it over run.json and flushes the directory, so two
// processes saving at once never mix their bytes and a crash never leaves an
// empty record. The last save wins: an operation that reloads, changes and
// saves a record another process may change at the same time does so inside
// withLiveLock. The record itself holds no lock; a caller running several
// steps of one migration in one process serialises StartStep, Finish and
// Save under a mutex of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::livemig {

struct LiveStep {
  int64_t Seq = 0;
  std::string Service;
  std::string Name;
  std::string Pass;
  std::string Tool;
  std::string State;  // "running", "done", "failed" or "partial"
  std::string Reason;
  std::string StartedAt;
  std::string FinishedAt;
  double Seconds = 0;
  std::map<std::string, int64_t> Counts;
  std::string Log;  // relative to the migration directory

  // Closes the step: state and reason as given, FinishedAt now, and the run
  // time rounded to the millisecond when StartedAt parses.
  void Finish(std::string_view state, std::string_view reason);
};
KV_RECORD(LiveStep, KV_FIELD(Seq, R"(json:"seq")"), KV_FIELD(Service, R"(json:"service")"),
          KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Pass, R"(json:"pass")"),
          KV_FIELD(Tool, R"(json:"tool,omitempty")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"), KV_FIELD(StartedAt, R"(json:"started_at,omitempty")"),
          KV_FIELD(FinishedAt, R"(json:"finished_at,omitempty")"), KV_FIELD(Seconds, R"(json:"seconds,omitempty")"),
          KV_FIELD(Counts, R"(json:"counts,omitempty")"), KV_FIELD(Log, R"(json:"log,omitempty")"));

struct LiveSite {
  std::string Domain;
  std::string Path;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string App;
  std::string Note;
};
KV_RECORD(LiveSite, KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(App, R"(json:"app,omitempty")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

struct LiveDatabase {
  std::string Name;
  int64_t Tables = 0;
  int64_t Rows = 0;
  int64_t Bytes = 0;
  std::vector<std::string> Engines;  // "InnoDB×12"
  std::string Note;
};
KV_RECORD(LiveDatabase, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Tables, R"(json:"tables,omitempty")"),
          KV_FIELD(Rows, R"(json:"rows,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(Engines, R"(json:"engines,omitempty")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

struct LiveMailbox {
  std::string Address;
  int64_t Folders = 0;
  int64_t Messages = 0;
  int64_t Bytes = 0;
  std::string Dest;
  std::string Note;
};
KV_RECORD(LiveMailbox, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Folders, R"(json:"folders,omitempty")"),
          KV_FIELD(Messages, R"(json:"messages,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(Dest, R"(json:"dest,omitempty")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

struct LiveDiscovery {
  std::string At;
  std::string Method;  // "ssh" or "degraded"
  std::string Panel;
  std::string Home;
  std::vector<LiveSite> Sites;
  std::vector<LiveDatabase> Databases;
  std::vector<LiveMailbox> Mailboxes;
  std::vector<std::string> Zones;
  std::vector<std::string> Warnings;
  std::vector<std::string> Unsupported;
};
KV_RECORD(LiveDiscovery, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Method, R"(json:"method")"),
          KV_FIELD(Panel, R"(json:"panel,omitempty")"), KV_FIELD(Home, R"(json:"home,omitempty")"),
          KV_FIELD(Sites, R"(json:"sites,omitempty")"), KV_FIELD(Databases, R"(json:"databases,omitempty")"),
          KV_FIELD(Mailboxes, R"(json:"mailboxes,omitempty")"), KV_FIELD(Zones, R"(json:"zones,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Unsupported, R"(json:"unsupported,omitempty")"));

struct LivePlanFiles {
  std::string Source;  // absolute, on the source
  std::string Dest;    // relative to the account's home
  bool Hardlinks = false;
  bool Compress = false;
  bool Perms = false;  // rewrite modes to 755/644 after the transfer
  std::vector<std::string> Exclude;
};
KV_RECORD(LivePlanFiles, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Dest, R"(json:"dest")"),
          KV_FIELD(Hardlinks, R"(json:"hardlinks,omitempty")"), KV_FIELD(Compress, R"(json:"compress,omitempty")"),
          KV_FIELD(Perms, R"(json:"normalise_perms,omitempty")"), KV_FIELD(Exclude, R"(json:"exclude,omitempty")"));

struct LivePlanDB {
  std::string Source;
  std::string Dest;
};
KV_RECORD(LivePlanDB, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Dest, R"(json:"dest")"));

struct LivePlanMail {
  std::string Dest;
};
KV_RECORD(LivePlanMail, KV_FIELD(Dest, R"(json:"dest")"));

struct LivePlanZone {
  std::string Zone;
  std::string Server;
  bool Apply = false;
};
KV_RECORD(LivePlanZone, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Server, R"(json:"server,omitempty")"),
          KV_FIELD(Apply, R"(json:"apply,omitempty")"));

struct LivePlan {
  std::string At;
  std::vector<LivePlanFiles> Files;
  std::vector<LivePlanDB> DBs;
  std::vector<LivePlanMail> Mail;
  std::vector<LivePlanZone> Zones;
  std::vector<std::string> HTTP;  // host names compared between the servers
  std::string SourceIP;
  int64_t SourcePort = 0;
  int64_t Parallel = 0;
  std::string BWLimit;  // rsync's notation
  std::string ApprovedAt;
  std::string ApprovedBy;

  // No file, database, mail or zone entry (host names to compare do not
  // count).
  bool Empty() const;
};
KV_RECORD(LivePlan, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Files, R"(json:"files,omitempty")"),
          KV_FIELD(DBs, R"(json:"dbs,omitempty")"), KV_FIELD(Mail, R"(json:"mail,omitempty")"),
          KV_FIELD(Zones, R"(json:"zones,omitempty")"), KV_FIELD(HTTP, R"(json:"http,omitempty")"),
          KV_FIELD(SourceIP, R"(json:"source_ip,omitempty")"), KV_FIELD(SourcePort, R"(json:"source_port,omitempty")"),
          KV_FIELD(Parallel, R"(json:"parallel,omitempty")"), KV_FIELD(BWLimit, R"(json:"bwlimit,omitempty")"),
          KV_FIELD(ApprovedAt, R"(json:"approved_at,omitempty")"),
          KV_FIELD(ApprovedBy, R"(json:"approved_by,omitempty")"));

// Whether a plan moves nothing: absent, or empty.
bool Empty(const std::optional<LivePlan>& plan);

struct LiveDryRunItem {
  std::string Service;
  std::string Name;
  std::string Dest;
  std::string Status;  // "OK", "WARN" or "FAIL"
  std::string Detail;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Rows = 0;
  int64_t Messages = 0;
  int64_t Records = 0;
};
KV_RECORD(LiveDryRunItem, KV_FIELD(Service, R"(json:"service")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Dest, R"(json:"dest,omitempty")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(Files, R"(json:"files,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(Rows, R"(json:"rows,omitempty")"),
          KV_FIELD(Messages, R"(json:"messages,omitempty")"), KV_FIELD(Records, R"(json:"records,omitempty")"));

struct LiveDryRun {
  std::string At;
  std::vector<LiveDryRunItem> Items;
  std::map<std::string, int64_t> Totals;
  std::vector<std::string> Warnings;
  std::vector<std::string> Unsupported;
};
KV_RECORD(LiveDryRun, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Items, R"(json:"items,omitempty")"),
          KV_FIELD(Totals, R"(json:"totals,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Unsupported, R"(json:"unsupported,omitempty")"));

struct LiveCheck {
  std::string Resource;
  std::string Name;
  std::string Status;  // "OK", "WARN" or "FAIL"
  std::string Detail;
};
KV_RECORD(LiveCheck, KV_FIELD(Resource, R"(json:"resource")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct LiveChecklist {
  std::string At;
  std::vector<LiveCheck> Checks;
  bool OK = false;
};
KV_RECORD(LiveChecklist, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Checks, R"(json:"checks,omitempty")"),
          KV_FIELD(OK, R"(json:"ok")"));

struct LiveCutover {
  std::string ReadyAt;
  std::string TTLAdvice;
  std::string ConfirmedAt;
  std::string ConfirmedBy;
  std::string FinalisedAt;
  std::vector<LiveCheck> Certificates;
  std::vector<std::string> Decommission;
};
KV_RECORD(LiveCutover, KV_FIELD(ReadyAt, R"(json:"ready_at,omitempty")"),
          KV_FIELD(TTLAdvice, R"(json:"ttl_advice,omitempty")"),
          KV_FIELD(ConfirmedAt, R"(json:"confirmed_at,omitempty")"),
          KV_FIELD(ConfirmedBy, R"(json:"confirmed_by,omitempty")"),
          KV_FIELD(FinalisedAt, R"(json:"finalised_at,omitempty")"),
          KV_FIELD(Certificates, R"(json:"certificates,omitempty")"),
          KV_FIELD(Decommission, R"(json:"decommission,omitempty")"));

struct LiveMigration {
  std::string ID;
  std::string Account;
  std::string Label;
  std::string Host;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<std::string> Services;  // sorted set of "ssh", "ftp", "mysql", "imap"
  std::string PublicKey;
  std::string KeyFingerprint;
  bool KeepForDelta = false;
  std::string ExpiresAt;
  std::string WipedAt;
  std::vector<LiveStep> Steps;
  std::optional<LiveDiscovery> Discovery;
  std::optional<LivePlan> Plan;
  std::optional<LiveDryRun> DryRun;
  std::optional<LiveChecklist> Checklist;
  std::optional<LiveCutover> Cutover;

  // Sets UpdatedAt (here too) and writes run.json whole.
  base::Result<void> Save();

  bool HasService(std::string_view service) const;
  // Adds the name once, keeping the list sorted.
  void NoteService(std::string_view service);

  // Appends a running step numbered one above the greatest so far and
  // returns it. The reference lives until the next StartStep; a caller that
  // starts another step before this one finishes keeps the Seq and finds the
  // step again with Step.
  LiveStep& StartStep(std::string_view service, std::string_view name, std::string_view pass,
                      std::string_view tool);
  // The step numbered `seq`, or null.
  LiveStep* Step(int64_t seq);
  // The step of that service appended last, or null.
  LiveStep* LastStep(std::string_view service);
  // Marks steps still "running" that started at least `stale` before `now`
  // as interrupted ("partial"); returns how many it marked.
  int ReconcileSteps(base::Time now, base::Duration stale);

  // Whether ExpiresAt is a time and `now` is past it.
  bool CredentialsExpired(base::Time now) const;

  // "connect", "discover", "plan", "sync", "verify", "ready", "cutover" or
  // "done", from the documents present.
  std::string Phase() const;
  bool ReadyForCutover() const;
  // Opens the cutover document: the first readiness time stays, the advice
  // is replaced.
  void NoteReady(std::string_view ttl_advice);
};
KV_RECORD(LiveMigration, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Label, R"(json:"label,omitempty")"), KV_FIELD(Host, R"(json:"host,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(UpdatedAt, R"(json:"updated_at,omitempty")"),
          KV_FIELD(Services, R"(json:"services,omitempty")"), KV_FIELD(PublicKey, R"(json:"public_key,omitempty")"),
          KV_FIELD(KeyFingerprint, R"(json:"key_fingerprint,omitempty")"),
          KV_FIELD(KeepForDelta, R"(json:"keep_for_delta,omitempty")"),
          KV_FIELD(ExpiresAt, R"(json:"expires_at,omitempty")"), KV_FIELD(WipedAt, R"(json:"wiped_at,omitempty")"),
          KV_FIELD(Steps, R"(json:"steps,omitempty")"), KV_FIELD(Discovery, R"(json:"discovery,omitempty")"),
          KV_FIELD(Plan, R"(json:"plan,omitempty")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Checklist, R"(json:"checklist,omitempty")"), KV_FIELD(Cutover, R"(json:"cutover,omitempty")"));

// The time as the records write it: UTC, RFC 3339, whole seconds.
std::string liveStamp(base::Time t);

// /var/lib/kelvra/live-migrations and the places of one migration; none of
// these checks the id or creates anything.
std::string LiveMigrationsDir();
std::string LiveMigrationDir(std::string_view id);
std::string LiveMigrationLogDir(std::string_view id);
std::string LiveMigrationStateDir(std::string_view id);

// "lm-<unix seconds>-<6 hex digits>" from the cryptographic random source.
base::Result<std::string> NewLiveMigrationID();

// A new migration of `account` with a directory of its own: the directory
// is made with a plain mkdir, and an id whose directory exists already is
// drawn again, so a new migration never takes over another's files. The
// record (ID, Account, CreatedAt) is saved before it is returned.
base::Result<LiveMigration> CreateLiveMigration(std::string_view account);

// Not found ("live migration %q does not exist") when run.json is missing.
base::Result<LiveMigration> LoadLiveMigration(std::string_view id);
// Every loadable record, newest first; what does not load is skipped.
base::Result<std::vector<LiveMigration>> ListLiveMigrations();
// Deletes the migration's whole directory; not found when it is missing.
base::Result<void> RemoveLiveMigration(std::string_view id);

// Runs `fn` holding the migration's own lock (an flock on a file in its
// directory), so a load-change-save inside it loses no other process's
// change made the same way. Not found when the migration's directory is
// missing. Held only around short record changes, never while a transfer
// runs; not re-entrant (a nested call for the same migration waits forever).
base::Result<void> withLiveLock(std::string_view id, const std::function<base::Result<void>()>& fn);

// A change of the stored record that loses no other process's change:
// under withLiveLock the record is loaded afresh, `fn` changes it and it is
// saved; the saved record is returned. An error of `fn` leaves the file as
// it was.
base::Result<LiveMigration> changeLiveMigration(std::string_view id,
                                                const std::function<base::Result<void>(LiveMigration&)>& fn);

}  // namespace kelvra::livemig
