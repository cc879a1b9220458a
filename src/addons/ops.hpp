// The addon operations: addon.list, addon.status, addon.install,
// addon.remove and addon.allow. The three mutations run under the node write
// lock and refuse everything they refuse before anything changes.
#pragma once

#include <string>

#include "addons/addon.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::addons {

// The list takes no arguments, but still has a record type so that its operation has the same
// shape as the others.
struct AddonListParams {};
KV_RECORD(AddonListParams);

struct AddonStatusParams {
  std::string Addon;
};
KV_RECORD(AddonStatusParams, KV_FIELD(Addon, R"(json:"addon" arg:"1" doc:"Addon name")"));

// With KeepPackages left false, the driver uninstalls the software; when true, its Remove is
// skipped and only the node's record goes.
struct AddonRemoveParams {
  std::string Addon;
  bool KeepPackages = false;
};
KV_RECORD(AddonRemoveParams, KV_FIELD(Addon, R"(json:"addon" arg:"1" doc:"Addon to remove")"),
          KV_FIELD(KeepPackages, R"(json:"keep_packages" cli:"keep-packages" doc:"Leave the vendor's software installed; only forget it")"));

// From replaces the earlier list as a whole, so addresses that should stay must be given again.
struct AddonAllowParams {
  std::string Addon;
  std::string From;
  std::string Label;
};
KV_RECORD(AddonAllowParams, KV_FIELD(Addon, R"(json:"addon" arg:"1" doc:"Addon whose allowlist to set")"),
          KV_FIELD(From, R"(json:"from" cli:"from" doc:"Comma-separated IPs/CIDRs, or empty to close the ports again")"),
          KV_FIELD(Label, R"~(json:"label" cli:"port" doc:"Only this port label (default: every port of the addon)")~"));

// The two reads need no root user; the three calls after them do. Each mutation returns the
// addon's view as it stands after the change.
base::Result<AddonList> addonList(opreg::Ctx& ctx, const AddonListParams& p);
base::Result<AddonView> addonStatus(opreg::Ctx& ctx, const AddonStatusParams& p);
base::Result<AddonView> addonInstall(opreg::Ctx& ctx, const AddonInstallParams& p);
base::Result<AddonView> addonRemove(opreg::Ctx& ctx, const AddonRemoveParams& p);
base::Result<AddonView> addonAllow(opreg::Ctx& ctx, const AddonAllowParams& p);

}  // namespace kelvra::addons
