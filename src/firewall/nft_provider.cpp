/*
 * Puts the desired firewall into the kernel with the nft command, reports what is in force, and
 * takes it out again when another provider takes over. firewallProviderFor picks the provider from
 * the name in the node's state. Apply renders, saves the temporary entries, checks, writes the
 * boot file, enables the service and loads, and that order matters. AddTemp and RemoveTemp change
 * the kernel's sets alone, so an added entry outlives a load only because Apply reads the sets
 * first. Commands and file access go through Machine().
 */
#include "firewall/nft_provider.hpp"

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "firewall/desired.hpp"
#include "firewall/machine.hpp"
#include "firewall/meters.hpp"
#include "firewall/nft.hpp"
#include "opreg/failure.hpp"

namespace kelvra::firewall {

// An empty std::function until something assigns it; Apply tests it before the call and goes on
// without a timer if it is unset.
std::function<void(Log&)> ensureGeoIPTimer;

std::unique_ptr<Provider> newNftProvider(const state::NodeState& node) { return std::make_unique<nftProvider>(node); }

// An unknown name is an error, not a reason to fall back on some default provider. The list of
// known names is complete only once the loop ends without a match, which is the one case that uses
// it.
base::Result<std::unique_ptr<Provider>> firewallProviderFor(const state::NodeState& node) {
  std::string name = node.Firewall.Backend();
  std::string known;
  for (const auto& row : firewallProviders()) {
    // A row without a Make can be neither chosen nor named among the known providers.
    if (!row.Make) continue;
    if (row.Name == name) return row.Make(node);
    known += (known.empty() ? "" : ", ") + std::string(row.Name);
  }
  return base::Fail(opreg::Fail(
      "unknown_firewall_provider", "provider",
      base::Sprintf("this node's firewall provider is %q, which this version does not know \xE2\x80\x94 known providers are %s",
                    name, known)));
}

// Only builds the error; nothing is changed here. The argument order at the end counts: to fills
// the command that finishes the move, from the one that goes back.
base::Error handoverRefusal(std::string_view from, std::string_view to, std::string_view, std::string_view failure) {
  std::string why = failure.empty() ? "" : base::Sprintf(" (%s)", failure);
  return opreg::Fail("firewall_handover_incomplete", "provider",
                     base::Sprintf("this node's firewall was being handed from %s to %s and that stopped halfway%s, so no "
                                   "firewall is applied until it is resolved: `kelvctl firewall provider set %s` finishes "
                                   "the move, `kelvctl firewall provider set %s` goes back",
                                   from, to, why, to, from));
}

// The last number of a gap is 0 except for lifetime_step, where it is the step in seconds. For
// nftProvider's own Caps the list is empty, since each flag tested here is set and its step is 1.
std::vector<FirewallGap> firewallGaps(const Caps& caps) {
  std::vector<FirewallGap> out;
  if (!caps.ConnLimit)
    out.push_back({"connlimit",
                   "no limit on concurrent connections per source \xE2\x80\x94 this backend sets one per destination "
                   "port, which is a different policy",
                   0});
  if (!caps.PortScan)
    out.push_back({"portscan", "no port-scan detection \xE2\x80\x94 this backend blocks on address reputation instead", 0});
  if (!caps.Countries) out.push_back({"countries", "no country blocking", 0});
  // A step of 1 keeps lifetimes exact to the second, so it is no gap. With a step of 60, a
  // ten-second lifetime would last 60 seconds.
  if (caps.LifetimeStep >= 2)
    out.push_back({"lifetime_step",
                   base::Sprintf("a lifetime is counted in whole %ds, so a shorter one is rounded up", caps.LifetimeStep),
                   caps.LifetimeStep});
  if (!caps.PerSourcePorts)
    out.push_back({"per_source_ports",
                   "a port opened for named sources only cannot be expressed; it would be open to everybody", 0});
  return out;
}

// The result starts with its own space and dash and is empty for a blank reason, so it can be
// appended to a sentence without a test.
std::string because(std::string_view reason) {
  std::string_view r = base::ascii::TrimSpace(reason);
  return r.empty() ? "" : " \xE2\x80\x94 " + std::string(r);
}

// The "--" ends logger's options, so a line that begins with a dash is still logged as text. The
// result is dropped on purpose: a line that cannot be logged stops nothing.
void logSecurityLine(const std::string& line) {
  (void)Machine().Run("logger", {"-t", "kelvra-firewall", "-p", "authpriv.notice", "--", line});
}

// v6 must match the address, since it alone picks the set and a set holds one family. The kernel
// drops the element itself when its timeout ends, so nothing here schedules a removal.
base::Result<void> addTempElement(bool deny, bool v6, std::string_view address, int64_t seconds,
                                  std::string_view comment) {
  std::string set(tempSetFor(deny, v6));
  std::string element = base::Sprintf("{ %s timeout %ds", address, seconds);
  if (!comment.empty()) element += base::Sprintf(" comment \"%s\"", nftComment(comment));
  element += " }";
  if (base::Error e = Machine().Run("nft", {"add", "element", std::string(kFamily), std::string(kTable), set, element}))
    return base::Fail(base::Errorf("adding %s to %s: %w \xE2\x80\x94 has the firewall been applied on this node?", address,
                                   set, e));
  return {};
}

// The caller gives no kind, so the allow and the deny set are both tried, even after a first
// success, as an address can be in both. nft fails when the element is not there, so one failure
// is normal; only two make an error.
base::Result<void> removeTempElement(std::string_view address, bool v6) {
  bool removed = false;
  for (bool deny : {false, true}) {
    base::Error e = Machine().Run("nft", {"delete", "element", std::string(kFamily), std::string(kTable),
                                          std::string(tempSetFor(deny, v6)), base::Sprintf("{ %s }", address)});
    removed = removed || !e;
  }
  if (!removed) return base::Fail(base::Errorf("%s is not in either of the firewall's temporary sets", address));
  return {};
}

// Inside the body a plain Caps would find this method, hence firewall::Caps. The step is 1 because
// the timeouts are written to nft in whole seconds.
firewall::Caps nftProvider::Caps() const {
  return firewall::Caps{.Renders = true,
                        .Lifetimes = true,
                        .LifetimeStep = 1,
                        .Countries = true,
                        .SynFlood = true,
                        .ConnLimit = true,
                        .PortScan = true,
                        .PerSourcePorts = true,
                        .Watcher = "fail2ban"};
}

// The whole file is checked by nft before anything of the machine changes:
// a ruleset nft refuses never becomes the boot ruleset. The boot ruleset
// carries the permanent list elements, so a reboot keeps the deny list; the
// run file adds the entries with a lifetime read from the kernel just before.
base::Result<void> nftProvider::Apply(Log& log, const Desired& given) {
  // A copy, because TCPLoose is taken from the running kernel, not from the caller's model. A
  // setting that cannot be read gives an empty text, which is not "0" and so counts as loose.
  Desired want = given;
  want.TCPLoose = tcpLoose() != "0";
  const Protections& pr = want.Protections;
  if (!want.TCPLoose && (pr.ConnLimit != 0 || pr.SynFloodRate > 0))
    log.Warnf("warning: %s", kSynTrackedWhy);
  auto ruleset = RenderNFT(want);
  if (!ruleset) return base::Fail(ruleset.error());
  if (auto r = ensureCountryFiles(want); !r) return r;
  if (ensureGeoIPTimer) ensureGeoIPTimer(log);

  firewallMachine& m = Machine();
  std::string boot = *ruleset + "\n" + ElementsNFT(want);
  std::vector<Temp> carried = carryTemp(log);
  std::string run_file = paths::At(kNftRunFile);
  if (base::Error e = m.WriteFile(run_file, boot + RestoreNFT(carried), 0600)) return base::Fail(e);
  // Removes the run file on each return below, the failed ones included. It holds references, so
  // it must be declared after run_file: locals are destroyed in reverse order, and the path is
  // then still alive.
  struct RemoveAtEnd {
    firewallMachine& m;
    const std::string& path;
    ~RemoveAtEnd() { (void)m.Remove(path); }
  } remove_at_end{m, run_file};

  // With -c nft checks the file without loading it. It is the run file that is checked, so a
  // temporary entry nft refuses also stops the work here, with the boot file untouched.
  if (base::Error e = m.Run("nft", {"-c", "-f", run_file}))
    return base::Fail(base::Errorf("the generated firewall ruleset is not loadable, so it was not loaded: %w", e));
  // The temporary entries stay out of the boot file: their seconds are counted from now and would
  // start afresh at each boot.
  if (auto changed = m.WriteFileIfChanged(paths::At(kNftConf), boot, 0755); !changed) return base::Fail(changed.error());
  // A service that was not running starts now and loads the boot file, which
  // empties the temporary sets; the entries were read above.
  if (base::Error e = m.EnableNow({"nftables"})) return base::Fail(e);
  // Needed even when the service has just loaded the boot file, since only the run file has the
  // temporary entries. nft applies a file as one transaction, so packets never meet half a
  // ruleset.
  if (base::Error e = m.Run("nft", {"-f", run_file})) return base::Fail(base::Errorf("loading the firewall ruleset: %w", e));
  return {};
}

// Ports, lists, protections and countries are what the node's state asks for, not what the kernel
// holds. The ruleset text comes from the boot file, and just the temporary entries, the meters'
// state and the two active flags come from the kernel.
base::Result<Live> nftProvider::Read() {
  Desired want = firewallDesired(nullptr, node_);
  Live live;
  live.Provider = Name();
  live.Ports = PortTokens(want.Ports);
  live.Allow = want.Allow;
  live.Deny = want.Deny;
  live.Protections = want.Protections;
  for (const auto& c : want.Countries) live.Countries.push_back(c.Code);
  if (auto text = Machine().ReadFile(paths::At(kNftConf))) {
    // Present means that the file carries Kelvra's mark, not merely that a file exists. The search
    // has to come before the text is moved away.
    live.Present = text->find(kGeneratedMark) != std::string::npos;
    live.Ruleset = std::move(*text);
  }
  // A table that is not loaded filters nothing: both stay false then.
  if (auto temp = tempSetEntries(false, &live.FullMeters)) {
    live.Temp = std::move(*temp);
    live.Active = live.PortsEnforced = true;
  } else if (!nftJSON({"list", "table", std::string(kFamily), std::string(kTable)}).Err) {
    // If the temporary sets could not be read, a plain listing of the table is enough to count the
    // firewall as active; Temp is then left unfilled.
    live.Active = live.PortsEnforced = true;
  }
  live.Detail = "the ruleset in /etc/nftables.conf, loaded by nftables.service";
  return live;
}

// Other tools name their table inet filter too, so the name proves nothing; the listing must also
// mention Kelvra's allow set. A failed nft run gives false as well, and Withdraw then leaves the
// kernel's table alone.
bool nftTableIsOurs() {
  NftRun run = nftJSON({"list", "table", std::string(kFamily), std::string(kTable)});
  return !run.Err && run.Output.find(SetAllow4) != std::string::npos;
}

namespace {

// A kernel setting under /proc/sys as the kernel says it; empty when it
// cannot be read.
std::string kernelValue(const char* path) {
  // Values under /proc/sys end in a line break; without the trim the comparison with "0" in Apply
  // would never match.
  auto v = Machine().ReadFile(paths::At(path));
  return v ? std::string(base::ascii::TrimSpace(*v)) : std::string();
}

}  // namespace

std::string tcpLoose() { return kernelValue("/proc/sys/net/netfilter/nf_conntrack_tcp_loose"); }

// Each value is read on its own, so one that fails does not keep the others from being reported.
MeterState meterState() {
  MeterState st;
  st.TCPLoose = tcpLoose();
  st.SynCookies = kernelValue("/proc/sys/net/ipv4/tcp_syncookies");
  // The entries themselves are thrown away: the call is made for the pressure it fills in and for
  // whether the sets could be read at all.
  st.Loaded = bool(tempSetEntries(false, &st.Pressure));
  auto number = [](const char* path) -> int64_t {
    auto v = base::ParseInt(kernelValue(path));
    // -1 stands for "not known", because 0 is a real count of tracked connections.
    return v ? *v : -1;
  };
  st.Tracked = number("/proc/sys/net/netfilter/nf_conntrack_count");
  st.TrackMax = number("/proc/sys/net/netfilter/nf_conntrack_max");
  // Lists the whole ruleset, not only Kelvra's table, so that labelWriters sees the rules of other
  // managers too.
  if (NftRun run = nftJSON({"list", "ruleset"}); !run.Err) st.LabelWriters = labelWriters(run.Output);
  return st;
}

// After the first line there are only comments, so nft loads the file without an error and without
// changing a rule. Nothing in the text varies, so writing it a second time finds the file
// unchanged.
std::string withdrawnStub() {
  return "#!/usr/sbin/nft -f\n"
         "# Kelvra node firewall \xE2\x80\x94 WITHDRAWN.\n"
         "#\n"
         "# This node's firewall provider is not Kelvra's own nftables backend any more,\n"
         "# so Kelvra renders nothing here and this file loads nothing. It is deliberately\n"
         "# left in place rather than deleted: what stood here before began by emptying\n"
         "# the kernel's tables, and a file like that returning by accident would wipe\n"
         "# the rules of whichever manager is now in charge.\n"
         "#\n"
         "# To hand the firewall back to Kelvra:\n"
         "#\n"
         "#     kelvctl firewall provider set nftables\n"
         "#\n"
         "# That rewrites this file from the desired state in /etc/kelvra/node.yaml.\n";
}

// Returns nothing, so trouble here never fails the withdrawal; a failed stop is only a warning.
// Without the fail2ban client on the machine nothing is touched.
void withdrawFail2ban(Log& log) {
  firewallMachine& m = Machine();
  if (!m.Exists(paths::At("/usr/bin/fail2ban-client"))) return;
  bool removed = false;
  // The files go before the service is stopped: even if the stop fails, the next start finds no
  // Kelvra jails. One file removed is enough to set the flag, which only picks the message.
  for (const char* path : {"/etc/fail2ban/jail.d/kelvra.local", "/etc/fail2ban/action.d/kelvra-nft.conf"})
    if (!m.Remove(paths::At(path))) removed = true;
  if (base::Error e = m.Run("systemctl", {"disable", "--now", "fail2ban"})) {
    log.Warnf("warning: fail2ban could not be stopped: %v", e);
  } else if (removed) {
    log.Line("fail2ban is stopped and its Kelvra jails are removed \xE2\x80\x94 the new provider's own watcher takes over");
  } else {
    log.Line("fail2ban is stopped \xE2\x80\x94 the new provider's own watcher takes over");
  }
}

// Only deleting the table and rewriting the boot file can fail the whole call. The table comes
// first, so if it cannot be deleted, the files and services are still as they were.
base::Result<void> nftProvider::Withdraw(Log& log) {
  firewallMachine& m = Machine();
  if (nftTableIsOurs()) {
    if (base::Error e = m.Run("nft", {"delete", "table", std::string(kFamily), std::string(kTable)}))
      return base::Fail(base::Errorf("removing Kelvra's firewall table from the kernel: %w", e));
    log.Line("the Kelvra firewall table is out of the kernel");
  }
  std::string conf = paths::At(kNftConf);
  if (auto text = m.ReadFile(conf)) {
    if (text->find(kGeneratedMark) == std::string::npos) {
      log.Warnf("warning: %s was not written by kelvctl, so it is left as it is \xE2\x80\x94 check it does not flush "
                "the ruleset at boot",
                kNftConf);
    } else if (auto r = m.WriteFileIfChanged(conf, withdrawnStub(), 0755); !r) {
      return base::Fail(r.error());
    }
  }
  // There is no --now here, unlike for the timer below: on common distributions stopping
  // nftables.service flushes the whole ruleset, the tables of other managers included.
  if (base::Error e = m.Run("systemctl", {"disable", "nftables"}))
    log.Warnf("warning: nftables.service could not be disabled, so it will run at boot: %v", e);
  // A failure is passed over in silence, since the command also fails on a node that has no such
  // timer.
  if (!m.Run("systemctl", {"disable", "--now", "kelvra-firewall-geoip.timer"}))
    log.Line("the country-zone sync timer is off");
  withdrawFail2ban(log);
  return {};
}

// Parsing finds the family and turns a bad address away before nft runs. The return value is the
// lifetime given to the entry, here the same as asked: 90 seconds stay 90.
base::Result<int64_t> nftProvider::AddTemp(const Temp& t) {
  auto a = ParseAddress(t.Address);
  if (!a) return base::Fail(a.error());
  if (auto r = addTempElement(t.Deny, a->V6, t.Address, t.Seconds, t.Comment); !r) return base::Fail(r.error());
  return t.Seconds;
}

// The address is parsed only for its family; nft gets the text as the caller wrote it.
base::Result<void> nftProvider::RemoveTemp(std::string_view address) {
  auto a = ParseAddress(address);
  if (!a) return base::Fail(a.error());
  return removeTempElement(address, a->V6);
}

}  // namespace kelvra::firewall
