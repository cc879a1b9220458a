#include "app/usage.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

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
  b += "Agent API and certificates:\n";
  b += commandLine("kelvctl ca init|token new|revoke|issue-client|serve", "Mini-CA (panel side)");
  b += commandLine("kelvctl agent join <ca-host> --token <t>", "Certificate only, no provisioning");
  b += commandLine("kelvctl agent serve|renew|status", "Run and maintain the API");
  b += commandLine("kelvctl user serve", "Serve the account API (customer-facing)");
  b += "\n";
  b += "Registered operations:\n";
  return b;
}

// One line per operation with a command-line form, sorted by name: the
// form padded to 34 characters (as %-34s pads: by runes), a blank and the
// summary. The text is sized before it is written: grown line by line it
// doubled a dozen times, and `help` spent more of its start copying it into
// fresh heap pages than writing it. The lines are joined by hand: formatted
// one by one they were most of the instructions `help` runs.
void appendOperations(std::string& out) {
  constexpr size_t kFormWidth = 34;
  constexpr std::string_view kPrefix = "  kelvctl ";
  const std::vector<const opreg::Op*> ops = opreg::Ops();
  size_t size = out.size();
  for (const opreg::Op* op : ops)
    if (!op->CLI.empty()) size += kPrefix.size() + std::max(op->CLI.size(), kFormWidth) + op->Summary.size() + 2;
  out.reserve(size + 256);  // and the lines that follow it
  for (const opreg::Op* op : ops) {
    if (op->CLI.empty()) continue;
    out += kPrefix;
    out += op->CLI;
    const size_t runes = base::RuneCount(op->CLI);
    if (runes < kFormWidth) out.append(kFormWidth - runes, ' ');
    out += ' ';
    out += op->Summary;
    out += '\n';
  }
}

}  // namespace

std::string usageFromRegistry() {
  std::string out;
  appendOperations(out);
  return out;
}

std::string Usage() {
  const std::string_view docs = opreg::DocsURL();
  std::string out = banner();
  appendOperations(out);
  out += "\nDocumentation: ";
  out += docs;
  out += '\n';
  return out;
}

}  // namespace kelvra::app
