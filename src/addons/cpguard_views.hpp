// cPGuard's scans and findings, read from the scanner's own SQLite database
// (/opt/cpguard/app/data/scanner.db) through `sqlite3 -readonly -json`.
// Every scan and detection is attributed to the hosting account whose home
// holds it and to the website whose document root holds it, and a view can
// be narrowed to one account. Nothing here keeps state: each call reads the
// database afresh, runs one sqlite3 process, and shares nothing with others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/node.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::addons {

// One row of an answer: its columns in the answer's order.
using cpguardRow = base::Node;

// The rows of `statement` run read-only on the database; empty output is no
// rows. Fails addon_unavailable when the file is missing and
// addon_command_failed when sqlite3 fails or answers something not JSON.
base::Result<std::vector<cpguardRow>> cpguardQuery(const std::string& db, const std::string& statement);
// The rows of sqlite3's JSON output (its base name `name` in messages).
base::Result<std::vector<cpguardRow>> cpguardDecode(std::string_view name, std::string_view output);
// A column as an integer (numbers truncated, numeric texts read, else 0)
// and as text (texts as they are, numbers in their shortest plain form).
int64_t jsonInt(const cpguardRow& row, std::string_view column);
std::string jsonStr(const cpguardRow& row, std::string_view column);

// A named account must exist (not_found on "account").
base::Error requireCPGuardAccount(std::string_view account);
// The account a call works for: a hosting-account caller never gets the
// node scope, so an empty `account` becomes its own; empty for the node.
base::Result<std::string> cpguardScope(const opreg::Ctx& ctx, std::string_view account);
// Whether something is at the machine path; a link counts by itself.
bool cpguardPresent(const std::string& path);
// Whether the scanner's database exists.
bool cpguardScannerInstalled();

// Account name to "/home/<name>".
base::Result<std::map<std::string, std::string>> cpguardHomes();
// The websites' cleaned document roots, sorted so the longest match is
// found by one search; nothing when the websites cannot be listed.
struct cpguardDocrootTable {
  std::vector<std::pair<std::string, std::string>> roots;  // (document root, site), by root
};
std::optional<cpguardDocrootTable> cpguardDocroots();
// Both maps of one call; the home map's failure is the call's failure.
struct cpguardAttribution {
  std::map<std::string, std::string> homes;
  std::optional<cpguardDocrootTable> roots;
};
base::Result<cpguardAttribution> cpguardAttribute();
// The account whose home is the path or holds it; "" when none.
std::string cpguardOwner(std::string_view path, const std::map<std::string, std::string>& homes);
// Whether the file at `path`, which lies below the account's `home` by
// name, really is there and the account's, looked at through the home's
// door: no link on the way from the home (the file itself included), and
// what is there the home owner's (or a file of root's with one name, which no
// second name of a node file can be). A file or directory that is not there
// (quarantined, deleted) holds nothing against it.
bool cpguardHolds(const std::string& home, std::string_view path);
// The account a detected path belongs to: its home's by name when the file
// really is the account's there (cpguardHolds); "" with `inHome` set when it
// lies in a home but is not (a link out, another user's file), which no
// account's scope may act on; "" without it when it lies in no home.
std::string cpguardFileOwner(std::string_view path, const std::map<std::string, std::string>& homes, bool& inHome);
// The site with the longest document root that is the path or holds it.
std::string cpguardDomainOf(std::string_view path, const std::optional<cpguardDocrootTable>& roots);

// "found", "quarantined", ... or "status <n>".
std::string cpguardStatusWord(int64_t code);
// Percent done of a scan: 100 when completed, else completed/total.
int64_t cpguardProgress(std::string_view progress, std::string_view status);

struct CPGuardScan {
  int64_t ID = 0;
  std::string Type;
  std::string Target;
  std::string Account;
  std::string Domain;
  std::string Started;
  std::string Finished;
  std::string Status;
  int64_t TotalFiles = 0;
  int64_t Infected = 0;
  int64_t Progress = 0;
};
KV_RECORD(CPGuardScan, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Target, R"(json:"target")"), KV_FIELD(Account, R"(json:"account,omitempty")"),
          KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(Started, R"(json:"started,omitempty")"),
          KV_FIELD(Finished, R"(json:"finished,omitempty")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(TotalFiles, R"(json:"total_files")"), KV_FIELD(Infected, R"(json:"infected")"),
          KV_FIELD(Progress, R"(json:"progress")"));

struct CPGuardScanList {
  std::string Scope;
  std::optional<std::vector<CPGuardScan>> Scans;  // null when there is none
  bool Installed = false;
  std::string At;

  std::string Text() const;
};
KV_RECORD(CPGuardScanList, KV_FIELD(Scope, R"(json:"scope")"), KV_FIELD(Scans, R"(json:"scans")"),
          KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(At, R"(json:"at")"));

struct CPGuardDetection {
  int64_t ID = 0;
  int64_t ScanID = 0;
  std::string Path;
  std::string Account;
  std::string Domain;
  std::string Reason;
  std::string Signature;
  std::string At;
  std::string Status;
  int64_t SizeBytes = 0;
  bool Quarantined = false;
};
KV_RECORD(CPGuardDetection, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(ScanID, R"(json:"scan_id,omitempty")"),
          KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Account, R"(json:"account,omitempty")"),
          KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(Reason, R"(json:"reason")"),
          KV_FIELD(Signature, R"(json:"signature,omitempty")"), KV_FIELD(At, R"(json:"at,omitempty")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(SizeBytes, R"(json:"size_bytes,omitempty")"),
          KV_FIELD(Quarantined, R"(json:"quarantined")"));

struct CPGuardDetectionList {
  std::string Scope;
  std::optional<std::vector<CPGuardDetection>> Detections;  // newest first; null when there is none
  bool Installed = false;
  int64_t Total = 0;
  std::string At;

  std::string Text() const;
};
KV_RECORD(CPGuardDetectionList, KV_FIELD(Scope, R"(json:"scope")"), KV_FIELD(Detections, R"(json:"detections")"),
          KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(Total, R"(json:"total")"), KV_FIELD(At, R"(json:"at")"));

struct CPGuardScanListParams {
  std::string Account;
  int64_t Limit = 0;
};
KV_RECORD(CPGuardScanListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's scans")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"50" doc:"How many scans (max 500)")~"));

struct CPGuardScanShowParams {
  std::string Scan;
  std::string Account;
  int64_t Limit = 0;
};
KV_RECORD(CPGuardScanShowParams, KV_FIELD(Scan, R"~(json:"scan" arg:"1" doc:"Scan id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Refuse a scan that is not this account's")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"200" doc:"How many detections (max 2000)")~"));

struct CPGuardDetectionListParams {
  std::string Account;
  std::string Status;
  std::string Since;
  int64_t Limit = 0;
};
KV_RECORD(CPGuardDetectionListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's detections")~"),
          KV_FIELD(Status, R"~(json:"status" cli:"status" default:"any" enum:"any,open,quarantined,cleaned" doc:"Which detections to list")~"),
          KV_FIELD(Since, R"~(json:"since" cli:"since" doc:"Only detections after this moment (RFC3339 or -7d)")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"100" doc:"How many detections (max 2000)")~"));

// The newest `limit` scans of the scope (0 means 50, at most 500).
base::Result<CPGuardScanList> cpguardScanList(opreg::Ctx& ctx, std::string_view account, int64_t limit);
// The detections of the scope, newest first: `scan` above 0 narrows to one
// scan, `status` is "open", "quarantined", "cleaned" or anything for all,
// `since` keeps those logged at or after it, `ids` (when not empty) only
// those. `Total` counts every fetched row in the scope; at most `limit` are
// listed. The scope must be resolved and checked by the caller.
base::Result<CPGuardDetectionList> cpguardDetections(int64_t scan, const std::string& account, std::string_view status,
                                                     const std::optional<base::Time>& since, int64_t limit,
                                                     const std::vector<int64_t>& ids);

// The detection view of decoded rows: the account filter, `Total`, at most
// `limit` listed, newest first.
CPGuardDetectionList cpguardDetectionRows(const std::vector<cpguardRow>& rows, const std::string& account,
                                          int64_t limit, const cpguardAttribution& who);

base::Result<CPGuardScanList> cpguardScanListOp(opreg::Ctx& ctx, const CPGuardScanListParams& p);
base::Result<CPGuardDetectionList> cpguardScanShow(opreg::Ctx& ctx, const CPGuardScanShowParams& p);
base::Result<CPGuardDetectionList> cpguardDetectionList(opreg::Ctx& ctx, const CPGuardDetectionListParams& p);

// Decimal integers joined by ",".
std::string joinInts(const std::vector<int64_t>& ids);

}  // namespace kelvra::addons
