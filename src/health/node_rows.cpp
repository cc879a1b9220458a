/*
 * Builds the doctor's rows for OS maintenance, Kelvra's updates, the database engine and the
 * agent. Most of them gather message parts in order and return at the first finding that settles
 * the outcome, so a later part is missing when an earlier one failed. The timer rows share
 * timerProblem, which asks systemd about the unit. A feature that is switched off passes before
 * its timer is looked at.
 */
#include "health/node_rows.hpp"

#include "base/fmt.hpp"
#include "ca/ca.hpp"
#include "ca/join.hpp"
#include "lifecycle/maintenance_records.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::health {

namespace {

using advisor::check;

// Whether systemd has the timer and it is enabled: nothing when it does,
// else the message that says which of the two is missing.
std::optional<opreg::Message> timerProblem(const std::string& unit) {
  // Existence is asked first, since is-enabled fails for a missing unit too and would report it as
  // merely disabled.
  if (!sys::UnitExists(unit))
    return opreg::New("doctor.detail.timerMissing", " \u2014 but " + unit + " is missing (kelvctl reconcile)")
        .With({{"unit", unit}});
  // RunQ gives something that tests true when the command fails, so this branch is the one where
  // is-enabled exits non-zero.
  if (sys::RunQ("systemctl", {"is-enabled", "--quiet", unit}))
    return opreg::New("doctor.detail.timerDisabled", " \u2014 but " + unit + " is not enabled (kelvctl reconcile)")
        .With({{"unit", unit}});
  return std::nullopt;
}

// The last OS maintenance run as the row tells it, and whether it passes.
std::pair<opreg::Message, bool> lastRun() {
  auto st = lifecycle::LoadMaintenanceStatus();
  // A status that does not load and one without a start time both read as not run yet and pass, so
  // a new node does not fail before its first window.
  if (!st || st->StartedAt.empty()) return {opreg::New("doctor.detail.maintenanceNotRun", ", not run yet"), true};
  // The error is looked at before the skip reason, so a run that recorded both counts as failed. A
  // skipped run passes and gives its reason.
  if (!st->Error.empty())
    return {opreg::New("doctor.detail.maintenanceFailed",
                       base::Sprintf(" \u2014 last run %s failed: %s", st->StartedAt, st->Error))
                .With({{"error", st->Error}, {"started", st->StartedAt}}),
            false};
  if (!st->Skipped.empty())
    return {opreg::New("doctor.detail.maintenanceSkipped", base::Sprintf(" \u2014 last run %s: %s", st->StartedAt, st->Skipped))
                .With({{"reason", st->Skipped}, {"started", st->StartedAt}}),
            true};
  const auto upgraded = static_cast<int64_t>(st->Upgraded.size()), removed = static_cast<int64_t>(st->Removed.size());
  return {opreg::New("doctor.detail.maintenanceLastRun",
                     base::Sprintf(" \u2014 last run %s, %d upgraded, %d removed", st->StartedAt, upgraded, removed))
              .With({{"removed", std::to_string(removed)},
                     {"started", st->StartedAt},
                     {"upgraded", std::to_string(upgraded)}}),
          true};
}

}  // namespace

check checkMaintenance(const state::NodeState& node) {
  const state::MaintenanceConfig& m = node.Maintenance;
  const std::string mode = m.Mode();
  if (mode == "off")
    return check::of("maintenance", true,
                     {opreg::New("doctor.detail.maintenanceOff", "os updates not managed by Kelvra (kelvctl maintenance enable)")});
  const std::string window = m.WindowSpec(), reboot = m.RebootPolicy();
  std::vector<opreg::Message> msgs = {
      opreg::New("doctor.detail.maintenancePolicy", base::Sprintf("%s updates in %s, reboot %s", mode, window, reboot))
          .With({{"mode", mode}, {"reboot", reboot}, {"window", window}})};
  // A missing or disabled timer fails the row and leaves the last run out, however that run went.
  if (auto problem = timerProblem("kelvra-maintenance.timer")) {
    msgs.push_back(*problem);
    return check::of("maintenance", false, std::move(msgs));
  }
  // The last run decides the outcome from here on: it is false only when that run recorded an
  // error.
  auto [run, ok] = lastRun();
  msgs.push_back(std::move(run));
  return check::of("maintenance", ok, std::move(msgs));
}

check checkUpdates(const state::NodeState& node) {
  const state::UpdatesConfig& u = node.Updates;
  const std::string channel = u.ChannelName();
  std::vector<opreg::Message> msgs = {
      opreg::New("doctor.detail.updatesChannel", "channel " + channel).With({{"channel", channel}})};
  // Told before the auto-update question, so the mirror shows whether or not updates run by
  // themselves.
  if (u.OSMirror) {
    const std::string url = u.RepoURL();
    msgs.push_back(opreg::New("doctor.detail.updatesOSMirror", ", OS packages from " + url).With({{"url", url}}));
  }
  if (!u.Auto) {
    msgs.push_back(opreg::New("doctor.detail.updatesAutoOff", ", auto-update off (kelvctl update --auto enable)"));
    return check::of("updates", true, std::move(msgs));
  }
  // The window is worked out with the maintenance settings at hand, so a change to those can alter
  // what this row says.
  const std::string window = u.WindowSpec(node.Maintenance);
  msgs.push_back(opreg::New("doctor.detail.updatesAutoWindow", ", auto-update in " + window).With({{"window", window}}));
  const std::string timer = "kelvra-update.timer";
  if (auto problem = timerProblem(timer)) {
    msgs.push_back(*problem);
    return check::of("updates", false, std::move(msgs));
  }
  // The next run is extra information: if systemctl fails or prints an empty value, the part is
  // left out and the row still passes. Trimming takes off the newline that follows the value.
  sys::Captured next = sys::Output("systemctl", {"show", timer, "--property=NextElapseUSecRealtime", "--value"});
  if (!next.err) {
    const std::string at(textfmt::TrimSpace(next.text));
    if (!at.empty())
      msgs.push_back(opreg::New("doctor.detail.updatesNextRun", ", next run " + at).With({{"next", at}}));
  }
  return check::of("updates", true, std::move(msgs));
}

// Judges a view that was already fetched, so it can be tested without a database server; a failed
// fetch becomes a failing row with the error as its detail. A stopped service returns before
// root's socket login is looked at, so one reason is given at a time. The native password note
// does not affect the outcome.
check databaseRow(const state::NodeState& node, const base::Result<dbserver::DBEngineView>& view) {
  if (!view) return check{"database", false, view.error().Message(), {}};
  std::string engine = view->Label;
  if (!view->Version.empty()) engine += " " + view->Version;
  std::vector<opreg::Message> msgs = {
      opreg::New("doctor.detail.dbSummary", base::Sprintf("%s, %d database(s)", engine, view->Databases))
          .With({{"count", std::to_string(view->Databases)}, {"engine", engine}})};
  if (node.Database.AuthPlugin == "native")
    msgs.push_back(opreg::New("doctor.detail.dbNativePassword", ", new users on mysql_native_password"));
  if (!view->Running) {
    msgs.push_back(opreg::New("doctor.detail.dbNotRunning", " \u2014 the service is not running"));
    return check::of("database", false, std::move(msgs));
  }
  if (view->RootSocketAuth) return check::of("database", true, std::move(msgs));
  msgs.push_back(
      opreg::New("doctor.detail.dbRootNoSocket", " \u2014 root does not authenticate by unix socket (kelvctl reconcile)"));
  return check::of("database", false, std::move(msgs));
}

check checkDatabase(const state::NodeState& node) { return databaseRow(node, dbserver::dbEngineShow()); }

// The row starts as failing and is set to OK in one place, for a certificate that has not reached
// its renewal point. The time is passed in, so the outcome depends on the certificate and now, not
// on the clock.
advisor::NodeCheck checkAgentCert(const std::string& agentDir, base::Time now) {
  advisor::NodeCheck row{.Name = "agent certificate", .OK = false};
  auto cert = ca::LoadNodeCert(agentDir);
  if (!cert) {
    row.addDetail({opreg::New("doctor.detail.certNotJoined",
                              "this node has not joined a panel (kelvctl agent join <ca-host> --token <token>)")});
    return row;
  }
  const base::Time start = base::Time::Unix(cert->NotBefore()), end = base::Time::Unix(cert->NotAfter());
  // Both divisions drop the remainder toward zero: 47 hours left shows as 1 day, and a certificate
  // that expired 5 hours ago as 0 days.
  const int64_t hours = end.Sub(now).ns / base::Duration::Hour;
  const int64_t days = hours / 24;
  const std::string name = cert->GetNames().common_name;
  row.addDetail({opreg::New("doctor.detail.certDaysLeft", base::Sprintf("%s, %d days left", name, days))
                     .With({{"days", std::to_string(days)}, {"name", name}})});
  // Expiry is tested first, because an expired certificate is past its renewal point as well and
  // would get the milder text.
  if (now.After(end)) {
    row.addDetail({opreg::New("doctor.detail.certExpired", " \u2014 expired")});
  } else if (now.After(ca::RenewAt(start, end))) {
    row.addDetail({opreg::New("doctor.detail.certPastRenewal",
                              " \u2014 past its renewal point; check that the CA is reachable (kelvctl agent renew)")});
  } else {
    row.OK = true;
    // With whole days, 527 hours left is 21 days and warns, while 528 hours is 22 and does not.
    // The row stays OK either way.
    row.Warn = days < 22;
  }
  return row;
}

// Asks whether the unit exists before whether it is active, so a node without the agent is told
// apart from one where it has stopped; is-active exits non-zero for both.
check checkAgentUnit() {
  const std::string unit = "kelvra-agent.service";
  if (!sys::UnitExists(unit))
    return advisor::failingCheck("agent unit",
                                 opreg::New("doctor.detail.agentNotInstalled", "kelvra-agent.service is not installed"));
  if (sys::RunQ("systemctl", {"is-active", "--quiet", unit}))
    return advisor::failingCheck(
        "agent unit", opreg::New("doctor.detail.agentNotRunning", "kelvra-agent is not running (journalctl -u kelvra-agent)"));
  return check::of("agent unit", true, {opreg::New("doctor.detail.agentRunning", "kelvra-agent is running")});
}

}  // namespace kelvra::health
