// What an import does once the restore has put the account in place: the
// DKIM keys found in the backup, the document roots of DirectAdmin
// subdomains, and the per-panel counts of the import result. Nothing here
// fails an import: every problem is one warning line, every thing done one
// row.
//
// The restored home comes from a foreign backup and may hold links
// anywhere: every directory and link made in it is made without following
// any link on the way, and owned by the account.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "archive/restore_item.hpp"
#include "base/error.hpp"
#include "foreign/cp_read.hpp"
#include "foreign/da_read.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::imports {

// The rows and warnings of a restore result the after-work adds to.
struct afterWorkResult {
  std::vector<archive::RestoreItem>& Items;
  std::vector<std::string>& Warnings;
};

// Installs each website's key staged as <stage>/dkim/<domain>/kelvra.key
// under /etc/kelvra/dkim/<domain>/ (a key already there is kept), writes its
// record and publishes it in the domain's zone when its mail is local.
void daInstallDKIM(const opreg::Ctx* ctx, const state::NodeState& node, const archive::AccountMeta& meta,
                   const std::string& stage, afterWorkResult r);
// kelvra.txt of the domain from the private key (PEM).
base::Error daWriteDKIMRecord(std::string_view domain, std::string_view privateKey);
// Links domains/<sub>/public_html to the folder of the parent's public_html
// that DirectAdmin serves the subdomain from.
void daLinkSubdomainRoots(const opreg::Ctx* ctx, const archive::AccountMeta& meta, afterWorkResult r);
// The counts of a DirectAdmin import.
std::map<std::string, int64_t> daCounts(const archive::AccountMeta& meta, const foreign::daArchive& a);
// The counts of a cPanel import: parked domains instead of subdomains, and
// the kinds of content the reader noted as not carried over.
std::map<std::string, int64_t> cpCounts(const archive::AccountMeta& meta, const foreign::cpArchive& a);

}  // namespace kelvra::imports
