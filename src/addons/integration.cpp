#include "addons/integration.hpp"

#include <algorithm>
#include <array>

#include "addons/addon.hpp"
#include "addons/cpguard.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/services.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/osmirror.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

const std::vector<IntegrationSpec>& table() {
  static const std::vector<IntegrationSpec> rows = {
      {.Name = "cpguard",
       .LabelNL = "cPGuard",
       .LabelEN = "cPGuard",
       .Summary = "Malware scanning, quarantine and the LFD log monitor",
       .Kind = "addon",
       .Section = "security",
       .Ops = {"cpguard.scan.list", "cpguard.scan.show", "cpguard.scan.start", "cpguard.detections", "cpguard.act",
               "cpguard.lfd.status", "cpguard.lfd.set"}},
      {.Name = "releem",
       .LabelNL = "Releem",
       .LabelEN = "Releem",
       .Summary = "MySQL/MariaDB tuning agent, at server level",
       .Kind = "addon",
       .Section = "database",
       .Ops = {"db.tuner.status", "db.tuner.apply", "db.tuner.rollback"}},
      {.Name = "litespeed",
       .LabelNL = "LiteSpeed Enterprise",
       .LabelEN = "LiteSpeed Enterprise",
       .Summary = "The paid edition of the LiteSpeed web server: LSCache, full .htaccess, ESI",
       .Kind = "webserver",
       .Section = "web",
       .Ops = {"litespeed.status", "litespeed.console", "litespeed.cache.purge"}},
      {.Name = "installatron",
       .LabelNL = "Installatron",
       .LabelEN = "Installatron",
       .Summary = "Application installer.",
       .Kind = "addon",
       .Section = "apps",
       .Ops = {"addon.status"}},
      {.Name = "jetbackup",
       .LabelNL = "JetBackup",
       .LabelEN = "JetBackup",
       .Summary = "JetBackup 5 Linux edition.",
       .Kind = "addon",
       .Section = "backup",
       .Ops = {"addon.status"}},
  };
  return rows;
}

bool active(const char* unit) { return !sys::RunQ("systemctl", {"is-active", "--quiet", unit}); }

std::string stateWord(const IntegrationView& v) {
  if (v.Enabled) return v.Healthy ? "enabled" : "degraded";
  return v.Available ? "available" : "n/a";
}

}  // namespace

base::Result<const IntegrationSpec*> integrationSpecFor(std::string_view name) {
  for (const IntegrationSpec& row : table())
    if (row.Name == name) return &row;
  return base::Fail(opreg::Fail("not_found", "integration",
                                Sprintf("unknown integration %q (known: %s)", name,
                                        textfmt::Join(integrationNames(), ", "))));
}

std::vector<std::string> integrationNames() {
  std::vector<std::string> out;
  for (const IntegrationSpec& row : table()) out.emplace_back(row.Name);
  std::sort(out.begin(), out.end());
  return out;
}

IntegrationView integrationViewOf(const state::NodeState& node, const IntegrationSpec& spec) {
  IntegrationView v{.Name = std::string(spec.Name),
                    .LabelNL = std::string(spec.LabelNL),
                    .LabelEN = std::string(spec.LabelEN),
                    .Summary = std::string(spec.Summary),
                    .Kind = std::string(spec.Kind),
                    .Section = std::string(spec.Section),
                    .Ops = {spec.Ops.begin(), spec.Ops.end()}};
  if (spec.Kind == "addon") {
    v.InstallCommand = "kelvctl addon install " + v.Name;
    if (auto driver = addonDriverFor(spec.Name)) {
      AddonView addon = addonViewOf(node, **driver, false);
      v.Enabled = addon.Installed;
      v.Version = addon.Version;
      v.Running = addon.Running;
      v.Healthy = addon.Healthy;
      v.Detail = addon.Detail;
    }
    if (spec.Name == "cpguard") {
      auto codename = update::osCodename();
      v.Available = codename && cpguardKnownRelease(*codename);
    } else if (spec.Name == "releem") {
      v.Available = node.HasRole("db");
    }
  } else if (spec.Kind == "webserver") {
    v.InstallCommand = "kelvctl webserver set litespeed --edition lsws";
    v.Available = node.HasRole("web");
    v.Enabled = node.Webserver == "litespeed" && node.LiteSpeed.Edition == "lsws";
    v.Version = state::LiteSpeedVersion();
    if (v.Enabled) {
      v.Running = active("lshttpd") || active("lsws");
      v.Healthy = v.Running;
    }
  }
  return v;
}

std::string IntegrationList::Text() const {
  constexpr std::string_view kRow = "%-14s %-12s %-10s %s\n";
  std::string out = Sprintf(kRow, "NAME", "SECTION", "STATE", "VERSION");
  for (const IntegrationView& v : Integrations)
    out += Sprintf(kRow, textfmt::clip(v.Name, 14), textfmt::clip(v.Section, 12), stateWord(v),
                   v.Version.empty() ? "-" : v.Version);
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string IntegrationView::Text() const {
  std::string out = Sprintf("integration %s \xE2\x80\x94 %s\n", Name, Summary);
  out += Sprintf("section     %s (%s)\n", Section, Kind);
  out += Sprintf("state       %s\n", Enabled ? "enabled" : "not enabled");
  if (!Version.empty()) out += Sprintf("version     %s\n", Version);
  if (!Available) out += "available   no \xE2\x80\x94 this node does not carry the role it needs\n";
  if (!Enabled && !InstallCommand.empty()) out += Sprintf("\nenable with: %s\n", InstallCommand);
  if (!Detail.empty()) out += Sprintf("\n%s\n", Detail);
  return textfmt::trimTrailingNewlines(std::move(out));
}

base::Result<IntegrationList> integrationList(opreg::Ctx&, const IntegrationListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  IntegrationList out;
  for (const IntegrationSpec& row : table()) out.Integrations.push_back(integrationViewOf(*node, row));
  return out;
}

base::Result<IntegrationView> integrationShow(opreg::Ctx&, const IntegrationShowParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto spec = integrationSpecFor(p.Integration);
  if (!spec) return base::Fail(spec.error());
  return integrationViewOf(*node, **spec);
}

}  // namespace kelvra::addons
