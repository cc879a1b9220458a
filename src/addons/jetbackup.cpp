#include "addons/jetbackup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "addons/preflight.hpp"
#include "addons/vendors.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"
#include "update/osmirror.hpp"
#include "update/packages.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

// Release codename -> JetApps suite, sorted by codename.
constexpr std::array<std::string_view, 4> kJetAppsSuites = {"bionic", "focal", "jammy", "noble"};
// The units JetBackup may install, in the order they are tried.
constexpr std::array<std::string_view, 3> kJetBackupUnits = {"jetbackup5.service", "jetbackup.service",
                                                             "jetbackup5d.service"};
constexpr std::string_view kJetAppsRepoPackage = "jetapps-repo";
constexpr std::string_view kJetAppsTier = "stable";

std::string releaseCodename() {
  auto codename = update::osCodename();
  return codename ? *codename : "";
}

// The JetApps source files, in name order.
std::vector<std::string> jetappsSourceFiles() {
  std::vector<std::string> out;
  const std::string dir = paths::At(kJetAppsSourcesDir);
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries)
    if (!e.dir && e.name.starts_with(kJetAppsSourcePrefix)) out.push_back(dir + "/" + e.name);
  return out;
}

}  // namespace

std::vector<AddonPort> jetbackupAddon::Ports() const {
  return {{.Port = kJetBackupUIPort, .Proto = "tcp", .Label = "ui"}};
}

std::string jetbackupAddon::Summary() const {
  return "JetBackup 5 Linux edition (optional, beside the restic backup role)";
}

std::string jetappsSuiteFor(std::string_view codename) {
  for (std::string_view c : kJetAppsSuites)
    if (c == codename) return std::string(c);
  return "";
}

std::vector<AddonCheck> jetbackupAddon::Preflight(const state::NodeState& node, const AddonInstallParams&) const {
  std::vector<AddonCheck> rows = {addonCheckMemory(2048), addonCheckDisk(5120), addonCheckPortsFree(node, *this)};
  const std::string codename = releaseCodename();
  if (std::string suite = jetappsSuiteFor(codename); !suite.empty()) {
    rows.push_back(addonCheckRow("vendor repo", true,
                                 Sprintf("JetApps publishes packages for %s (suite %s)", codename, suite),
                                 "addon.check.jetappsRepo", {{"codename", codename}, {"suite", suite}}));
  } else {
    const std::string release = Sprintf("%q", codename);
    const std::string suites = textfmt::Join({kJetAppsSuites.begin(), kJetAppsSuites.end()}, ", ");
    rows.push_back(addonCheckRow(
        "vendor repo", false,
        Sprintf("JetApps publishes no repository for Ubuntu %s (it has %s), and the newest of those does not "
                "substitute: its jetphp83 packages need libzip4, which %s replaced with libzip5 (2026-08-06). "
                "Until JetApps builds for this release, the node's own restic backup role is the backup path "
                "\xE2\x80\x94 kelvctl role add backup",
                release, suites, codename),
        "addon.check.jetappsNoRepo", {{"release", release}, {"suites", suites}, {"codename", codename}}));
  }
  if (node.HasRole("backup"))
    rows.push_back(addonCheckRow("backup role", true,
                                 "present \xE2\x80\x94 JetBackup is installed beside it, not instead of it",
                                 "addon.check.backupRolePresent"));
  else
    rows.push_back(addonCheckRow("backup role", true,
                                 "absent \xE2\x80\x94 consider kelvctl role add backup as well; JetBackup is the "
                                 "optional layer",
                                 "addon.check.backupRoleAbsent"));
  return rows;
}

base::Error jetbackupAddon::Install(opreg::Ctx& ctx, state::NodeState& node, const AddonInstallParams&,
                                    Addon& record) {
  if (base::Error err = ensureJetAppsRepo(ctx)) return err;
  const std::string pkg(kJetBackupPackage);
  // Whether apt can install the product at all, before anything is.
  sys::Captured sim = sys::vendorOutput("apt-get", {"install", "-s", "-qq", pkg});
  if (sim.err) {
    if (base::Error err = removeJetAppsRepo(ctx))
      ctx.Warnf("warning: could not remove the JetApps apt source again: %v", err);
    return opreg::Fail("addon_unavailable", "addon",
                       Sprintf("%s cannot be installed on this node:\n%s\n\nNothing was installed. The node's own "
                               "restic backup role is unaffected.",
                               pkg, textfmt::lastLines(sim.text, 15)));
  }
  if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "jetapps"})) return err;
  ctx.Logf("installing %s (%s tier) through the JetApps CLI", pkg, kJetAppsTier);
  sys::Captured run = sys::runVendorInput(std::chrono::minutes(30), "", {}, paths::At(kJetAppsTool),
                                          {"--install", pkg, std::string(kJetAppsTier)});
  if (run.err) return base::Errorf("jetapps --install %s: %w\n%s", pkg, run.err, textfmt::lastLines(run.text, 20));
  const std::string unit = jetbackupUnit();
  if (unit.empty()) return base::New("the JetApps CLI reported success but no JetBackup unit is installed");
  if (base::Error err = sys::EnableNow({unit})) return base::Errorf("start %s: %w", unit, err);
  record.Version = jetbackupVersion();
  record.SetSetting("unit", unit);
  record.SetSetting("ui", Sprintf("https://%s:%d/", node.Hostname, kJetBackupUIPort));
  ctx.Logf("JetBackup's UI is at https://%s:%d/ \xE2\x80\x94 it authenticates as root, and only the allowlist may "
           "reach it",
           node.Hostname, kJetBackupUIPort);
  return nullptr;
}

base::Error ensureJetAppsRepo(opreg::Ctx& ctx) {
  const std::string codename = releaseCodename();
  const std::string suite = jetappsSuiteFor(codename);
  if (suite.empty())
    return opreg::Fail("addon_unavailable", "addon", Sprintf("JetApps publishes no repository for Ubuntu %q", codename));
  auto tmp = VendorTempDir::Make("kelvra-jetapps-");
  if (!tmp) return tmp.error();
  const std::string keyring = paths::At(kJetAppsKeyring);
  if (!pathExists(keyring)) {
    ctx.Logf("adding the JetApps signing key");
    const std::string armoured = tmp->path() + "/jetapps.key";
    if (base::Error err = downloadVendorFile("jetapps-key", armoured)) return err;
    auto key = base::ReadFile(armoured);
    if (!key) return key.error();
    if (base::Error err = base::MkdirAll(base::DirOf(keyring), 0755)) return err;
    if (auto out = sys::RunInput(*key, "gpg", {"--dearmor", "-o", keyring}); !out)
      return base::Errorf("dearmouring the JetApps key: %w", out.error());
  }
  if (!update::packageInstalled(kJetAppsRepoPackage)) {
    ctx.Logf("installing the JetApps repository package");
    const std::string deb = tmp->path() + "/jetapps-repo.deb";
    if (base::Error err = downloadVendorFile("jetapps-repo", deb)) return err;
    if (base::Error err = sys::RunV("dpkg", {"-i", deb})) return err;
  }
  if (base::Error err = pinJetAppsSuite(ctx, suite)) return err;
  return sys::RunV("apt-get", {"update", "-qq"});
}

base::Error pinJetAppsSuite(opreg::Ctx& ctx, std::string_view suite) {
  for (const std::string& path : jetappsSourceFiles()) {
    auto text = base::ReadFile(path);
    if (!text) return text.error();
    std::string pinned = jetappsRewriteSuite(*text, suite);
    if (pinned == *text) continue;
    struct stat st {};
    const unsigned mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
    if (base::Error err = sys::WriteFileIfChanged(path, pinned, mode).err) return err;
    ctx.Logf("pinned %s to the %s suite", path.substr(path.rfind('/') + 1), suite);
  }
  return nullptr;
}

std::string jetappsRewriteSuite(std::string_view text, std::string_view suite) {
  const std::string host = vendorSettingsOrDefaults().Repos["jetapps"];
  if (host.empty()) return std::string(text);
  std::vector<std::string> out;
  for (std::string_view line : splitLines(text)) {
    std::vector<std::string> fields = textfmt::fields(line);
    bool replaced = false;
    for (size_t i = 0; i + 1 < fields.size(); i++) {
      if (fields[i].find(host) == std::string::npos) continue;
      const std::string& next = fields[i + 1];
      size_t slash = next.find('/');
      if (slash == std::string::npos || std::string_view(next).substr(0, slash) == suite) continue;
      fields[i + 1] = std::string(suite) + next.substr(slash);
      replaced = true;
    }
    out.push_back(replaced ? textfmt::Join(fields, " ") : std::string(line));
  }
  return textfmt::Join(out, "\n");
}

base::Error removeJetAppsRepo(opreg::Ctx& ctx) {
  bool removed = false;
  for (const std::string& path : jetappsSourceFiles()) {
    if (::unlink(path.c_str()) == 0) {
      removed = true;
      continue;
    }
    if (errno != ENOENT) return base::PathError("remove", path, errno);
  }
  if (!removed) return nullptr;
  ctx.Logf("removed the JetApps apt sources");
  return sys::RunV("apt-get", {"update", "-qq"});
}

base::Error jetbackupAddon::Remove(opreg::Ctx& ctx, state::NodeState&, const Addon&) {
  if (std::string unit = jetbackupUnit(); !unit.empty()) (void)sys::RunQ("systemctl", {"disable", "--now", unit});
  const std::string tool = paths::At(kJetAppsTool);
  if (pathExists(tool)) {
    sys::Captured run =
        sys::runVendorInput(std::chrono::minutes(30), "", {}, tool, {"--remove", std::string(kJetBackupPackage)});
    if (run.err) ctx.Warnf("warning: jetapps --remove reported an error (%v); continuing", run.err);
  }
  return removeJetAppsRepo(ctx);
}

AddonRuntime jetbackupAddon::Runtime(const state::NodeState&, const Addon& record) const {
  AddonRuntime rt{.Service = record.Setting("unit"), .Version = jetbackupVersion()};
  if (rt.Service.empty()) rt.Service = jetbackupUnit();
  rt.Running = !rt.Service.empty() && !sys::RunQ("systemctl", {"is-active", "--quiet", rt.Service});
  return rt;
}

// dpkg-query's ${Version} alone would still name a package that was removed
// and left its configuration files behind; the status tells them apart.
std::string jetbackupVersion() { return update::installedPackageVersion(kJetBackupPackage); }

std::string jetbackupUnit() {
  for (std::string_view unit : kJetBackupUnits)
    if (sys::UnitExists(unit)) return std::string(unit);
  return "";
}

base::Error reconcileJetBackup(opreg::Ctx& ctx, const state::NodeState& node) {
  if (!node.HasAddon("jetbackup")) return nullptr;
  const std::string suite = jetappsSuiteFor(releaseCodename());
  if (suite.empty()) return nullptr;
  return pinJetAppsSuite(ctx, suite);
}

}  // namespace kelvra::addons
