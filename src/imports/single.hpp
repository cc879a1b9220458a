// import.directadmin, import.cpanel and import.plesk: one account brought
// onto the node from another panel's backup, a file on the node or a staged
// upload. Each runs its panel's pipeline: unpack into a staging directory,
// read and map the backup, plan or apply the restore, the after-work,
// reconcile, verify, and answer an ImportResult. The bulk runner calls the
// same pipelines with inputs of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/restore.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "foreign/mapping.hpp"
#include "foreign/plesk_read.hpp"
#include "imports/result.hpp"
#include "imports/source.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::imports {

// The options shared by single and bulk imports.
struct commonImportParams {
  std::string Account;
  std::string Owner;
  bool DryRun = false;
  std::string PHPDefault;
  bool PHPFallback = false;
  bool KeepIP = false;
  bool NoMail = false;
  bool NoDB = false;
  bool NoDNS = false;
};

struct ImportDirectAdminParams {
  std::string File, Upload, Account, Owner;
  bool DryRun = false;
  std::string PHPDefault;
  bool PHPFallback = false, KeepIP = false, NoMail = false, NoDB = false, NoDNS = false;
  std::string Report;
};

// The same fields as DirectAdmin's, with help texts of its own.
struct ImportCPanelParams {
  std::string File, Upload, Account, Owner;
  bool DryRun = false;
  std::string PHPDefault;
  bool PHPFallback = false, KeepIP = false, NoMail = false, NoDB = false, NoDNS = false;
  std::string Report;
};

struct ImportPleskParams {
  std::string File;
  std::string Upload;
  std::string Subscription;
  std::string Account;
  std::string Owner;
  bool DryRun = false;
  std::string PHPDefault;
  bool PHPFallback = false;
  bool KeepIP = false;
  bool NoMail = false;
  bool NoDB = false;
  bool NoDNS = false;
  std::string Report;
};

// The nine common fields of a panel's parameters.
template <class P>
commonImportParams commonOf(const P& p) {
  return {.Account = p.Account, .Owner = p.Owner, .DryRun = p.DryRun, .PHPDefault = p.PHPDefault,
          .PHPFallback = p.PHPFallback, .KeepIP = p.KeepIP, .NoMail = p.NoMail, .NoDB = p.NoDB, .NoDNS = p.NoDNS};
}

// The common options resolved against the node for the mappers; no_php on
// "php_default" when no version is known or it is not installed.
base::Result<foreign::importOptions> importOptionsFrom(const state::NodeState& node, const commonImportParams& p);

// The subscription to import: the one whose main domain is `wanted`
// (trimmed, any case), the only one, or a failure on "subscription".
base::Result<foreign::pleskDomainEntry> pleskPickSubscription(const foreign::pleskArchive& a,
                                                              std::string_view wanted);
// The trimmed main-domain names of the backup's subscriptions, sorted.
std::vector<std::string> pleskSubscriptionNames(const foreign::pleskArchive& a);

// What a pipeline imports from.
struct importInput {
  std::string Source;  // becomes ImportResult.Source
  std::string Label;   // names the backup in log lines and messages
  importOpen Open;     // absent for a Plesk directory
  // Plesk: an unpacked backup directory instead of Open, held open.
  std::shared_ptr<const homedoor::NamedDir> Dir;
  int64_t Size = 0;    // Plesk: the export's bytes, 0 when not known
  std::string Stage;   // empty: the pipeline makes one under the restore root and removes it
  std::optional<importPrepared> Prepared;  // DirectAdmin and cPanel only
  // What converges the node after the after-work; empty: the node's reconcile.
  archive::reconcileFn Reconcile;
  // Runs the part that changes the node (from the checks of the account and
  // its names to the reconcile) under the node write lock for a caller that
  // runs beside it; empty: at once, for callers that hold the lock already.
  // The backup's reading and mapping, and the verification, run outside it.
  archive::changingFn Changing;
};

base::Result<ImportResult> runDAImport(opreg::Ctx& ctx, state::NodeState& node, const importInput& in,
                                       const ImportDirectAdminParams& p);
base::Result<ImportResult> runCPImport(opreg::Ctx& ctx, state::NodeState& node, const importInput& in,
                                       const ImportCPanelParams& p);
base::Result<ImportResult> runPleskImport(opreg::Ctx& ctx, state::NodeState& node, const importInput& in,
                                          const ImportPleskParams& p);

// The operations' handlers.
base::Result<ImportResult> importDirectAdmin(opreg::Ctx& ctx, const ImportDirectAdminParams& p);
base::Result<ImportResult> importCPanel(opreg::Ctx& ctx, const ImportCPanelParams& p);
base::Result<ImportResult> importPlesk(opreg::Ctx& ctx, const ImportPleskParams& p);

}  // namespace kelvra::imports

// The three switches that leave a kind of content out of an import.
#define KV_IMPORT_SKIP_FIELDS                                                                                    \
  KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"Do not import mailboxes, forwarders or maildirs")~"),     \
      KV_FIELD(NoDB, R"~(json:"no_db" cli:"no-db" doc:"Do not import databases")~"),                             \
      KV_FIELD(NoDNS, R"~(json:"no_dns" cli:"no-dns" doc:"Do not import DNS zones")~")

#define KV_IMPORT_COMMON_FIELDS(account, php, phpFallback, keepIP)                                               \
  KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:")~" account R"~(")~"),             \
      KV_FIELD(Owner, R"~(json:"owner" cli:"owner" validate:"username" doc:"Reseller that owns the imported account")~"), \
      KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Print the full mapping plan and change nothing")~"),  \
      KV_FIELD(PHPDefault, R"~(json:"php_default" cli:"php-default" doc:")~" php R"~(")~"),                       \
      KV_FIELD(PHPFallback, R"~(json:"php_fallback" cli:"php-fallback" doc:")~" phpFallback R"~(")~"),            \
      KV_FIELD(KeepIP, R"~(json:"keep_ip" cli:"keep-ip" doc:")~" keepIP R"~(")~"),                                \
      KV_IMPORT_SKIP_FIELDS,                                                                                      \
      KV_FIELD(Report, R"~(json:"report" cli:"report" doc:"Also write the verification report to this file as JSON")~")

namespace kelvra::imports {

KV_RECORD(ImportDirectAdminParams,
          KV_FIELD(File, R"~(json:"file" arg:"1" default:"" doc:"DirectAdmin user backup (.tar.zst, .tar.gz or .tar)")~"),
          KV_FIELD(Upload, R"~(json:"upload" cli:"upload" doc:"Import a backup staged by an upload instead of a file on this node")~"),
          KV_IMPORT_COMMON_FIELDS("Import under this account name instead of the one in the backup",
                                  "PHP version for a domain whose backup names none (default: this node's)",
                                  "Serve a domain on the default PHP when the version it asks for is missing, instead of skipping it",
                                  "Leave DNS records on the backup's original address instead of moving them to this node"));
KV_RECORD(ImportCPanelParams,
          KV_FIELD(File, R"~(json:"file" arg:"1" default:"" doc:"cPanel account archive (cpmove-<user>.tar.gz, .tar.zst or .tar)")~"),
          KV_FIELD(Upload, R"~(json:"upload" cli:"upload" doc:"Import an archive staged by an upload instead of a file on this node")~"),
          KV_IMPORT_COMMON_FIELDS("Import under this account name instead of the one in the archive",
                                  "PHP version for a website whose archive names none (default: this node's)",
                                  "Serve a website on the default PHP when the version it asks for is missing, instead of skipping it",
                                  "Leave DNS records on the archive's original address instead of moving them to this node"));
KV_RECORD(ImportPleskParams,
          KV_FIELD(File, R"~(json:"file" arg:"1" default:"" doc:"Plesk backup: the .tar pleskbackup exports, or the unpacked backup directory")~"),
          KV_FIELD(Upload, R"~(json:"upload" cli:"upload" doc:"Import a backup staged by an upload instead of a file on this node")~"),
          KV_FIELD(Subscription, R"~(json:"subscription" cli:"subscription" doc:"Which subscription to import when the backup holds several, by its main domain")~"),
          KV_IMPORT_COMMON_FIELDS("Import under this account name instead of the subscription's system user",
                                  "PHP version for a website whose backup names none (default: this node's)",
                                  "Serve a website on the default PHP when the version it asks for is missing, instead of skipping it",
                                  "Leave DNS records on the backup's original address instead of moving them to this node"));

}  // namespace kelvra::imports
