// OS upkeep on top of the package layer (packages.hpp): the installed
// kernels with their clean-up plan, the unattended-upgrades origins of
// outside suites, and which planned changes the product delivers itself.
// Functions only: they plan, and each call asks the tools afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "update/origins.hpp"
#include "update/packages.hpp"

namespace kelvra::update {

// A kernel release "<version>-<abi>-<flavour>", e.g. 6.1.0-18-amd64.
struct kernelRelease {
  std::string Name;  // as passed in; it names the release everywhere
  std::vector<int64_t> Version;
  int64_t ABI = 0;
  std::string Flavour;

  // The version numbers rewritten in decimal and the ABI: "6.1.0-18".
  std::string ABIString() const;
};
// The whole name must be a release; a number past int64 does not parse.
std::optional<kernelRelease> parseKernelRelease(std::string_view name);
// The release order, oldest first: version numbers (a missing one is 0),
// then the ABI, then the flavour's bytes.
int compareKernelReleases(const kernelRelease& a, const kernelRelease& b);
// Whether a package name is a kernel package (linux-...-<release>, the
// flavour optional); the release part of the name when it is.
std::optional<std::string> kernelPackageRelease(std::string_view name);

// The installed linux-* packages that are kernel packages, sorted by name.
base::Result<std::vector<std::string>> installedKernelPackages();
// The releases of the linux-image-[unsigned-]<release> packages, once each,
// sorted.
std::vector<std::string> installedKernelReleases(const std::vector<std::string>& packages);
// Which installed releases stay and which may go: the running one, the
// newest of each flavour and, when the running one is the newest of its
// flavour, the next older of it. Names that do not parse stay with a note;
// a running kernel that is not among the releases removes nothing. Both
// lists are in string order, the notes joined by "; ".
struct KernelPlan {
  std::vector<std::string> Kept, Removable;
  std::string Note;
};
KernelPlan kernelPlan(const std::vector<std::string>& installed, const std::string& running);
// The installed packages of the releases to remove, sorted. A package of an
// ABI alone (linux-headers-6.8.0-40) goes with a removed release of that
// ABI unless a kept release shares it.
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

// The installed delivered components brought to the channel's verified
// builds (component.cpp): delivery lines and problem lines. `selection`
// restricts it to those names; empty, every installed delivered component.
struct Delivery {
  std::vector<std::string> Delivered, Failures;
};
base::Result<Delivery> deliverComponents(const opreg::Ctx* ctx, const state::NodeState& node, bool dryRun,
                                         const std::vector<std::string>& selection = {});

}  // namespace kelvra::update
