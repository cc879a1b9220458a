/*
 * Drives the cpgcli command line tool so that its firewall matches the wanted state, and reads
 * that state back. Commands go out through cpgRun, and the text that comes back is turned into
 * lists by the parse functions. Each sync step reads a list, adds what is missing and then removes
 * what is no longer wanted. In the address lists a marker in the reason tells Kelvra's rows from
 * those of others, which are left alone. Apply runs the steps in a fixed order and stops at the
 * first error, without undoing earlier ones.
 */
#include "firewall/cpguard.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "firewall/fail2ban.hpp"
#include "firewall/machine.hpp"
#include "opreg/failure.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::firewall {
namespace {

// Written into the reason of rows added here and searched for by owned. Changing it would orphan
// the rows already on a node: they would no longer be recognised and so no longer removed.
constexpr std::string_view kOwner = "Kelvra";
constexpr std::string_view kRollbackUnit = "kelvra-fw-portfilter-rollback";

// Colour codes are stripped before the check for a refusal, since an escape sequence in front of
// "Error:" would hide it from a comparison at the start of the line. The text is examined just
// when the run itself succeeded, so that a real failure is not replaced by a guess from its
// output.
sys::Captured RunCPGuard(const std::vector<std::string>& args) {
  sys::Captured c = sys::runVendorInput(base::Duration::Seconds(300), "", {}, paths::At(kCPGuardCLI), args);
  c.text = textfmt::stripANSI(c.text);
  if (!c.err)
    if (std::string line = cpgRejection(c.text); !line.empty()) c.err = base::Errorf("cpgcli refused it: %s", line);
  return c;
}

// The field names the part of the request that failed, such as "ports" or "entries"; the error
// code is the same for all of them.
template <class... A>
base::Error failed(std::string field, std::string_view format, const A&... args) {
  return opreg::Fail("firewall_provider_failed", std::move(field), base::Sprintf(format, args...));
}

// Lines split at "\n".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Gives "" when from is at or past the end, so a row without a reason needs no special case.
std::string joined(const std::vector<std::string>& f, size_t from) {
  std::string out;
  for (size_t i = from; i < f.size(); i++) out += (i > from ? " " : "") + f[i];
  return out;
}

// The marker counts anywhere in the reason and case matters. A row without it was put there by
// someone else, and the address lists must not drop it.
bool owned(std::string_view reason) { return reason.find(kOwner) != std::string_view::npos; }

// An entry with the comment "office" gets the reason "Kelvra: office", and one without a comment
// gets just the marker, so both are recognised by owned later.
std::string reasonOf(std::string_view comment) {
  return comment.empty() ? std::string(kOwner) : std::string(kOwner) + ": " + std::string(comment);
}

// First occurrence kept, empty tokens dropped.
std::vector<std::string> dedup(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens)
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The tool is given country codes in capitals, while the sets compared here hold them in lower
// case. Other bytes pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

base::Result<cpgFirewallStatus> readStatus() { return cpgStatus(); }

// The state is read first so that a node already enabled gets no command and no log line, which
// keeps a repeated apply quiet.
base::Error enableFirewall(Log& log) {
  auto st = readStatus();
  if (!st) return st.error();
  if (st->Enabled) return {};
  if (auto r = cpgRun({"fw", "--enable"}); r.err) return failed("provider", "cPGuard would not enable its firewall: %v", r.err);
  log.Logf("cPGuard's firewall is enabled");
  return {};
}

// Keeps the whitelist rows that carry ports in step with the ports open to named sources. Such a
// row exempts the source from automatic blocks and opens nothing. Rows without ports belong to
// syncLists, and each function skips the other's when it removes.
base::Error syncSourcePorts(Log& log, const cpgPorts& parts) {
  auto rows = cpgAllowList();
  if (!rows) return rows.error();
  std::map<std::string, std::vector<std::string>> bySource;
  for (const auto& [key, tokens] : parts.restricted) bySource[key.substr(0, key.find('|'))].push_back(key);
  for (auto& [source, keys] : bySource) {
    std::sort(keys.begin(), keys.end());
    const std::string proto = keys[0].substr(keys[0].find('|') + 1);
    if (keys.size() > 1)
      log.Warnf("warning: cPGuard holds one row per address, so %s can carry only its %s ports here; the others are not "
                "exempt from its automatic blocks",
                source, proto);
    std::string list;
    for (const auto& t : dedup(parts.restricted.at(keys[0]))) list += (list.empty() ? "" : ",") + t;
    // The list is compared as text, so the same ports in another order count as a change and the
    // row is written again.
    if (auto it = rows->find(source); it != rows->end() && it->second.ports == list && it->second.proto == proto) continue;
    if (auto r = cpgRun({"ip", "--allow", source, "--port", list + "|" + proto + "|in", "--reason", std::string(kOwner)});
        r.err)
      return failed("ports", "cPGuard would not exempt %s on %s/%s: %v", source, list, proto, r.err);
    log.Logf("cPGuard: %s is exempt from its automatic blocks on %s/%s (this does not open the port)", source, list, proto);
  }
  for (const auto& [addr, row] : *rows) {
    // Three kinds of row stay: those of a source still wanted, those without ports, and those
    // without the marker. A failed removal below is a warning, since a leftover exemption should
    // not hold up the rest of the apply.
    if (bySource.contains(addr) || row.ports.empty() || !owned(row.reason)) continue;
    if (auto r = cpgRun({"ip", "--allow", "--remove", addr}); r.err) {
      log.Warnf("warning: cPGuard would not withdraw the exemption for %s: %v", addr, r.err);
      continue;
    }
    log.Logf("cPGuard: %s is no longer exempt from its automatic blocks", addr);
  }
  return {};
}

// Missing ports are opened before surplus ones are closed, so a port that moves from one token to
// another, say from "80" to "80-90", is not shut in between. A failure on either side ends the
// apply.
base::Error syncPorts(Log& log, const Desired& want) {
  const cpgPorts parts = cpgPartitionPorts(want.Ports);
  for (const auto& [proto, chain] : {std::pair{"tcp", "tcp-in"}, std::pair{"udp", "udp-in"}}) {
    auto current = cpgPortList(chain);
    if (!current) return current.error();
    // at() would throw for a missing key; cpgPartitionPorts creates "tcp" and "udp" even when no
    // port uses them.
    const std::vector<std::string>& wanted = parts.open.at(proto);
    for (const auto& t : wanted) {
      if (contains(*current, t)) continue;
      if (auto r = cpgRun({"fw", "--port", chain, "--add", t}); r.err)
        return failed("ports", "cPGuard would not open %s/%s: %v", t, proto, r.err);
      log.Logf("cPGuard: %s/%s opened", t, proto);
    }
    for (const auto& t : *current) {
      // There is no ownership marker on ports, so a port opened by hand is closed here if the
      // model does not ask for it.
      if (contains(wanted, t)) continue;
      if (auto r = cpgRun({"fw", "--port", chain, "--remove", t}); r.err)
        return failed("ports", "cPGuard would not close %s/%s: %v", t, proto, r.err);
      log.Logf("cPGuard: %s/%s closed \xE2\x80\x94 nothing on this node asks for it", t, proto);
    }
  }
  return syncSourcePorts(log, parts);
}

bool named(const std::vector<Entry>& entries, std::string_view addr) {
  for (const auto& e : entries)
    if (e.Address == addr) return true;
  return false;
}

// A failed addition ends the apply, because a wanted entry would be missing; a failed removal is a
// warning and the loop goes on. An address already listed is skipped whatever its reason says, so
// a changed comment does not rewrite the row.
base::Error syncLists(Log& log, const Desired& want) {
  auto deny = cpgList("--deny");
  if (!deny) return deny.error();
  for (const auto& e : want.Deny) {
    if (deny->contains(e.Address)) continue;
    if (auto r = cpgRun({"ip", "--deny", e.Address, "--reason", reasonOf(e.Comment)}); r.err)
      return failed("entries", "cPGuard would not add %s to its blacklist: %v", e.Address, r.err);
    log.Logf("cPGuard: %s is denied", e.Address);
  }
  for (const auto& [addr, rest] : *deny) {
    if (named(want.Deny, addr) || !owned(rest)) continue;
    if (auto r = cpgRun({"ip", "--deny", "--remove", addr}); r.err) {
      log.Warnf("warning: cPGuard would not remove %s: %v", addr, r.err);
      continue;
    }
    log.Logf("cPGuard: %s is off the blacklist", addr);
  }
  auto allow = cpgAllowList();
  if (!allow) return allow.error();
  for (const auto& e : want.Allow) {
    if (allow->contains(e.Address)) continue;
    if (auto r = cpgRun({"ip", "--allow", e.Address, "--reason", reasonOf(e.Comment)}); r.err)
      return failed("entries", "cPGuard would not add %s to its whitelist: %v", e.Address, r.err);
    log.Logf("cPGuard: %s is always accepted", e.Address);
  }
  for (const auto& [addr, row] : *allow) {
    // A row with ports was written for a restricted port by syncSourcePorts, which has already run
    // in this apply. Without this check it would be removed here and added again by the next
    // apply.
    if (!row.ports.empty() || named(want.Allow, addr) || !owned(row.reason)) continue;
    if (auto r = cpgRun({"ip", "--allow", "--remove", addr}); r.err) {
      log.Warnf("warning: cPGuard would not take %s off its whitelist: %v", addr, r.err);
      continue;
    }
    log.Logf("cPGuard: %s is no longer always accepted", addr);
  }
  return {};
}

// The list read back holds bare codes without a reason, so there is no telling who blocked a
// country: one that the model does not name is unblocked, even if it was set by hand.
base::Error syncCountries(Log& log, const Desired& want) {
  auto have = cpgCountryList();
  if (!have) return have.error();
  std::set<std::string> wanted;
  for (const auto& c : want.Countries) wanted.insert(base::ascii::ToLower(c.Code));
  for (const auto& code : wanted) {
    if (have->contains(code)) continue;
    if (auto r = cpgRun({"fw", "--deny-country", upper(code)}); r.err)
      return failed("countries", "cPGuard would not block %s: %v", code, r.err);
    log.Logf("cPGuard: %s is blocked", code);
  }
  for (const auto& code : *have) {
    if (wanted.contains(code)) continue;
    if (auto r = cpgRun({"fw", "--deny-country", "--remove", upper(code)}); r.err) {
      log.Warnf("warning: cPGuard would not unblock %s: %v", code, r.err);
      continue;
    }
    log.Logf("cPGuard: %s is no longer blocked", code);
  }
  return {};
}

// Never fails the apply.
void syncProtections(Log& log, const Desired& want) {
  const int64_t rate = want.Protections.SynFloodRate;
  // A rate of zero or less means that the block should be off, and then no threshold is sent.
  const bool on = rate >= 1;
  auto st = readStatus();
  if (!st) return;
  if (st->DoS != on) {
    const char* verb = on ? "enable" : "disable";
    if (auto r = cpgRun({"fw", "--dos", verb}); r.err) {
      log.Warnf("warning: cPGuard would not %s its DoS block: %v", verb, r.err);
      return;
    }
    log.Logf("cPGuard: the DoS block is %sd", verb);
  }
  if (!on) return;
  // The model counts per second and the tool per minute, so a rate of 25 is sent as 1500. Read
  // divides by 60 to get back.
  const int64_t threshold = rate * 60;
  // cpgStatus asks for the threshold just while the block is on. If it was switched on a moment
  // ago, st was read before that and does not hold the tool's own figure.
  if (threshold == st->DoSThreshold) return;
  if (auto r = cpgRun({"fw", "--dos-threshold", base::Sprintf("%d", threshold)}); r.err) {
    log.Warnf("warning: cPGuard would not take a DoS threshold of %d: %v", threshold, r.err);
    return;
  }
  log.Logf("cPGuard: the DoS block trips at %d requests per minute", threshold);
}

// A fail2ban integration that will not switch off is a warning, but a log monitor that will not
// start ends the apply, since nothing would be watching the logs.
base::Error handOverWatching(Log& log) {
  auto st = readStatus();
  if (!st) return st.error();
  if (st->Fail2ban) {
    if (auto r = cpgRun({"fw", "--fail2ban", "disable"}); r.err)
      log.Warnf("warning: cPGuard would not switch its fail2ban integration off: %v", r.err);
    else
      log.Logf("cPGuard: its fail2ban integration is off");
  }
  if (cpgLFDRunning()) return {};
  if (auto r = cpgRun({"lfd", "--enable"}); r.err)
    return failed("watcher", "cPGuard would not start its log monitor: %v", r.err);
  log.Logf("cPGuard's log monitor (cpglfd) is watching this node's logs");
  return {};
}

// Settles whether the tool's port filter may stay on. It cannot limit a port to named sources, so
// with such a port in the model the filter is switched off, because it would close that port to
// the sources as well. Without such a port the filter is left as it is, and a warning is logged if
// it is off.
base::Error enforcePorts(Log& log, const Desired& want) {
  // Done before the status is read, so that a pending rollback timer cannot fire between the
  // reading and the decision based on it.
  cpgDisarmRollback();
  auto st = readStatus();
  if (!st) return st.error();
  std::vector<Port> restricted;
  for (const auto& p : want.Ports)
    if (!p.From.empty()) restricted.push_back(p);
  if (restricted.empty()) {
    if (!st->PortFilter)
      log.Warnf("warning: this node's ports are not enforced \xE2\x80\x94 cPGuard's port filter is off and Kelvra does not "
                "switch it on");
    return {};
  }
  const std::string summary = PortSummary(restricted);
  if (st->PortFilter) {
    if (auto r = cpgRun({"fw", "--port-filter", "disable"}); r.err)
      return failed("ports", "cPGuard's port filter is on and would not switch off: %v \xE2\x80\x94 while it is on, this node drops %s",
                    r.err, summary);
    log.Logf("cPGuard: port filtering is off \xE2\x80\x94 it cannot express %s, so enforcing it would close them", summary);
  }
  log.Warnf("warning: cPGuard does not enforce this node's port model \xE2\x80\x94 %s is open only to named sources in the "
            "model, and this backend has no way to say that, so every port on this machine it is not explicitly "
            "dropping is open. The packet filter is nftables' job; hand it back with `kelvctl firewall provider set "
            "nftables`",
            summary);
  return {};
}

}  // namespace

// A variable and not a plain function, so that a test can put its own in place. A replacement has
// to set err for refusals itself, because the search for them is in RunCPGuard and not in the
// callers.
std::function<sys::Captured(const std::vector<std::string>& args)> cpgRun = RunCPGuard;

// Finds a refusal that the exit status does not show. Lines are trimmed first, so an indented
// "Error:" counts too; the first match is returned and "" means that none was found.
std::string cpgRejection(std::string_view output) {
  for (std::string_view l : lines(output)) {
    std::string_view t = base::ascii::TrimSpace(l);
    if (t.starts_with("Invalid ") || t.starts_with("Error:")) return std::string(t);
  }
  return "";
}

bool cpgPresent() { return Machine().Exists(paths::At(kCPGuardCLI)); }

base::Error requireCPGuardCLI() {
  if (cpgPresent()) return {};
  return opreg::Fail("firewall_provider_unavailable", "provider",
                     base::Sprintf("this node's firewall provider is cpguard but %s is not on it \xE2\x80\x94 install the "
                                   "addon (kelvctl addon install cpguard) or hand the firewall back with `kelvctl "
                                   "firewall provider set nftables`",
                                   kCPGuardCLI));
}

// Lines that fit neither form are ignored, and a setting that the report does not mention keeps
// its default. Raw keeps the trimmed report for people to read.
cpgFirewallStatus parseCPGStatus(std::string_view output) {
  // A label may contain single spaces; two or more end it. "Port Filter    Enabled" gives "port
  // filter" and "enabled" once both are lowered.
  static const re2::RE2 label(R"(^(\S+(?: \S+)*?)\s{2,}(\S.*)$)");
  cpgFirewallStatus st;
  st.Raw = std::string(base::ascii::TrimSpace(output));
  for (std::string_view raw : lines(output)) {
    std::string_view line = base::ascii::TrimSpace(raw);
    const std::string lower = base::ascii::ToLower(line);
    if (lower.starts_with("firewall is currently")) {
      st.Enabled = lower.find("enabled") != std::string::npos;
      continue;
    }
    std::string name, value;
    if (!re2::RE2::FullMatch(line, label, &name, &value)) continue;
    name = base::ascii::ToLower(base::ascii::TrimSpace(name));
    value = base::ascii::ToLower(base::ascii::TrimSpace(value));
    // The value has to be exactly "enabled"; anything longer counts as off.
    if (name == "fail2ban") st.Fail2ban = value == "enabled";
    if (name == "port filter") st.PortFilter = value == "enabled";
    if (name == "dos protection") st.DoS = value == "enabled";
    if (name == "provider") st.Provider = value;
  }
  return st;
}

base::Result<cpgFirewallStatus> cpgStatus() {
  sys::Captured r = cpgRun({"fw", "--status"});
  if (r.err) return base::Fail(failed("provider", "cPGuard would not report its firewall status: %v", r.err));
  cpgFirewallStatus st = parseCPGStatus(r.text);
  // The status report is not read for the threshold, so it takes a second command, which is
  // skipped while the block is off. If that command fails or prints no number that fits, the
  // status is still returned, without a figure from the tool.
  if (st.DoS) {
    sys::Captured t = cpgRun({"fw", "--dos-threshold"});
    static const re2::RE2 digits(R"((\d+))");
    int64_t n = 0;
    if (!t.err && re2::RE2::PartialMatch(t.text, digits, &n)) st.DoSThreshold = n;
  }
  return st;
}

bool cpgLFDRunning() {
  sys::Captured r = cpgRun({"lfd", "--status"});
  // A failed query counts as not running, so handOverWatching then tries to start the monitor.
  return !r.err && base::ascii::ToLower(r.text).find("running") != std::string::npos;
}

// Separates data rows from headings and rules in the tool's tables. Two colons are enough for
// IPv6, which also covers short forms such as "::1"; IPv4 needs exactly three dots and has to pass
// ParseAddress too.
bool cpgLooksLikeAddress(std::string_view text) {
  if (std::count(text.begin(), text.end(), ':') >= 2) return true;
  return std::count(text.begin(), text.end(), '.') == 3 && ParseAddress(text).has_value();
}

// Uses the first line that holds both a colon and "allowed for", and splits what follows the first
// colon. Without such a line the result is empty, the same as when no port is open.
std::vector<std::string> parseCPGPorts(std::string_view output) {
  for (std::string_view l : lines(output)) {
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || base::ascii::ToLower(l).find("allowed for") == std::string::npos) continue;
    return SplitSpec(l.substr(colon + 1));
  }
  return {};
}

std::map<std::string, cpgAllowRow> parseCPGAllow(std::string_view output) {
  std::map<std::string, cpgAllowRow> out;
  for (std::string_view l : lines(output)) {
    std::vector<std::string> f = textfmt::fields(l);
    if (f.size() < 2 || !cpgLooksLikeAddress(f[0])) continue;
    cpgAllowRow row;
    if (f.size() > 3) {
      row.proto = f[1];
      row.ports = f[2];
      row.reason = joined(f, 4);
    } else {
      row.reason = joined(f, 1);
    }
    // Both spellings mean that the row is not limited to ports. They become an empty string
    // because syncLists and syncSourcePorts tell their rows apart by that alone.
    if (row.ports == "-" || base::ascii::ToLower(row.ports) == "any") row.ports.clear();
    out[f[0]] = std::move(row);
  }
  return out;
}

std::map<std::string, std::string> parseCPGList(std::string_view output) {
  std::map<std::string, std::string> out;
  for (std::string_view l : lines(output)) {
    std::vector<std::string> f = textfmt::fields(l);
    if (!f.empty() && cpgLooksLikeAddress(f[0])) out[f[0]] = joined(f, 1);
  }
  return out;
}

std::set<std::string> parseCPGCountries(std::string_view output) {
  std::set<std::string> out;
  for (std::string_view l : lines(output)) {
    std::vector<std::string> f = textfmt::fields(l);
    // "CN - China" is taken as "cn". The lone dash in second place and the two-letter code keep
    // headings and other prose out.
    if (f.size() >= 2 && f[1] == "-" && f[0].size() == 2) out.insert(base::ascii::ToLower(f[0]));
  }
  return out;
}

base::Result<std::vector<std::string>> cpgPortList(std::string_view chain) {
  sys::Captured r = cpgRun({"fw", "--port", std::string(chain), "--list"});
  if (r.err) return base::Fail(failed("ports", "cPGuard would not list its allowed %s ports: %v", chain, r.err));
  return parseCPGPorts(r.text);
}

base::Result<std::map<std::string, cpgAllowRow>> cpgAllowList() {
  sys::Captured r = cpgRun({"ip", "--allow", "--list"});
  if (r.err) return base::Fail(failed("entries", "cPGuard would not list its whitelist: %v", r.err));
  return parseCPGAllow(r.text);
}

base::Result<std::map<std::string, std::string>> cpgList(std::string_view flag) {
  sys::Captured r = cpgRun({"ip", std::string(flag), "--list"});
  std::string_view name = flag;
  if (name.starts_with("--")) name.remove_prefix(2);
  if (r.err) return base::Fail(failed("entries", "cPGuard would not list %s: %v", name, r.err));
  return parseCPGList(r.text);
}

base::Result<std::set<std::string>> cpgCountryList() {
  sys::Captured r = cpgRun({"fw", "--deny-country", "--list"});
  if (r.err) return base::Fail(failed("countries", "cPGuard would not list its blocked countries: %v", r.err));
  return parseCPGCountries(r.text);
}

cpgPorts cpgPartitionPorts(const std::vector<Port>& ports) {
  cpgPorts out;
  out.open["tcp"];
  out.open["udp"];
  for (const auto& p : ports) {
    std::string proto = base::ascii::ToLower(base::ascii::TrimSpace(p.Proto));
    if (proto.empty()) proto = "tcp";
    const std::vector<std::string> tokens = SplitSpec(p.Spec);
    if (p.From.empty()) {
      auto& list = out.open[proto];
      list.insert(list.end(), tokens.begin(), tokens.end());
      continue;
    }
    for (const auto& s : p.From) {
      std::string_view source = base::ascii::TrimSpace(s);
      // A port whose sources are all blank lands in neither list. It is not opened to everyone by
      // mistake, since the test above is whether From has elements at all.
      if (source.empty()) continue;
      auto& list = out.restricted[std::string(source) + "|" + proto];
      list.insert(list.end(), tokens.begin(), tokens.end());
    }
  }
  for (auto& [proto, list] : out.open) list = dedup(list);
  return out;
}

// A row is address, date, time and reason. The caller passes now, so the result does not depend on
// the clock; an expiry 90 seconds after it gives Seconds 90. Rows that have run out or whose date
// cannot be read are dropped.
std::vector<Temp> parseCPGTemp(std::string_view output, bool deny, int64_t now) {
  std::vector<Temp> out;
  for (std::string_view l : lines(output)) {
    std::vector<std::string> f = textfmt::fields(l);
    if (f.size() <= 2 || !cpgLooksLikeAddress(f[0])) continue;
    auto expiry = localDateTime(f[1] + " " + f[2]);
    if (!expiry) continue;
    const int64_t left = expiry->Unix() - now;
    if (left <= 0) continue;
    out.push_back(Temp{.Address = f[0], .Deny = deny, .Seconds = left, .Comment = joined(f, 3)});
  }
  return out;
}

std::vector<Temp> cpgTempEntries() {
  std::vector<Temp> out;
  for (const auto& [flag, deny] : {std::pair{"--temp-ban", true}, std::pair{"--temp-allow", false}}) {
    sys::Captured r = cpgRun({"ip", flag, "--list"});
    // A list that cannot be read is left out and the other one is still returned, so temporary
    // entries cannot make Read fail.
    if (r.err) continue;
    std::vector<Temp> rows = parseCPGTemp(r.text, deny, static_cast<int64_t>(std::time(nullptr)));
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return SortTemp(out);
}

std::string cpgRuleset() {
  sys::Captured r = cpgRun({"fw", "--status"});
  if (r.err) return "";
  return "# This node's firewall is managed by cPGuard, not by Kelvra.\n"
         "# Kelvra renders no ruleset here; what follows is cpgcli's own report.\n"
         "# Hand it back with: kelvctl firewall provider set nftables\n\n" +
         std::string(base::ascii::TrimSpace(r.text)) + "\n";
}

// The timer is stopped before the service, so it cannot start the service again in between.
// "reset-failed" then clears a failed state that would keep the unit name in use. Results are
// ignored because usually there is no such unit.
void cpgDisarmRollback() {
  for (const char* verb : {"stop", "reset-failed"})
    for (const char* kind : {".timer", ".service"})
      (void)Machine().Run("systemctl", {verb, std::string(kRollbackUnit) + kind});
}

// Accepts "80", which gives 80 to 80, and "8000-8100". On a failure the result is a fresh
// PortRange, so a low end that did parse is not passed on. Ok says that the numbers could be read,
// not that they are in order or valid as ports.
PortRange parsePortSpec(std::string_view text) {
  auto number = [](std::string_view s, int64_t* out) {
    s = base::ascii::TrimSpace(s);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i == s.size()) return false;
    for (size_t j = i; j < s.size(); j++)
      if (s[j] < '0' || s[j] > '9') return false;
    // Eighteen digits fit into int64_t, so the sum below cannot overflow.
    if (s.size() - i > 18) return false;
    int64_t v = 0;
    for (size_t j = i; j < s.size(); j++) v = v * 10 + (s[j] - '0');
    *out = s[0] == '-' ? -v : v;
    return true;
  };
  std::string_view t = base::ascii::TrimSpace(text);
  PortRange r;
  size_t dash = t.find('-');
  // A dash in first place is a sign and not a separator, so "-5" is the single number -5 and not a
  // range with an empty start.
  if (dash == std::string_view::npos || dash == 0) {
    if (!number(t, &r.Low)) return {};
    r.High = r.Low;
  } else if (!number(t.substr(0, dash), &r.Low) || !number(t.substr(dash + 1), &r.High)) {
    return {};
  }
  r.Ok = true;
  return r;
}

// These values have to agree with the code below and above: the step of 60 is the rounding in
// AddTemp, and PerSourcePorts is false because enforcePorts cannot have such a port enforced.
firewall::Caps cpguardProvider::Caps() const {
  return firewall::Caps{.Renders = false,
                        .Lifetimes = true,
                        .LifetimeStep = 60,
                        .Countries = true,
                        .SynFlood = true,
                        .ConnLimit = false,
                        .PortScan = false,
                        .PerSourcePorts = false,
                        .Watcher = "cpglfd"};
}

base::Result<void> cpguardProvider::Apply(Log& log, const Desired& want) {
  // The unary plus turns each lambda into a plain function pointer, which gives the whole list one
  // type. The check for the tool comes first, as the other steps run it, and enforcePorts comes
  // last, once the port lists are in place.
  for (auto step : {+[](Log&, const Desired&) { return requireCPGuardCLI(); },
                    +[](Log& l, const Desired&) { return enableFirewall(l); }, &syncPorts, &syncLists, &syncCountries,
                    +[](Log& l, const Desired& w) {
                      // Wrapped to return no error, because a protection that the tool refuses
                      // must not stop the steps after it.
                      syncProtections(l, w);
                      return base::Error{};
                    },
                    +[](Log& l, const Desired&) { return handOverWatching(l); }, &enforcePorts})
    if (base::Error e = step(log, want)) return base::Fail(e);
  return {};
}

base::Result<Live> cpguardProvider::Read() {
  Live live{.Provider = "cpguard"};
  // A missing tool is a valid answer with Present left unset and a reason in Detail, so the caller
  // can still show the node.
  if (!cpgPresent()) {
    live.Detail = "cPGuard is not installed on this node, so nothing is managing its firewall";
    return live;
  }
  live.Present = true;
  // The callers show a failed read as the failure alone, so what was read
  // before it is not handed back.
  auto partial = [](base::Error e) -> base::Result<Live> { return base::Fail(std::move(e)); };
  auto st = cpgStatus();
  if (!st) return partial(st.error());
  live.Active = st->Enabled;
  live.PortsEnforced = st->PortFilter;
  live.Detail = st->Raw;
  // The tool's figure is per minute: 1500 reads as 25. The division drops the remainder, so a
  // threshold set by hand to 100 reads as 1.
  if (st->DoS) live.Protections.SynFloodRate = st->DoSThreshold / 60;
  for (const auto& [proto, chain] : {std::pair{"tcp", "tcp-in"}, std::pair{"udp", "udp-in"}}) {
    auto tokens = cpgPortList(chain);
    if (!tokens) return partial(tokens.error());
    std::string spec;
    for (const auto& t : *tokens) spec += (spec.empty() ? "" : ",") + t;
    for (const auto& t : PortTokens({Port{.Proto = proto, .Spec = spec}})) live.Ports.push_back(t);
  }
  auto allow = cpgAllowList();
  if (!allow) return partial(allow.error());
  // Rows limited to ports are listed with a note, since in a list of accepted addresses they would
  // otherwise look as if the source were let in everywhere.
  for (const auto& [addr, row] : *allow) {
    std::string comment = row.ports.empty()
                              ? row.reason
                              : row.reason + " \xE2\x80\x94 exempt from cPGuard's automatic blocks on " + row.ports + "/" +
                                    row.proto + "; this does not open the port";
    live.Allow.push_back({addr, std::string(base::ascii::TrimSpace(comment))});
  }
  live.Ports = SortPortTokens(dedup(live.Ports));
  live.Allow = SortEntries(live.Allow);
  auto deny = cpgList("--deny");
  if (!deny) return partial(deny.error());
  for (const auto& [addr, rest] : *deny) live.Deny.push_back({addr, rest});
  live.Deny = SortEntries(live.Deny);
  live.Temp = cpgTempEntries();
  auto countries = cpgCountryList();
  if (!countries) return partial(countries.error());
  live.Countries.assign(countries->begin(), countries->end());
  // This runs the status command once more and is left empty if that fails; the read as a whole
  // still succeeds.
  live.Ruleset = cpgRuleset();
  return live;
}

// Switches things off but leaves the tool's port and address lists as they are. A node without the
// tool has nothing to withdraw, so that counts as success. If the firewall will not switch off,
// the function returns before it touches the log monitor, so the logs are still watched while the
// firewall is up.
base::Result<void> cpguardProvider::Withdraw(Log& log) {
  if (!cpgPresent()) return {};
  cpgDisarmRollback();
  auto st = cpgStatus();
  if (!st) return base::Fail(st.error());
  if (st->PortFilter)
    if (auto r = cpgRun({"fw", "--port-filter", "disable"}); r.err)
      log.Warnf("warning: cPGuard would not switch its port filter off: %v", r.err);
  if (st->Enabled) {
    if (auto r = cpgRun({"fw", "--disable"}); r.err)
      return base::Fail(failed("provider", "cPGuard would not switch its firewall off: %v", r.err));
    log.Logf("cPGuard's firewall is off");
  }
  if (cpgLFDRunning()) {
    if (auto r = cpgRun({"lfd", "--disable"}); r.err)
      log.Warnf("warning: cPGuard's log monitor would not stop: %v", r.err);
    else
      log.Logf("cPGuard's log monitor is stopped \xE2\x80\x94 fail2ban takes the watching back");
  }
  return {};
}

base::Result<int64_t> cpguardProvider::AddTemp(const Temp& t) {
  if (base::Error e = requireCPGuardCLI()) return base::Fail(e);
  int64_t seconds = t.Seconds;
  // The tool takes whole minutes, so the time is rounded up and an entry does not end sooner than
  // asked: 90 becomes 120 and is sent as "2m", while 120 stays. The rounded value is returned, so
  // the caller can report the real lifetime.
  if (seconds > 0 && seconds % 60 != 0) seconds = (seconds / 60 + 1) * 60;
  const std::string expiry = base::Sprintf("%dm", seconds / 60);
  // A reason is passed for a ban only; the comment of a temporary allow is not sent.
  std::vector<std::string> args = t.Deny ? std::vector<std::string>{"ip", "--temp-ban", t.Address, "--expiry", expiry,
                                                                     "--reason", reasonOf(t.Comment)}
                                         : std::vector<std::string>{"ip", "--temp-allow", t.Address, "--expiry", expiry};
  if (auto r = cpgRun(args); r.err)
    return base::Fail(opreg::Fail("firewall_provider_failed", "address",
                                  base::Sprintf("cPGuard would not hold %s for %s: %v", t.Address, Duration(seconds), r.err)));
  return seconds;
}

base::Result<void> cpguardProvider::RemoveTemp(std::string_view address) {
  if (base::Error e = requireCPGuardCLI()) return base::Fail(e);
  bool removed = false;
  // Both lists are tried even after a hit, so an address that is in both leaves both. The exit
  // status alone is not enough: the output has to say "removed" as well. A miss in one list is no
  // error as long as the other had the address.
  for (const char* flag : {"--temp-ban", "--temp-allow"}) {
    sys::Captured r = cpgRun({"ip", flag, "--remove", std::string(address)});
    if (!r.err && base::ascii::ToLower(r.text).find("removed") != std::string::npos) removed = true;
  }
  if (removed) return {};
  return base::Fail(base::Errorf("%s is not in either of cPGuard's temporary lists", address));
}

std::unique_ptr<Provider> newCPGuardProvider(const state::NodeState& node) {
  return std::make_unique<cpguardProvider>(node);
}

}  // namespace kelvra::firewall
