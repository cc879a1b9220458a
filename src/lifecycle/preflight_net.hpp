// The preflight's checks beyond the machine's own hardware: listening ports,
// freshness (other panels, conflicting packages, an earlier install), the
// panel's hello, the public address, the clock, outbound mail and reverse
// DNS; the driver `Preflight` that runs every check in its fixed order; and
// the operation node.preflight. Nothing here writes to the machine.
//
// Threads: the checks run on the caller's thread; the probe targets and the
// clock are set only by tests, before any check runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "lifecycle/preflight_report.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

// One listening socket: the process holding it, and whether it is bound to
// anything other than a loopback address.
struct Listener {
  std::string Proc;
  bool Public = false;
};

// "tcp/80" → the sockets listening there, from `ss` run once per protocol.
std::map<std::string, std::vector<Listener>> listeners();
// The same from the output of `ss -H -lntp` / `ss -H -lnup`.
void parseListeners(std::string_view proto, std::string_view ssOutput,
                    std::map<std::string, std::vector<Listener>>& into);
bool bindsLoopbackOnly(std::string_view address);
std::string unitGuess(std::string_view process);

std::vector<PreflightCheck> preflightPorts(const std::vector<std::string>& roles, const state::NodeState* node,
                                           bool existing);
// The port rows judged against a given listener table.
std::vector<PreflightCheck> portChecks(const std::vector<std::string>& roles, const state::NodeState* node,
                                       bool existing, const std::map<std::string, std::vector<Listener>>& table);

std::vector<PreflightCheck> preflightFreshness(const std::vector<std::string>& roles, bool existing);
std::vector<std::string> installedFreshnessPackages();
// The labels of the conflicting packages among `dpkg-query` output lines.
std::vector<std::string> freshnessLabels(std::string_view dpkgOutput);
PreflightCheck previousInstallCheck(bool exists, const state::NodeState* node, const base::Error& loadErr);

// The panel's answer to the hello request.
struct PanelHello {
  bool OK = false;
  std::string YourIP;
  base::Time Now;
  std::string NowRaw;
  std::string Panel;
};
KV_RECORD(PanelHello, KV_FIELD(YourIP, R"(json:"your_ip")"), KV_FIELD(NowRaw, R"(json:"now")"),
          KV_FIELD(Panel, R"(json:"panel")"));

// GET <panel>/api/v1/nodes/provision/hello; family "tcp" or "tcp4".
base::Result<PanelHello> sayHello(const std::string& panel, std::string_view family);
PreflightCheck preflightPanel(const std::string& panel, PanelHello& hello);
PreflightCheck preflightAddressing(const std::string& panel);
std::vector<std::string> globalIPv4s();
bool isPrivate(std::string_view address);
PreflightCheck preflightTimeSync(const PanelHello& hello);
PreflightCheck preflightSMTPOut();
PreflightCheck preflightPTR(const std::string& address, const std::string& hostname);

// The whole run, in its fixed order. Never fails.
PreflightReport Preflight(const std::vector<std::string>& roles, const std::string& panel, bool existing);

struct NodePreflightParams {
  std::string Roles;
  std::string Panel;
  bool Existing = false;
};
KV_RECORD(NodePreflightParams,
          KV_FIELD(Roles, R"(json:"roles" cli:"roles" required:"name the roles this node will carry, e.g. --roles web,db" doc:"Comma-separated roles the node is being joined for: web,db,mail,dns,backup,ftp")"),
          KV_FIELD(Panel, R"(json:"panel" cli:"panel" doc:"Panel base URL, to test outbound reachability and detect NAT")"),
          KV_FIELD(Existing, R"x(json:"existing" cli:"existing" doc:"This machine is already a Kelvra node (adding a role, or re-enrolling)")x"));

base::Result<PreflightReport> nodePreflight(opreg::Ctx& ctx, const NodePreflightParams& p);
void registerPreflight();

}  // namespace kelvra::lifecycle
