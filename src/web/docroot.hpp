// A website's document root: shown, previewed with its impact, moved to
// another directory inside the account's home with a confirmation, and put
// back one step. A move saves the record and converges the node; when the
// convergence fails the old document root is put back and the node
// converged again. No file is ever moved, copied or deleted here.
//
// domain.docroot.set and domain.docroot.revert run under the node write
// lock; domain.docroot and domain.docroot.preview read without it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "web/docroot_impact.hpp"

namespace kelvra::web {

struct DocrootParams {
  std::string Domain;
};
KV_RECORD(DocrootParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Fully qualified domain name")"));

struct DocrootPreviewParams {
  std::string Domain;
  std::string Path;
  bool Default = false;
};
KV_RECORD(DocrootPreviewParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Fully qualified domain name")"),
          KV_FIELD(Path, R"(json:"path" cli:"path" doc:"The directory to serve, inside the account's home")"),
          KV_FIELD(Default, R"(json:"default" cli:"default" doc:"Preview going back to the derived document root")"));

struct DocrootSetParams {
  std::string Domain;
  std::string Path;
  bool Default = false;
  bool Confirm = false;
};
KV_RECORD(DocrootSetParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Fully qualified domain name")"),
          KV_FIELD(Path, R"(json:"path" cli:"path" doc:"The directory to serve, inside the account's home")"),
          KV_FIELD(Default, R"(json:"default" cli:"default" doc:"Put it back to the derived document root")"),
          KV_FIELD(Confirm, R"(json:"confirm" cli:"confirm" doc:"Required: apply the change the preview describes")"));

struct DocrootRevertParams {
  std::string Domain;
  bool Confirm = false;
};
KV_RECORD(DocrootRevertParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Fully qualified domain name")"),
          KV_FIELD(Confirm, R"(json:"confirm" cli:"confirm" doc:"Required: undo the last document-root change")"));

struct DocrootView {
  std::string Domain;
  std::string Account;
  std::string Home;
  std::string Path;
  std::string Default;
  bool Custom = false;
  std::string Symlink;
  bool Exists = false;
  std::string Previous;
  std::string ChangedAt;
  bool Revertible = false;
  std::string Text() const;
};
KV_RECORD(DocrootView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Home, R"(json:"home")"), KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Default, R"(json:"default")"),
          KV_FIELD(Custom, R"(json:"custom")"), KV_FIELD(Symlink, R"(json:"symlink,omitempty")"),
          KV_FIELD(Exists, R"(json:"exists")"), KV_FIELD(Previous, R"(json:"previous,omitempty")"),
          KV_FIELD(ChangedAt, R"(json:"changed_at,omitempty")"), KV_FIELD(Revertible, R"(json:"revertible")"));

struct DocrootChanged {
  DocrootView View;
  std::optional<DocrootImpact> Impact;
  bool RolledBack = false;
  std::string Text() const;
};
KV_RECORD(DocrootChanged, KV_EMBED(View), KV_FIELD(Impact, R"(json:"impact,omitempty")"),
          KV_FIELD(RolledBack, R"(json:"rolled_back,omitempty")"));

// A checked document root and, when it is a symbolic link, where it leads.
struct ResolvedDocroot {
  std::string Path;
  std::string LinkTarget;
};

// The only check of a requested path: inside the home, not reserved, every
// element a safe name, existing as a directory (or a link to one inside the
// home). The path kept is the joined one, never the resolved one.
base::Result<ResolvedDocroot> ResolveDocroot(const std::string& home, const std::string& path);
// domains, logs and tmp themselves, and .ssh with everything below it.
base::Error refuseReserved(const std::string& home, const std::string& path);
// The default when asked for (with a blank path), else the checked path.
base::Result<ResolvedDocroot> docrootTarget(const state::Domain& site, const std::string& path, bool toDefault);
DocrootView docrootViewOf(const state::Domain& site);
// Stores `value` as docroot_path (an undo clears the history), saves and
// converges; when the convergence fails, puts the old fields back, saves
// and converges again. The error then wraps the first convergence error.
std::pair<DocrootChanged, base::Error> docrootApply(opreg::Ctx& ctx, state::NodeState& node, state::Domain& site,
                                                    const std::string& value, bool undo, const DocrootImpact& impact);

base::Result<DocrootView> docrootGet(opreg::Ctx& ctx, const DocrootParams& p);
base::Result<DocrootImpact> docrootPreview(opreg::Ctx& ctx, const DocrootPreviewParams& p);
base::Result<DocrootChanged> docrootSet(opreg::Ctx& ctx, const DocrootSetParams& p);
base::Result<DocrootChanged> docrootRevert(opreg::Ctx& ctx, const DocrootRevertParams& p);

}  // namespace kelvra::web
