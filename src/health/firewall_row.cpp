/*
 * Builds one doctor row from a snapshot of the firewall's kernel settings and sets.
 * checkFirewallMeters takes the snapshot and firewallMetersRow judges it without reading the
 * system, so tests can hand in any state. Details are appended in sequence into one sentence: the
 * SYN cookie part comes first and bare, and later parts bring their own leading comma, semicolon
 * or dash. Cookies being off clears OK, while the other findings set Warn and leave OK as it was.
 */
#include "health/firewall_row.hpp"

#include "base/fmt.hpp"
#include "firewall/meters.hpp"
#include "textfmt/text.hpp"

namespace kelvra::health {

advisor::NodeCheck firewallMetersRow(const state::NodeState& node, const firewall::MeterState& st) {
  advisor::NodeCheck row{
      .ID = "node.security.firewall-meters",
      .Name = "firewall meters",
      .Category = "security",
      .OK = true,
      .Advice = "The node firewall meters each source's TCP connections once its handshake completes; a full meter "
                "judges the sources past it by their wider prefix, which holds sixteen sources' room a level, and a "
                "full connection tracking table drops every new connection. `kelvctl firewall show` names the "
                "meters; SYN cookies (net.ipv4.tcp_syncookies = 1) answer floods of forged SYNs."};
  const std::string provider = node.Firewall.Backend();
  // Another backend ends the row here, still passing, before any field of st is looked at; an
  // empty state is therefore enough for it.
  if (provider != "nftables") {
    row.addDetail({opreg::New("doctor.detail.metersOtherProvider", "the " + provider + " firewall keeps its own meters")
                       .With({{"provider", provider}})});
    return row;
  }
  // The setting is compared as text. An empty string means it was not read, which is told but does
  // not fail the row; other values, such as 1 or 2, count as on.
  if (st.SynCookies == "0") {
    row.OK = false;
    row.addDetail({opreg::New("doctor.detail.synCookiesOff",
                              "SYN cookies are off (net.ipv4.tcp_syncookies = 0): a flood of forged SYNs fills the "
                              "listen queues and shuts every new visitor out; set it to 1")});
  } else if (st.SynCookies.empty()) {
    row.addDetail({opreg::New("doctor.detail.synCookiesUnknown", "net.ipv4.tcp_syncookies could not be read")});
  } else {
    row.addDetail({opreg::New("doctor.detail.synCookiesOn", "SYN cookies answer floods of forged SYNs")});
  }
  // Without a ruleset the row ends here, so connection tracking goes unmentioned, but a failure
  // set for the cookies above stands.
  if (!st.Loaded) {
    row.addDetail({opreg::New("doctor.detail.metersNoRuleset", ", no Kelvra ruleset is loaded")});
    return row;
  }
  if (st.Pressure.empty()) {
    row.addDetail({opreg::New("doctor.detail.metersCalm", ", no meter is full")});
  } else {
    const std::string list = textfmt::Join(st.Pressure, "; ");
    row.addDetail({advisor::sepDash(),
                   opreg::New("doctor.detail.metersUnderPressure", list).With({{"meters", list}})});
    row.Warn = true;
  }
  if (!st.LabelWriters.empty()) {
    const std::string list = textfmt::Join(st.LabelWriters, "; ");
    row.addDetail({opreg::New("doctor.detail.labelWriters",
                              base::Sprintf("; another rule writes the connection labels the meters keep (%s): a "
                                            "connection it labels judged (%d) is judged by no meter",
                                            list, firewall::kJudgedLabel))
                       .With({{"rules", list}})});
    row.Warn = true;
  }
  // A negative count or a maximum of zero or less leaves this part out. A maximum of 0 would
  // otherwise pass the comparison below and warn, since 0 >= 0.
  if (st.Tracked >= 0 && st.TrackMax > 0) {
    // The threshold is nine tenths, compared by multiplying so that no fraction is lost: 240000 of
    // 262144 gives 2400000 >= 2359296 and warns, 100 gives 1000 and does not.
    const std::string count = std::to_string(st.Tracked), max = std::to_string(st.TrackMax);
    // The kernel drops a new connection it cannot track, whoever sent it.
    if (st.Tracked * 10 >= st.TrackMax * 9) {
      row.addDetail({opreg::New("doctor.detail.conntrackFull",
                                base::Sprintf("; connection tracking holds %s of %s entries, nearly all it can: new "
                                              "connections are dropped once it is full (net.netfilter."
                                              "nf_conntrack_max)",
                                              count, max))
                         .With({{"count", count}, {"max", max}})});
      row.Warn = true;
    } else {
      row.addDetail({opreg::New("doctor.detail.conntrackRoom",
                                base::Sprintf("; connection tracking holds %s of %s entries", count, max))
                         .With({{"count", count}, {"max", max}})});
    }
  }
  if (st.TCPLoose == "0") {
    row.addDetail({opreg::New("doctor.detail.synTracked", "; " + std::string(firewall::kSynTrackedWhy))});
    row.Warn = true;
  }
  return row;
}

// The backend is asked before the state is gathered, so meterState runs only for nftables.
advisor::NodeCheck checkFirewallMeters(const state::NodeState& node) {
  if (node.Firewall.Backend() != "nftables") return firewallMetersRow(node, {});
  return firewallMetersRow(node, firewall::meterState());
}

}  // namespace kelvra::health
