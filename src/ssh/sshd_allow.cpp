#include "ssh/sshd_allow.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/model.hpp"
#include "firewall/nft.hpp"
#include "firewall/nft_provider.hpp"
#include "opreg/failure.hpp"
#include "ssh/sshd_port.hpp"
#include "state/addresses.hpp"
#include "state/node.hpp"
#include "state/store.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssh {
namespace {

constexpr std::string_view kFamilyTableChain = "inet filter kelvra_ssh_gate";
constexpr std::string_view kNodeFile = "/etc/kelvra/node.yaml";
constexpr std::string_view kHostFile = "/etc/kelvra/sshd.yaml";
// Where the host rulesets that declare the chain are explained.
constexpr std::string_view kRulesetPointer =
    "the host rulesets and the fleet script that installs the chain before this list come with the fleet's host "
    "configuration";

allowSeams realAllowSeams() {
  return {
      .now = [] { return base::Time::Now().UTC(); },
      .root = [] { return ::geteuid() == 0; },
      .applyFirewall = firewall::ApplyFirewall,
      .save = state::SaveSSHAllow,
      .apply = applySSHAllow,
  };
}

using opreg::Fail;

std::string rollbackPath() { return paths::At(kSSHAllowRollbackFile); }
std::string fragmentPath() { return paths::At(kSSHAllowFragment); }

// nft with its standard error in its output, so a refusal can be quoted.
struct nftRun {
  std::string out;
  base::Error err;
};
nftRun runNft(const std::vector<std::string>& args) {
  sys::Command cmd{.program = "nft", .args = args};
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Merge;
  sys::Completed r = sys::Execute(cmd);
  return {std::move(r.out), r.err};
}

bool gateChainExists() {
  return !runNft({"list", "chain", "inet", "filter", std::string(kSSHGateChain)}).err;
}

base::Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return nullptr;
  return base::Errorf("rename %s %s: %s", from, to, base::ErrnoText(errno));
}

base::Error saveRollback(const sshAllowRollback& r) {
  auto saved = state::saveYAML(rollbackPath(), r);
  return saved ? nullptr : saved.error();
}

// Deletes the record; a missing file is fine.
base::Error deleteRollback() {
  const std::string path = rollbackPath();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return nullptr;
  return base::PathError("remove", path, errno);
}

base::Result<state::SSHAllowSource> loadAllow() { return state::LoadSSHAllow(); }

std::string fileOf(std::string_view plane) { return std::string(plane == "node" ? kNodeFile : kHostFile); }

// Whole seconds until the deadline, rounded up, so a timer armed for them
// never fires before it; 0 when it has passed or does not read.
int64_t secondsUntil(const sshAllowRollback& r, base::Time now) {
  auto deadline = base::ParseRFC3339(r.Deadline);
  if (!deadline) return 0;
  const int64_t ns = deadline->Sub(now).ns;
  if (ns <= 0) return 0;
  return (ns + base::Duration::Second - 1) / base::Duration::Second;
}

// Puts the record's list back on its plane (or the current one), enforces
// it and settles the undo.
base::Result<NodeSSHAllowView> restore(opreg::Ctx& ctx, const sshAllowRollback& rec) {
  auto loaded = loadAllow();
  if (!loaded) return base::Fail(loaded.error());
  state::SSHDConfig settings = loaded->Config;
  settings.AllowFrom = rec.AllowFrom;
  const std::string plane = rec.Plane.empty() ? loaded->Where : rec.Plane;
  if (auto r = sshAllowSeams().save(settings, plane); !r) return base::Fail(r.error());
  if (base::Error err = sshAllowSeams().apply(&ctx, settings, plane)) {
    if (!base::Is(err, errSSHGateMissing())) return base::Fail(err);
    ctx.Warnf("warning: %v", err);
  }
  disarmSSHAllowRollback();
  if (base::Error err = deleteRollback()) return base::Fail(err);
  const int64_t n = static_cast<int64_t>(rec.AllowFrom.size());
  firewall::logSecurityEvent("ssh allowlist rolled back to %d source(s) — the change was never confirmed", n);
  ctx.Logf("the previous SSH allowlist is back (%d source(s))", n);
  return sshAllowView(settings, plane);
}

}  // namespace

const base::Error& errSSHGateMissing() {
  static const base::Error err = base::New(
      "this host's ruleset does not declare the kelvra_ssh_gate chain yet, so the list is recorded but nothing "
      "enforces it — load the ruleset (" +
      std::string(kRulesetPointer) + ")");
  return err;
}

allowSeams& sshAllowSeams() {
  static allowSeams seams = realAllowSeams();
  return seams;
}

void resetSSHAllowSeams() { sshAllowSeams() = realAllowSeams(); }

// Enforcement.

base::Error applySSHAllow(const opreg::Ctx* ctx, const state::SSHDConfig& settings, std::string_view plane) {
  if (plane == "node") {
    auto node = state::LoadNode();
    if (!node) return node.error();
    node->SSHD = settings;
    auto r = sshAllowSeams().applyFirewall(ctx, *node);
    return r ? nullptr : r.error();
  }
  return renderSSHAllowFragment(settings.SSHAllowFrom());
}

std::string sshAllowFragmentText(const std::vector<std::string>& addresses) {
  std::string out =
      "# Kelvra — generated by kelvctl. Do not edit by hand.\n"
      "# Who may reach sshd on this host. Change it with:\n"
      "#   kelvctl sshd allow add --address <ip|cidr> --comment <who>\n"
      "#   kelvctl sshd allow remove --address <ip|cidr>\n"
      "# The ruleset in /etc/nftables.conf includes this file and jumps to the\n"
      "# chain below for port 22; an empty list accepts everything, which is the\n"
      "# same as having no allowlist at all.\n";
  out += base::Sprintf("flush chain %s %s %s\n", firewall::kFamily, firewall::kTable, kSSHGateChain);
  firewall::Families f = firewall::Split(addresses);
  std::sort(f.V4.begin(), f.V4.end());
  std::sort(f.V6.begin(), f.V6.end());
  if (!f.V4.empty())
    out += base::Sprintf("add rule %s ip saddr { %s } accept\n", kFamilyTableChain, textfmt::Join(f.V4, ", "));
  if (!f.V6.empty())
    out += base::Sprintf("add rule %s ip6 saddr { %s } accept\n", kFamilyTableChain, textfmt::Join(f.V6, ", "));
  if (f.V4.empty() && f.V6.empty())
    out += base::Sprintf("add rule %s accept comment \"ssh open: the allowlist is empty\"\n", kFamilyTableChain);
  return out;
}

std::string nftComplaint(std::string_view output, const base::Error& err) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = base::ascii::TrimSpace(output.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return err ? err.Message() : "";
}

base::Error renderSSHAllowFragment(const std::vector<std::string>& addresses) {
  const std::string target = fragmentPath();
  const std::string fresh = target + ".new";
  const std::string text = sshAllowFragmentText(addresses);
  if (base::Error err = base::MkdirAll(base::DirOf(target), 0750)) return err;
  if (auto w = base::WriteFileAtomic(fresh, text, 0600, {.sync = false}); !w) return w.error();
  const base::RemovedAtEnd cleanup(fresh);

  nftRun check = runNft({"-c", "-f", fresh});
  if (check.err) {
    if (!gateChainExists()) {
      if (base::Error err = renameFile(fresh, target)) return err;
      return errSSHGateMissing();
    }
    return base::Errorf(
        "nft refused the SSH allowlist fragment, nothing was changed: %v — does this host's ruleset declare the %s "
        "chain? (%s)",
        nftComplaint(check.out, check.err), kSSHGateChain, kRulesetPointer);
  }
  if (base::Error err = renameFile(fresh, target)) return err;
  nftRun load = runNft({"-f", target});
  if (load.err) return base::Errorf("the SSH allowlist could not be loaded: %v", nftComplaint(load.out, load.err));
  return nullptr;
}

// Checks and rules.

std::string sshCallerAddress() {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    std::vector<std::string> f = textfmt::fields(value);
    if (!f.empty() && state::ParseIP(f[0])) return f[0];
  }
  return "";
}

std::string sshAllowRangeSize(int bits, int ones) {
  std::string digits = "1";  // little-endian decimal digits
  for (int i = ones; i < bits; i++) {
    int carry = 0;
    for (char& d : digits) {
      int v = (d - '0') * 2 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry) digits.push_back(static_cast<char>('0' + carry));
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

base::Error sshAllowWidth(std::string_view canonical, bool force) {
  const size_t slash = canonical.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const int bits = canonical.find(':') == std::string_view::npos ? 32 : 128;
  const int ones = std::atoi(std::string(canonical.substr(slash + 1)).c_str());
  if (ones == 0)
    return Fail("range_too_wide", "address",
                base::Sprintf("%s is every address there is — that is not an allowlist. To open port 22 to the "
                              "internet, take every entry off the list instead (kelvctl sshd allow remove --address "
                              "<each>), which is the state that reads as open everywhere",
                              canonical));
  const int threshold = bits <= 32 ? 16 : 48;
  if (ones >= threshold || force) return nullptr;
  return Fail("range_too_wide", "address",
              base::Sprintf("%s covers %s addresses, which is wider than a /%d and wider than an SSH allowlist "
                            "usually wants — pass --force if that is really what you mean",
                            canonical, sshAllowRangeSize(bits, ones), threshold));
}

base::Result<base::Duration> sshAllowWindow(std::string_view text) { return confirmationWindow(text); }

base::Error sshAllowGuard(const state::SSHDConfig& after, bool force) {
  const std::string caller = sshCallerAddress();
  if (caller.empty() || force || after.SSHAllowCovers(caller)) return nullptr;
  return Fail("would_lock_out", "address",
              base::Sprintf("this session comes from %s and that address would not be on the list — add it first "
                            "(kelvctl sshd allow add --address %s), or pass --force if you have another way in",
                            caller, caller));
}

bool sshAllowNarrows(const std::vector<state::FirewallEntry>& before, const std::vector<state::FirewallEntry>& after) {
  if (before.empty()) return !after.empty();
  auto key = [](const state::FirewallEntry& e) { return base::ascii::ToLower(base::ascii::TrimSpace(e.Address)); };
  for (const auto& b : before) {
    const std::string k = key(b);
    if (std::none_of(after.begin(), after.end(), [&](const state::FirewallEntry& a) { return key(a) == k; }))
      return true;
  }
  return false;
}

// The undo.

base::Result<std::optional<sshAllowRollback>> loadSSHAllowRollback() {
  sshAllowRollback r;
  if (auto loaded = state::loadYAML(rollbackPath(), r); !loaded) {
    if (state::IsMissing(loaded.error())) return std::optional<sshAllowRollback>();
    return base::Fail(loaded.error());
  }
  return std::optional<sshAllowRollback>(std::move(r));
}

bool sshAllowLapsed(const sshAllowRollback& r, base::Time now) { return state::DeadlinePassed(r.Deadline, now); }

int64_t sshAllowSecondsLeft(const sshAllowRollback& r, base::Time now) {
  return state::DeadlineSecondsLeft(r.Deadline, now);
}

base::Error armSSHAllowRollback(int64_t seconds) {
  disarmSSHAllowRollback();
  auto self = sys::SelfExecutable();
  if (!self) return self.error();
  return sys::ArmTransientTimer(kSSHAllowRollbackUnit, seconds, {*self, "sshd", "allow", "rollback", "--expired-only"});
}

void disarmSSHAllowRollback() { sys::DisarmTransientTimer(kSSHAllowRollbackUnit); }

void sshAllowAbandon(const sshAllowArmed& armed) {
  if (!armed.armed) return;
  if (!armed.replaced) {
    disarmSSHAllowRollback();
    (void)deleteRollback();
    return;
  }
  (void)saveRollback(*armed.replaced);
  if (int64_t left = secondsUntil(*armed.replaced, sshAllowSeams().now()); left > 0)
    (void)armSSHAllowRollback(left);
  else
    disarmSSHAllowRollback();
}

base::Error sshAllowCommit(const opreg::Ctx& ctx, const state::SSHDConfig& changed, base::Duration window,
                           std::string_view plane, const std::vector<state::FirewallEntry>& previous) {
  sshAllowArmed armed;
  confirmWindow cw;
  if (window.ns > 0 && sshAllowNarrows(previous, changed.AllowFrom)) {
    // An unreadable earlier record could not be restored anyway.
    if (auto earlier = loadSSHAllowRollback(); earlier) armed.replaced = *earlier;
    cw = windowDeadline(sshAllowSeams().now(), window);
    sshAllowRollback rec{previous, std::string(plane), cw.Deadline.RFC3339(), ctx.Actor};
    if (base::Error err = saveRollback(rec)) return err;
    armed.armed = true;
    if (base::Error err = armSSHAllowRollback(cw.Seconds)) {
      sshAllowAbandon(armed);
      return base::Errorf("the undo could not be scheduled, so nothing was changed: %w", err);
    }
  }
  if (auto saved = sshAllowSeams().save(changed, plane); !saved) {
    sshAllowAbandon(armed);
    return saved.error();
  }
  base::Error enforced = sshAllowSeams().apply(&ctx, changed, plane);
  if (!enforced) {
    if (armed.armed)
      ctx.Logf("the previous list comes back in %s unless you run: %s", firewall::Duration(cw.Seconds),
               kSSHAllowConfirmCommand);
    return nullptr;
  }
  if (base::Is(enforced, errSSHGateMissing())) {
    ctx.Warnf("warning: %v", enforced);
    return nullptr;
  }
  state::SSHDConfig back = changed;
  back.AllowFrom = previous;
  base::Error putBack;
  if (auto saved = sshAllowSeams().save(back, plane); !saved)
    putBack = saved.error();
  else if (base::Error err = sshAllowSeams().apply(&ctx, back, plane); err && !base::Is(err, errSSHGateMissing()))
    putBack = err;
  if (!putBack) {
    sshAllowAbandon(armed);
    return enforced;
  }
  ctx.Warnf("warning: the change could not be undone either: %v", putBack);
  return base::Errorf(
      "%w — and putting the previous list back failed too (%v), so the stored list and the ruleset may disagree; the "
      "undo is left armed (kelvctl sshd allow rollback, or kelvctl sshd allow list to see the record)",
      enforced, putBack);
}

// The view.

std::vector<std::string> firewallAllowSources() {
  auto node = state::LoadNode();
  if (!node) return {};
  std::vector<std::string> out;
  for (const auto& e : node->Firewall.Allow)
    if (auto a = base::ascii::TrimSpace(e.Address); !a.empty()) out.emplace_back(a);
  std::sort(out.begin(), out.end());
  return out;
}

NodeSSHAllowView sshAllowView(const state::SSHDConfig& settings, std::string_view plane) {
  NodeSSHAllowView v{.Open = settings.AllowFrom.empty(), .Plane = std::string(plane), .File = fileOf(plane)};
  for (const auto& e : settings.AllowFrom) v.Entries.push_back({e.Address, e.Comment, e.Added});
  v.Caller = sshCallerAddress();
  if (v.Caller.empty()) {
    v.Covered = true;
    v.Warnings.push_back(
        "note: this did not run inside an SSH session (sudo strips SSH_CONNECTION, and the agent has no session at "
        "all), so the lock-out guard had no address to check");
  } else {
    v.Covered = settings.SSHAllowCovers(v.Caller);
    if (!v.Covered)
      v.Warnings.push_back(base::Sprintf(
          "warning: this session comes from %s, which is not on the list — the connection survives because it is "
          "already established, and the next one will not",
          v.Caller));
  }
  if (!v.Open) {
    if (std::vector<std::string> also = firewallAllowSources(); !also.empty()) {
      const std::string who = also.size() == 1
                                  ? also[0] + " is"
                                  : base::Sprintf("%d addresses (%s) are", also.size(), textfmt::Join(also, ", "));
      v.Warnings.push_back(base::Sprintf(
          "note: %s also on the firewall's permanent allow list, which is checked before every port rule — %s reach "
          "sshd without being on this list (kelvctl firewall list)",
          who, also.size() == 1 ? "it does" : "they do"));
    }
    if (plane == "host" && !gateChainExists()) v.Warnings.push_back("warning: " + errSSHGateMissing().Message());
  }
  if (auto rec = loadSSHAllowRollback(); rec && *rec) {
    const base::Time now = sshAllowSeams().now();
    v.Pending = SSHAllowPending{.Deadline = (*rec)->Deadline,
                                .SecondsLeft = sshAllowSecondsLeft(**rec, now),
                                .Lapsed = sshAllowLapsed(**rec, now),
                                .Actor = (*rec)->Actor};
  }
  return v;
}

std::string NodeSSHAllowView::Text() const {
  std::string out;
  if (Open)
    out += base::Sprintf("%-15s%s\n", "ssh allowlist", "empty — port 22 is open to the internet");
  else
    out += base::Sprintf("%-15s%d source(s); every other source is dropped before sshd\n", "ssh allowlist",
                         Entries.size());
  out += base::Sprintf("%-15s%s (%s)\n", "stored in", File, Plane);
  for (const auto& e : Entries) {
    out += "  " + e.Address;
    if (!e.Comment.empty()) out += "  — " + e.Comment;
    if (!e.Added.empty()) out += "  (added " + e.Added + ")";
    out += "\n";
  }
  if (!Caller.empty())
    out += base::Sprintf("%-15sfrom %s, %s\n", "this session", Caller, Covered ? "is covered" : "is NOT on the list");
  if (Pending) {
    if (Pending->Lapsed)
      out += base::Sprintf("%-15sthe window ran out at %s and the undo has not run — %s\n", "pending", Pending->Deadline,
                           Pending->ConfirmCommand);
    else
      out += base::Sprintf("%-15sthe previous list comes back in %s unless you run: %s\n", "pending",
                           firewall::Duration(Pending->SecondsLeft), Pending->ConfirmCommand);
  }
  for (const auto& w : Warnings) out += w + "\n";
  // The command line ends the text with its own line break.
  if (!out.empty()) out.pop_back();
  return out;
}

// The reconcile step.

base::Error reconcileSSHAllow(opreg::Ctx& ctx) {
  if (!sshAllowSeams().root()) return nullptr;
  auto rec = loadSSHAllowRollback();
  if (!rec) return rec.error();
  if (!*rec || !sshAllowLapsed(**rec, sshAllowSeams().now())) return nullptr;
  ctx.Warnf(
      "warning: an SSH allowlist change was never confirmed and its window has run out — putting the previous list "
      "back");
  auto r = nodeSSHAllowRollback(ctx, {.ExpiredOnly = true});
  return r ? nullptr : r.error();
}

// The operations.

base::Result<NodeSSHAllowView> nodeSSHAllowShow(opreg::Ctx&, const NodeSSHAllowShowParams&) {
  auto loaded = loadAllow();
  if (!loaded) return base::Fail(loaded.error());
  return sshAllowView(loaded->Config, loaded->Where);
}

base::Result<NodeSSHAllowView> nodeSSHAllowApply(opreg::Ctx& ctx, const NodeSSHAllowApplyParams&) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = loadAllow();
  if (!loaded) return base::Fail(loaded.error());
  NodeSSHAllowView view = sshAllowView(loaded->Config, loaded->Where);
  if (base::Error err = applySSHAllow(&ctx, loaded->Config, loaded->Where)) {
    if (!base::Is(err, errSSHGateMissing())) return base::Fail(err);
    ctx.Warnf("warning: %v", err);
    return view;
  }
  ctx.Logf("the SSH allowlist is rendered: %d source(s)", loaded->Config.AllowFrom.size());
  return view;
}

base::Result<NodeSSHAllowView> nodeSSHAllowAdd(opreg::Ctx& ctx, const NodeSSHAllowAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto addr = firewall::ParseAddress(p.Address);
  if (!addr) return base::Fail(Fail("invalid_address", "address", addr.error().Message()));
  if (base::Error err = sshAllowWidth(addr->Text, p.Force)) return base::Fail(err);
  auto window = sshAllowWindow(p.Window);
  if (!window) return base::Fail(window.error());
  auto loaded = loadAllow();
  if (!loaded) return base::Fail(loaded.error());
  state::SSHDConfig settings = loaded->Config;
  const std::vector<state::FirewallEntry> previous = settings.AllowFrom;
  settings.SetSSHAllow({addr->Text, p.Comment, sshAllowSeams().now().UTC().RFC3339(), ""});
  if (base::Error err = sshAllowGuard(settings, p.Force)) return base::Fail(err);
  if (base::Error err = sshAllowCommit(ctx, settings, *window, loaded->Where, previous)) return base::Fail(err);
  const std::string why = firewall::because(p.Comment);
  if (!previous.empty()) {
    firewall::logSecurityEvent("%s added to the ssh allowlist%s", addr->Text, why);
    ctx.Logf("%s may reach sshd", addr->Text);
  } else {
    firewall::logSecurityEvent("ssh allowlist armed: %s may reach sshd%s, every other source is dropped", addr->Text,
                               why);
    ctx.Logf("port 22 now answers %s only — every other source is dropped before sshd", addr->Text);
  }
  return sshAllowView(settings, loaded->Where);
}

base::Result<NodeSSHAllowView> nodeSSHAllowRemove(opreg::Ctx& ctx, const NodeSSHAllowRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto addr = firewall::ParseAddress(p.Address);
  if (!addr) return base::Fail(Fail("invalid_address", "address", addr.error().Message()));
  auto window = sshAllowWindow(p.Window);
  if (!window) return base::Fail(window.error());
  auto loaded = loadAllow();
  if (!loaded) return base::Fail(loaded.error());
  state::SSHDConfig settings = loaded->Config;
  const std::vector<state::FirewallEntry> previous = settings.AllowFrom;
  if (!settings.RemoveSSHAllow(addr->Text))
    return base::Fail(Fail("not_listed", "address", base::Sprintf("%s is not on the SSH allowlist", addr->Text)));
  if (base::Error err = sshAllowGuard(settings, p.Force)) return base::Fail(err);
  if (base::Error err = sshAllowCommit(ctx, settings, *window, loaded->Where, previous)) return base::Fail(err);
  firewall::logSecurityEvent("%s removed from the ssh allowlist", addr->Text);
  if (!settings.AllowFrom.empty())
    ctx.Logf("%s may no longer reach sshd", addr->Text);
  else
    ctx.Logf("%s removed — the list is now empty, so port 22 is open to the internet again", addr->Text);
  return sshAllowView(settings, loaded->Where);
}

base::Result<NodeSSHAllowView> nodeSSHAllowConfirm(opreg::Ctx& ctx, const NodeSSHAllowConfirmParams&) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = loadAllow();
  if (!loaded) return base::Fail(loaded.error());
  auto rec = loadSSHAllowRollback();
  if (!rec) return base::Fail(rec.error());
  if (!*rec) return base::Fail(Fail("nothing_pending", "", "no SSH allowlist change is waiting for a confirmation"));
  disarmSSHAllowRollback();
  if (base::Error err = deleteRollback()) return base::Fail(err);
  firewall::logSecurityEvent("ssh allowlist confirmed: %d source(s) may reach sshd", loaded->Config.AllowFrom.size());
  ctx.Logf("the SSH allowlist is confirmed; the undo is cancelled");
  return sshAllowView(loaded->Config, loaded->Where);
}

base::Result<NodeSSHAllowView> nodeSSHAllowRollback(opreg::Ctx& ctx, const NodeSSHAllowRollbackParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto rec = loadSSHAllowRollback();
  if (!rec) return base::Fail(rec.error());
  if (!*rec || (p.ExpiredOnly && !sshAllowLapsed(**rec, sshAllowSeams().now()))) {
    if (!*rec && !p.ExpiredOnly)
      return base::Fail(Fail("nothing_pending", "", "no SSH allowlist change is waiting for a confirmation"));
    auto loaded = loadAllow();
    if (!loaded) return base::Fail(loaded.error());
    return sshAllowView(loaded->Config, loaded->Where);
  }
  return restore(ctx, **rec);
}

}  // namespace kelvra::ssh
