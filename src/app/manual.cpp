/*
 * Builds the page as one string of man(7) source, appended section by section in the order a
 * reader sees it. The fixed tables supply the built-in words, files, exit statuses and
 * environment, while the operations come from opreg::Ops() at the time of the call, so the
 * registry has to be filled first. Table and operation text is plain and gets escaped on its way
 * through manTagged; the literals written straight into the page carry their roff escapes already.
 */
#include "app/manual.hpp"

#include <map>
#include <vector>

#include "base/fmt.hpp"
#include "cli/params.hpp"
#include "opreg/registry.hpp"
#include "opreg/version.hpp"

namespace kelvra::app {

namespace {

// One tagged paragraph, as plain text: manTagged escapes both parts, so a roff escape written into
// a table would show up literally on the page. The views point at string literals and own nothing.
struct ManEntry {
  std::string_view words;
  std::string_view text;
};

// The words the program answers before the registry: the enrolment and the
// servers, which the operations' list does not show.
constexpr ManEntry kManualWords[] = {
    {"help", "Print the commands and the registered operations."},
    {"version", "Print the program's version."},
    {"join --code <join-code> [--dry-run] [--retry] [--show]",
     "Provision this server as a node of the panel from the panel's join code: preflight, hardening, enrolment, "
     "roles, agent and health. --code-stdin reads the code from standard input."},
    {"join --reset [--purge --yes]", "Forget this node's identity."},
    {"ca init|token new|revoke|issue-client|serve", "The panel side's certificate authority and its service."},
    {"agent join <ca-host> --token <token>", "Enrol the node's certificate only, without provisioning."},
    {"agent serve|renew|status", "Run the agent's HTTPS API, renew its certificate, show its state."},
    {"agent spec|manifest|client [--write] [--check]",
     "The API description, the tool manifest and the panel's generated client."},
    {"user serve", "Serve the account socket for account users."},
};

constexpr ManEntry kManualFiles[] = {
    {"/etc/kelvra/node.yaml", "The node record: its name, roles and settings."},
    {"/etc/kelvra/", "The node's configuration, the agent's certificate (agent/), its secrets (secrets/, root "
                     "only) and the administrator's template overrides (templates/custom/)."},
    {"/var/lib/kelvra/", "The desired state: accounts, domains, databases, zones, mailboxes and the rest."},
    {"/var/lib/kelvra/tasks/", "Task records and the node write lock (root only)."},
    {"/run/kelvra/", "Run-time files: the account socket, PHP-FPM pool sockets and the agent's."},
    {"/var/log/kelvra/", "The sites' web logs and the program's own logs."},
};

// The statuses are text for the page only; they are not tied to the values the program returns, so
// the two have to be changed together.
constexpr ManEntry kManualExits[] = {
    {"0", "The command succeeded."},
    {"1", "The command failed; the reason is printed on standard error (as JSON with --json). Views that judge "
          "the node, such as the doctor, exit 1 when they find it unhealthy."},
    {"2", "Usage: no command, or an unknown one."},
    {"3", "The program's operation registry is invalid (a build fault)."},
};

constexpr ManEntry kManualEnvironment[] = {
    {"KELVCTL_LOCK_WAIT",
     "Seconds a mutation waits for the node write lock before it fails with node_busy (one that runs beside "
     "the lock, such as an item restore or an application update, for its first turn under it; default 1200; 0 or "
     "less waits without limit)."},
    {"KELVRA_BACKUP_TRIGGER, KELVRA_USERBACKUP_TRIGGER, KELVRA_UPDATE_TRIGGER, KELVRA_APPUPDATE_TRIGGER, "
     "KELVRA_MAINTENANCE_TRIGGER",
     "Set to \"timer\" by the node's own systemd timers, so a run started by its schedule is told from one "
     "started by hand."},
    {"SUDO_USER, USER, LOGNAME", "The administrator's name recorded with the work done from the command line."},
    {"SSH_CONNECTION, SSH_CLIENT", "The administrator's own address, kept open when SSH access is narrowed."},
    {"PATH", "Where the programs the node drives are found."},
    {"TMPDIR", "Where temporary files go (default /tmp)."},
};

// Writes the name unescaped, which suits the fixed headings passed here. `out` must end in a
// newline at this point, since roff sees a request only at the start of a line. EXIT STATUS needs
// no quotes: .SH joins its arguments with spaces.
void manSection(std::string& out, std::string_view name) {
  out += ".SH ";
  out += name;
  out += '\n';
}

// A tagged paragraph: the tag in bold, the text below it.
void manTagged(std::string& out, std::string_view tag, std::string_view text) {
  // .TP takes the next line as the tag, so .B has to follow it directly.
  out += ".TP\n.B ";
  out += ManEscape(tag);
  out += '\n';
  // Escaping also turns line breaks into spaces, so the text stays one input line and cannot start
  // a request of its own.
  out += ManEscape(text);
  out += '\n';
}

}  // namespace

std::string ManEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Goes in ahead of the loop, so that its own backslash is not escaped. Checking the first
  // character is enough: newlines become spaces below, so no later character starts a line. The \&
  // has no width; ".x" prints as ".x" instead of being read as a request.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be set as a typographic one; \- keeps options such as --json searchable
      // and fit to copy.
      out += "\\-";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string ManualPage(std::string_view date) {
  std::string out;
  // .TH has to come before the first section. The quotes keep arguments with spaces in them, such
  // as the version text, whole.
  out += base::Sprintf(".TH KELVCTL 8 \"%s\" \"kelvctl %s\" \"Kelvra node administration\"\n", date,
                       opreg::Version());
  manSection(out, "NAME");
  out += "kelvctl \\- Kelvra hosting panel node agent\n";
  manSection(out, "SYNOPSIS");
  out += ".B kelvctl\n.I command\n.RI [ arguments ]\n.RB [ \\-\\-json ]\n";
  manSection(out, "DESCRIPTION");
  out += "kelvctl provisions and operates a hosting node of the Kelvra panel: accounts, sites, databases, DNS, "
         "mail, backups, applications, imports and signed updates. The panel drives it over a mutual\\-TLS HTTPS "
         "API (kelvra\\-agent.service), administrators from the command line, account users through a local "
         "socket.\n.PP\n"
         "Every operation is run as\n.B kelvctl\n.IR words \" [arguments and flags]\"\n"
         "and prints its result as text, or as JSON with\n.BR \\-\\-json .\n"
         "A change takes the node write lock and waits for it while another change holds it.\n";
  manSection(out, "COMMANDS");
  for (const ManEntry& b : kManualWords) manTagged(out, base::Sprintf("kelvctl %s", b.words), b.text);
  manSection(out, "OPERATIONS");
  out += "The registered operations, by group; each with its usage line and what it does.\n";
  // The map sorts the groups by name, whatever the registration order; within a group the
  // operations keep the order of Ops(). The pointers are borrowed from the registry, which must
  // not be reset while the page is built.
  std::map<std::string, std::vector<const opreg::Op*>> groups;
  // An operation without a command-line form is left out, and a group made up only of such
  // operations gets no heading.
  for (const opreg::Op* op : opreg::Ops())
    if (!op->CLI.empty()) groups[op->Group()].push_back(op);
  for (const auto& [group, ops] : groups) {
    out += ".SS ";
    out += ManEscape(group);
    out += '\n';
    for (const opreg::Op* op : ops) {
      std::string usage(op->CLI);
      // Without a field list the entry falls back to the bare CLI words, so the operation is still
      // listed.
      if (auto fields = op->Fields()) usage = cli::usageLine(op->CLI, *fields);
      manTagged(out, "kelvctl " + usage, std::string(op->Summary));
    }
  }
  manSection(out, "FILES");
  for (const ManEntry& f : kManualFiles) manTagged(out, f.words, f.text);
  manSection(out, "EXIT STATUS");
  for (const ManEntry& s : kManualExits) manTagged(out, s.words, s.text);
  manSection(out, "ENVIRONMENT");
  for (const ManEntry& e : kManualEnvironment) manTagged(out, e.words, e.text);
  manSection(out, "SEE ALSO");
  out += ".BR systemctl (1),\n.BR journalctl (1)\n";
  return out;
}

}  // namespace kelvra::app
