/*
 * Turns the node record into a fail2ban model, writes that model out as jail, filter and action
 * files, and reads the daemon's state back for display. watchDesired is the common source:
 * reconcileFail2ban renders its result to disk, and nodeFirewallWatch lays the counters from
 * liveJails over the same jails, matched by name. nodeFirewallUnban goes the other way, asking
 * fail2ban and then the provider's temporary entries to drop an address. Providers with a watcher
 * of their own are shown through the replaceable backendWatchView hook.
 */
#include "firewall/watch.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/fail2ban.hpp"
#include "firewall/machine.hpp"
#include "firewall/nft_provider.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::firewall {
namespace {

// Refuses the empty string and any byte up to the space, plus DEL. The loop variable is unsigned
// so that UTF-8 bytes from 0x80 up do not turn negative and count as control characters. Nothing
// is trimmed first, so an entry with a trailing space fails as well.
bool Safe(std::string_view item) {
  for (unsigned char c : item)
    if (c <= ' ' || c == 0x7f) return false;
  return !item.empty();
}

// The ignore_ip entries the model leaves out that are more than blanks: an
// administrator's exemption the watchers would not honour.
std::vector<std::string> unsafeIgnoreIP(const state::FirewallWatch& s) {
  std::vector<std::string> out;
  // An entry made only of blanks is dropped without a report, while one such as "a b" is returned
  // and warned about.
  for (const auto& i : s.IgnoreIP)
    if (!Safe(i) && !base::ascii::TrimSpace(i).empty()) out.push_back(i);
  return out;
}

std::string JailNames(const Watch& w) {
  std::vector<std::string> names;
  // With the watch disabled as a whole, every jail is marked off, even one whose own Off flag is
  // false.
  for (const auto& j : w.Jails) names.push_back(j.Name + (w.Enabled && !j.Off ? "" : " (off)"));
  return textfmt::joinOr(names, "");
}

// The jails fail2ban would run that read the journal: every jail without a
// log file of its own takes the systemd backend of the jail file's defaults.
std::vector<std::string> JournalJails(const Watch& w) {
  std::vector<std::string> out;
  // A disabled watch gives an empty list, so the journal module check in reconcileFail2ban does
  // not hold anything back.
  if (w.Enabled)
    for (const auto& j : w.Jails)
      if (!j.Off && j.LogPath.empty()) out.push_back(j.Name);
  return out;
}

// Accepts a number only when it fills the whole trimmed text: " 3 " gives 3, while "3 banned", ""
// and a value beyond int64_t give nothing.
std::optional<int64_t> Int(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so the end pointer has to be compared too.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::function<base::Result<cpguardWatcher>()> cpguardLFDStatus;

std::function<base::Result<FirewallWatchView>(const state::NodeState&, Provider&)> backendWatchView =
    [](const state::NodeState& node, Provider& provider) -> base::Result<FirewallWatchView> {
  const std::string watcher = provider.Caps().Watcher;
  // Calling an empty std::function throws, so the unset hook is turned into an ordinary error
  // first.
  if (!cpguardLFDStatus)
    return base::Fail(base::Errorf("the %s provider's watcher cannot be shown by this version", provider.Name()));
  auto lfd = cpguardLFDStatus();
  if (!lfd) return base::Fail(lfd.error());
  // The policy numbers come from the node record; only the running and enabled flags, the jail
  // names and the log path come from the monitor.
  const Watch policy = node.Firewall.Watch.Resolved();
  FirewallWatchView v{.Running = lfd->Running,
                      .Enabled = lfd->Enabled,
                      .BanTime = policy.BanTime,
                      .FindTime = policy.FindTime,
                      .MaxRetry = policy.MaxRetry};
  // Each row repeats the monitor's single state and log path. The per-jail counters stay at zero,
  // since the monitor's report has no field for them.
  for (const std::string& name : lfd->Jails)
    v.Jails.push_back(FirewallJailView{.Name = name,
                                       .Enabled = lfd->Enabled,
                                       .Running = lfd->Running,
                                       .Watching = lfd->LogPath,
                                       .Why = "watched by " + watcher + ", this node's firewall provider"});
  // A failed read leaves the count at 0 instead of failing the view. Temporary entries can also be
  // allowances, so only denials are counted.
  if (auto live = provider.Read())
    for (const Temp& t : live->Temp) v.Banned += t.Deny ? 1 : 0;
  return v;
};

std::vector<std::string> nodeOwnAddresses(const state::NodeState& node) {
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    // The blank test looks at trimmed text, but the address is kept as stored. Repeats are allowed
    // here; watchDesired removes them.
    if (!base::ascii::TrimSpace(a).empty()) out.push_back(a);
  };
  add(node.IPv4);
  add(node.IPv6);
  for (const auto& ip : node.IPs) add(ip.Address);
  return out;
}

Watch watchDesired(const state::NodeState& node) {
  const state::FirewallWatch& s = node.Firewall.Watch;
  Watch w = s.Resolved();
  // Loopback is put in unconditionally, whatever the administrator's ignore_ip list holds.
  std::vector<std::string> ignore = {"127.0.0.1/8", "::1"};
  for (const auto& i : s.IgnoreIP)
    if (Safe(i)) ignore.push_back(i);
  auto own = nodeOwnAddresses(node);
  ignore.insert(ignore.end(), own.begin(), own.end());
  // No watcher bans what the node must hear from (the panel, its peers).
  auto peers = neededPeers(node, firewallPorts(nullptr, node));
  ignore.insert(ignore.end(), peers.begin(), peers.end());
  // The list is rebuilt from the entries collected above, keeping the first of each repeat: an
  // address present both as node.IPv4 and in node.IPs appears once. The comparison is textual, so
  // two spellings of one address both stay.
  w.IgnoreIP.clear();
  for (const auto& i : ignore)
    if (!i.empty() && std::find(w.IgnoreIP.begin(), w.IgnoreIP.end(), i) == w.IgnoreIP.end()) w.IgnoreIP.push_back(i);

  // A jail switched off in the record is still added, with Off set, so that the view and the log
  // lines can name it as off.
  auto jail = [&](Jail j) {
    j.Off = s.JailOff(j.Name);
    w.Jails.push_back(std::move(j));
  };
  const std::string mailPorts = "smtp,465,submission";
  // This jail depends on no role. Both unit names are given because Debian calls the service ssh
  // and other distributions call it sshd.
  jail({.Name = "sshd",
        .Units = {"ssh", "sshd"},
        .Ports = sshPortSpec(node),
        .Why = "ssh \xE2\x80\x94 the way in that every scanner on the internet tries first"});
  if (node.HasRole("mail")) {
    // The filter name must stay equal to the base name of kDovecotFilterFile, because fail2ban
    // looks filters up by file name.
    jail({.Name = "dovecot",
          .Filter = "kelvra-dovecot",
          .Units = {"dovecot"},
          .Ports = "pop3,pop3s,imap,imaps,submission,submissions,sieve",
          .Why = "IMAP, POP3 and managesieve \xE2\x80\x94 a mailbox password guessed one try at a time"});
    jail({.Name = "postfix",
          .Units = {"postfix", "postfix@-"},
          .Ports = mailPorts,
          .Options = {"mode = more"},
          .Why = "the MTA's own refusals: unknown recipients, forged senders, protocol abuse"});
    // Reads the same units as the postfix jail, but with a retry limit of its own in place of the
    // node's policy value.
    jail({.Name = "postfix-sasl",
          .Units = {"postfix", "postfix@-"},
          .Ports = mailPorts,
          .MaxRetry = 3,
          .Why = "authenticated relaying attempts \xE2\x80\x94 stricter, because nobody mistypes this three times"});
    jail({.Name = "rspamd",
          .Filter = "kelvra-rspamd",
          .Units = {"rspamd"},
          .Ports = mailPorts,
          .MaxRetry = 10,
          .Why = "rspamd's own rejects: a spam run stopped before it costs a full scan per message"});
  }
  // Setting LogPath keeps this jail out of JournalJails, so it never requires python3-systemd, and
  // the view shows the path where other jails show their units.
  if (node.HasRole("ftp"))
    jail({.Name = "proftpd",
          .LogPath = "/var/log/proftpd/proftpd.log",
          .Ports = "ftp,ftp-data,ftps,ftps-data",
          .Why = "FTP logins. ProFTPD writes a file rather than the journal, so this jail reads one"});
  // An unset hook counts as no panel on this node.
  if (panelUnitInstalled && panelUnitInstalled())
    jail({.Name = "kelvra-panel",
          .Filter = "kelvra-panel",
          .Units = {"kelvra-panel.service"},
          .Ports = "http,https",
          .MaxRetry = 5,
          .Why = "the panel's own refused sign-ins, as its log writes them"});
  return w;
}

std::string panelFilter() {
  // The msg text is a contract with the panel's logger: reword it there and this jail stops
  // matching. The whitespace required before ip= keeps a longer field name that merely ends in
  // "ip" from matching.
  return std::string(kFail2banHeader) +
         "# The Kelvra panel writes one line per refused sign-in, with the caller's\n"
         "# address as a field. Both steps of a login are covered: the password and the\n"
         "# second factor.\n"
         "[Definition]\n"
         "failregex = ^.*msg=\"panel authentication failure\".*\\sip=<HOST>(\\s|$)\n"
         "ignoreregex =\n"
         "journalmatch = _SYSTEMD_UNIT=kelvra-panel.service\n";
}

std::string dovecotFilter() {
  // known/failregex refers to the patterns of the included dovecot.conf, so the INCLUDES section
  // has to stay. The second pattern is indented because that makes it a continuation of failregex
  // rather than a new option. Its user and method parts are optional, so a line carrying only the
  // reason code and rip= still matches.
  return std::string(kFail2banHeader) +
         "# Dovecot's own reason code, which outlives the sentence around it. The shipped\n"
         "# filter's patterns are kept as well, for the versions where they still match.\n"
         "[INCLUDES]\n"
         "before = dovecot.conf\n"
         "\n"
         "[Definition]\n"
         "failregex = %(known/failregex)s\n"
         "            ^.*\\(auth_failed\\):(?: user=<<F-USER>[^>]*</F-USER>>,)?(?: method=\\S+,)?\\s+rip=<HOST>\n";
}

base::Error reconcileFail2ban(const opreg::Ctx* ctx, const state::NodeState& node) {
  // With another backend nothing is written, started or removed here.
  if (node.Firewall.Backend() != "nftables") return {};
  firewallMachine& m = Machine();
  if (!m.Exists(paths::At(kFail2banClient))) {
    opreg::Warnf(ctx, "warning: fail2ban is not installed, so nothing watches this node's logs for brute force");
    return {};
  }
  Watch w = watchDesired(node);
  for (const auto& i : unsafeIgnoreIP(node.Firewall.Watch))
    opreg::Warnf(ctx, "warning: the ignore_ip entry %q holds a blank or a control character, so the watchers do not "
                      "honour it: write one address or range per entry", i);
  bool changed = false;
  // The jail file is written last, so a failed write cannot leave new jails on disk that name a
  // panel or dovecot filter this loop has not written yet. An error returns at once and keeps the
  // files already written; the next run picks up from there.
  for (auto [path, text] : {std::pair{kActionFile, RenderBanAction()}, std::pair{kPanelFilterFile, panelFilter()},
                            std::pair{kDovecotFilterFile, dovecotFilter()}, std::pair{kJailFile, RenderJails(w)}}) {
    auto r = m.WriteFileIfChanged(paths::At(path), text, 0644);
    if (!r) return r.error();
    changed = changed || *r;
  }
  // An Error is true on failure, so this block runs only when the removal succeeded. It counts as
  // a change because a running fail2ban keeps the jails it has loaded until it is reloaded.
  if (!m.Remove(paths::At(kOldMailJailFile))) {
    changed = true;
    opreg::Logf(ctx, "removed %s \xE2\x80\x94 the mail jails are now part of %s", kOldMailJailFile, kJailFile);
  }
  // This must be asked before EnableNow, after which the service would be active either way. The
  // answer separates a fresh start, which reads the new files by itself, from a running server
  // that needs a reload.
  bool was_running = !m.Run("systemctl", {"is-active", "--quiet", "fail2ban"});
  // A server that is already running skips this check. On the early return the files written above
  // stay in place, so a later run can start fail2ban once the module is there.
  if (auto journal = JournalJails(w); !was_running && !journal.empty() && !m.Exists(paths::At(kPythonJournal))) {
    opreg::Warnf(ctx, "warning: fail2ban could not be started: %v",
                 base::Errorf("jails that read the journal (%s) need python3-systemd, which is not installed",
                              textfmt::joinOr(journal, "")));
    return {};
  }
  // A failed start is a warning, not an error, so the operation that called the reconcile does not
  // fail over it.
  if (base::Error e = m.EnableNow({"fail2ban"})) {
    opreg::Warnf(ctx, "warning: fail2ban could not be started: %v", e);
    return {};
  }
  if (!was_running) {
    // A running server with unchanged files reaches neither branch: no reload and no log line.
    opreg::Logf(ctx, "watchers started: %s", JailNames(w));
  } else if (changed) {
    if (base::Error e = m.Run("systemctl", {"reload-or-restart", "fail2ban"}))
      opreg::Warnf(ctx, "warning: fail2ban did not reload: %v", e);
    opreg::Logf(ctx, "watchers rendered: %s", JailNames(w));
  }
  return {};
}

// Looks for each label anywhere in a line, so the tree characters fail2ban draws in front do not
// matter: "|- Currently failed: 3" sets Failed to 3. A missing label or a value that is not a
// number leaves its counter at 0.
jailStatus parseJailStatus(std::string_view output) {
  jailStatus s;
  const std::pair<std::string_view, int64_t*> labels[] = {{"Currently failed:", &s.Failed},
                                                          {"Total failed:", &s.TotalFailed},
                                                          {"Currently banned:", &s.Banned},
                                                          {"Total banned:", &s.TotalBanned}};
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    // An overlong line ends the parse and the counters read so far are kept. In fail2ban's output
    // the line that can grow is the list of banned addresses, which comes after the counters.
    if (line.size() > 65536) break;
    for (auto [label, counter] : labels) {
      size_t at = line.find(label);
      if (at == std::string_view::npos) continue;
      if (auto v = Int(line.substr(at + label.size()))) *counter = *v;
    }
  }
  return s;
}

std::optional<std::map<std::string, jailStatus>> liveJails() {
  firewallMachine& m = Machine();
  auto status = m.Output("fail2ban-client", {"status"});
  // No value means fail2ban did not answer; an empty map means it answered without naming a jail.
  // nodeFirewallWatch takes its Running flag from this difference.
  if (!status) return std::nullopt;
  std::map<std::string, jailStatus> out;
  std::string_view text = *status;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t at = line.find("Jail list:");
    if (at == std::string_view::npos) continue;
    // 10 is the length of "Jail list:", so the names start right after the colon. Each name costs
    // one more client call.
    for (const auto& name : SplitSpec(line.substr(at + 10))) {
      auto one = m.Output("fail2ban-client", {"status", name});
      // A jail whose own status call fails stays in the map with zero counters, so the view still
      // shows it as running.
      out[name] = one ? parseJailStatus(*one) : jailStatus{};
    }
  }
  return out;
}

std::string FirewallWatchView::Text() const {
  std::string out = base::Sprintf("watchers    %s%s\n", Running ? "running" : "not running",
                                  Enabled ? "" : ", switched off in node.yaml");
  out += base::Sprintf("policy      %d failures in %s, then banned for %s\n", MaxRetry, Duration(FindTime),
                       Duration(BanTime));
  out += base::Sprintf("banned      %d address%s right now\n", Banned, Banned == 1 ? "" : "es");
  if (!Jails.empty()) {
    out += base::Sprintf("\n%-16s %-10s %-10s %-10s %s\n", "JAIL", "STATE", "FAILED", "BANNED", "WATCHES");
    // Running is tested before Enabled: a live jail reads "watching" even if the record has
    // switched it off, and "starting" means enabled but not live.
    for (const auto& j : Jails)
      out += base::Sprintf("%-16s %-10s %-10d %-10d %s\n", j.Name,
                           j.Running ? "watching" : (j.Enabled ? "starting" : "off"), j.Failed, j.Banned, j.Watching);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<FirewallWatchView> nodeFirewallWatch(opreg::Ctx&, const NodeFirewallWatchParams&) {
  auto node = Machine().LoadNode();
  if (!node) return base::Fail(node.error());
  auto provider = firewallProviderFor(*node);
  if (!provider) return base::Fail(provider.error());
  if ((*provider)->Caps().Watcher != "fail2ban") {
    if (!backendWatchView)
      return base::Fail(base::Errorf("the %s provider's watcher cannot be shown by this version", (*provider)->Name()));
    return backendWatchView(*node, **provider);
  }
  Watch w = watchDesired(*node);
  FirewallWatchView v{.Enabled = w.Enabled, .BanTime = w.BanTime, .FindTime = w.FindTime, .MaxRetry = w.MaxRetry};
  auto live = liveJails();
  v.Running = live.has_value();
  // The rows follow the node record, not the live list. A live jail that the model does not name
  // is neither shown nor counted.
  for (const auto& j : w.Jails) {
    FirewallJailView row{.Name = j.Name,
                         .Enabled = w.Enabled && !j.Off,
                         .Watching = j.LogPath.empty() ? textfmt::joinOr(j.Units, "") : j.LogPath,
                         .Why = j.Why};
    if (live)
      if (auto it = live->find(j.Name); it != live->end()) {
        row.Running = true;
        row.Failed = it->second.Failed;
        row.Banned = it->second.Banned;
        row.TotalFailed = it->second.TotalFailed;
        row.TotalBanned = it->second.TotalBanned;
        // This sums bans per jail, so one address held by two jails counts as 2.
        v.Banned += row.Banned;
      }
    v.Jails.push_back(std::move(row));
  }
  return v;
}

base::Result<std::string> selfServiceBan(const state::NodeState& node, std::string_view address) {
  auto byHand = [&] {
    return base::Fail(opreg::Fail("permanent_block", "address",
                                  base::Sprintf("%s was blocked by hand, so only an administrator can lift it", address)));
  };
  if (!node.Firewall.Watch.SelfServiceUnblockEnabled())
    return base::Fail(opreg::Fail("selfservice_disabled", "", "this server does not offer self-service unblocking"));
  // Blocks in the record are checked before the live entries, so an address that is both blocked
  // by hand and banned by a jail is refused. Case is ignored because IPv6 hex digits may be
  // written either way.
  for (const auto& e : node.Firewall.Deny)
    if (base::ascii::EqualFold(base::ascii::TrimSpace(e.Address), address)) return byHand();
  auto live = liveTempEntries();
  if (!live) return base::Fail(opreg::Fail("not_banned", "address", "could not read what this server is blocking right now"));
  // The first denial that matches decides. Its comment yields the jail name; without one the entry
  // is taken for a manual block and refused.
  for (const auto& t : *live) {
    if (!t.Deny || !base::ascii::EqualFold(base::ascii::TrimSpace(t.Address), address)) continue;
    if (std::string jail = JailOf(t.Comment); !jail.empty()) return jail;
    return byHand();
  }
  return base::Fail(opreg::Fail("not_banned", "address", base::Sprintf("%s is not banned on this server", address)));
}

bool tellFail2ban(const opreg::Ctx* ctx, std::string_view jail, std::string_view address) {
  firewallMachine& m = Machine();
  if (!m.Exists(paths::At(kFail2banClient))) return false;
  // Without a jail the client's unban command covers all jails; with one, only that jail is told.
  std::vector<std::string> args = jail.empty() ? std::vector<std::string>{"unban", std::string(address)}
                                               : std::vector<std::string>{"set", std::string(jail), "unbanip",
                                                                          std::string(address)};
  auto out = m.Output("fail2ban-client", args);
  if (!out) {
    opreg::Warnf(ctx, "warning: the log watchers could not be told about %s: %v", address, out.error());
    return false;
  }
  // The client prints how many bans it lifted: "1" returns true and "0" returns false. Output that
  // is not a number counts as lifted, since the command itself succeeded.
  auto n = Int(*out);
  if (!n) return true;
  if (*n == 0 && !jail.empty()) opreg::Warnf(ctx, "warning: %s was not held by the %s jail", address, jail);
  return *n > 0;
}

base::Result<FirewallChange> nodeFirewallUnban(opreg::Ctx& ctx, const NodeFirewallUnbanParams& p) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  auto parsed = ParseAddress(p.Address);
  if (!parsed) return base::Fail(opreg::Fail("invalid_address", "address", parsed.error().Message()));
  // A reference into parsed, which has to live as long as addr is used.
  const std::string& addr = parsed->Text;
  if (addr.find('/') != std::string::npos)
    return base::Fail(opreg::Fail(
        "range_not_banned", "address",
        base::Sprintf("%s is a range: a ban applies to a single address \xE2\x80\x94 use `firewall remove` for a range",
                      addr)));
  auto prep = loadForChange();
  if (!prep) return base::Fail(prep.error());
  // Both pointers refer into prep, so it must stay alive and unmoved to the end.
  const state::NodeState* node = &prep->node;
  const std::unique_ptr<Provider>* provider = &prep->provider;
  std::string jail(base::ascii::TrimSpace(p.Jail));
  if (p.SelfService) {
    auto j = selfServiceBan(*node, addr);
    if (!j) return base::Fail(j.error());
    // The jail found by the rules replaces whatever p.Jail asked for, so a self-service caller
    // cannot choose it.
    jail = *j;
  }
  bool lifted = false;
  if ((*provider)->Caps().Watcher == "fail2ban") lifted = tellFail2ban(&ctx, jail, addr);
  // A provider without temporary entries returns null here. Either fail2ban or the provider can
  // set lifted, and not_banned is reported only when neither did.
  if (TempWriter* w = (*provider)->temp())
    if (w->RemoveTemp(addr)) lifted = true;
  if (!lifted)
    return base::Fail(opreg::Fail("not_banned", "address", base::Sprintf("%s is not banned on this node", addr)));
  std::string suffix = jail.empty() ? "" : " (" + jail + ")";
  if (p.SelfService)
    logSecurityEvent("unbanned %s%s on request of the blocked address itself", addr, suffix);
  else
    logSecurityEvent("unbanned %s%s", addr, suffix);
  ctx.Logf("%s is no longer banned%s", addr, suffix);
  FirewallChange out{.Address = addr, .Action = "unban", .Kind = "temporary", .Removed = true};
  // A self-service reply leaves Entries empty, so the node's address lists do not go back to a
  // blocked visitor.
  if (!p.SelfService) out.Entries = listAfterChange(ctx);
  return out;
}

}  // namespace kelvra::firewall
