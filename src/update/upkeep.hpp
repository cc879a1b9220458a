// OS upkeep through the distribution's package tools: the holds that keep
// the product's own packages out of OS updates, apt's planned upgrades and
// removals (simulated, never applied here), the installed kernels with their
// retention rule, and the unattended-upgrades origins of outside suites.
// Functions only; each call asks the tools afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::update {

// One planned package change.
struct aptChange {
  std::string Name;
  std::string From;  // installed version; empty for a new package
  std::string To;
};

// Puts every installed kelvra-* package that is not held yet on hold
// (after removing the old pin file), retrying while dpkg's frontend lock is
// busy, every 2 seconds for at most 5 minutes.
base::Error holdKelvraPackages(const opreg::Ctx* ctx);
// The held kelvra-* packages, sorted; empty when apt-mark fails.
std::vector<std::string> kelvraHolds();
bool packageInstalled(std::string_view name);

// apt-get -s -qq upgrade --with-new-pkgs: the upgrades of installed packages.
base::Result<std::vector<aptChange>> pendingUpgrades();
std::vector<aptChange> parsePendingUpgrades(std::string_view aptOutput);
// apt-get -s -qq <args>: the names on the Remv and Purg lines, in order.
base::Result<std::vector<std::string>> simulateRemoval(const std::vector<std::string>& aptArgs);
std::vector<std::string> parseRemovals(std::string_view aptOutput);
std::vector<std::string> unexpectedRemovals(const std::vector<std::string>& expected,
                                            const std::vector<std::string>& actual);

// A kernel release "<version>-<abi>-<flavour>", e.g. 6.1.0-18-amd64.
struct KernelRelease {
  std::vector<long> Version;
  long ABI = 0;
  std::string Flavour;
};
std::optional<KernelRelease> parseKernelRelease(std::string_view text);
// The kernel release order: version parts (a missing one is 0), ABI, flavour.
int compareKernelReleases(const KernelRelease& a, const KernelRelease& b);
// Whether a package name is a kernel package; its release part when it is.
std::optional<std::string> kernelPackageRelease(std::string_view name);

base::Result<std::vector<std::string>> installedKernelPackages();
std::vector<std::string> installedKernelReleases(const std::vector<std::string>& packages);
struct KernelPlan {
  std::vector<std::string> Kept, Removable;
  std::string Note;
};
KernelPlan kernelPlan(const std::vector<std::string>& installed, const std::string& running);
std::vector<std::string> kernelPackagesFor(const std::vector<std::string>& installed,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& kept);
// uname -r; empty when it fails.
std::string runningKernel();

// The host of the product's package repository.
base::Result<std::string> repoSite(const state::UpdatesConfig& updates);
struct VendorSuite {
  std::string Suite, Reason;
};
std::vector<VendorSuite> vendorSecuritySuites(const state::NodeState& node);
std::string uuVendorPatterns(const std::string& host, const std::vector<VendorSuite>& suites);

// Which planned changes the product delivers itself (its own and its
// component packages), which are plain OS changes, and the refusals.
struct DeliverySplit {
  std::vector<aptChange> Deliveries, OS;
  std::vector<std::string> Refusals;
};
DeliverySplit splitByDelivery(const state::NodeState& node, const std::vector<aptChange>& changes);
// Component packages through their signed path: lines delivered, failure lines.
struct Delivery {
  std::vector<std::string> Delivered, Failures;
};
base::Result<Delivery> deliverComponents(const opreg::Ctx* ctx, const state::NodeState& node, bool dryRun);

}  // namespace kelvra::update
