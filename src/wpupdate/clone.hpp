// Staging copies: wp.clone makes a working copy of a managed WordPress site
// on another domain of the same account (the website created when missing,
// files and database copied, the copy pointed at its own database, its URLs
// rewritten, salts, noindex and WordPress's scheduled tasks taken care of),
// registers it and records the clone with a drift baseline of the source's
// tables; wp.clones lists the records and wp.clone.forget drops one.
//
// Until the copy's URLs are rewritten a failure undoes what the run made
// (the new database and login, the website when the run created it); after
// that every failing step is a warning in the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "wp/registry.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/sitecopy.hpp"

namespace kelvra::wpupdate {

base::Result<WPCloneResult> wpCloneOp(opreg::Ctx& ctx, const WPCloneParams& p);
base::Result<WPCloneList> wpCloneListOp(opreg::Ctx& ctx, const WPCloneListParams& p);
base::Result<WPCloneForgetResult> wpCloneForgetOp(opreg::Ctx& ctx, const WPCloneForgetParams& p);

// What a dry run would do, one line per step.
struct wpClonePlanInput {
  const wp::WPRecord* source = nullptr;
  std::string target, targetURL, installDir;
  bool domainExists = false, wordpressThere = false;
  const wpSiteFacts* facts = nullptr;
  const WPCloneParams* params = nullptr;
};
std::vector<std::string> wpClonePlan(const wpClonePlanInput& in);

// The directory the copy goes into: the existing website's document root,
// else the one a new website gets, with "/" and the path when there is one.
std::string wpInstallDir(std::string_view account, std::string_view domain, const state::Domain* existing,
                         std::string_view path);

// Orders the website's certificate once its name resolves here, trying ten
// times; "%s does not resolve to this node yet" otherwise.
base::Error wpTryIssueCertificate(opreg::Ctx& ctx, state::Domain& dom);
// Tests only: the pause between two tries (3 seconds).
void setWPCertPauseForTesting(base::Duration d);

// The registry's record of a site id, or none.
std::optional<wp::WPRecord> wpRegistryRecord(std::string_view id);
// Gives the registered site the label; best effort.
void wpLabelSite(std::string_view id, std::string_view label);

}  // namespace kelvra::wpupdate
