/*
 * Lists and removes staged uploads and reads back the report of one account in a bulk run, turning
 * stored records into results for the operations layer. Each operation calls the store first,
 * passes its error on with base::Fail or raises an opreg failure of its own, and returns a plain
 * struct. The Text methods render those structs without touching the disk. Only removal asks for
 * root and logs; the other two ignore their context.
 */
#include "imports/upload_ops.hpp"

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "imports/run.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

std::string ImportUploadsResult::Text() const {
  if (Uploads.empty()) return "no migration backups staged on this node\n";
  // Heading and rows share this format so the columns line up. An id like u-1700000000-0a1b2c3d
  // takes 21 of its 24 places.
  constexpr std::string_view row = "%-24s %-40s %10s  %s\n";
  std::string out = base::Sprintf(row, "ID", "NAME", "SIZE", "UPLOADED");
  for (const auto& u : Uploads)
    out += base::Sprintf(row, u.ID, textfmt::clip(u.Name, 40), textfmt::humanBytes(u.Size), u.CreatedAt);
  out += base::Sprintf("\nstaged in %s, encrypted with %s\n", Dir, "/etc/kelvra/secrets/migration-upload.key");
  return out;
}

std::string ImportUploadRemoveResult::Text() const {
  return base::Sprintf("[kelvra] staged backup %s removed\n", Upload);
}

base::Result<ImportUploadsResult> importUploads(const opreg::Ctx*) {
  auto ids = ListMigrationUploadIDs();
  if (!ids) return base::Fail(ids.error());
  ImportUploadsResult r{.Dir = "/var/lib/kelvra/migrations/uploads"};
  // One still being staged, or with a damaged record, is left out.
  for (const auto& id : *ids)
    if (auto m = LoadMigrationUpload(id)) r.Uploads.push_back(std::move(*m));
  return r;
}

base::Result<ImportUploadRemoveResult> importUploadRemove(const opreg::Ctx* ctx, const ImportUploadParams& p) {
  // Checked before the id is looked at, so a caller without root gets the same error whether or
  // not the upload exists.
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  if (auto removed = RemoveMigrationUpload(p.Upload); !removed) return base::Fail(removed.error());
  opreg::Logf(ctx, "staged backup %s removed", p.Upload);
  return ImportUploadRemoveResult{.Upload = p.Upload, .Removed = true};
}

base::Result<ImportResult> importRunReport(const opreg::Ctx*, const ImportRunReportParams& p) {
  auto run = LoadMigrationRun(p.Run);
  if (!run) return base::Fail(run.error());
  const MigrationAccount* a = run->Account(p.Account);
  if (!a) return base::Fail(opreg::Fail("not_found", "account", base::Sprintf("run %s has no account %s", p.Run, p.Account)));
  // The account exists but records no report; its state in the message tells a pending account
  // from a finished one.
  if (a->Report.empty())
    return base::Fail(opreg::Fail("not_found", "account",
                                  base::Sprintf("%s has no verification report in run %s yet (state: %s)", p.Account,
                                                p.Run, a->State)));
  auto text = base::ReadFile(a->Report);
  if (!text) {
    // A run record can outlive its report file. Just this case becomes not_found; other read
    // errors pass unchanged.
    if (base::Is(text.error(), base::ErrNotExist()))
      return base::Fail(opreg::Fail(
          "not_found", "account",
          base::Sprintf("the verification report of %s in run %s is gone from disk", p.Account, p.Run)));
    return base::Fail(text.error());
  }
  ImportResult r;
  if (auto d = base::UnmarshalJSON(*text, r); !d)
    return base::Fail(base::Errorf("report of %s in run %s: %w", p.Account, p.Run, d.error()));
  return r;
}

}  // namespace kelvra::imports
