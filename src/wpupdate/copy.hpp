// Pieces that turn one WordPress installation into a working copy of
// another: the paths a copy never takes over, what a copied wp-config.php
// must say to point the copy at its own database, the URL pairs to rewrite
// from the old site's addresses to the copy's, and the summary of a
// search-replace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::wpupdate {

// Paths below the installation that belong to one site alone.
const std::vector<std::string>& wpCloneExclusions();

// Whether the directory's filesystem can share blocks (XFS, Btrfs).
bool wpReflinkCapable(const std::string& dir);
// Entries below the directory that are not directories (links count).
int64_t wpCountFiles(const std::string& dir);

// The define() of a constant, case-insensitive: group 1 up to the value,
// group 2 the value (no ")"), group 3 the closing ");".
std::string wpConfigDefineRe(std::string_view name);
// A single-quoted PHP literal of the text.
std::string wpPHPQuote(std::string_view text);
// The new value of one constant.
struct wpDefine {
  std::string name, value;
};
// The config with every define() of each constant given the new value (as
// a PHP literal), the rest kept byte for byte; invalid_parameter when one
// constant has no plain define().
base::Result<std::string> wpRewriteConfigBody(std::string_view text, const std::vector<wpDefine>& values);

// The addresses of a site a copy rewrites.
struct wpSiteURLs {
  std::string SiteURL, Home;
};
struct wpReplacement {
  std::string From, To;
};
// Site URL, its scheme twin, home, its twin, and the protocol-relative host,
// each to the new URL, skipping what is already taken or equal.
std::vector<wpReplacement> wpURLReplacements(std::string_view newURL, const wpSiteURLs& facts);
// "https://x" and "http://x" swapped; "" for anything else.
std::string wpSwapScheme(std::string_view url);
// The text trimmed of blanks and of every trailing "/".
std::string wpWithoutSlash(std::string_view s);
// The host (and port) of a URL, letter case kept.
std::string wpHostOf(std::string_view url);
// The last line of a search-replace that is not part of its table, without
// "Success: "; "no replacements" when there is none.
std::string wpReplaceSummary(std::string_view output);

}  // namespace kelvra::wpupdate
