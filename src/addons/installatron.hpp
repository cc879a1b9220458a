// The Installatron addon: the vendor's application installer, run on one of
// the node's own PHP runtimes. The driver pins that runtime as the
// interpreter Installatron starts (a link in its tree), fetches the vendor's
// bootstrap files and runs its repair script, which installs the product;
// every node reconcile puts the link back when it went or points elsewhere.
//
// The driver keeps no state; its calls run under the node write lock, save
// Runtime and Preflight, which also run in the read operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "addons/addon.hpp"

namespace kelvra::addons {

inline constexpr std::string_view kInstallatronTree = "/usr/local/installatron";
inline constexpr std::string_view kInstallatronRun = "/usr/local/installatron/bin/run";
inline constexpr std::string_view kInstallatronPHPIni = "/usr/local/installatron/etc/php.ini";
inline constexpr std::string_view kInstallatronRepair = "/usr/local/installatron/etc/repair";
inline constexpr std::string_view kInstallatronSettings = "/usr/local/installatron/etc/settings.ini";
inline constexpr std::string_view kInstallatronData = "/var/installatron";
// The newest series the ionCube loader supports.
inline constexpr std::string_view kInstallatronDefaultSeries = "84";

class installatronAddon final : public addonDriver {
 public:
  base::Error Install(opreg::Ctx& ctx, state::NodeState& node, const AddonInstallParams& params,
                      Addon& record) override;
  std::string Name() const override { return "installatron"; }
  std::vector<AddonPort> Ports() const override { return {}; }
  std::vector<AddonCheck> Preflight(const state::NodeState& node, const AddonInstallParams& params) const override;
  base::Error Remove(opreg::Ctx& ctx, state::NodeState& node, const Addon& record) override;
  AddonRuntime Runtime(const state::NodeState& node, const Addon& record) const override;
  std::string Summary() const override { return "Installatron app installer"; }
};

// The --php parameter without its dots, else the series the record keeps,
// else 84.
std::string installatronPHPSeries(const state::NodeState& node, const AddonInstallParams& params);
// /opt/kelvra/php/<series>/bin/php; empty for a series that is not all
// digits, which no runtime has.
std::string installatronRuntimePath(std::string_view series);
// Whether `php -m` lists the extension (letter case ignored); false when it
// cannot be asked.
bool installatronHasExtension(const std::string& php, std::string_view extension);
// The runtime link onto the series' interpreter, replaced only when it
// points elsewhere; addon_preflight_failed on "php" without the runtime.
base::Error installatronPinRuntime(opreg::Ctx& ctx, std::string_view series);
// php.ini once, the repair script every time.
base::Error installatronFetchBootstrap(opreg::Ctx& ctx);
// With an installatron record: the runtime pinned again, or a warning when
// its runtime went.
base::Error reconcileInstallatron(opreg::Ctx& ctx, const state::NodeState& node);
// The "version=" of the product's settings.ini; empty when unreadable.
std::string installatronVersion();

}  // namespace kelvra::addons
