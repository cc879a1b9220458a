#include "app/usage.hpp"

#include <string_view>

#include "base/fmt.hpp"
#include "opreg/registry.hpp"
#include "opreg/version.hpp"

namespace kelvra::app {

namespace {

// A banner line with a command: the description starts in the 54th column,
// at least two blanks after the command.
std::string commandLine(std::string_view command, std::string_view description) {
  constexpr size_t kDescColumn = 53;  // characters before the description
  std::string line = "  ";
  line += command;
  size_t width = 2 + base::RuneCount(command);
  line.append(width + 2 <= kDescColumn ? kDescColumn - width : 2, ' ');
  line += description;
  line += '\n';
  return line;
}

std::string banner() {
  std::string b;
  b += "kelvctl \u2014 Kelvra node management\n";
  b += "\n";
  b += "Joining a panel:\n";
  b += commandLine("kelvctl join --code <join-code>", "Provision this server as a node");
  b += commandLine("kelvctl join --code <c> --dry-run", "Preflight only, install nothing");
  b += commandLine("kelvctl join --reset", "Forget this node's identity");
  b += "\n";
  b += "Agent API (phase 5):\n";
  b += commandLine("kelvctl ca init|token new|revoke|issue-client|serve", "Mini-CA (panel side)");
  b += commandLine("kelvctl agent join <ca-host> --token <t>", "Certificate only, no provisioning");
  b += commandLine("kelvctl agent serve|renew|status", "Run and maintain the API");
  b += commandLine("kelvctl user serve", "Serve the account API (customer-facing)");
  b += "\n";
  b += "Registered operations:\n";
  return b;
}

}  // namespace

std::string usageFromRegistry() {
  std::string out;
  for (const opreg::Op* op : opreg::Ops())
    if (!op->CLI.empty()) out += base::Sprintf("  kelvctl %-34s %s\n", op->CLI, op->Summary);
  return out;
}

std::string Usage() {
  return banner() + usageFromRegistry() + "\nDocumentation: " + std::string(opreg::DocsURL()) + "\n";
}

}  // namespace kelvra::app
