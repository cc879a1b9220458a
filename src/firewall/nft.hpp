// The nftables form of the node firewall: the ruleset rendered from a model,
// its set names (the per-source meters' are meters.hpp's), the element lines
// that fill the permanent lists and put entries with a lifetime back, the
// country range files, and the reading of entries with a lifetime out of
// nft's JSON listing.
//
// Everything here is text work; nothing runs nft. The ruleset holds one table,
// inet filter, and no elements but the peers never banned automatically.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "firewall/model.hpp"

namespace kelvra::firewall {

inline constexpr std::string_view kTable = "filter";
inline constexpr std::string_view kFamily = "inet";

inline constexpr std::string_view SetAllow4 = "kelvra_allow4";
inline constexpr std::string_view SetAllow6 = "kelvra_allow6";
inline constexpr std::string_view SetDeny4 = "kelvra_deny4";
inline constexpr std::string_view SetDeny6 = "kelvra_deny6";
inline constexpr std::string_view SetTempAllow4 = "kelvra_temp_allow4";
inline constexpr std::string_view SetTempAllow6 = "kelvra_temp_allow6";
inline constexpr std::string_view SetTempDeny4 = "kelvra_temp_deny4";
inline constexpr std::string_view SetTempDeny6 = "kelvra_temp_deny6";
inline constexpr std::string_view SetCountry4 = "kelvra_country4";
inline constexpr std::string_view SetCountry6 = "kelvra_country6";
inline constexpr std::string_view SetScan4 = "kelvra_scan4";
inline constexpr std::string_view SetScan6 = "kelvra_scan6";
inline constexpr std::string_view SetPeers4 = "kelvra_peers4";
inline constexpr std::string_view SetPeers6 = "kelvra_peers6";
// A listed source's own meter of new connections, while strangers' are
// metered (meters.hpp): ten times what a stranger may open, and never less
// than 600 a second (burst 1,200).
inline constexpr int64_t kListedFactor = 10, kListedRateFloor = 600, kListedBurstFloor = 1200;

// Where the country ranges in the ruleset's comments come from.
inline constexpr std::string_view kRangeSource = "ipdeny.com";

// The four sets of entries with a lifetime.
struct TempSet {
  std::string_view Name;
  bool Deny;
};
std::span<const TempSet> tempSets();
// The temporary set of a kind and family.
std::string_view tempSetFor(bool deny, bool v6);

// The ruleset of the model, from the built-in templates/nftables.conf.tmpl
// (an administrator's override does not apply to it).
base::Result<std::string> RenderNFT(const Desired& want);

// A port text as nft takes it: a list gets braces ("{ 80, 443 }").
std::string nftSpec(std::string_view spec);

// A comment nft 1.0 reads back as written: `"` becomes `'`, backslashes and
// control characters are dropped, and the text is cut to 128 bytes on a
// character boundary. nft has no escapes inside quoted strings.
std::string nftComment(std::string_view text);

// "add element" lines of the permanent lists: allow v4, allow v6, deny v4,
// deny v6; entries sorted, unparsable ones skipped, written as given.
std::string ElementsNFT(const Desired& want);

// "add element" lines that put entries with a lifetime back; ranges, entries
// without time left and unparsable addresses give nothing.
std::string RestoreNFT(const std::vector<Temp>& entries);

// One country range file: two comment lines, then the ranges in lines of at
// most 500.
std::string CountryNFT(std::string_view code, std::string_view set, const std::vector<std::string>& ranges);

// The entries with a lifetime in the JSON of `nft -j list table inet filter`,
// sorted; blank input gives none. Other input fails with
// "reading the firewall's live sets: %w".
base::Result<std::vector<Temp>> ParseTempDump(std::string_view json);


}  // namespace kelvra::firewall
