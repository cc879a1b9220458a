/*
 * Builds the preflight rows that depend on ports, installed software, the panel, addresses, the
 * clock and mail delivery, and runs the whole preflight. Preflight() collects every row in report
 * order; the hello fetched by preflightPanel then supplies the public IPv4 for the report and the
 * reverse DNS row, and the panel's time for the clock row, so it has to come before them. Several
 * checks separate gathering from judging: the output of `ss` and `dpkg-query` is parsed into plain
 * tables that other functions decide on. Two file-level variables, empty or null in normal use,
 * let tests replace the mail targets and the clock.
 */
#include "lifecycle/preflight_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "http/curl_lib.hpp"
#include "lifecycle/preflight_machine.hpp"
#include "lifecycle/preflight_testing.hpp"
#include "lifecycle/roles.hpp"
#include "opreg/registry.hpp"
#include "state/addresses.hpp"
#include "sys/dial.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

namespace {

// Proto is also the first half of the lookup key in the listener table, such as "tcp/80", so its
// spelling must match what listeners() passes to parseListeners. What is only shown to the
// operator.
struct PortNeed {
  int Port;
  std::string Proto;
  std::string What;
};

struct RolePort {
  std::string Role;
  PortNeed Need;
};

// DNS needs two entries because the same port number is claimed separately for TCP and UDP. A role
// without an entry here, such as db, produces no port rows.
const std::vector<RolePort>& rolePorts() {
  static const std::vector<RolePort> table = {
      {"web", {80, "tcp", "HTTP"}},       {"web", {443, "tcp", "HTTPS"}}, {"mail", {25, "tcp", "SMTP"}},
      {"mail", {587, "tcp", "submission"}}, {"mail", {993, "tcp", "IMAPS"}}, {"dns", {53, "tcp", "DNS"}},
      {"dns", {53, "udp", "DNS"}},        {"ftp", {21, "tcp", "FTP"}},
  };
  return table;
}

// Process names as `ss` prints them, compared whole, that count as a role's own services. They
// excuse a busy port only on a node that already carries the role; see portChecks.
const std::map<std::string, std::vector<std::string>>& roleProcesses() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"web", {"nginx", "httpd", "apache2", "lshttpd", "litespeed", "openlitespeed"}},
      {"mail", {"master", "smtpd", "dovecot", "imap-login"}},
      {"dns", {"pdns_server", "pdns", "knotd", "named"}},
      {"ftp", {"pure-ftpd", "proftpd", "vsftpd"}},
      {"db", {"mariadbd", "mysqld"}},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& otherPanelDirs() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"/usr/local/directadmin", "DirectAdmin"}, {"/usr/local/cpanel", "cPanel"},
      {"/opt/psa", "Plesk"},                     {"/usr/local/hestia", "HestiaCP"},
      {"/www/server/panel", "aaPanel"},          {"/usr/local/CyberCP", "CyberPanel"},
      {"/usr/local/ispconfig", "ISPConfig"},     {"/usr/local/vesta", "VestaCP"},
  };
  return table;
}

// Package name to the label shown in the report. Two packages may share a label, as named and
// bind9 do, so freshnessLabels adds each label once.
const std::map<std::string, std::string>& conflictingPackages() {
  static const std::map<std::string, std::string> table = {
      {"mysql-server", "MySQL"},  {"mariadb-server", "MariaDB"}, {"postfix", "Postfix"},
      {"exim4", "Exim"},          {"sendmail", "Sendmail"},      {"apache2", "Apache"},
      {"nginx", "nginx"},         {"named", "BIND"},             {"bind9", "BIND"},
      {"proftpd-core", "ProFTPD"}, {"vsftpd", "vsftpd"},         {"dovecot-core", "Dovecot"},
      {"plesk-base", "Plesk"},    {"cpanel", "cPanel"},
  };
  return table;
}

// The inbound exchangers of two large public mail providers.
const std::vector<std::string> kSMTPProbeTargets = {"gmail-smtp-in.l.google.com:25",
                                                    "hotmail-com.olc.protection.outlook.com:25"};
// While this is empty the built-in targets apply, so passing an empty list to the setter restores
// them.
std::vector<std::string> g_smtp_targets_for_testing;
// Null selects the real clock.
base::Time (*g_clock)() = nullptr;

const std::vector<std::string>& smtpProbeTargets() {
  return g_smtp_targets_for_testing.empty() ? kSMTPProbeTargets : g_smtp_targets_for_testing;
}

base::Time clockNow() { return g_clock ? g_clock() : base::Time::Now(); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps the order of first appearance, which is the order the names take in the report.
void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (!contains(list, s)) list.push_back(s);
}

std::string joinComma(const std::vector<std::string>& list) { return textfmt::Join(list, ", "); }

std::vector<std::string> fieldsOf(std::string_view line) { return textfmt::fields(line); }

// lstat does not follow links, so a dangling symbolic link counts as existing. Any lstat error
// counts as absent.
bool existsAt(const std::string& absolute) {
  struct stat st{};
  return ::lstat(paths::At(absolute).c_str(), &st) == 0;
}

}  // namespace

void SetSMTPProbeTargetsForTesting(std::vector<std::string> targets) { g_smtp_targets_for_testing = std::move(targets); }
void SetClockForTesting(base::Time (*now)()) { g_clock = now; }

// ---- ports ----

bool bindsLoopbackOnly(std::string_view address) {
  while (!address.empty() && (address.front() == '[' || address.front() == ']')) address.remove_prefix(1);
  while (!address.empty() && (address.back() == '[' || address.back() == ']')) address.remove_suffix(1);
  if (size_t pct = address.find('%'); pct != std::string_view::npos) address = address.substr(0, pct);
  // Wildcard binds accept traffic on every interface, so they are public.
  if (address.empty() || address == "*" || address == "0.0.0.0" || address == "::") return false;
  auto ip = state::ParseIP(address);
  // An address that cannot be parsed is treated as public, so it is reported as a conflict and not
  // waved through as local.
  if (!ip) return false;
  const auto& b = *ip;
  // ParseIP yields 16 bytes, and IPv4 is recognised by its mapped form: ten zero bytes, ff ff,
  // then the four address bytes.
  bool v4 = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (v4) return b[12] == 127;
  return std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}

void parseListeners(std::string_view proto, std::string_view out, std::map<std::string, std::vector<Listener>>& into) {
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    auto f = fieldsOf(line);
    if (f.size() < 5) continue;
    const std::string& local = f[3];
    // The last colon separates the port, because IPv6 addresses contain colons themselves:
    // [::1]:53 splits into [::1] and 53.
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    auto port = base::ParseInt(local.substr(colon + 1));
    if (!port) continue;
    std::string proc;
    constexpr std::string_view marker = "users:((\"";
    // Only the first process in the users list is kept; a socket shared by several processes is
    // filed under that one name.
    if (size_t m = line.find(marker); m != std::string_view::npos) {
      std::string_view rest = line.substr(m + marker.size());
      proc = std::string(rest.substr(0, rest.find('"')));
    }
    // `ss` leaves the users part out when the caller may not see the owning process. The
    // placeholder matches no name in roleProcesses, so on a public address it counts as foreign.
    if (proc.empty()) proc = "an unknown process";
    into[base::Sprintf("%s/%d", proto, *port)].push_back(
        {.Proc = proc, .Public = !bindsLoopbackOnly(std::string_view(local).substr(0, colon))});
  }
}

std::map<std::string, std::vector<Listener>> listeners() {
  std::map<std::string, std::vector<Listener>> table;
  // -n matters here: without it `ss` prints service names such as http, and ParseInt would reject
  // the port. -H drops the header line and -p adds the process names.
  if (auto tcp = sys::Output("ss", {"-H", "-lntp"}); !tcp.err) parseListeners("tcp", tcp.text, table);
  if (auto udp = sys::Output("ss", {"-H", "-lnup"}); !udp.err) parseListeners("udp", udp.text, table);
  return table;
}

// Maps a process name to the systemd unit to stop, for example master to postfix. Only the first
// word is looked up, so "an unknown process" becomes "an" and finds nothing. An empty result makes
// portChecks suggest an `ss` command instead.
std::string unitGuess(std::string_view process) {
  std::string_view word = process;
  if (size_t sp = word.find(' '); sp != std::string_view::npos) word = word.substr(0, sp);
  word = textfmt::TrimSpace(word);
  static const std::map<std::string, std::string, std::less<>> units = {
      {"named", "named"},         {"bind9", "named"},       {"apache2", "apache2"}, {"httpd", "apache2"},
      {"master", "postfix"},      {"smtpd", "postfix"},     {"mysqld", "mariadb"},  {"mariadbd", "mariadb"},
      {"pdns_server", "pdns"},    {"nginx", "nginx"},       {"exim4", "exim4"},     {"knotd", "knotd"},
      {"dovecot", "dovecot"},     {"proftpd", "proftpd"},   {"vsftpd", "vsftpd"},   {"pure-ftpd", "pure-ftpd"},
  };
  auto it = units.find(word);
  return it == units.end() ? "" : it->second;
}

// Gives one row per port the roles need, judged in a fixed order: a foreign process on a public
// address fails, then the node's own service passes, then a loopback-only listener warns, and a
// free port passes. It works only from its arguments and runs no command.
std::vector<PreflightCheck> portChecks(const std::vector<std::string>& roles, const state::NodeState* node,
                                       bool existing, const std::map<std::string, std::vector<Listener>>& table) {
  struct Entry {
    PortNeed Need;
    std::string Role;
  };
  std::vector<Entry> entries;
  for (const auto& role : roles)
    for (const auto& rp : rolePorts()) {
      if (rp.Role != role) continue;
      // Listing a role twice must not repeat its rows; the first occurrence keeps its place.
      bool seen = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.Need.Port == rp.Need.Port && e.Need.Proto == rp.Need.Proto && e.Need.What == rp.Need.What;
      });
      if (!seen) entries.push_back({rp.Need, role});
    }
  // Rows come out by port and then protocol, whatever the order of the roles: web and dns together
  // give 53/tcp, 53/udp, 80/tcp, 443/tcp.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.Need.Port != b.Need.Port ? a.Need.Port < b.Need.Port : a.Need.Proto < b.Need.Proto;
  });

  // The node's own services are excused only if the caller says this is an existing node and its
  // node file could be loaded.
  const bool ownMayHold = existing && node != nullptr;
  std::vector<PreflightCheck> rows;
  for (const auto& e : entries) {
    PreflightCheck c{.Name = base::Sprintf("port %d/%s free", e.Need.Port, e.Need.Proto), .Role = e.Role};
    std::vector<std::string> pub, loop;
    if (auto it = table.find(base::Sprintf("%s/%d", e.Need.Proto, e.Need.Port)); it != table.end())
      for (const auto& l : it->second) addOnce(l.Public ? pub : loop, l.Proc);
    // The excuse is given per role. On a node that carries only mail, nginx on port 80 is still
    // foreign when web is checked.
    const bool carried = ownMayHold && contains(node->Roles, e.Role);
    std::vector<std::string> foreign;
    for (const auto& p : pub) {
      bool own = false;
      if (carried)
        if (auto it = roleProcesses().find(e.Role); it != roleProcesses().end()) own = contains(it->second, p);
      if (!own) foreign.push_back(p);
    }
    if (!foreign.empty()) {
      c.Status = "fail";
      c.Detail = base::Sprintf("%s is in use by %s", e.Need.What, joinComma(foreign));
      // The detail lists every foreign process, but the remedy names a unit for the first one
      // only.
      if (std::string unit = unitGuess(foreign.front()); !unit.empty())
        c.Remedy = base::Sprintf("stop and disable %s (`systemctl disable --now %s`), or join this server without the %s role",
                                 foreign.front(), unit, e.Role);
      else
        c.Remedy = base::Sprintf(
            "find and stop whatever is listening (`ss -lntp 'sport = :%d'`), or join this server without the %s role",
            e.Need.Port, e.Role);
    } else if (!pub.empty()) {
      // Nothing foreign is left at this point, so every public holder belongs to the role.
      c.Status = "pass";
      c.Detail = base::Sprintf("%s, held by %s — this node's %s role", e.Need.What, joinComma(pub), e.Role);
    } else if (!loop.empty()) {
      // The usual case is port 53 on Ubuntu, where the systemd-resolved stub listens on
      // 127.0.0.53.
      c.Status = "warn";
      c.Detail = base::Sprintf("%s, held by %s on loopback only", e.Need.What, joinComma(loop));
      c.Remedy = "this does not serve the public address, so the " + e.Role + " role can still bind it; " +
                 "installing the role reconfigures the local resolver where that is needed";
    } else {
      c.Status = "pass";
      c.Detail = e.Need.What + ", nothing listening";
    }
    rows.push_back(std::move(c));
  }
  return rows;
}

std::vector<PreflightCheck> preflightPorts(const std::vector<std::string>& roles, const state::NodeState* node,
                                           bool existing) {
  // Roles that need no port return here without `ss` being run.
  bool anyPort = std::any_of(roles.begin(), roles.end(), [](const std::string& r) {
    return std::any_of(rolePorts().begin(), rolePorts().end(), [&](const RolePort& rp) { return rp.Role == r; });
  });
  if (!anyPort) return {};
  return portChecks(roles, node, existing, listeners());
}

// ---- freshness ----

std::vector<std::string> freshnessLabels(std::string_view out) {
  // Expects lines of package name and three status words. "nginx install ok installed" counts,
  // while "nginx deinstall ok config-files", a removed package with its settings left behind, does
  // not.
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    auto f = fieldsOf(out.substr(start, end - start));
    start = end + 1;
    if (f.size() < 4 || f[3] != "installed") continue;
    if (auto it = conflictingPackages().find(f[0]); it != conflictingPackages().end()) addOnce(labels, it->second);
  }
  // Sorting makes the wording independent of the order in which packages were listed.
  std::sort(labels.begin(), labels.end());
  return labels;
}

std::vector<std::string> installedFreshnessPackages() {
  auto out = sys::Output("dpkg-query", {"-W", "-f", "${Package} ${Status}\n"});
  if (out.err) return {};
  return freshnessLabels(out.text);
}

// Tells four cases apart: no node file, a file that cannot be loaded, a file that is not set up
// yet, and a configured node. The second must be tested before the third, because node is null
// there and IsSetUp() would dereference it.
PreflightCheck previousInstallCheck(bool exists, const state::NodeState* node, const base::Error& loadErr) {
  PreflightCheck c{.Name = "no previous Kelvra install", .Status = "pass"};
  if (!exists) {
    c.Detail = "clean";
  } else if (loadErr || node == nullptr) {
    c.Status = "fail";
    c.Detail = "/etc/kelvra/node.yaml exists and cannot be read";
    c.Remedy = "this machine may have been a Kelvra node before. Run `kelvctl join --reset` to clear its identity "
               "and configuration, then join again.";
  } else if (!node->IsSetUp()) {
    // The file alone is no proof of an earlier node, so one that is not yet set up keeps the
    // initial pass.
    c.Detail = "only the package source the installer wrote";
  } else {
    c.Status = "fail";
    c.Detail = "/etc/kelvra/node.yaml exists";
    c.Remedy = "this machine has been a Kelvra node before. Run `kelvctl join --reset` to clear its identity and "
               "configuration, then join again.";
  }
  return c;
}

std::vector<PreflightCheck> preflightFreshness(const std::vector<std::string>&, bool existing) {
  // On an existing node the packages and the node file are expected, so one skipped row replaces
  // all the tests below.
  if (existing)
    return {{.Name = "fresh server", .Status = "skip",
             .Detail = "this machine is already a Kelvra node, so its own services are expected"}};
  std::vector<PreflightCheck> rows;
  std::vector<std::string> panels;
  for (const auto& [dir, name] : otherPanelDirs())
    if (existsAt(dir)) panels.push_back(name);
  if (!panels.empty())
    rows.push_back({.Name = "no other control panel", .Status = "fail", .Detail = joinComma(panels) + " is installed",
                    .Remedy = "Kelvra takes ownership of nginx, MariaDB, Postfix and the firewall on the machines it "
                              "runs. Migrate this server with the import tools instead of joining it, or reinstall "
                              "the OS first."});
  else
    rows.push_back({.Name = "no other control panel", .Status = "pass", .Detail = "none found"});

  auto labels = installedFreshnessPackages();
  if (!labels.empty())
    rows.push_back({.Name = "fresh server", .Status = "fail", .Detail = joinComma(labels) + " already installed",
                    .Remedy = "remove these packages, or reinstall the OS. A Kelvra node configures its own web, "
                              "database and mail services and cannot share them with an existing setup."});
  else
    rows.push_back({.Name = "fresh server", .Status = "pass", .Detail = "no conflicting services installed"});

  // Presence is tested apart from loading, so that a missing file reads as clean while a damaged
  // one fails.
  const bool exists = existsAt("/etc/kelvra/node.yaml");
  if (!exists) {
    rows.push_back(previousInstallCheck(false, nullptr, {}));
  } else {
    auto node = state::LoadNode();
    // The pointer into `node` is needed only during the call; the returned row owns its text.
    rows.push_back(node ? previousInstallCheck(true, &*node, {}) : previousInstallCheck(true, nullptr, node.error()));
  }
  return rows;
}

// ---- the panel's hello ----

namespace {

// 1 << 20 is 1048576 bytes, the most that onBody collects.
constexpr size_t kMaxHelloBody = 1 << 20;

// Filled by the two callbacks during a transfer and read by sayHello afterwards. It lives on
// sayHello's stack, so it must outlast easy_perform.
struct HelloBuffer {
  std::string body;
  std::string statusLine;
  bool tooLarge = false;
};

// libcurl treats a return value different from the size it offered as a write error and stops the
// transfer. The size is tested before appending, so body never grows past the limit, and tooLarge
// records why the transfer ended.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<HelloBuffer*>(user);
  if (b->body.size() + size * n > kMaxHelloBody) {
    b->tooLarge = true;
    return 0;
  }
  b->body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. From "HTTP/1.1 404 Not Found" it keeps "404 Not Found".
// A later status line replaces an earlier one, so after an interim 100 response the final status
// remains.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<HelloBuffer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    line = textfmt::TrimSpace(line);
    size_t sp = line.find(' ');
    b->statusLine = sp == std::string_view::npos ? "" : std::string(textfmt::TrimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

// Stands in when no status line was kept. A code without an entry is given as the bare number.
std::string statusText(long code) {
  static const std::map<long, std::string> texts = {
      {200, "OK"},          {301, "Moved Permanently"}, {302, "Found"},
      {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},   {405, "Method Not Allowed"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? std::to_string(code) : std::to_string(code) + " " + it->second;
}

}  // namespace

// Performs one GET against the panel and decodes its answer. Family "tcp4" forces IPv4 and any
// other value leaves the choice to libcurl. Transport errors, a status other than 200 and
// undecodable JSON each come back as an error with its own wording.
base::Result<PanelHello> sayHello(const std::string& panel, std::string_view family) {
  auto lib = http::Curl();
  if (!lib) return base::Fail(lib.error());
  const http::CurlLib& curl = **lib;

  // Trailing slashes are removed so that the path appended below does not start with a double
  // slash.
  std::string base = panel;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/api/v1/nodes/provision/hello";

  CURL* h = curl.easy_init();
  if (!h) return base::Fail(base::New("cannot start an HTTP client"));
  HelloBuffer buf;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Together these two override the proxy settings libcurl would take from the environment. The
  // row is about the direct outbound route, and through a proxy the panel would see the proxy's
  // address in place of this machine's.
  curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl.easy_setopt(h, CURLOPT_PROXY, "");
  curl.easy_setopt(h, CURLOPT_IPRESOLVE, family == "tcp4" ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_WHATEVER);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // This bounds the whole request, including the connection phase, which has its own limit of 10
  // seconds.
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Other schemes that libcurl knows, such as file, are refused. Redirects are not followed, since
  // libcurl does so only on request; a 301 therefore ends in the status error below.
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first option checks the certificate chain, and the value 2 in the second requires the
  // certificate to match the host name.
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &buf);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &buf);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl.easy_perform(h);
  long code = 0;
  // The code has to be read before easy_cleanup, which frees the handle.
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl.easy_cleanup(h);

  if (rc != CURLE_OK) {
    // The size limit is asked about first because libcurl itself would only report a failed write.
    // Otherwise its detailed message is preferred over the general text for the code.
    std::string why = buf.tooLarge ? base::Sprintf("the answer is larger than %d bytes", kMaxHelloBody)
                                   : (errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(rc)));
    return base::Fail(base::Errorf("Get %q: %s", url, why));
  }
  if (code != 200) {
    std::string status = buf.statusLine.empty() ? statusText(code) : buf.statusLine;
    return base::Fail(base::Errorf("%s answered %s", panel, status));
  }
  PanelHello hello;
  if (auto dec = base::UnmarshalJSON(buf.body, hello); !dec)
    return base::Fail(base::Errorf("this address answers, but not as a Kelvra panel: %w", dec.error()));
  hello.OK = true;
  // A time that does not parse is no error: Now keeps its initial value, and preflightTimeSync
  // compares clocks only when Now is not zero.
  if (auto t = base::ParseRFC3339(hello.NowRaw)) hello.Now = *t;
  return hello;
}

PreflightCheck preflightPanel(const std::string& panel, PanelHello& hello) {
  // Clearing the caller's object first means that a skipped or failed row leaves no data from an
  // earlier hello behind.
  hello = PanelHello{};
  if (textfmt::TrimSpace(panel).empty())
    return {.Name = "panel reachable", .Status = "skip", .Detail = "no panel URL was given"};
  auto h = sayHello(panel, "tcp");
  if (!h)
    return {.Name = "panel reachable", .Status = "fail", .Detail = "cannot reach " + panel,
            .Remedy = "the node opens the connection, never the other way round. Allow outbound HTTPS to " + panel +
                      " (a provider firewall or an egress rule is the usual cause): " + h.error().Message()};
  hello = *h;
  return {.Name = "panel reachable", .Status = "pass", .Detail = panel + " answers, outbound is open"};
}

// ---- addresses ----

std::vector<std::string> globalIPv4s() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const uint32_t a = ntohl(sin->sin_addr.s_addr);
    // In host byte order the top byte 127 is loopback, and the top 16 bits 0xa9fe are 169.254, the
    // link-local block.
    if ((a >> 24) == 127 || (a >> 16) == 0xa9fe) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

// Covers loopback and link-local addresses besides the private ranges. Text that is not an address
// gives false.
bool isPrivate(std::string_view address) {
  auto ip = state::ParseIP(address);
  if (!ip) return false;
  const auto& b = *ip;
  const bool v4 =
      std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (v4) {
    const uint8_t x = b[12], y = b[13];
    // The mask keeps the upper four bits of the second byte, which selects 172.16 to 172.31: for
    // 172.20, 20 & 0xf0 is 16 and matches, while 172.32 gives 32.
    return x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168) || (x == 169 && y == 254) ||
           x == 127;
  }
  const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  // These are fc00::/7 (unique local), fe80::/10 (link-local) and ::1.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || loopback;
}

// With a panel, the address it saw is compared with those on the interfaces, which exposes NAT.
// Without one, only the range of the first address can be judged.
PreflightCheck preflightAddressing(const std::string& panel) {
  PreflightCheck c{.Name = "public IPv4"};
  const auto addrs = globalIPv4s();
  if (addrs.empty()) {
    c.Status = "fail";
    c.Detail = "no global IPv4 address on any interface";
    c.Remedy = "a node serves websites and mail on IPv4; give this server a public address";
    return c;
  }
  if (!textfmt::TrimSpace(panel).empty()) {
    // A second hello is made over IPv4 because the first may have travelled over IPv6, and then
    // the address the panel saw could not match this IPv4 list.
    auto h = sayHello(panel, "tcp4");
    if (!h) {
      c.Status = "warn";
      c.Detail = joinComma(addrs) + ", not confirmed over IPv4";
      c.Remedy = "the panel could not be reached over IPv4 from this machine (" + h.error().Message() + "), so " +
                 "whether its address is routable is unproven. Websites are served over IPv4; check " +
                 "the outbound route before putting customers on this node.";
    } else if (contains(addrs, h->YourIP)) {
      c.Status = "pass";
      c.Detail = h->YourIP + ", the same address the panel sees";
    } else {
      c.Status = "fail";
      c.Detail = base::Sprintf("this server holds %s, the panel sees it as %s", joinComma(addrs), h->YourIP);
      c.Remedy = "this machine is behind NAT. Kelvra points DNS at the address a node holds, so a NAT-ed node would "
                 "publish records nobody can reach. Give it a routable public IPv4, or use 1:1 NAT and configure the "
                 "public address on the interface.";
    }
    return c;
  }
  if (!isPrivate(addrs.front())) {
    c.Status = "pass";
    c.Detail = joinComma(addrs);
  } else {
    c.Status = "warn";
    c.Detail = addrs.front() + " (private range)";
    c.Remedy = "this address is not routable. Without a panel URL the public address cannot be confirmed — check "
               "that this server has a public IPv4 before hosting sites on it.";
  }
  return c;
}

// ---- clock ----

PreflightCheck preflightTimeSync(const PanelHello& hello) {
  // Comparison with the panel's clock takes precedence, because certificates have to be valid on
  // both machines. The local NTP state is consulted when there is no panel time or the clocks are
  // close enough, and it can only warn.
  PreflightCheck c{.Name = "time synchronised"};
  if (hello.OK && !hello.Now.IsZero()) {
    // The clock is read here and not when the hello arrived, so time spent in between counts
    // towards the difference. Preflight() makes one more hello in that gap, whose timeout of 15
    // seconds stays well below the 90 allowed.
    int64_t ns = clockNow().Sub(hello.Now).ns;
    if (ns < 0) ns = -ns;
    if (ns > 90 * base::Duration::Second) {
      // Rounds to whole seconds for display: 90.6 s plus 0.5 is 91.1, which the integer division
      // cuts to 91. The decision above uses the exact value.
      const int64_t rounded = (ns + base::Duration::Second / 2) / base::Duration::Second * base::Duration::Second;
      c.Status = "fail";
      c.Detail = base::Sprintf("this clock is %s away from the panel's", base::Duration(rounded).String());
      c.Remedy = "a certificate issued now would not be valid on both machines. Run `timedatectl set-ntp true` and "
                 "wait for the clock to settle.";
      return c;
    }
  }
  auto out = sys::Output("timedatectl", {"show", "-p", "NTPSynchronized", "--value"});
  if (out.err) {
    c.Status = "warn";
    c.Detail = "timedatectl did not answer";
    c.Remedy = out.err.Message();
  } else if (out.text == "yes") {
    c.Status = "pass";
    c.Detail = "NTP synchronised";
  } else {
    c.Status = "warn";
    c.Detail = "NTP is not synchronised (yet)";
    c.Remedy = "run `timedatectl set-ntp true`; a drifting clock breaks certificates and DKIM signatures";
  }
  return c;
}

// ---- outbound mail ----

namespace {

// Lets a library message continue a sentence: "Name or service not known" follows the colon with a
// small n.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// One TCP connection to host:port within `limit`, closed at once. Nil when it opened.
base::Error dialOnce(const std::string& target, std::chrono::milliseconds limit) {
  // A fixed end point on the monotonic clock covers the whole attempt, and a change of the wall
  // clock cannot stretch or shorten it.
  const int64_t until_ns = sys::MonotonicNs() + std::chrono::nanoseconds(limit).count();
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return base::Errorf("dial tcp %s: missing port in address", target);
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  // Brackets around an IPv6 literal belong to the host:port notation and not to the address:
  // [::1]:25 dials ::1. The length test also keeps front() and back() off an empty host.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sys::DialRules rules{.numeric_port = false, .lookup_in_time = false};
  // The callback holds references to host and target, so these rules must not outlive this call.
  rules.words = [&](const sys::DialEvent& e) {
    using Kind = sys::DialEvent::Kind;
    switch (e.kind) {
      case Kind::Lookup: return base::Errorf("dial tcp: lookup %s: %s", host, lowerFirst(::gai_strerror(e.code)));
      case Kind::Socket: return base::Errorf("dial tcp %s: socket: %s", e.address, base::Errno(e.code).Message());
      case Kind::Connect: return base::Errorf("dial tcp %s: connect: %s", e.address, base::Errno(e.code).Message());
      case Kind::Timeout:
      case Kind::Wait: return base::Errorf("dial tcp %s: i/o timeout", e.address);
      case Kind::NoAddress: break;
    }
    return base::Errorf("dial tcp %s: no address", target);
  };
  auto fd = sys::Dial(host, port, until_ns, rules);
  if (!fd) return fd.error();
  ::close(*fd);
  return {};
}

}  // namespace

// One reachable target proves that port 25 is open, so the loop stops at the first success, and
// the row fails only after every target has. With 8 seconds each, two silent targets take about 16
// seconds.
PreflightCheck preflightSMTPOut() {
  PreflightCheck c{.Name = "outbound SMTP (port 25)", .Role = "mail"};
  std::vector<std::string> errors;
  for (const auto& target : smtpProbeTargets()) {
    base::Error err = dialOnce(target, std::chrono::seconds(8));
    if (!err) {
      c.Status = "pass";
      c.Detail = "reaches " + target;
      return c;
    }
    errors.push_back(err.Message());
  }
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  c.Status = "fail";
  c.Detail = "blocked: " + joined;
  c.Remedy = "most providers block outbound port 25 on new servers. Ask your provider to open it before joining this "
             "machine with the mail role, or join it without mail.";
  return c;
}

// ---- reverse DNS ----

PreflightCheck preflightPTR(const std::string& address, const std::string& hostname) {
  // The row begins as a warning and only a matching name turns it into a pass; a missing or
  // different PTR does not fail the preflight.
  PreflightCheck c{.Name = "reverse DNS (PTR)", .Status = "warn", .Role = "mail"};
  std::string addr = address;
  // The address is empty when the panel reported no IPv4 address. The first local one is then
  // used, which may be a private address.
  if (addr.empty()) {
    auto all = globalIPv4s();
    if (!all.empty()) addr = all.front();
  }
  if (addr.empty()) {
    c.Detail = "no address to look up";
    c.Remedy = "set a PTR record for this server's public IPv4 in your provider's panel";
    return c;
  }
  std::string name;
  if (auto ip = state::ParseIP(addr)) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const auto& b = *ip;
    const bool v4 =
        std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    if (v4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      // ParseIP's bytes are already in network order, so the last four are copied without
      // conversion.
      std::memcpy(&sin->sin_addr, b.data() + 12, 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the call fail when there is no name. Without it the numeric address would
    // come back as text and be taken for a PTR record.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
      name = host;
  }
  // An address that could not be parsed ends up here as well, since name was never filled.
  if (name.empty()) {
    c.Detail = addr + " has no PTR record";
    c.Remedy = "set the PTR for " + addr + " to " + hostname + " in your provider's panel; without it " +
               "large mail providers will greylist or reject this server";
    return c;
  }
  // A fully qualified DNS name may end in a dot, which the local host name normally lacks, so it
  // is removed before comparing.
  if (name.ends_with('.')) name.pop_back();
  auto lower = [](std::string s) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char may hold.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  if (lower(name) == lower(hostname)) {
    c.Status = "pass";
    c.Detail = addr + " → " + name;
    return c;
  }
  c.Detail = addr + " resolves to " + name;
  c.Remedy = "the PTR does not match this server's hostname (" + hostname + "); make them equal " +
             "so that forward and reverse confirm each other";
  return c;
}

// ---- the run ----

PreflightReport Preflight(const std::vector<std::string>& roles, const std::string& panel, bool existing) {
  PreflightReport r;
  r.Hostname = sys::Hostname();
  std::optional<state::NodeState> node;
  // A node file that cannot be loaded does not stop the run. The port rows then treat every public
  // listener as foreign, and preflightFreshness reports the file itself unless `existing` is set.
  if (auto n = state::LoadNode()) node = std::move(*n);
  const state::NodeState* nodePtr = node ? &*node : nullptr;

  r.Checks.push_back(preflightOS());
  // This row informs and always passes.
  r.Checks.push_back({.Name = "architecture", .Status = "pass", .Detail = std::string(buildArchitecture())});
  r.Checks.push_back(preflightVirt());
  r.Checks.push_back(preflightSystemd());
  r.Checks.push_back(preflightMemory(roles));
  r.Checks.push_back(preflightDisk(roles));
  r.Checks.push_back(preflightHostname());
  for (auto& c : preflightPorts(roles, nodePtr, existing)) r.Checks.push_back(std::move(c));
  for (auto& c : preflightFreshness(roles, existing)) r.Checks.push_back(std::move(c));
  // Filled by preflightPanel and read by the address step and preflightTimeSync below. It stays
  // blank if the panel was skipped or unreachable.
  PanelHello hello;
  r.Checks.push_back(preflightPanel(panel, hello));
  // Only an IPv4 address is taken over. If the panel saw an IPv6 one, this step leaves PublicIPv4
  // alone and preflightPTR can fall back to an interface address.
  if (auto ip = state::ParseIP(hello.YourIP)) {
    const auto& b = *ip;
    if (std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff)
      r.PublicIPv4 = hello.YourIP;
  }
  r.Checks.push_back(preflightAddressing(panel));
  r.Checks.push_back(preflightTimeSync(hello));
  // These two rows concern mail delivery alone, and the probe can be slow, so other roles do not
  // wait for it.
  if (contains(roles, "mail")) {
    r.Checks.push_back(preflightSMTPOut());
    r.Checks.push_back(preflightPTR(r.PublicIPv4, r.Hostname));
  }
  r.Roles = roles;
  r.Existing = existing;
  // Comes after the last row has been added, so that the count covers them all.
  r.Count();
  return r;
}

// Only an invalid role list is returned as an error. Failed checks are ordinary rows in a
// successful result, so callers must look at the report itself.
base::Result<PreflightReport> nodePreflight(opreg::Ctx&, const NodePreflightParams& p) {
  auto roles = parseRoleList(p.Roles);
  if (!roles) return base::Fail(roles.error());
  return Preflight(*roles, p.Panel, p.Existing);
}

// Ties the handler to its operation name, its HTTP route and its command-line words in one
// registration. It is exposed as a GET, so the checks it runs must go on changing nothing.
void registerPreflight() {
  opreg::Register<NodePreflightParams, PreflightReport>(
      {.Name = "node.preflight", .Summary = "Check whether this machine can carry a set of roles, changing nothing",
       .Method = "GET", .Path = "/v1/node/preflight", .CLI = "node preflight"},
      nodePreflight);
}

}  // namespace kelvra::lifecycle
