// The join: a fresh server becomes a node of a panel in one run driven by a
// join code. Six phases, each reported on the terminal and to the panel:
// the preflight, the hardening (the base set-up), the enrolment with the
// panel's certificate authority, the roles, the agent, and the node's own
// health checks. Also what `kelvctl join` shows of a code and the reset that
// makes the machine forget its enrolment.
//
// The join keeps no state file of its own: a later run finds what an earlier
// one left (the certificate files in /etc/kelvra/agent, the agent section of
// node.yaml, the roles installed so far). It runs on the caller's thread and
// takes no node write lock; only the reporter's sender runs beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "lifecycle/join_code.hpp"
#include "lifecycle/join_report.hpp"
#include "lifecycle/setup_plan.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle::join {

// The port of the certificate service when the code names none, and the
// agent's own listening port.
inline constexpr int kDefaultCAPort = 9443;
inline constexpr int64_t kAgentPort = 9443;
inline constexpr std::string_view kAgentUnit = "kelvra-agent.service";

struct RunOptions {
  bool dryRun = false;
  bool retry = false;
  std::string webserver;  // the --webserver flag; empty when not given
};

// The six phases. `out` takes the lines the join prints besides the
// reporter's (the profile line, the closing health warning).
base::Error runJoin(const Code& code, Reporter& rep, const RunOptions& opts, const TerminalOut& out);

// The setup parameters of a join: the web server from the flag, the code,
// an existing node.yaml or "nginx_apache", in that order; the code's ACME
// address trimmed (refused unless plain); the profile, or else the roles.
base::Result<NodeSetupParams> setupParams(const Code& code, const std::string& webserverFlag);

// Has the authority sign this node's certificate (or, with retry, resumes
// with a stored one), then binds the panel. Answers the certificate's full
// fingerprint.
base::Result<std::string> enrol(const Code& code, state::NodeState& node, bool retry, Reporter& rep);

// With retry, and the trusted authority's fingerprint read: a stored node
// certificate still valid at `now` is taken, the panel bound, and its full
// fingerprint answered; nothing otherwise.
std::optional<std::string> resumeWithExistingCert(const Code& code, state::NodeState& node, bool retry,
                                                  bool trustedRead, Reporter& rep, base::Time now);

// Writes the agent section (enabled, port 9443, the certificate service,
// the panel addresses) and saves node.yaml.
base::Error bindPanel(const Code& code, state::NodeState& node, Reporter& rep);

// Removes the node certificate files and the panel binding; with purge (and
// yes) node.yaml too. Installed packages and roles stay.
base::Error joinReset(bool purge, bool yes, const TerminalOut& out);

// What a code says, one labelled line each; the token, the web server, the
// provisioning id and the ACME address are never shown.
std::string printCode(const Code& code, base::Time now);

// A plain e-mail address: one at-sign, printable ASCII without quoting or
// address-list characters, a dotted domain.
bool plainEmail(std::string_view address);

struct CAEndpoint {
  std::string host;
  int port = kDefaultCAPort;
};
// "host" or "host:port"; a missing, non-numeric, zero or negative port is 9443.
CAEndpoint splitCA(std::string_view ca);

// The node record's IPv4 and IPv6, each only when it parses as an address.
std::vector<std::string> nodeIPs(const state::NodeState& node);

}  // namespace kelvra::lifecycle::join
