#include "health/firewall_row.hpp"

#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::health {

advisor::NodeCheck firewallMetersRow(const state::NodeState& node, const firewall::MeterState& st) {
  advisor::NodeCheck row{.Name = "firewall meters", .OK = true};
  const std::string provider = node.Firewall.Backend();
  if (provider != "nftables") {
    row.addDetail({opreg::New("doctor.detail.metersOtherProvider", "the " + provider + " firewall keeps its own meters")
                       .With({{"provider", provider}})});
    return row;
  }
  if (st.SynCookies == "0") {
    row.OK = false;
    row.addDetail({opreg::New("doctor.detail.synCookiesOff",
                              "SYN cookies are off (net.ipv4.tcp_syncookies = 0): a flood of forged SYNs fills the "
                              "listen queues and shuts every new visitor out; set it to 1")});
  } else {
    row.addDetail({opreg::New("doctor.detail.synCookiesOn", "SYN cookies answer floods of forged SYNs")});
  }
  if (!st.Loaded) {
    row.addDetail({opreg::New("doctor.detail.metersNoRuleset", ", no Kelvra ruleset is loaded")});
    return row;
  }
  if (st.Pressure.empty()) {
    row.addDetail({opreg::New("doctor.detail.metersCalm", ", no meter is full")});
    return row;
  }
  const std::string list = textfmt::Join(st.Pressure, "; ");
  row.addDetail({advisor::sepDash(),
                 opreg::New("doctor.detail.metersUnderPressure", list).With({{"meters", list}})});
  row.Warn = true;
  return row;
}

advisor::NodeCheck checkFirewallMeters(const state::NodeState& node) {
  if (node.Firewall.Backend() != "nftables") return firewallMetersRow(node, {});
  return firewallMetersRow(node, firewall::meterState());
}

}  // namespace kelvra::health
