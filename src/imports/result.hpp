// The result of one account import: what the single imports answer, what a
// bulk run keeps per account as its report file, and what the run-report
// operation reads back. It renders itself for the command line and is
// written as indented JSON by writeReport.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/restore_item.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "imports/check.hpp"
#include "opreg/message.hpp"

namespace kelvra::imports {

struct ImportResult {
  std::string Source;  // the file, "<name> (upload <id>)", or the bulk source's text
  std::string Format;  // "directadmin", "cpanel" or "plesk"
  std::string Account;
  bool DryRun = false;
  bool Existing = false;  // the account was on the node before the restore
  std::vector<archive::RestoreItem> Items;
  std::vector<ImportCheck> Checks;
  std::vector<std::string> Notes;
  std::vector<std::string> Warnings;
  std::vector<std::string> Skipped;  // "<domain>: <reason>", sorted
  std::map<std::string, int64_t> Counts;
  bool OK = false;
  // The translatable forms of the mapping's warnings, by warning text; never
  // written, so a result read back from a file has none.
  std::map<std::string, opreg::Message> warningMsgs;

  std::string Text() const;
  // The verdict: nothing skipped and, unless a dry run, no FAIL check.
  bool Verdict() const;
};
KV_RECORD(ImportResult, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Format, R"(json:"format")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Existing, R"(json:"account_existed")"), KV_FIELD(Items, R"(json:"items,omitempty")"),
          KV_FIELD(Checks, R"(json:"checks,omitempty")"), KV_FIELD(Notes, R"(json:"notes,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"),
          KV_FIELD(Counts, R"(json:"counts")"), KV_FIELD(OK, R"(json:"ok")"));

// Writes the result as two-space indented JSON and one line feed, mode
// 0644, into an existing directory; an empty path writes nothing.
base::Error writeReport(const std::string& path, const ImportResult& r);
// The same for any record: a report of a bulk run.
base::Error writeReportJSON(const std::string& path, base::Ref record);

}  // namespace kelvra::imports
