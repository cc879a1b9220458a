// import.directadmin-server, import.cpanel-server and import.plesk-server:
// every account of another panel's server (or a directory of its backups)
// migrated onto this node in one resumable run. The three differ only in
// their parameter records and two refusals; they share runFleetImport,
// which takes the migration runner lock (run.hpp), creates or resumes the
// run record, builds the migration source and either probes every account
// (a check) or hands the accounts still to do to the runner (runner.hpp).
// They run beside the node write lock; each account's changing steps take
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "imports/check.hpp"
#include "imports/run.hpp"
#include "imports/single.hpp"
#include "imports/source.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"

namespace kelvra::imports {

// The fields of the three server imports, in their order.
#define KV_SERVER_IMPORT_MEMBERS                                                                          \
  std::string Source, Mode, Accounts, Exclude, Reseller;                                                  \
  int64_t Limit = 0;                                                                                      \
  std::string Owner;                                                                                      \
  int64_t Parallel = 0;                                                                                   \
  std::string Resume;                                                                                     \
  bool Presync = false, Check = false, DryRun = false;                                                    \
  int64_t SSHPort = 0;                                                                                    \
  std::string SSHIdentity, SSHConfig, WorkDir, PHPDefault;                                                \
  bool PHPFallback = false, KeepIP = false, NoMail = false, NoDB = false, NoDNS = false;                   \
  std::string Report;

// The three parameter types expand one member macro, so they agree in names and types, and fleetOf
// can read any of them through a single template. They stay separate types because a KV_RECORD is
// bound to a type: each panel gets its own mode list, help texts and work directory default below.
struct ImportServerParams {
  KV_SERVER_IMPORT_MEMBERS
};
// Has Presync like its siblings, although importCPanelServer refuses it. Keeping the member lets
// the flag be parsed and answered with an explanation, and keeps fleetOf free of special cases.
struct ImportCPanelServerParams {
  KV_SERVER_IMPORT_MEMBERS
};
// Both Reseller and Presync exist here to be refused by importPleskServer with a reason of their
// own. Dropping either member would break fleetOf, which reads them by name.
struct ImportPleskServerParams {
  KV_SERVER_IMPORT_MEMBERS
};
#undef KV_SERVER_IMPORT_MEMBERS

// The most accounts a run has in flight at once.
inline constexpr int64_t kMaxParallel = 16;

// The platform-neutral form runFleetImport works on.
struct fleetParams {
  std::string Platform;  // "directadmin", "cpanel" or "plesk"
  // Accounts and Exclude hold the comma lists as typed; commaSet splits them when selectAccounts
  // needs them. Their names match in any case, while Reseller is compared exactly, so "res1" does
  // not match a creator spelled "Res1".
  std::string Source, Mode, Accounts, Exclude, Reseller;
  // Zero means not given for both. A Limit of 0 cuts nothing off. A Parallel of 0 becomes 2 on a
  // new run and leaves a resumed run at its recorded number; above kMaxParallel it is capped, so
  // 40 gives 16.
  int64_t Limit = 0, Parallel = 0;
  // The id of an earlier run. With it set, Source may stay empty, since the record names the
  // source; a Source that is given must equal the recorded one or the call fails with
  // source_mismatch.
  std::string Resume;
  // DryRun is held here for the run as a whole and again in Common for the account pipeline.
  // fleetOf sets both from one parameter; code that builds fleetParams by hand has to keep them
  // equal itself.
  bool Presync = false, Check = false, DryRun = false;
  // Zero means no port was given, and optionsOf then records none.
  int64_t SSHPort = 0;
  std::string SSHIdentity, SSHConfig, WorkDir;
  // The settings that travel on to an account's import unchanged in meaning, apart from Owner:
  // when it is empty here and in the run's recorded options, the runner works out an owner per
  // account from its creator.
  commonImportParams Common;
  // Where writeRunReport puts the run's result; an empty path writes nothing.
  std::string Report;
};

// Turns one panel's parameters into the neutral form. P needs no base class, just the member names
// of the macro above. The values are copied, so the result does not depend on the lifetime of p.
template <class P>
fleetParams fleetOf(std::string_view platform, const P& p) {
  // Designated initialisers must follow the order in which fleetParams declares its members, so
  // moving a member there means moving it here. A member left out compiles without an error and
  // keeps its default: a parameter added to the macro has no effect until it is passed on here as
  // well.
  return {.Platform = std::string(platform), .Source = p.Source, .Mode = p.Mode, .Accounts = p.Accounts,
          .Exclude = p.Exclude, .Reseller = p.Reseller, .Limit = p.Limit, .Parallel = p.Parallel,
          .Resume = p.Resume, .Presync = p.Presync, .Check = p.Check, .DryRun = p.DryRun, .SSHPort = p.SSHPort,
          .SSHIdentity = p.SSHIdentity, .SSHConfig = p.SSHConfig, .WorkDir = p.WorkDir,
          .Common = {.Owner = p.Owner, .DryRun = p.DryRun, .PHPDefault = p.PHPDefault, .PHPFallback = p.PHPFallback,
                     .KeepIP = p.KeepIP, .NoMail = p.NoMail, .NoDB = p.NoDB, .NoDNS = p.NoDNS},
          .Report = p.Report};
}

// One account's row in the result. State tells how far the run got with the account (pending,
// done, failed, skipped), Status how it turned out (OK, WARN, FAIL), and the two are independent:
// an import that ran to its end but returned a result that is not OK is "done" with "FAIL", while
// one that returned an error is "failed" with "FAIL".
struct ImportRunAccount {
  std::string User, Creator, Domain, State, Status, Reason;
  // The parts of Reason as keyed messages. Reason joins them into one line of text, so the two
  // have to be set together.
  std::vector<opreg::Message> ReasonMsgs;
  // What was imported, by kind, such as domains 2 and mailboxes 1.
  std::map<std::string, int64_t> Counts;
  double Seconds = 0;
  std::string Report;
  std::vector<ImportCheck> Checks;  // a check's probe rows only
};
// User and State carry no omitempty and so belong to the JSON of any row; the other fields are
// tagged to drop out when empty. A reader of the JSON must take a missing status or reason as
// empty, not as an error.
KV_RECORD(ImportRunAccount, KV_FIELD(User, R"(json:"user")"), KV_FIELD(Creator, R"(json:"creator,omitempty")"),
          KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Status, R"(json:"status,omitempty")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"),
          KV_FIELD(ReasonMsgs, R"(json:"reason_msgs,omitempty")"), KV_FIELD(Counts, R"(json:"counts,omitempty")"),
          KV_FIELD(Seconds, R"(json:"seconds,omitempty")"), KV_FIELD(Report, R"(json:"report,omitempty")"),
          KV_FIELD(Checks, R"(json:"checks,omitempty")"));

// What a server import returns for real runs, dry runs, presyncs and checks alike; the flags tell
// them apart, and Text picks its wording by them. State is the run's own, for instance "planned"
// after a dry run or "failed" when an account did not make it.
struct ImportRunResult {
  std::string RunID, Platform, Source, Mode, State;
  bool DryRun = false, Presync = false, Check = false, Resumed = false;
  std::string StartedAt, FinishedAt;
  double Seconds = 0;
  // An unset value and an empty vector are different things here, so test the optional before
  // reading it.
  std::optional<std::vector<ImportRunAccount>> Accounts;  // null when there is none
  // The tally by outcome, with the total under "accounts". Seven accounts of which four failed,
  // two are fine and one was left out give accounts 7, fail 4, ok 2, skipped 1. An outcome that
  // did not occur has no key, so look keys up with a default of zero.
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> Notes, Warnings;
  std::vector<opreg::Message> WarningMsgs;
  // Starts as false, so a result that is abandoned half filled reads as a failure.
  bool OK = false;

  // The command line's rendering and exit status (run_views.cpp).
  std::string Text() const;
  // Follows OK alone. A run whose accounts ended in warnings can still have OK set and then exits
  // with 0; scripts that care about warnings have to read Counts.
  int ExitCode() const { return OK ? 0 : 1; }
};
// The accounts and counts fields have no omitempty, so they keep their place in the JSON even when
// there is nothing to report, unlike notes and warnings.
KV_RECORD(ImportRunResult, KV_FIELD(RunID, R"(json:"run_id")"), KV_FIELD(Platform, R"(json:"platform,omitempty")"),
          KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"), KV_FIELD(Presync, R"(json:"presync,omitempty")"),
          KV_FIELD(Check, R"(json:"check,omitempty")"), KV_FIELD(Resumed, R"(json:"resumed,omitempty")"),
          KV_FIELD(StartedAt, R"(json:"started_at,omitempty")"),
          KV_FIELD(FinishedAt, R"(json:"finished_at,omitempty")"), KV_FIELD(Seconds, R"(json:"seconds,omitempty")"),
          KV_FIELD(Accounts, R"(json:"accounts")"), KV_FIELD(Counts, R"(json:"counts")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(WarningMsgs, R"(json:"warning_msgs,omitempty")"), KV_FIELD(OK, R"(json:"ok")"));

// An account the selection leaves in the run as "skipped".
struct skippedAccount {
  // The listing entry as the source gave it, kept whole because the run record also needs the
  // creator.
  importSourceAccount account;
  // The reason in plain text, for example "beyond --limit 3"; msg says the same by key, here
  // import.reason.beyondLimit with the argument 3.
  std::string why;
  opreg::Message msg;
};
// The outcome of selectAccounts, both lists in listing order. An account that --accounts does not
// name, or that belongs to another reseller, is in neither list; skipped is for accounts that were
// in question and then left out, so that the run record can show why.
struct accountSelection {
  std::vector<importSourceAccount> selected;
  std::vector<skippedAccount> skipped;
};

// The pipeline one account is imported through: the platform's own
// (runDAImport, runCPImport, runPleskImport) unless a test replaces it.
using importPipeline = std::function<base::Result<ImportResult>(
    opreg::Ctx& ctx, state::NodeState& node, std::string_view platform, std::string_view user,
    const importInput& in, const commonImportParams& common)>;
// Has the signature of importPipeline, so it can be stored in one. The node is passed by
// reference: the caller loads it and keeps it alive for the duration of the call.
base::Result<ImportResult> platformPipeline(opreg::Ctx& ctx, state::NodeState& node, std::string_view platform,
                                            std::string_view user, const importInput& in,
                                            const commonImportParams& common);

// What tests put around a run's pass: the pipeline, and a wrapper around
// the source the pass fetches from.
struct fleetSeams {
  // An empty function means no replacement. Calling an empty std::function throws, so it has to be
  // tested before use.
  importPipeline pipeline;
  // Takes over the source it is given and hands back the one to use in its place, which normally
  // owns the first. Empty leaves the source as it is.
  std::function<std::unique_ptr<importSource>(std::unique_ptr<importSource>)> wrapSource;
};

// The one of the three without a refusal of its own, as this panel can be presynced and its
// listing names the creator of an account.
base::Result<ImportRunResult> importDirectAdminServer(opreg::Ctx& ctx, const ImportServerParams& p);
// Refuses Presync with no_presync: an account arrives as one whole archive, so there is nothing to
// copy ahead and top up later.
base::Result<ImportRunResult> importCPanelServer(opreg::Ctx& ctx, const ImportCPanelServerParams& p);
// Refuses Presync for the same reason, and a given Reseller with invalid_parameter, because the
// owner hierarchy is known from the backups and not from the listing that the selection works on.
base::Result<ImportRunResult> importPleskServer(opreg::Ctx& ctx, const ImportPleskServerParams& p);

// While another server import holds the runner lock this fails with a conflict and creates no run
// record. That holds for a check and for a resume too, although a check changes nothing. The
// default for seams leaves both functions empty.
base::Result<ImportRunResult> runFleetImport(opreg::Ctx& ctx, const fleetParams& p, const fleetSeams& seams = {});
// The run and whether it was resumed.
base::Result<std::pair<MigrationRun, bool>> loadOrCreateRun(opreg::Ctx& ctx, const fleetParams& p);
// Returns a mode other than "auto" or blank just as given, even an unknown one; sourceFor is where
// a wrong mode is refused. For "auto" a source written as a path gives "dir". Otherwise cPanel
// gets "pkgacct" for root or a bare host name and "user" for another login, and the other two get
// "native".
std::string resolveMode(const fleetParams& p);
// Platform and mode come from the run record and not from p, so a resumed run keeps the way it
// began. A record with an empty platform counts as directadmin. A mode foreign to the platform
// fails with invalid/mode.
base::Result<std::unique_ptr<importSource>> sourceFor(const MigrationRun& run, const fleetParams& p,
                                                      const opreg::Ctx* ctx = nullptr);
// The options to keep in the run record, as text: a port of 2222 becomes "2222" and a set flag
// "true". What was not given has no entry, so that a resume can tell an unset option from a chosen
// one. Lists stay as typed, not split or lower-cased.
std::map<std::string, std::string> optionsOf(const fleetParams& p);
// Lower-case, trimmed, non-empty names; none for blank text.
std::optional<std::set<std::string>> commaSet(std::string_view text);
// The limit counts selected accounts, not listed ones, so accounts that are excluded and the
// panel's own admin do not use it up. With Exclude "user1" and Limit 3, a listing of admin and
// User0 to User9 selects User0, User2 and User3. An account both named and excluded is skipped.
accountSelection selectAccounts(const std::vector<importSourceAccount>& accounts, const fleetParams& p);
// The probe rows, one per account in record order, and whether all passed.
std::pair<std::vector<ImportRunAccount>, bool> checkAccounts(const opreg::Ctx* ctx, const importSource& src,
                                                             const MigrationRun& run);
// Nothing for an empty path; else two-space indented JSON and a line feed,
// mode 0644.
base::Error writeRunReport(const std::string& path, const ImportRunResult& r);

}  // namespace kelvra::imports

// Adjacent string literals are joined by the compiler, so each argument lands inside a quoted tag
// value such as doc:"...". An argument must therefore be a plain literal without a double quote in
// it, which would end the value early. The ~ delimiter is needed because some texts end in a
// parenthesis right before the closing quote, which would end an ordinary raw string. Source has
// an empty default so that --resume can be used without it.
#define KV_SERVER_IMPORT_FIELDS(source, modeEnum, mode, accounts, exclude, reseller, limit, parallel, resume,      \
                                presync, dryRun, workDir, workDirDoc, php, phpFallback)                           \
  KV_FIELD(Source, R"~(json:"source" arg:"1" default:"" doc:")~" source R"~(")~"),                                 \
      KV_FIELD(Mode, R"~(json:"mode" cli:"mode" default:"auto" enum:")~" modeEnum R"~(" doc:")~" mode R"~(")~"),  \
      KV_FIELD(Accounts, R"~(json:"accounts" cli:"accounts" doc:")~" accounts R"~(")~"),                          \
      KV_FIELD(Exclude, R"~(json:"exclude" cli:"exclude" doc:")~" exclude R"~(")~"),                              \
      KV_FIELD(Reseller, R"~(json:"reseller" cli:"reseller" doc:")~" reseller R"~(")~"),                          \
      KV_FIELD(Limit, R"~(json:"limit" cli:"limit" doc:")~" limit R"~(")~"),                                      \
      KV_FIELD(Owner, R"~(json:"owner" cli:"owner" validate:"username" doc:"Reseller on this node that owns every imported account (default: the source's own reseller when it exists here)")~"), \
      KV_FIELD(Parallel, R"~(json:"parallel" cli:"parallel" doc:")~" parallel R"~(")~"),                          \
      KV_FIELD(Resume, R"~(json:"resume" cli:"resume" doc:")~" resume R"~(")~"),                                  \
      KV_FIELD(Presync, R"~(json:"presync" cli:"presync" doc:")~" presync R"~(")~"),                              \
      KV_FIELD(Check, R"~(json:"check" cli:"check" doc:"Probe what the source allows and report it; migrate nothing")~"), \
      KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:")~" dryRun R"~(")~"),                                \
      KV_FIELD(SSHPort, R"~(json:"port" cli:"port" doc:"SSH port of the source")~"),                              \
      KV_FIELD(SSHIdentity, R"~(json:"identity" cli:"identity" doc:"Path to the private key to authenticate with (the key itself is never an argument)")~"), \
      KV_FIELD(SSHConfig, R"~(json:"ssh_config" cli:"ssh-config" doc:"ssh_config file to take the connection settings from")~"), \
      KV_FIELD(WorkDir, R"~(json:"work_dir" cli:"work-dir" default:")~" workDir R"~(" doc:")~" workDirDoc R"~(")~"), \
      KV_FIELD(PHPDefault, R"~(json:"php_default" cli:"php-default" doc:")~" php R"~(")~"),                       \
      KV_FIELD(PHPFallback, R"~(json:"php_fallback" cli:"php-fallback" doc:")~" phpFallback R"~(")~"),            \
      KV_FIELD(KeepIP, R"~(json:"keep_ip" cli:"keep-ip" doc:"Leave DNS records on the source's address instead of moving them to this node")~"), \
      KV_IMPORT_SKIP_FIELDS,                                                                                      \
      KV_FIELD(Report, R"~(json:"report" cli:"report" doc:"Also write the fleet summary to this file as JSON")~")

namespace kelvra::imports {

// The enum has to agree with what sourceFor accepts for this platform. "assemble", which reads the
// source's files directly, is offered for this panel alone.
KV_RECORD(ImportServerParams,
          KV_SERVER_IMPORT_FIELDS(
              "SSH target (user@host) of the DirectAdmin server, or a directory of DirectAdmin backups on this node",
              "auto,native,assemble,dir",
              "How to get the accounts: native (DirectAdmin makes the backup), assemble (read-only), dir (local backups)",
              "Comma-separated list of accounts to migrate instead of all of them",
              "Comma-separated list of accounts to leave behind", "Only accounts created by this reseller on the source",
              "Migrate at most this many accounts (a trial run over a big server)",
              "How many accounts to have in flight at once", "Continue an earlier run, skipping the accounts it finished",
              "Copy the websites and maildirs only, while the source stays live; changes nothing on this node",
              "Print the full mapping plan per account and change nothing", "/home/admin/kelvra_migrate",
              "Directory on the source DirectAdmin writes a backup to (native mode)",
              "PHP version for a domain whose backup names none",
              "Serve a domain on the default PHP when the version it asks for is missing, instead of skipping it"));
// The presync flag stays visible with a help text that says it is not available; the refusal
// itself is in importCPanelServer. "native" is not a mode here, and sourceFor rejects it in a run
// record as well.
KV_RECORD(ImportCPanelServerParams,
          KV_SERVER_IMPORT_FIELDS(
              "SSH target (user@host) of the cPanel/WHM server, or a directory of cPanel archives on this node",
              "auto,pkgacct,user,dir",
              "How to get the accounts: pkgacct (root, cPanel makes the archive), user (the account's own credentials and its own backup facility), dir (local archives)",
              "Comma-separated list of accounts to migrate instead of all of them",
              "Comma-separated list of accounts to leave behind", "Only accounts owned by this reseller on the source",
              "Migrate at most this many accounts (a trial run over a big server)",
              "How many accounts to have in flight at once", "Continue an earlier run, skipping the accounts it finished",
              "Not available for cPanel: an account arrives as one archive, so there is no delta to pre-sync",
              "Print the full mapping plan per account and change nothing", "/home/kelvra_migrate",
              "Directory on the source pkgacct writes an archive to (pkgacct mode)",
              "PHP version for a website whose archive names none",
              "Serve a website on the default PHP when the version it asks for is missing, instead of skipping it"));
// An account is a subscription here and goes by its main domain, so the lists for --accounts and
// --exclude hold domain names. The help for reseller and presync announces the refusals that
// importPleskServer makes.
KV_RECORD(ImportPleskServerParams,
          KV_SERVER_IMPORT_FIELDS(
              "SSH target (root@host) of the Plesk server, or a directory of exported Plesk backups on this node",
              "auto,native,dir",
              "How to get the subscriptions: native (root, Plesk makes the backup), dir (local exports)",
              "Comma-separated list of subscriptions (main domains) to migrate instead of all of them",
              "Comma-separated list of subscriptions to leave behind",
              "Not available for Plesk: the owner hierarchy is read from each backup",
              "Migrate at most this many subscriptions (a trial run over a big server)",
              "How many subscriptions to have in flight at once",
              "Continue an earlier run, skipping the subscriptions it finished",
              "Not available for Plesk: a subscription arrives as one export, so there is no delta to pre-sync",
              "Print the full mapping plan per subscription and change nothing", "/root/kelvra_migrate",
              "Directory on the source pleskbackup writes an export to (native mode)",
              "PHP version for a website whose backup names none",
              "Serve a website on the default PHP when the version it asks for is missing, instead of skipping it"));

}  // namespace kelvra::imports

#undef KV_SERVER_IMPORT_FIELDS
