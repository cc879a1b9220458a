// The DirectAdmin mapping: a backup that readDATar has unpacked into the
// staging tree becomes the manifest of an account archive, with the zones,
// certificates, DKIM keys and the crontab staged beside it, and everything
// not carried over reported as a warning, a note or a skipped domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "foreign/da_read.hpp"
#include "foreign/mapping.hpp"
#include "foreign/staging.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

// The whole mapping. Fails only on an account name that is not one
// ("invalid_account" on "account") and on a crontab that cannot be staged.
// The archive's database list is sorted on the way.
base::Result<importMapping> daToMeta(const opreg::Ctx* ctx, daArchive& a, Stage& stage, const importOptions& opts);

// The FTP logins of every domain but the system login, sorted; a name under
// two domains is listed twice.
std::vector<std::string> daFTPAccounts(const daArchive& a);

// The steps of daToMeta.
archive::AccountMetaAccount daAccount(const daArchive& a, std::string_view username, const importOptions& opts,
                                      importMapping& m);
// Fills out and says whether the domain is imported.
bool daDomain2Meta(const opreg::Ctx* ctx, const daDomain& d, importMapping& m, Stage& stage, const importOptions& opts,
                   const std::vector<std::string>& oldIPs, archive::AccountMetaDomain& out);
std::optional<archive::AccountMetaDomain> daSubdomain2Meta(std::string_view sub,
                                                           const archive::AccountMetaDomain& parent,
                                                           importMapping& m);
void daMail2Meta(const daDomain& d, archive::AccountMeta& meta, importMapping& m);
void daAutoresponders2Meta(const daDomain& d, archive::AccountMeta& meta, importMapping& m);
// "<prefix>year", "<prefix>month" and "<prefix>day" as YYYY-MM-DD, or empty.
std::string daVacationDate(const StringTable& entry, std::string_view prefix);
void daDatabases2Meta(daArchive& a, archive::AccountMeta& meta, importMapping& m);
base::Error daCron2Stage(const daArchive& a, archive::AccountMeta& meta, importMapping& m, Stage& stage);

}  // namespace kelvra::foreign
