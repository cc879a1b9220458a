// The JetBackup addon: JetBackup 5's Linux edition from the JetApps apt
// repository, an optional backup layer beside the node's own restic backup
// role. The driver adds the repository's key and repository package, pins
// the repository to the suite of the node's release, makes sure apt can
// install the product at all, and lets the JetApps tool install it. Its web
// interface (3035/tcp) stays closed until the administrator allows
// addresses.
//
// The driver keeps no state; its calls run under the node write lock, save
// Runtime and Preflight, which also run in the read operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "addons/addon.hpp"

namespace kelvra::addons {

inline constexpr int64_t kJetBackupUIPort = 3035;
inline constexpr std::string_view kJetBackupPackage = "jetbackup5-linux";
inline constexpr std::string_view kJetAppsTool = "/usr/bin/jetapps";
inline constexpr std::string_view kJetAppsKeyring = "/usr/share/keyrings/jetapps-archive-keyring.gpg";
inline constexpr std::string_view kJetAppsSourcesDir = "/etc/apt/sources.list.d";
inline constexpr std::string_view kJetAppsSourcePrefix = "jetapps-";

class jetbackupAddon final : public addonDriver {
 public:
  base::Error Install(opreg::Ctx& ctx, state::NodeState& node, const AddonInstallParams& params,
                      Addon& record) override;
  std::string Name() const override { return "jetbackup"; }
  // 3035/tcp "ui", reachable from nobody until allowed.
  std::vector<AddonPort> Ports() const override;
  std::vector<AddonCheck> Preflight(const state::NodeState& node, const AddonInstallParams& params) const override;
  base::Error Remove(opreg::Ctx& ctx, state::NodeState& node, const Addon& record) override;
  AddonRuntime Runtime(const state::NodeState& node, const Addon& record) const override;
  std::string Summary() const override;
};

// The JetApps suite of a release codename; empty for a release JetApps does
// not build for.
std::string jetappsSuiteFor(std::string_view codename);
// Key, repository package, suite pin and index refresh; addon_unavailable
// on "addon" for a release without a suite.
base::Error ensureJetAppsRepo(opreg::Ctx& ctx);
// Rewrites the JetApps source files that name another suite.
base::Error pinJetAppsSuite(opreg::Ctx& ctx, std::string_view suite);
// One source file's text with every "<suite>/<rest>" field after a field
// naming the repository's host put on `suite`; lines without such a field
// keep their exact text.
std::string jetappsRewriteSuite(std::string_view text, std::string_view suite);
// Deletes the JetApps source files and refreshes the index when there were
// any; the keyring and the repository package stay.
base::Error removeJetAppsRepo(opreg::Ctx& ctx);
// With a jetbackup record on a release JetApps builds for: the suite pin.
base::Error reconcileJetBackup(opreg::Ctx& ctx, const state::NodeState& node);
// The installed version of jetbackup5-linux; empty when it is not installed.
std::string jetbackupVersion();
// The first of JetBackup's possible units that systemd knows; empty when
// none is.
std::string jetbackupUnit();

}  // namespace kelvra::addons
