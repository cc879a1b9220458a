#include "update/upkeep.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/repo.hpp"

namespace kelvra::update {

namespace {

std::vector<std::string> words(std::string_view text) { return textfmt::fields(text); }

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string joinSpace(const std::vector<std::string>& list) { return textfmt::Join(list, " "); }

// apt-get -s -qq <args> with the lock wait and a non-interactive frontend;
// the captured output, or "apt-get <args>: <error>\n<output>".
base::Result<std::string> aptSimulate(const std::vector<std::string>& args) {
  std::vector<std::string> full = sys::aptLockArgs("apt-get");
  full.push_back("-s");
  full.push_back("-qq");
  full.insert(full.end(), args.begin(), args.end());
  sys::Command cmd{.program = "apt-get", .args = full, .env = sys::nonInteractiveEnv(),
                   .out = sys::Stream::Capture, .err = sys::Stream::Merge};
  sys::Completed done = sys::Execute(cmd);
  if (done.err) return base::Fail(base::Errorf("apt-get %s: %v\n%s", joinSpace(full), done.err, done.out));
  return done.out;
}

const RE2& kernelPackagePattern() {
  static const RE2 re(R"(^linux-[a-z0-9.+-]*?-(\d+(?:\.\d+)*-\d+(?:-[a-z0-9-]+)?)$)");
  return re;
}

std::string versionABI(const KernelRelease& r) {
  std::string out;
  for (size_t i = 0; i < r.Version.size(); ++i) out += (i ? "." : "") + std::to_string(r.Version[i]);
  return out + "-" + std::to_string(r.ABI);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// ---- holds ----

std::vector<std::string> kelvraHolds() {
  auto out = sys::Output("apt-mark", {"showhold"});
  if (out.err) return {};
  std::vector<std::string> held;
  for (const auto& w : words(out.text))
    if (w.starts_with("kelvra-")) held.push_back(w);
  std::sort(held.begin(), held.end());
  return held;
}

base::Error holdKelvraPackages(const opreg::Ctx* ctx) {
  if (::unlink(paths::At("/etc/apt/preferences.d/50-kelvra.pref").c_str()) != 0 && errno != ENOENT)
    return base::Errorf("remove /etc/apt/preferences.d/50-kelvra.pref: %v", base::Errno(errno));
  auto listed = sys::Output("dpkg-query", {"-W", "-f", "${Package}\t${Status}\n", "kelvra-*"});
  std::vector<std::string> installed;
  for (auto line : lines(listed.text)) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto status = words(line.substr(tab + 1));
    std::string name(textfmt::TrimSpace(line.substr(0, tab)));
    if (name.starts_with("kelvra-") && status.size() >= 3 && status[2] == "installed") installed.push_back(name);
  }
  if (installed.empty()) return {};
  const auto held = kelvraHolds();
  std::vector<std::string> toHold;
  for (const auto& p : installed)
    if (!contains(held, p)) toHold.push_back(p);
  if (toHold.empty()) return {};
  std::vector<std::string> args = {"hold"};
  args.insert(args.end(), toHold.begin(), toHold.end());
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    base::Error err = sys::RunQ("apt-mark", args);
    if (!err) break;
    const bool busy = err.Message().find("lock-frontend") != std::string::npos ||
                      err.Message().find("Could not get lock") != std::string::npos;
    const auto waited = std::chrono::steady_clock::now() - began;
    if (!busy) return err;
    if (waited >= std::chrono::minutes(5))
      return base::Errorf("%w (waited %s for the dpkg frontend lock)", err,
                          base::Duration(std::chrono::duration_cast<std::chrono::seconds>(waited).count() *
                                         base::Duration::Second));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  opreg::Logf(ctx, "held %d Kelvra package(s) back from OS updates: %s (kelvctl update is what upgrades them)",
              toHold.size(), joinSpace(toHold));
  return {};
}

// ---- planned upgrades and removals ----

std::vector<aptChange> parsePendingUpgrades(std::string_view out) {
  static const RE2 re(R"(^Inst (\S+)(?: \[([^\]]+)\])? \((\S+))");
  std::vector<aptChange> changes;
  for (auto line : lines(out)) {
    std::string name, from, to;
    if (!RE2::PartialMatch(line, re, &name, &from, &to)) continue;
    if (from.empty()) continue;
    changes.push_back({name, from, to});
  }
  return changes;
}

base::Result<std::vector<aptChange>> pendingUpgrades() {
  auto out = aptSimulate({"upgrade", "--with-new-pkgs"});
  if (!out) return base::Fail(out.error());
  return parsePendingUpgrades(*out);
}

std::vector<std::string> parseRemovals(std::string_view out) {
  std::vector<std::string> names;
  for (auto line : lines(out)) {
    auto w = words(line);
    if (w.size() >= 2 && (w[0] == "Remv" || w[0] == "Purg")) names.push_back(w[1]);
  }
  return names;
}

base::Result<std::vector<std::string>> simulateRemoval(const std::vector<std::string>& aptArgs) {
  auto out = aptSimulate(aptArgs);
  if (!out) return base::Fail(out.error());
  return parseRemovals(*out);
}

std::vector<std::string> unexpectedRemovals(const std::vector<std::string>& expected,
                                            const std::vector<std::string>& actual) {
  std::set<std::string> extra;
  for (const auto& a : actual)
    if (!contains(expected, a)) extra.insert(a);
  return {extra.begin(), extra.end()};
}

// ---- kernels ----

std::optional<KernelRelease> parseKernelRelease(std::string_view text) {
  static const RE2 re(R"(^(\d+(?:\.\d+)*)-(\d+)-([a-z0-9-]+)$)");
  std::string version, abi, flavour;
  if (!RE2::FullMatch(text, re, &version, &abi, &flavour)) return std::nullopt;
  KernelRelease r;
  std::istringstream in(version);
  for (std::string part; std::getline(in, part, '.');) {
    auto v = base::ParseInt(part);
    if (!v) return std::nullopt;
    r.Version.push_back(static_cast<long>(*v));
  }
  auto a = base::ParseInt(abi);
  if (!a) return std::nullopt;
  r.ABI = static_cast<long>(*a);
  r.Flavour = flavour;
  return r;
}

int compareKernelReleases(const KernelRelease& a, const KernelRelease& b) {
  const size_t n = std::max(a.Version.size(), b.Version.size());
  for (size_t i = 0; i < n; ++i) {
    long x = i < a.Version.size() ? a.Version[i] : 0, y = i < b.Version.size() ? b.Version[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.ABI != b.ABI) return a.ABI < b.ABI ? -1 : 1;
  return a.Flavour.compare(b.Flavour) < 0 ? -1 : (a.Flavour == b.Flavour ? 0 : 1);
}

std::optional<std::string> kernelPackageRelease(std::string_view name) {
  std::string release;
  if (!RE2::FullMatch(name, kernelPackagePattern(), &release)) return std::nullopt;
  return release;
}

base::Result<std::vector<std::string>> installedKernelPackages() {
  auto out = sys::Output("dpkg-query", {"-W", "-f", "${Package}\t${Status}\n", "linux-*"});
  if (out.err) return base::Fail(base::Errorf("dpkg-query: %w", out.err));
  std::vector<std::string> names;
  for (auto line : lines(out.text)) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto status = words(line.substr(tab + 1));
    std::string name(textfmt::TrimSpace(line.substr(0, tab)));
    if (status.size() >= 3 && status[2] == "installed" && kernelPackageRelease(name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> installedKernelReleases(const std::vector<std::string>& packages) {
  std::set<std::string> out;
  for (const auto& p : packages) {
    std::string_view rest;
    if (p.starts_with("linux-image-unsigned-")) rest = std::string_view(p).substr(21);
    else if (p.starts_with("linux-image-")) rest = std::string_view(p).substr(12);
    else continue;
    if (parseKernelRelease(rest)) out.insert(std::string(rest));
  }
  return {out.begin(), out.end()};
}

KernelPlan kernelPlan(const std::vector<std::string>& installed, const std::string& running) {
  KernelPlan plan;
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, KernelRelease>> known;
  std::set<std::string> kept;
  for (const auto& r : installed) {
    if (auto k = parseKernelRelease(r)) {
      known.emplace_back(r, *k);
    } else {
      kept.insert(r);
      notes.push_back(base::Sprintf("kernel %q has an unfamiliar name and was left alone", r));
    }
  }
  auto run = parseKernelRelease(running);
  const bool runningInstalled = run && contains(installed, running);
  if (!runningInstalled) {
    for (const auto& [r, _] : known) kept.insert(r);
    notes.push_back(base::Sprintf("the running kernel %q is not one of the installed kernel packages — nothing removed",
                                  running));
  } else {
    kept.insert(running);
    // Newest first.
    auto sorted = known;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return compareKernelReleases(a.second, b.second) > 0; });
    std::set<std::string> flavours;
    for (const auto& [r, k] : sorted)
      if (flavours.insert(k.Flavour).second) kept.insert(r);
    auto keptOfRunningFlavour = [&] {
      int n = 0;
      for (const auto& [r, k] : known)
        if (k.Flavour == run->Flavour && kept.count(r)) ++n;
      return n;
    };
    if (keptOfRunningFlavour() < 2)
      for (const auto& [r, k] : sorted)
        if (k.Flavour == run->Flavour && !kept.count(r)) {
          kept.insert(r);
          break;
        }
    for (const auto& [r, _] : known)
      if (!kept.count(r)) plan.Removable.push_back(r);
  }
  plan.Kept.assign(kept.begin(), kept.end());
  std::sort(plan.Removable.begin(), plan.Removable.end());
  plan.Removable.erase(std::unique(plan.Removable.begin(), plan.Removable.end()), plan.Removable.end());
  for (const auto& n : notes) plan.Note += (plan.Note.empty() ? "" : "; ") + n;
  return plan;
}

std::vector<std::string> kernelPackagesFor(const std::vector<std::string>& installed,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& kept) {
  static const RE2 flavourless(R"(^(\d+(?:\.\d+)*)-(\d+)$)");
  auto versionABIsOf = [](const std::vector<std::string>& releases) {
    std::set<std::string> out;
    for (const auto& r : releases)
      if (auto k = parseKernelRelease(r)) out.insert(versionABI(*k));
    return out;
  };
  const auto removeVA = versionABIsOf(remove), keptVA = versionABIsOf(kept);
  std::set<std::string> out;
  for (const auto& p : installed) {
    auto release = kernelPackageRelease(p);
    if (!release) continue;
    if (contains(remove, *release)) {
      out.insert(p);
    } else if (RE2::FullMatch(*release, flavourless) && removeVA.count(*release) && !keptVA.count(*release)) {
      out.insert(p);
    }
  }
  return {out.begin(), out.end()};
}

std::string runningKernel() {
  auto out = sys::Output("uname", {"-r"});
  return out.err ? "" : out.text;
}

// ---- the vendor suites unattended-upgrades may take ----

base::Result<std::string> repoSite(const state::UpdatesConfig& updates) {
  std::string url(textfmt::TrimSpace(updates.Repo.URL));
  if (url.empty()) return base::Fail(ErrNoPackageSource());
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0)
    return base::Fail(base::Errorf("the package repository URL %q does not parse", url));
  std::string host = repoHost(url);
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty() || host == "[]")
    return base::Fail(base::Errorf("the package repository URL %q names no host", url));
  return host;
}

std::vector<VendorSuite> vendorSecuritySuites(const state::NodeState& node) {
  std::vector<VendorSuite> out;
  if (contains(node.Roles, "dns")) out.push_back({"powerdns-auth-51", "the PowerDNS branch the dns role runs"});
  if (node.Webserver == "litespeed") out.push_back({"litespeed", "the LiteSpeed provider"});
  std::sort(out.begin(), out.end(), [](const VendorSuite& a, const VendorSuite& b) { return a.Suite < b.Suite; });
  return out;
}

std::string uuVendorPatterns(const std::string& host, const std::vector<VendorSuite>& suites) {
  if (host.empty() || suites.empty()) return "";
  std::string out = "Unattended-Upgrade::Origins-Pattern {\n";
  for (const auto& s : suites)
    out += "    // " + s.Reason + "\n    \"" + base::Sprintf("site=%s,archive=%s", host, s.Suite) + "\";\n";
  return out + "};\n";
}

// ---- deliveries ----

DeliverySplit splitByDelivery(const state::NodeState&, const std::vector<aptChange>& changes) {
  DeliverySplit split;
  for (const auto& c : changes) (c.Name.starts_with("kelvra-") ? split.Deliveries : split.OS).push_back(c);
  return split;
}

base::Result<Delivery> deliverComponents(const opreg::Ctx*, const state::NodeState&, bool) { return Delivery{}; }

}  // namespace kelvra::update
