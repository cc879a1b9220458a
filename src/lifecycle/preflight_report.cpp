/*
 * Turns a list of check rows into counts, a verdict and printable text, and holds the constant
 * tables of role minimums and container kinds. Count must run after the last row is added, since
 * Text and the exit status read its totals and not the rows.
 */
#include "lifecycle/preflight_report.hpp"

#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

const std::vector<RoleRequirement>& roleRequirements() {
  static const std::vector<RoleRequirement> table = {
      {"", 1024, 10},     {"web", 2048, 20},    {"db", 2048, 20}, {"mail", 2048, 20},
      {"dns", 1024, 10},  {"backup", 1024, 50}, {"ftp", 1024, 10},
  };
  return table;
}

const std::vector<ContainerKind>& containerKinds() {
  static const std::vector<ContainerKind> table = {
      {"lxc", "LXC container"},       {"lxc-libvirt", "LXC container"},
      {"openvz", "OpenVZ container"}, {"docker", "Docker container"},
      {"podman", "Podman container"}, {"systemd-nspawn", "systemd-nspawn container"},
      {"rkt", "rkt container"},       {"wsl", "WSL container"},
  };
  return table;
}

void PreflightReport::Count() {
  // Reset first, so a recount after adding rows starts from zero. Skipped rows raise neither
  // total, and warnings alone still pass.
  Failed = Warned = 0;
  for (const auto& c : Checks) {
    if (c.Status == "fail") ++Failed;
    if (c.Status == "warn") ++Warned;
  }
  Pass = Failed == 0;
}

namespace {
// Every label is four characters wide, which keeps the name column aligned; an unknown status
// prints as blanks.
const char* label(const std::string& status) {
  if (status == "pass") return "ok  ";
  if (status == "warn") return "warn";
  if (status == "fail") return "FAIL";
  if (status == "skip") return "-   ";
  return "    ";
}
}  // namespace

std::string PreflightReport::Text() const {
  std::string out = base::Sprintf("preflight for %s (roles: %s)\n\n", Hostname, textfmt::joinOr(Roles, "(none)"));
  for (const auto& c : Checks) {
    out += base::Sprintf("  %s %-28s %s\n", label(c.Status), c.Name, c.Detail);
    // A remedy on a passing row stays hidden.
    if (!c.Remedy.empty() && c.Status != "pass") out += base::Sprintf("       %s\n", c.Remedy);
  }
  if (Failed > 0)
    out += base::Sprintf("\n%d check(s) failed — nothing has been installed.\n", Failed);
  else if (Warned == 0)
    out += "\nready.\n";
  else
    out += base::Sprintf("\nready, with %d warning(s).\n", Warned);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kelvra::lifecycle
