// Bringing WordPress installations under management and out again (wp.scan,
// wp.attach, wp.detach), the list of managed sites with their cards
// (wp.sites), and the selection every site operation shares: which account a
// caller may act for (wpScopeAccount, registry.hpp) and which records a
// --site / --account pair names (wpSiteRecords). Attaching and detaching
// change only the registry, never an installation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "wp/registry.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

// One installation found on disk.
struct WPFound {
  std::string ID, Domain, Account, Path, URL, Version, Docroot;
  bool Attached = false;
  // Why the detection file could not be read (the door refused it); such
  // a site is not listed but named in the scan's NotExamined.
  std::string Refused;
};
KV_RECORD(WPFound, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(URL, R"(json:"url")"), KV_FIELD(Version, R"(json:"version,omitempty")"),
          KV_FIELD(Docroot, R"(json:"docroot")"), KV_FIELD(Attached, R"(json:"attached")"));

// Calls `fn(dir, path)` for the document root (path "") and then for each of
// its directories in name order whose name does not begin with "." (a link
// does not count); an unreadable root gives only the first call.
void wpEachInstallDir(const std::string& root, const std::function<void(const std::string&, const std::string&)>& fn);

// The WordPress installations of one website: the document root's first,
// then its subdirectories' in name order; one level only.
std::vector<WPFound> wpFindUnder(const state::Domain& d);

// The registry and the records a site operation acts on: the one site named
// (in the caller's scope), else every site of the scoped account (all when
// empty), sorted by id.
struct WPSelection {
  WPRegistry reg;
  std::vector<WPRecord*> recs;
};
base::Result<WPSelection> wpSiteRecords(const opreg::Ctx& ctx, std::string_view account, std::string_view site);
// For an operation that acts on exactly one site: a site id of blanks is
// parameter_required on `site`; otherwise the one record wpSiteRecords gives.
base::Result<WPSelection> wpOneSite(const opreg::Ctx& ctx, std::string_view account, std::string_view site);

// A site id as a caller typed it, trimmed and lower-cased.
std::string wpSiteKey(std::string_view typed);

// One named site selected as wpOneSite selects it, and opened; the site is
// closed when the holder goes.
struct WPOpened {
  WPSelection sel;
  std::optional<wpSite> site;
  WPOpened() = default;
  WPOpened(const WPOpened&) = delete;
  WPOpened& operator=(const WPOpened&) = delete;
  ~WPOpened() {
    if (site) site->close();
  }
};
base::Error wpOpenOne(opreg::Ctx& ctx, std::string_view account, const std::string& id, WPOpened& out);

// The listing of a scan, shared by every kind of installation scan: the
// header with the number found, one line per installation (" *" when
// managed after the scan), the counts, and the missing ids with the hint
// `prune_hint` when nothing was pruned.
struct ScanLine {
  bool attached = false;
  std::string id, version, account;
};
std::string installScanText(std::string_view title, const std::vector<ScanLine>& lines, size_t attached,
                            size_t already, size_t pruned, const std::vector<std::string>& missing,
                            std::string_view prune_hint);

struct WPScanParams {
  std::string Account;
  bool Attach = true;
  bool Prune = false;
};
KV_RECORD(WPScanParams,
          KV_FIELD(Account,
                   R"~(json:"account" arg:"1" default:"" doc:"Only this hosting account (default: every account on the node)")~"),
          KV_FIELD(Attach, R"~(json:"attach" cli:"attach" default:"true" doc:"Bring newly found installations under management")~"),
          KV_FIELD(Prune, R"~(json:"prune" cli:"prune" default:"false" doc:"Detach registry entries whose installation is gone")~"));

struct WPScanResult {
  std::optional<std::vector<WPFound>> Found;
  std::vector<std::string> Attached, Already, Pruned, Missing;
  // "<id>: <reason>" of each site whose detection file the door refused:
  // neither attached nor taken for gone, and warned of.
  std::vector<std::string> NotExamined;
  std::string Text() const;
};
KV_RECORD(WPScanResult, KV_FIELD(Found, R"(json:"found")"), KV_FIELD(Attached, R"(json:"attached,omitempty")"),
          KV_FIELD(Already, R"(json:"already,omitempty")"), KV_FIELD(Pruned, R"(json:"pruned,omitempty")"),
          KV_FIELD(Missing, R"(json:"missing,omitempty")"), KV_FIELD(NotExamined, R"(json:"not_examined,omitempty")"));

struct WPSitesParams {
  std::string Account, Site;
};
KV_RECORD(WPSitesParams, KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"),
          KV_FIELD(Site,
                   R"~(json:"site" cli:"site" doc:"One site by id: its domain (example.com), or its domain, / and path (example.com/blog)")~"));

struct WPSiteList : std::vector<WPRecord> {
  std::string Text() const;
};

}  // namespace kelvra::wp

KV_LIST(kelvra::wp::WPSiteList, "WPSiteList")

namespace kelvra::wp {

struct WPAttachParams {
  std::string Domain, Path, Label;
};
KV_RECORD(WPAttachParams, KV_FIELD(Domain, R"~(json:"domain" arg:"1" required:"true" validate:"domain" doc:"The site's domain")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Subdirectory below the document root")~"),
          KV_FIELD(Label,
                   R"~(json:"label" cli:"label" default:"production" enum:"production,staging,testing" doc:"What this site is")~"));

struct WPAttachResult {
  WPRecord Site;
  bool Added = false;
  std::string Text() const;
};
KV_RECORD(WPAttachResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Added, R"(json:"added")"));

struct WPDetachParams {
  std::string Site;
};
KV_RECORD(WPDetachParams,
          KV_FIELD(Site,
                   R"~(json:"site" arg:"1" required:"true" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"));

struct WPDetachResult {
  std::string Site;
  bool Detached = false;
  std::string Text() const;
};
KV_RECORD(WPDetachResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Detached, R"(json:"detached")"));

base::Result<WPScanResult> wpScan(opreg::Ctx& ctx, const WPScanParams& p);
base::Result<WPSiteList> wpSites(opreg::Ctx& ctx, const WPSitesParams& p);
base::Result<WPAttachResult> wpAttach(opreg::Ctx& ctx, const WPAttachParams& p);
base::Result<WPDetachResult> wpDetach(opreg::Ctx& ctx, const WPDetachParams& p);

}  // namespace kelvra::wp
