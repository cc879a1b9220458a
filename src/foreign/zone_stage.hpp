// A domain's DNS zone and DKIM key from another panel's backup, adapted to
// this node and staged as "dns/<domain>.zone" and "dkim/<domain>/kelvra.key".
// The domain is one path element: callers pass only checked domain names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "foreign/formats.hpp"
#include "foreign/mapping.hpp"
#include "foreign/staging.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

// The node's own DKIM selector.
inline constexpr std::string_view kDKIMSelector = "kelvra";

// Parses the old panel's zone file, moves A and AAAA records that named the
// old server to this node (unless the options keep addresses), warns about
// TXT records that still name it, and writes every record back in
// presentation form. The staged zone's path relative to the stage.
base::Result<std::string> zoneToStage(std::string_view domain, std::string_view zone, importMapping& m, Stage& stage,
                                      const importOptions& opts, const std::vector<std::string>& oldIPs);

// Stages the source server's DKIM private key for the node's selector;
// problems are warnings of the mapping.
void dkimToStage(std::string_view domain, std::string_view keyPEM, std::string_view zone, importMapping& m,
                 Stage& stage);

// The selector the zone publishes its DKIM key under, or "x".
std::string zoneDKIMSelector(std::string_view domain, std::string_view zone);

// The PHP series of a website the backup names: an installed one as it is;
// a missing one on the default with the translatable warning when the
// options fall back, else false: the website is skipped (its reason in
// SkippedDomains, `source` naming the backup in it: "archive", "backup").
// A series not named (php.ok false) is the caller's to handle.
bool sitePHP(std::string_view domain, const PHPSeries& php, std::string_view source, importMapping& m,
             const importOptions& opts, std::string& series);
// Stages a website's zone (unless the options leave DNS out) and its
// certificate, setting ZoneFile and DNS, SSLDir, SSL and Wildcard of out;
// whether a certificate was staged.
bool siteFilesToStage(const opreg::Ctx* ctx, std::string_view zone, std::string_view cert, std::string_view key,
                      std::string_view chain, importMapping& m, Stage& stage, const importOptions& opts,
                      const std::vector<std::string>& oldIPs, archive::AccountMetaDomain& out);

}  // namespace kelvra::foreign
