// The steps of copying one WordPress site into another that touch the
// sites themselves: reading the source's facts, copying its files, pointing
// the copy's wp-config.php at its own database, copying the database and
// rewriting the copy's URLs.
//
// Both installations lie in the account's home, which the account can
// change at any moment. So the file copy runs as the account (cp and rsync
// with its user and group), the directories are reached from the home one
// real directory at a time (a link on the way is refused, never followed),
// and root removes and hands over entries only through descriptors, never
// following a link.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/client.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"
#include "wpupdate/copy.hpp"

namespace kelvra::wpupdate {

// The facts of one opened site a copy is made from.
struct wpSiteFacts {
  std::string Dir, ConfigPath, DBName, Prefix, SiteURL, Home;
  std::vector<std::string> Tables;
};
base::Result<wpSiteFacts> wpReadSiteFacts(wp::wpSite& site);
// Fills the facts from the one JSON answer that reads them all: where
// wp-config.php is, DB_NAME, $table_prefix, and the options siteurl and home
// (false where there is none); false, the facts partly filled, when the
// answer is not whole.
bool wpFactsFromAnswer(std::string_view answer, wpSiteFacts& f);

// Whose tree a copy works in: the account's user and group, and its home,
// below which both directories must lie.
struct wpTreeOwner {
  int uid = -1, gid = -1;
  std::string home;
  std::string user;  // the account's name
};

// Runs the program as the owner, in the home, with a plain environment, as
// every program of the account's runs (sys::runAsAccountUser: in her slice,
// and in her cage on a node that isolates accounts): its standard output,
// or its failure with what it said on standard error.
base::Result<std::string> wpRunAsOwner(const wpTreeOwner& owner, const std::string& program,
                                       std::vector<std::string> args);

// Every directory lies below the home and is reached from it through real
// directories only. A program run as the owner over them then reaches, even
// through a link swapped in meanwhile, only what the account could anyway.
base::Error wpCheckBelowHome(const wpTreeOwner& owner, const std::vector<std::string>& dirs);

// Makes sure dir exists below the home (missing directories 0755, the
// owner's) and removes every entry in it but ".well-known", reaching it
// without following any link and deleting from its descriptor.
base::Error wpEmptyInstallDir(const wpTreeOwner& owner, const std::string& dir);

// The path of `dir` relative to `outer` when it lies strictly below it
// (both cleaned first, compared by name: the trees are reached through real
// directories only), else nothing.
std::optional<std::string> wpPathBelow(const std::string& outer, const std::string& dir);

// invalid_parameter on "to" when src is dst or lies inside it (dst shown as
// `shownDst`): a copy there would overwrite its own source.
base::Error wpRefuseCopyOverSource(const std::string& src, const std::string& dst, const std::string& shownDst);

// A fresh name beside dir, in the same parent directory, for a copy that
// takes dir's place in one step once it is complete: "<parent>/.kelvra-
// refresh-<random>". Nothing is made.
base::Result<std::string> wpSiblingFor(const std::string& dir);
// Swaps the two directories of one parent (both below the home, reached
// without following a link) in one atomic step.
base::Error wpExchangeDirs(const wpTreeOwner& owner, const std::string& dir, const std::string& sibling);
// Removes dir with everything below it from its parent's descriptor,
// following no link; a missing dir is no error.
base::Error wpRemoveTree(const wpTreeOwner& owner, const std::string& dir);

struct wpCopyOutcome {
  std::string mode;  // "reflink" or "copy"
  int64_t files = 0;
};
// Copies the installation src into dst as the owner: a reflink copy where
// the filesystem shares blocks and both lie on it, else rsync -a --delete
// with the excluded paths never transferred. A dst inside src is left out
// of its own copy (by rsync, which leaves an excluded path alone); a src
// inside dst is refused, as the copy would overwrite its own source.
base::Result<wpCopyOutcome> wpCopyDocroot(const opreg::Ctx& ctx, const wpTreeOwner& owner, const std::string& src,
                                          const std::string& dst, const std::vector<std::string>& excluded);
// Removes each excluded path below dir (from descriptors, following no
// link); failures are ignored.
void wpPruneExcluded(const wpTreeOwner& owner, const std::string& dir, const std::vector<std::string>& excluded);
// Gives dir and everything below it to the owner without following a link.
base::Error wpHandOverInstall(const wpTreeOwner& owner, const std::string& dir);

// Points the copy's wp-config.php at the database and login of `creds`,
// over the copy's runner's database socket.
base::Error wpRewriteDBCredentials(wp::wpSite& site, const db::DBCredentials& creds);
// Reads DB_NAME and DB_USER back from the copy.
base::Error wpVerifyDBCredentials(wp::wpSite& site, const db::DBCredentials& creds);
// A database dump made into a new temporary file
// /var/lib/kelvra/wp/tmp/<kind>-<random>.sql.gz (the directory 0700), its
// size reported, then loaded; the file is removed whatever happens.
base::Error wpThroughDump(std::string_view kind, const std::function<base::Error(const std::string&)>& dump,
                          const std::function<void(int64_t)>& dumped,
                          const std::function<base::Error(const std::string&)>& load);
// Exports the source's database through a temporary gzipped dump (always
// removed) and imports it into the copy's.
base::Error wpCopyDatabase(const opreg::Ctx& ctx, wp::wpSite& source, wp::wpSite& copy);
// Rewrites the copy's URLs from the old site's to newURL: one line
// "from → to: summary" per pair, or the first failure.
base::Result<std::vector<std::string>> wpRewriteURLs(const opreg::Ctx& ctx, wp::wpSite& site,
                                                     const std::string& newURL, const wpSiteFacts& facts);

}  // namespace kelvra::wpupdate
