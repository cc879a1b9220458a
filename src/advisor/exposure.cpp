// The "ssh exposure" and "mail exposure" rows: how hard the node's logins
// are being tried from outside, judged from the probes' last hour.
#include <algorithm>
#include <optional>

#include "advisor/advisory.hpp"
#include "advisor/rows.hpp"

namespace kelvra::advisor {

namespace {

// Both rows pass this limit to measuredAgo through opening, so the two probes are held to the same
// age.
constexpr base::Duration kExposureStale{15 * base::Duration::Minute};

// The caller's words have to end with an open parenthesis, since the text closes it after the
// second number. With n 7 and accepted 2, the mail row reads "7 failed mailbox logins per hour (2
// accepted)".
opreg::Message countedAccepted(const char* key, int64_t n, const std::string& words, int64_t accepted) {
  std::string c = std::to_string(n), a = std::to_string(accepted);
  return advMsg(key, c + words + a + " accepted)", {{"count", c}, {"accepted", a}});
}

// The start both rows share: nothing measured yet, or a probe that failed,
// ends the row; otherwise the age message the row closes with.
std::optional<std::vector<opreg::Message>> opening(NodeCheck& row, const AdvisorProbe& probe, base::Time now) {
  // An empty optional tells the caller to return the row as it stands, so the detail has to be set
  // before each such return.
  if (!probe.Measured()) {
    setDetail(row, {notMeasuredYet()});
    return std::nullopt;
  }
  // Worked out before the error is looked at, because a failed probe's row also shows how old the
  // attempt is.
  std::vector<opreg::Message> age = measuredAgo(probe, kExposureStale, now);
  if (!probe.Error.empty()) {
    setDetail(row, {measureFailed(probe.Error)});
    row.addDetail(age);
    return std::nullopt;
  }
  return age;
}

// Takes the first source as the worst and does no sorting, so the list has to arrive with the
// highest count in front. No sources gives no messages, and the caller's addDetail then has
// nothing to append.
template <class Source>
std::vector<opreg::Message> worstOf(const std::vector<Source>& sources) {
  if (sources.empty()) return {};
  return worstSource(sources.front().Address, sources.front().Failed);
}

}  // namespace

// Without an allowlist the row is at least a warning, even at 0 failures: 10 to 99 per hour adds
// the worst source, and 100 or more turns it critical. With an allowlist, what counts is the
// failures that get past it.
NodeCheck checkSSHExposure(const AdvisorSSH& s, base::Time now) {
  NodeCheck row = advisoryRow("ssh exposure");
  auto age = opening(row, s.Probe, now);
  if (!age) return row;
  std::vector<opreg::Message> worst = worstOf(s.Sources);
  if (s.AllowlistOpen) {
    if (s.FailedPerHour >= 100) {
      setDetail(row, {countMsg("adv.detail.ssh.openCrit", s.FailedPerHour,
                             " failed logins per hour and no SSH allowlist: port 22 is open to the internet")});
      row.addDetail(worst);
      row.Severity = "crit";
    } else if (s.FailedPerHour >= 10) {
      setDetail(row, {countMsg("adv.detail.ssh.openWarn", s.FailedPerHour, " failed logins per hour and no SSH allowlist")});
      row.addDetail(worst);
      row.Severity = "warn";
    } else {
      setDetail(row, {countMsg("adv.detail.ssh.open", s.FailedPerHour, " failed logins per hour; port 22 is open to the internet")});
      row.Severity = "warn";
    }
  } else {
    // Failures from allowlisted addresses are expected to reach sshd, so they are taken off first.
    // 40 failures with 35 allowlisted leave 5 and the row stays guarded; with 25 allowlisted, 15
    // leak and the row goes straight to critical.
    int64_t leaking = s.FailedPerHour - s.AllowlistedFailures;
    if (leaking >= 10) {
      std::string c = std::to_string(leaking);
      setDetail(row, {advMsg("adv.detail.ssh.leak",
                            "the SSH allowlist is armed and " + c + " failed logins per hour still reach sshd",
                            {{"count", c}})});
      row.addDetail(worst);
      row.Severity = "crit";
    } else {
      // Shows the full hourly count, not the leaking part, and leaves the severity as advisoryRow
      // set it.
      setDetail(row, {countedAccepted("adv.detail.ssh.guarded", s.FailedPerHour,
                                     " failed logins per hour behind an armed allowlist (", s.Accepted)});
    }
  }
  row.addDetail(*age);
  return row;
}

NodeCheck checkMailExposure(const state::NodeState& node, const AdvisorMail& s, base::Time now) {
  NodeCheck row = advisoryRow("mail exposure");
  // Checked ahead of the probe, so a node without the mail role gets this answer whether or not
  // anything was measured.
  if (std::find(node.Roles.begin(), node.Roles.end(), "mail") == node.Roles.end()) {
    setDetail(row, {advMsg("adv.detail.mail.noRole", "this node does not serve mail")});
    return row;
  }
  auto age = opening(row, s.Probe, now);
  if (!age) return row;
  std::vector<opreg::Message> worst = worstOf(s.Sources);
  // Built here but appended after the branches: its text starts with "; " and says "of them", so
  // it has to follow the count it refers to.
  std::vector<opreg::Message> unbannable;
  if (s.Unattributable > 0) {
    std::string c = std::to_string(s.Unattributable);
    unbannable.push_back(advMsg("adv.detail.mail.unbannable",
                                "; " + c + " of them arrive without a client address, so nothing can ban them",
                                {{"count", c}}));
  }
  if (s.FailedPerHour >= 100) {
    setDetail(row, {countMsg("adv.detail.mail.crit", s.FailedPerHour,
                           " failed mailbox logins per hour: this machine's mail is being worked on")});
    row.addDetail(worst);
    row.Severity = "crit";
  } else if (s.FailedPerHour < 10) {
    setDetail(row, {countedAccepted("adv.detail.mail.calm", s.FailedPerHour, " failed mailbox logins per hour (", s.Accepted)});
  } else {
    setDetail(row, {countMsg("adv.detail.mail.warn", s.FailedPerHour, " failed mailbox logins per hour")});
    row.addDetail(worst);
    row.Severity = "warn";
  }
  row.addDetail(unbannable);
  row.addDetail(*age);
  // Runs once the branches have settled the severity and touches a row still at "ok", so a
  // critical row is not lowered to a warning.
  if (s.Unattributable >= 10 && row.Severity == "ok") row.Severity = "warn";
  return row;
}

}  // namespace kelvra::advisor
