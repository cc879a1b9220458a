/*
 * Builds three rows of the node's health report, each a verdict with a sentence that explains it.
 * For isolation and pending updates the facts are gathered in one function and judged in another,
 * so isolationRow and pendingRow can be run on values made by hand. The SSH row does both in one
 * pass and leaves the reading of the daemon's settings to sshdProblems. The sentences are put
 * together from message pieces that carry their own leading dash or comma, so the order in which
 * pieces are pushed is the order of the text.
 */
#include "health/access_rows.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "ssh/keys.hpp"
#include "state/account.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/packages.hpp"
#include "update/upkeep.hpp"

namespace kelvra::health {

namespace {

using advisor::check;

// An account's SSH access: its setting when it is one of the three, else
// "shell" with a shell setting and "off" without.
std::string accessOf(const state::Account& a) {
  // The setting wins over the shell: "off" with /bin/bash stays "off". Any other value, an empty
  // one included, is decided by the shell alone.
  if (a.SSH == "off" || a.SSH == "sftp" || a.SSH == "shell") return a.SSH;
  return a.Shell.empty() ? "off" : "shell";
}

// What `sshd -T` prints that keeps the daemon from the rendered keys.
std::vector<opreg::Message> sshdProblems(std::string_view output, bool anyAccess) {
  std::vector<opreg::Message> problems;
  while (!output.empty()) {
    // On a last line without a newline, nl is npos: substr then takes all that is left and the
    // prefix removal empties the view, which ends the loop.
    const size_t nl = output.find('\n');
    std::string_view line = textfmt::TrimSpace(output.substr(0, nl));
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    // Only the first space splits the line, so a value may hold spaces itself: "subsystem sftp
    // /path" gives the keyword "subsystem" and the value "sftp /path". A line without a space has
    // no value and is passed over.
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string keyword = base::ascii::ToLower(line.substr(0, sp));
    const std::string value(line.substr(sp + 1));
    if (keyword == "authorizedkeysfile") {
      // One setting can name several files, and each is judged alone. A relative path or one that
      // starts with %h lies in the user's home; one that starts with a slash does not.
      // ".ssh/authorized_keys /etc/ssh/keys/%u" therefore gives one problem.
      for (const std::string& path : textfmt::fields(value))
        if (path.starts_with("/"))
          problems.push_back(opreg::New("doctor.detail.sshKeysFileElsewhere",
                                        base::Sprintf("AuthorizedKeysFile names %s, which is not the home kelvctl "
                                                      "renders into",
                                                      path))
                                 .With({{"path", path}}));
    } else if (keyword == "pubkeyauthentication") {
      if (value != "yes")
        problems.push_back(
            opreg::New("doctor.detail.sshPubkeyOff", "PubkeyAuthentication is " + value).With({{"value", value}}));
    } else if (keyword == "subsystem") {
      // The value is split again into the subsystem's name and its command. The command is
      // searched, not compared, so internal-sftp followed by options is found too. With no account
      // that has access there is nobody to hold, and nothing is reported.
      const size_t cut = value.find(' ');
      const std::string name = value.substr(0, cut);
      const std::string command = cut == std::string::npos ? "" : value.substr(cut + 1);
      if (name == "sftp" && command.find("internal-sftp") != std::string::npos && anyAccess)
        problems.push_back(opreg::New("doctor.detail.sshInternalSftp",
                                      "the sftp subsystem is internal-sftp, so kelvra-shell never runs and an "
                                      "sftp-only account is not held to it"));
    }
  }
  return problems;
}

}  // namespace

// Judges in a fixed order and reports only the first kind of trouble it meets: a view that failed,
// warnings, pools that cannot start, pools without the cage, login shells. To reorder the branches
// is to change which trouble hides the others.
check isolationRow(const state::NodeState& node, const base::Result<account::IsolationView>& view) {
  const std::string& mode = node.Isolation;
  // Any mode but the two known ones counts as off, and off passes. The view is not touched before
  // this point, so a failed or empty one does no harm here.
  if (mode != "basic" && mode != "full")
    return check::of("isolation", true,
                     {opreg::New("doctor.detail.isolationOff",
                                 "off \u2014 accounts share one view of the filesystem (kelvctl isolation set basic)")});
  // The error text becomes the detail as it stands, with no message pieces.
  if (!view) return check{"isolation", false, view.error().Message(), {}};
  // Warnings end the judgement before any account is looked at.
  if (!view->Warnings.empty()) {
    const std::string warnings = textfmt::Join(view->Warnings, "; ");
    return advisor::failingCheck("isolation", opreg::New("doctor.detail.isolationWarnings",
                                                         view->Mode + " \u2014 " + warnings)
                                                  .With({{"mode", view->Mode}, {"warnings", warnings}}));
  }
  std::vector<std::string> shells, down, stale;
  for (const account::IsolationAccount& a : view->Accounts) {
    // An account without a login shell has nothing to cage, so it is not listed.
    if (!a.Shell.empty() && !a.Caged) shells.push_back(a.Username);
    for (const account::IsolationPool& p : a.Pools) {
      // A pool started on demand is down when its drop-in is missing, its unit failed or nothing
      // listens for it; any one of these is enough. The continue keeps it out of the stale list,
      // so a pool is named once at most.
      if (p.OnDemand && (!p.DropIn || p.Failed || !p.Listening)) {
        down.push_back(a.Username + " (" + p.Unit + ")");
        continue;
      }
      // A pool that is neither on demand nor active is skipped, as no process of it runs outside
      // the cage. One on demand counts even while inactive.
      if ((p.OnDemand || p.Active) && !p.Applied) stale.push_back(p.Unit);
    }
  }
  const auto accounts = static_cast<int64_t>(view->Accounts.size());
  const std::string pam = textfmt::Join(view->PAMStacks, ", ");
  // The summary opens every verdict from here on, good or bad. Its mode comes from the view, not
  // from the node's setting tested above.
  std::vector<opreg::Message> msgs = {
      opreg::New("doctor.detail.isolationSummary",
                 base::Sprintf("%s \u2014 %d account(s), sessions caged through %s", view->Mode, accounts, pam))
          .With({{"accounts", std::to_string(accounts)}, {"mode", view->Mode}, {"pam", pam}})};
  if (!down.empty()) {
    const std::string pools = textfmt::Join(down, ", ");
    msgs.push_back(opreg::New("doctor.detail.isolationPHPDown",
                              " \u2014 but PHP cannot start for " + pools +
                                  ": those sites answer 503 (systemctl status <unit>, then kelvctl reconcile)")
                       .With({{"pools", pools}}));
  } else if (stale.size() == 1) {
    // One unit and several have separate keys because the verb differs, but both pass the argument
    // under the same name, "units".
    msgs.push_back(opreg::New("doctor.detail.isolationStaleOne",
                              " \u2014 but " + stale[0] + " is running without the cage (kelvctl reconcile)")
                       .With({{"units", stale[0]}}));
  } else if (stale.size() > 1) {
    const std::string units = textfmt::Join(stale, ", ");
    msgs.push_back(opreg::New("doctor.detail.isolationStaleMany",
                              " \u2014 but " + units + " are running without the cage (kelvctl reconcile)")
                       .With({{"units", units}}));
  } else if (!shells.empty()) {
    const std::string names = textfmt::Join(shells, ", ");
    msgs.push_back(opreg::New("doctor.detail.isolationShell",
                              " \u2014 but the login shell of " + names + " is not kelvra-shell (kelvctl reconcile)")
                       .With({{"accounts", names}}));
  } else {
    // The only way past the summary to a passing row: all three lists are empty.
    return check::of("isolation", true, std::move(msgs));
  }
  return check::of("isolation", false, std::move(msgs));
}

// With the cage off the view is not gathered at all. The empty one handed over is never read,
// which holds only as long as isolationRow tests the mode first and in the same way as here.
check checkIsolation(const state::NodeState& node) {
  if (node.Isolation != "basic" && node.Isolation != "full") return isolationRow(node, account::IsolationView{});
  return isolationRow(node, account::nodeIsolationShow(nullptr, {}));
}

check checkSSH(const state::NodeState&) {
  auto accounts = state::ListAccounts();
  if (!accounts) return check{"ssh", false, accounts.error().Message(), {}};
  int64_t withAccess = 0, keys = 0;
  for (const state::Account& a : *accounts) {
    // Access and keys are counted apart: an account set to "off" still adds its keys to the total.
    // An account whose keys cannot be listed adds none and does not fail the row.
    if (accessOf(a) != "off") withAccess++;
    if (auto list = ssh::ListSSHKeys(a.Username)) keys += static_cast<int64_t>(list->size());
  }
  std::vector<opreg::Message> msgs = {
      opreg::New("doctor.detail.sshKeys", base::Sprintf("%d key(s) over %d account(s) with SSH access", keys, withAccess))
          .With({{"accounts", std::to_string(withAccess)}, {"keys", std::to_string(keys)}})};
  sys::Captured out = sys::Output("sshd", {"-T"});
  // A daemon that cannot be asked proves nothing against the keys, so the row passes and the
  // reason goes into the detail.
  if (out.err) {
    const std::string err = out.err.Message();
    msgs.push_back(opreg::New("doctor.detail.sshdNotQueried", " \u2014 sshd not queried (" + err + ")").With({{"error", err}}));
    return check::of("ssh", true, std::move(msgs));
  }
  // Whether anyone has access decides if internal-sftp is reported; the other problems are
  // reported even with no accounts.
  std::vector<opreg::Message> problems = sshdProblems(out.text, withAccess > 0);
  if (problems.empty()) {
    msgs.push_back(opreg::New("doctor.detail.sshRendered", ", rendered into ~/.ssh/authorized_keys"));
    return check::of("ssh", true, std::move(msgs));
  }
  // This dash parts the count from the problems; joinProblems supplies the separators between
  // them.
  msgs.push_back(advisor::sepDash());
  for (opreg::Message& m : advisor::joinProblems(problems)) msgs.push_back(std::move(m));
  return check::of("ssh", false, std::move(msgs));
}

// Each fact is gathered by itself, so a failure in one leaves the others usable. Failed upgrades
// keep their error for the row to show, while kernel packages that cannot be listed just leave the
// number unset.
PendingFacts pendingFacts() {
  PendingFacts f;
  if (auto up = update::pendingUpgrades()) f.upgrades = up->size();
  else f.upgrades = base::Fail(up.error());
  if (auto pkgs = update::installedKernelPackages())
    f.removableKernels =
        update::kernelPlan(update::installedKernelReleases(*pkgs), update::runningKernel()).Removable.size();
  f.reboot = lifecycle::detectReboot();
  return f;
}

// The row starts out passing. A needed reboot alone can fail it, and waiting upgrades alone can
// make it a warning.
advisor::NodeCheck pendingRow(const state::NodeState& node, const PendingFacts& facts) {
  advisor::NodeCheck row{.Name = "pending updates", .OK = true};
  std::vector<opreg::Message> msgs;
  bool pending = false;
  // When the number is unknown, pending stays false, so the row says so without warning.
  if (!facts.upgrades) {
    const std::string err = facts.upgrades.error().Message();
    msgs.push_back(opreg::New("doctor.detail.pendingUnknown", "pending upgrades unknown: " + err).With({{"error", err}}));
  } else if (*facts.upgrades > 0) {
    pending = true;
    const auto n = static_cast<int64_t>(*facts.upgrades);
    msgs.push_back(opreg::New("doctor.detail.pendingCount", base::Sprintf("%d pending upgrade(s)", n))
                       .With({{"count", std::to_string(n)}}));
  } else {
    msgs.push_back(opreg::New("doctor.detail.pendingNone", "no pending upgrades"));
  }
  // An unset number and zero both add nothing. Old kernels are mentioned but change neither OK nor
  // Warn.
  if (facts.removableKernels && *facts.removableKernels > 0) {
    const auto n = static_cast<int64_t>(*facts.removableKernels);
    msgs.push_back(opreg::New("doctor.detail.pendingKernels", base::Sprintf(", %d removable kernel(s)", n))
                       .With({{"count", std::to_string(n)}}));
  }
  if (facts.reboot.Required) {
    msgs.push_back(opreg::New("doctor.detail.rebootRequired", ", reboot required: " + facts.reboot.Reason)
                       .With({{"reason", facts.reboot.Reason}}));
    // The policy "never" adds a remark and lets the row pass; any other policy, an empty one too,
    // fails it.
    if (node.Maintenance.RebootPolicy() == "never")
      msgs.push_back(opreg::New("doctor.detail.rebootPolicyNever", " (reboot policy: never)"));
    else
      row.OK = false;
  } else {
    // Warn is set only when no reboot is needed. With 3 upgrades, a needed reboot and the policy
    // "never", the row ends with OK true and no warning.
    row.Warn = pending;
  }
  row.addDetail(msgs);
  return row;
}

advisor::NodeCheck checkPendingUpdates(const state::NodeState& node) { return pendingRow(node, pendingFacts()); }

}  // namespace kelvra::health
