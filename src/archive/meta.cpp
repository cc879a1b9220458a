/*
 * Writes a manifest as JSON text, picks out the four fields a restore result reports, and names
 * archive files by account and UTC time.
 */
#include "archive/meta.hpp"

#include "base/json.hpp"

namespace kelvra::archive {

AccountMetaHeader headerOf(const AccountMeta& m) {
  return {.Format = m.Format, .SchemaVersion = m.SchemaVersion, .CreatedAt = m.CreatedAt,
          .SourceNode = m.SourceNode};
}

std::string metaJSON(const AccountMeta& m) { return base::ToJSON(m, {.indent = 2}) + "\n"; }

std::string archiveName(const std::string& account, base::Time at) {
  return account + "-" + at.UTC().Format("20060102T150405Z") + ".tar";
}

}  // namespace kelvra::archive
