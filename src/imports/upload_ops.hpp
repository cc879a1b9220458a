// The operations around staged uploads and bulk-run reports: listing the
// staged backups, deleting one, and reading the report a bulk run wrote for
// one of its accounts.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "imports/result.hpp"
#include "imports/upload.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::imports {

struct ImportUploadsParams {};
KV_RECORD(ImportUploadsParams);

// The id arrives as typed. importUploadRemove leaves its checking to RemoveMigrationUpload.
struct ImportUploadParams {
  std::string Upload;
};
KV_RECORD(ImportUploadParams,
          KV_FIELD(Upload, R"~(json:"upload" arg:"1" required:"true" doc:"Staged backup id, as listed by kelvctl import uploads")~"));

// The account must match in full: "bo" does not find "bob".
struct ImportRunReportParams {
  std::string Run;
  std::string Account;
};
KV_RECORD(ImportRunReportParams,
          KV_FIELD(Run, R"~(json:"run" arg:"1" required:"true" doc:"Run id, as listed by kelvctl import runs")~"),
          KV_FIELD(Account, R"~(json:"account" arg:"2" required:"true" doc:"Account whose verification report to read")~"));

// Holds the uploads whose record loads, so it can be shorter than the list of ids.
struct ImportUploadsResult {
  std::vector<MigrationUpload> Uploads;  // newest first
  // Set even when nothing is staged: JSON then still carries it, while Text returns before using
  // it.
  std::string Dir;

  std::string Text() const;
};
KV_RECORD(ImportUploadsResult, KV_FIELD(Uploads, R"(json:"uploads")"), KV_FIELD(Dir, R"(json:"dir")"));

struct ImportUploadRemoveResult {
  std::string Upload;
  // importUploadRemove returns this struct just on success, with true; a failed removal travels as
  // an error instead.
  bool Removed = false;

  std::string Text() const;
};
KV_RECORD(ImportUploadRemoveResult, KV_FIELD(Upload, R"(json:"upload")"), KV_FIELD(Removed, R"(json:"removed")"));

base::Result<ImportUploadsResult> importUploads(const opreg::Ctx* ctx);
base::Result<ImportUploadRemoveResult> importUploadRemove(const opreg::Ctx* ctx, const ImportUploadParams& p);
// An account without a usable report fails not_found on "account"; an error from loading the run
// passes through as it is.
base::Result<ImportResult> importRunReport(const opreg::Ctx* ctx, const ImportRunReportParams& p);

}  // namespace kelvra::imports
