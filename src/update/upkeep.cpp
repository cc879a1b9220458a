/*
 * Plans kernel clean-up from installed package names and builds the unattended-upgrades origins
 * text from a node's settings. Package names are reduced to releases, kernelPlan splits those into
 * kept and removable, and kernelPackagesFor maps the removable ones back to package names, using
 * the kept ones to protect packages shared by an ABI. installedKernelPackages and runningKernel
 * ask the system, while the planning functions work on the lists they are given. Nothing here
 * removes a package. The compiled patterns are the only state that outlives a call.
 */
#include "update/upkeep.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "state/db.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/repo.hpp"

namespace kelvra::update {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The flavour is required and lowercase, so "6.1.0-18" and "6.1.0-18-AMD64" both fail. The static
// is compiled once, on first use.
const RE2& releasePattern() {
  static const RE2 re(R"(^(\d+(?:\.\d+)*)-(\d+)-([a-z0-9-]+)$)");
  return re;
}
// The lazy prefix makes the release start at the earliest place that fits.
// "linux-compiler-gcc-12-x86" fails because no number follows "12-".
const RE2& kernelPackagePattern() {
  static const RE2 re(R"(^linux-[a-z0-9.+-]*?-(\d+(?:\.\d+)*-\d+(?:-[a-z0-9-]+)?)$)");
  return re;
}
const RE2& abiOnlyPattern() {
  static const RE2 re(R"(^(\d+(?:\.\d+)*)-(\d+)$)");
  return re;
}

}  // namespace

// ---- kernels ----

std::string kernelRelease::ABIString() const {
  // Printing the parsed numbers drops leading zeros: 6.01.0-018 becomes "6.1.0-18".
  std::string out;
  for (size_t i = 0; i < Version.size(); ++i) out += base::Sprintf(i ? ".%d" : "%d", Version[i]);
  return base::Sprintf("%s-%d", out, ABI);
}

std::optional<kernelRelease> parseKernelRelease(std::string_view name) {
  std::string version, abi, flavour;
  if (!RE2::FullMatch(name, releasePattern(), &version, &abi, &flavour)) return std::nullopt;
  kernelRelease r{.Name = std::string(name), .Flavour = flavour};
  std::string_view rest = version;
  while (true) {
    // The last piece has no dot, so find gives npos and substr takes the whole rest. The pattern
    // has already ruled out empty pieces, which leaves overflow as the reason for ParseInt to
    // fail.
    size_t dot = rest.find('.');
    auto v = base::ParseInt(rest.substr(0, dot));
    if (!v) return std::nullopt;
    r.Version.push_back(*v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  auto a = base::ParseInt(abi);
  if (!a) return std::nullopt;
  r.ABI = *a;
  return r;
}

// A result of 0 does not mean equal names: 6.8-45-generic and 6.8.0-45-generic compare equal.
int compareKernelReleases(const kernelRelease& a, const kernelRelease& b) {
  const size_t n = std::max(a.Version.size(), b.Version.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < a.Version.size() ? a.Version[i] : 0, y = i < b.Version.size() ? b.Version[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.ABI != b.ABI) return a.ABI < b.ABI ? -1 : 1;
  const int c = a.Flavour.compare(b.Flavour);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<std::string> kernelPackageRelease(std::string_view name) {
  std::string release;
  if (!RE2::FullMatch(name, kernelPackagePattern(), &release)) return std::nullopt;
  return release;
}

// The glob also matches packages such as linux-firmware, so each name is filtered by pattern. The
// order is the one installedPackages returned.
base::Result<std::vector<std::string>> installedKernelPackages() {
  auto installed = installedPackages({"linux-*"});
  if (!installed) return base::Fail(installed.error());
  std::vector<std::string> names;
  for (std::string& p : *installed)
    if (kernelPackageRelease(p)) names.push_back(std::move(p));
  return names;
}

std::vector<std::string> installedKernelReleases(const std::vector<std::string>& packages) {
  std::vector<std::string> out;
  for (std::string_view p : packages) {
    // The longer prefix must be tested first, since unsigned names also start with "linux-image-".
    // Stripping only that would leave "unsigned-6.8.0-45-generic", which does not parse. 21 and 12
    // are the prefix lengths.
    if (p.starts_with("linux-image-unsigned-")) p.remove_prefix(21);
    else if (p.starts_with("linux-image-")) p.remove_prefix(12);
    else continue;
    if (parseKernelRelease(p) && !contains(out, p)) out.emplace_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// With 15, 17 and 18 of one flavour installed and 17 running, 17 and 18 stay and 15 may go. With
// 18 running, 17 stays as the fallback.
KernelPlan kernelPlan(const std::vector<std::string>& installed, const std::string& running) {
  KernelPlan plan;
  std::vector<std::string> notes;
  std::vector<kernelRelease> releases;
  for (const std::string& name : installed) {
    if (auto r = parseKernelRelease(name)) {
      releases.push_back(std::move(*r));
    } else {
      plan.Kept.push_back(name);
      notes.push_back(base::Sprintf("kernel %q has an unfamiliar name and was left alone", name));
    }
  }
  std::stable_sort(releases.begin(), releases.end(),
                   [](const kernelRelease& a, const kernelRelease& b) { return compareKernelReleases(a, b) < 0; });
  // run points into releases, so it is taken after the sort and the vector must not change from
  // here on.
  const kernelRelease* run = nullptr;
  for (const kernelRelease& r : releases)
    if (r.Name == running) run = &r;
  if (!run) {
    for (const kernelRelease& r : releases) plan.Kept.push_back(r.Name);
    notes.push_back(base::Sprintf(
        "the running kernel %q is not one of the installed kernel packages — nothing removed", running));
  } else {
    // Positions in `releases` that stay: the running one, the newest of each
    // flavour, and a fallback of the running flavour.
    std::vector<bool> kept(releases.size(), false);
    kept[static_cast<size_t>(run - releases.data())] = true;
    // The list is sorted oldest first, so an entry is the newest of its flavour when no later
    // entry shares that flavour.
    for (size_t i = 0; i < releases.size(); ++i) {
      bool newest = true;
      for (size_t j = i + 1; j < releases.size(); ++j) newest = newest && releases[j].Flavour != releases[i].Flavour;
      if (newest) kept[i] = true;
    }
    // A count of 1 means the running kernel is itself the newest of its flavour. The walk from the
    // end then keeps the next older one, or finds nothing if it is the only one.
    int ofRunning = 0;
    for (size_t i = 0; i < releases.size(); ++i) ofRunning += kept[i] && releases[i].Flavour == run->Flavour;
    if (ofRunning < 2)
      for (size_t i = releases.size(); i-- > 0;)
        if (releases[i].Flavour == run->Flavour && !kept[i]) {
          kept[i] = true;
          break;
        }
    for (size_t i = 0; i < releases.size(); ++i) (kept[i] ? plan.Kept : plan.Removable).push_back(releases[i].Name);
  }
  std::sort(plan.Kept.begin(), plan.Kept.end());
  std::sort(plan.Removable.begin(), plan.Removable.end());
  plan.Note = textfmt::Join(notes, "; ");
  return plan;
}

// kept matters only for packages named by an ABI alone; a package whose full release is in remove
// is listed regardless.
std::vector<std::string> kernelPackagesFor(const std::vector<std::string>& installed,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& kept) {
  std::set<std::string> keptABIs, removedABIs;
  for (const std::string& r : kept)
    if (auto k = parseKernelRelease(r)) keptABIs.insert(k->ABIString());
  for (const std::string& r : remove)
    if (auto k = parseKernelRelease(r)) removedABIs.insert(k->ABIString());
  std::vector<std::string> out;
  for (const std::string& p : installed) {
    auto suffix = kernelPackageRelease(p);
    if (!suffix) continue;
    // Removing 6.8.0-45-generic takes linux-headers-6.8.0-45 along, unless 6.8.0-45-lowlatency is
    // kept. An ABI found in neither set leaves its package alone.
    if (contains(remove, *suffix) || (RE2::FullMatch(*suffix, abiOnlyPattern()) && !keptABIs.contains(*suffix) &&
                                      removedABIs.contains(*suffix)))
      out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The empty string on failure matches no parsed release, so kernelPlan then removes nothing.
std::string runningKernel() {
  sys::Captured out = sys::Output("uname", {"-r"});
  return out.err ? "" : std::string(textfmt::TrimSpace(out.text));
}

// ---- the vendor suites unattended-upgrades may take ----

base::Result<std::string> repoSite(const state::UpdatesConfig& updates) {
  const std::string url = updates.RepoURL();
  if (url.empty()) return base::Fail(ErrNoPackageSource());
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return base::Fail(base::Errorf("updates.repo.url %q names no host", url));
  // The host is cut out by hand first so that a missing one gets its own message. The path, query
  // and fragment go, then any user info up to the last "@".
  std::string_view host = std::string_view(url).substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty() || host.front() == ':') return base::Fail(base::Errorf("updates.repo.url %q names no host", url));
  // This catches what the check above lets through, such as a port that is not a number. The
  // returned text keeps the port.
  auto authority = parseURLAuthority(url);
  if (!authority)
    return base::Fail(base::Errorf("updates.repo.url %q is not a URL: %w", url,
                                   base::Errorf("parse %q: invalid host, port or character", url)));
  return authority->HostPort();
}

// Sorting by suite makes the result independent of the order of the checks.
std::vector<VendorSuite> vendorSecuritySuites(const state::NodeState& node) {
  std::vector<VendorSuite> out;
  if (std::string suite = state::DBSpec(node).AptSuite; !suite.empty())
    out.push_back({suite, "the database series this server runs"});
  if (contains(node.Roles, "dns")) out.push_back({"powerdns-auth-51", "the PowerDNS branch the dns role runs"});
  if (node.Webserver == "litespeed") out.push_back({"litespeed", "the LiteSpeed provider"});
  std::sort(out.begin(), out.end(), [](const VendorSuite& a, const VendorSuite& b) { return a.Suite < b.Suite; });
  return out;
}

// Without a host or suites there is no block at all, rather than an empty one. Quoting escapes a
// quote in the host, but Reason is written raw after "//" and so must stay on one line.
std::string uuVendorPatterns(const std::string& host, const std::vector<VendorSuite>& suites) {
  if (host.empty() || suites.empty()) return "";
  std::string out = "Unattended-Upgrade::Origins-Pattern {\n";
  for (const auto& s : suites)
    out += "    // " + s.Reason + "\n    " + base::Sprintf("%q", base::Sprintf("site=%s,archive=%s", host, s.Suite)) + ";\n";
  return out + "};\n";
}

}  // namespace kelvra::update
