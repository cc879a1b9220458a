// The row catalogue: what a person needs to act on a row, keyed by the row's
// name, and the completion of rows from it.
#include <cstdint>

#include "advisor/check.hpp"
#include "base/utf8.hpp"

namespace kelvra::advisor {

namespace {

// A catalogue record as the tables hold it: constant text, so the tables
// cost a start nothing.
struct metaText {
  // Link may hold the placeholder {node}, which enrich replaces with the hostname; an empty Link
  // means that the row offers no page to open. In the prefix table ID is only the stem, to which
  // metaFor adds the rest of the row's name.
  std::string_view ID, Category, Advice, Link;
  // Copies the constant text into strings the caller owns, so metaFor can extend the ID without
  // touching the tables.
  checkMeta meta() const { return {std::string(ID), std::string(Category), std::string(Advice), std::string(Link)}; }
};

// The exact rows: name, then id, category, advice, link.
constexpr std::pair<std::string_view, metaText> kRows[] = {
    {"operating system", {"node.config.os", "config",
      "Kelvra is built and tested for Ubuntu 26.04. On another release the packages this node installs are not the ones they were tested against.",
      "/nodes/{node}"}},
    {"systemd", {"node.config.systemd", "config",
      "Every Kelvra service is a systemd unit. Without it this machine cannot run any of them.",
      ""}},
    {"cpu", {"node.perf.cpu", "perf",
      "Two cores is the floor for a serving node: one long request must not be able to stall everything else.",
      ""}},
    {"memory", {"node.perf.memory", "perf",
      "Give the machine more memory, or move accounts off it (kelvctl account list --sort disk).",
      "/nodes/{node}"}},
    {"disk", {"node.perf.disk", "perf",
      "Free space on /: prune backups (kelvctl backup prune), clear old logs, or grow the volume. A full root filesystem takes every site on the node down at once.",
      "/nodes/{node}"}},
    {"hostname", {"node.config.hostname", "config",
      "Give the machine a fully qualified name (hostnamectl set-hostname node1.example.com). Certificates, mail and the panel all key on it.",
      ""}},
    {"IPv4", {"node.config.ipv4", "config",
      "The node cannot reach its package source over IPv4, so it cannot update itself. Check the route and the firewall's outbound rules.",
      "/nodes/{node}/firewall"}},
    {"IPv6", {"node.config.ipv6", "config",
      "The node cannot reach its package source over IPv6. Harmless on an IPv4-only network; a routing fault everywhere else.",
      "/nodes/{node}/firewall"}},
    {"ips", {"node.config.ips", "config",
      "The address pool and the kernel disagree. Re-render the interfaces (kelvctl reconcile) or correct the pool.",
      "/nodes/{node}/config"}},
    {"maintenance", {"node.software.maintenance", "software",
      "The OS update policy is on but the timer that carries it is not. Run kelvctl reconcile.",
      "/nodes/{node}/config"}},
    {"application updates", {"node.software.app-updates", "software",
      "An unattended update did not end well. Open the installation's history to see what the checks found (kelvctl app runs --instance <id>), put right what broke and run the update again by hand.",
      "/nodes/{node}"}},
    {"website components", {"node.security.app-vulnerabilities", "security",
      "A published advisory names a component on a live website and a fix exists. The update policy takes it in the next window; a site whose policy is `none` needs somebody to decide.",
      "/nodes/{node}"}},
    {"pending updates", {"node.software.pending-updates", "software",
      "Install the waiting upgrades (kelvctl maintenance run) and reboot inside the window if one is required.",
      "/nodes/{node}/config"}},
    {"updates", {"node.software.updates", "software",
      "The Kelvra package policy and the timer behind it disagree. Run kelvctl reconcile.",
      "/nodes/{node}/config"}},
    {"object-cache", {"node.software.object-cache", "software",
      "The object cache is Valkey: the spam filter's memory and, on a web server, WordPress' object cache. When it says the filter was retrained, the move off Redis could not carry the learned statistics; Rspamd starts learning again from live mail and scores drift towards neutral for a while. The old data is kept in the restore point the detail names.",
      "/nodes/{node}/config"}},
    {"backup", {"node.config.backup", "config",
      "Backups are the one failure with no undo. Check the repository and the schedule (kelvctl backup status).",
      "/nodes/{node}/config"}},
    {"restore test", {"node.config.restore-test", "config",
      "A backup nobody has ever restored is a promise. The weekly restore test takes a sample back out of the newest snapshot and reads it; when it fails, the snapshots are there and the data in them is not reachable. Run it now (kelvctl backup restoretest) and read what it says before the day you need it.",
      "/nodes/{node}/backups"}},
    {"backup immutability", {"node.security.backup-immutable", "security",
      "Append-only storage is what keeps a backup surviving the machine it came from. Switch it on at the target if it supports it.",
      "/nodes/{node}/config"}},
    {"userbackups", {"node.config.user-backups", "config",
      "Customers take their own backups through a system unit. Re-render it with kelvctl reconcile.",
      "/nodes/{node}/config"}},
    {"isolation", {"node.security.isolation", "security",
      "This node was asked to cage its accounts and is not caging them: every account can read the whole filesystem. Run kelvctl reconcile.",
      "/nodes/{node}/config"}},
    {"ssh", {"node.security.ssh", "security",
      "sshd is not reading the keys Kelvra renders, so an account with a valid key cannot log in and nothing reports an error. Correct sshd_config.",
      "/nodes/{node}/config"}},
    {"dns replication", {"node.config.dns-replication", "config",
      "A secondary nameserver is not serving what this primary publishes. Until it catches up, part of the internet answers the old records — and once the zone's expire interval passes it answers nothing at all. Check that the transfer is authorised (its TSIG key and address) and that the machine is up.",
      "/nodes/{node}/nameservers"}},
    {"dns role", {"node.config.dns-role", "config",
      "The authoritative server is installed but not answering. Every zone this node serves is down until it is (journalctl -u pdns).",
      "/nodes/{node}/nameservers"}},
    {"webserver", {"node.config.webserver", "config",
      "The webserver this node records and the one on disk disagree, or the service is not running. Every site on the machine is affected.",
      "/nodes/{node}/config"}},
    {"mail", {"node.config.mail", "config",
      "Postfix does not listen for mail where its settings say: it binds its listeners only when it starts, so mail from outside is not received while it listens elsewhere. kelvctl reconcile restarts it.",
      "/nodes/{node}/config"}},
    {"database", {"node.config.database", "config",
      "The database engine is not serving, or root does not authenticate over the unix socket. Run kelvctl reconcile.",
      "/nodes/{node}/config"}},
    {"db upgrade", {"node.software.db-upgrade", "software",
      "A newer MariaDB is installed and its own data was not brought along, so the server is running a new binary over an older system schema. The nightly maintenance run does this step; `kelvctl maintenance run --now` does it immediately.",
      "/nodes/{node}/config"}},
    {"agent certificate", {"node.config.agent-cert", "config",
      "The panel talks to this node with a client certificate. Once it expires the node is unreachable from the panel; renew it with kelvctl agent renew.",
      "/nodes/{node}"}},
    {"agent unit", {"node.config.agent-unit", "config",
      "kelvra-agent is what the panel talks to. While it is down this node answers nothing (journalctl -u kelvra-agent).",
      "/nodes/{node}"}},
    {"profile", {"node.config.profile", "config",
      "The machine has drifted from its profile. A profile is a starting point rather than a cage — re-apply it, or accept the drift.",
      "/nodes/{node}/config"}},
    {"open ports", {"node.security.open-ports", "security",
      "Bind the service to 127.0.0.1 if nothing outside needs it, or declare the opening so the ruleset carries it (kelvctl firewall show).",
      "/nodes/{node}/firewall"}},
    {"opcache", {"node.perf.opcache", "perf",
      "Raise opcache.memory_consumption and opcache.max_accelerated_files for the pool (kelvctl php override set), then restart it. A cache that keeps filling up recompiles the same files on every request.",
      "/nodes/{node}/php-policy"}},
    {"ip reputation", {"node.config.blocklist", "config",
      "Find what sent the spam before asking for removal — a compromised site or a forwarded stream — then request delisting at the address in the detail. A relisting costs far more than the wait.",
      "/nodes/{node}"}},
    {"ssh exposure", {"node.security.ssh-exposure", "security",
      "Put the machines that legitimately log in on this node's SSH allowlist (kelvctl sshd allow add --address <ip> --comment <who>) and everything else is dropped before sshd ever answers. Measure first: kelvctl sshd exposure names who is knocking.",
      "/nodes/{node}/firewall"}},
    {"mail exposure", {"node.security.mail-exposure", "security",
      "Every mailbox on this node is one password. `kelvctl mail exposure` names who is guessing and how often; the dovecot jail bans a source after five tries in ten minutes, and `kelvctl firewall list --temp` shows what it has stopped. Refusals that arrive without a client address are webmail logins nothing can ban — check that this node's firewall ruleset is loaded (docs/mail.md).",
      "/nodes/{node}/firewall"}},
    {"runtime support", {"node.software.eol-runtime", "software",
      "Move the sites on this runtime to a supported release. An end-of-life runtime gets no security fixes at all, and it is the first thing an attacker checks.",
      "/nodes/{node}/php-policy"}},
    {"php requirements", {"node.config.php-requirements", "config",
      "Software on these websites asks for a PHP extension their interpreter does not load — a shop plugin, an object cache, an image optimiser. `kelvctl php requires` names the website, what asked and whether the answer is a switch, a different PHP series or a change to this machine's build.",
      "/nodes/{node}/php-policy"}},
    {"database series", {"node.software.db-series", "software",
      "A db node serves one MariaDB series and it is never upgraded in place — MariaDB does not support that, and Kelvra does not pretend otherwise. Move the accounts to a node that already serves the newer series (the panel's service move); kelvctl db series list shows which series exist and how long each one is fixed.",
      "/nodes/{node}"}},
};
// The prefix rows, tried in this order: prefix, then the id stem, category, advice, link.
constexpr std::pair<std::string_view, metaText> kPrefixRows[] = {
    {"dns zone ", {"node.config.dns-zone", "config",
      "The zone is bound to an external DNS provider whose credential no longer works. Re-enter it (kelvctl dns credential set).",
      "/nodes/{node}/nameservers"}},
    {"application updates ", {"node.software.app-updates", "software",
      "An unattended update did not end well. Open the installation's history to see what the checks found (kelvctl app runs --instance <id>), put right what broke and run the update again by hand.",
      "/nodes/{node}"}},
    {"website components ", {"node.security.app-vulnerabilities", "security",
      "A published advisory names a component on a live website and a fix exists. The update policy takes it in the next window; a site whose policy is `none` needs somebody to decide.",
      "/nodes/{node}"}},
};

// Finds a row by its name, compared byte for byte: "IPv4" is found and "ipv4" is not. Renaming a
// row where it is produced therefore means renaming its key in the table too, or the row falls
// back to the generic ID without advice. The pointer refers to a constant table and stays valid
// for the life of the program; null means that no exact row has this name.
const metaText* exactRow(std::string_view name) {
  for (const auto& [n, meta] : kRows)
    if (n == name) return &meta;
  return nullptr;
}

// Lower case of one code point as far as slug needs it: ASCII capitals, and
// the two non-ASCII capitals whose lower case is an ASCII letter (DOTTED
// CAPITAL I and KELVIN SIGN). Every other lower case is outside ASCII and
// becomes a hyphen either way.
char32_t lowerForSlug(char32_t r) {
  // The two cases lie 32 apart in ASCII, so 'A' (65) becomes 'a' (97).
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x0130) return 'i';
  if (r == 0x212A) return 'k';
  return r;
}

}  // namespace

// Looks only at Severity and not at OK or Warn. A row that has not been through enrich may still
// have an empty Severity, and then a failed check would not ask for attention; complete the row
// first.
bool NodeCheck::Attention() const { return Severity == "warn" || Severity == "crit"; }

// Turns free text into the tail of an ID made of a-z, 0-9, dots and single hyphens. Each run of
// other characters becomes one hyphen, with none at the start or the end. "  PHP 8.1 (fpm)" gives
// "php-8.1-fpm": the leading spaces write nothing, " (" writes one hyphen, and the one from ")" is
// taken off at the end. Text without a usable character gives an empty string. Stored snoozes
// refer to rows by ID, so a change to these rules would detach them from their rows.
std::string slug(std::string_view text) {
  std::string out;
  bool hyphen = false;  // the last thing written was a hyphen
  while (!text.empty()) {
    // Works on whole code points, so a letter of several bytes becomes one hyphen at most.
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    // Moves on by at least one byte even when the decoder reports a size of 0; otherwise the loop
    // would not end.
    text.remove_prefix(d.size > 0 ? d.size : 1);
    char32_t r = lowerForSlug(d.rune);
    // Dots are kept so that versions and domain names stay readable, as in "8.1" or "example.com".
    // What passes this test is ASCII, so the cast to char below loses nothing.
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.') {
      out.push_back(static_cast<char>(r));
      hyphen = false;
    } else if (!out.empty() && !hyphen) {
      // Reached only after something has been written and when the last character is not already a
      // hyphen from here, which is what prevents leading and doubled hyphens.
      out.push_back('-');
      hyphen = true;
    }
  }
  // Runs are already collapsed, so at most one hyphen can be left at the end and a single pop is
  // enough.
  if (hyphen) out.pop_back();
  return out;
}

// Looks a row name up in the exact table first and then among the prefixes; the bool tells whether
// either matched. "dns zone example.com" has no exact row, matches the prefix "dns zone " and gets
// the ID node.config.dns-zone.example.com, together with the advice and link of the prefix row.
std::pair<checkMeta, bool> metaFor(std::string_view name) {
  if (const metaText* meta = exactRow(name)) return {meta->meta(), true};
  // The first matching prefix wins, so a longer prefix that begins with a shorter one would have
  // to stand before it in the table. The prefixes end in a space: "application updates" by itself
  // is answered by the exact table, and only a name with something after the space gets here.
  for (const auto& [prefix, meta] : kPrefixRows) {
    if (!name.starts_with(prefix)) continue;
    checkMeta out = meta.meta();
    // The remainder starts right after the prefix, its space included, so the slug holds just the
    // part that tells one such row from another.
    out.ID += "." + slug(name.substr(prefix.size()));
    return {out, true};
  }
  // Not an error: enrich gives such a row a generic ID of its own.
  return {checkMeta{}, false};
}

// Completes a row from the catalogue. Only empty fields are filled, so whatever the check set
// itself takes precedence, and enriching a finished row again changes nothing. The row is taken by
// value and returned, which leaves the caller's original as it was.
NodeCheck enrich(std::string_view hostname, NodeCheck row) {
  auto [meta, found] = metaFor(row.Name);
  // A row the catalogue does not know still gets a stable ID: "swap file" becomes
  // node.config.swap-file in the category config. Advice and Link stay empty here, so such a row
  // has only the advice and link it brought along.
  if (!found) meta = {.ID = "node.config." + slug(row.Name), .Category = "config"};
  if (row.ID.empty()) row.ID = meta.ID;
  if (row.Level.empty()) row.Level = "node";
  if (row.Category.empty()) row.Category = meta.Category;
  if (row.Advice.empty()) row.Advice = meta.Advice;
  // A catalogue entry without a link leaves ActionLink empty instead of building one.
  if (row.ActionLink.empty() && !meta.Link.empty()) {
    std::string link;
    // A view of the part of the link not yet copied. Searching this and not the result means that
    // inserted text is not scanned again, whatever the hostname contains.
    std::string_view rest = meta.Link;
    // Each round copies the text before a placeholder, adds the hostname and skips the 6
    // characters of "{node}". For "/nodes/{node}/config" and node1.example.com the placeholder is
    // at 7, so "/nodes/" and the name are written, and "/config" is left for the append after the
    // loop. The hostname goes in as it is, without any escaping.
    for (size_t at; (at = rest.find("{node}")) != std::string_view::npos; rest.remove_prefix(at + 6))
      link.append(rest.substr(0, at)).append(hostname);
    row.ActionLink = link.append(rest);
  }
  // Stores the derived severity in the row, where Attention reads it. From then on it counts as
  // set, so changing OK or Warn afterwards no longer alters it.
  row.Severity = rowSeverity(row);
  return row;
}

// Gives the severity as one word. A severity already set wins over the flags; otherwise a row that
// is not OK is "crit", whatever Warn says, and Warn only decides between "warn" and "ok" for a row
// that is OK. So OK false with Warn true is "crit", and OK true with Warn true is "warn".
std::string rowSeverity(const NodeCheck& row) {
  if (!row.Severity.empty()) return row.Severity;
  // Has to come before the look at Warn, or a failed row that also warns would be reported as a
  // mere warning.
  if (!row.OK) return "crit";
  return row.Warn ? "warn" : "ok";
}

}  // namespace kelvra::advisor
