// The cPGuard firewall provider: the node's firewall model carried into the
// cPGuard product's own firewall through its command-line tool. cPGuard keeps
// its own rules and lists; the provider compares them with the model and
// issues one cpgcli command per difference. Rows it writes carry the reason
// "Kelvra" (or "Kelvra: <comment>"), and only such rows are ever removed, so
// what an administrator added in cPGuard by hand stays.
//
// Every cpgcli call goes through cpgRun, which tests may replace (before any
// firewall work starts). The provider keeps no state between calls; callers
// hold the node write lock for everything that changes the firewall.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "firewall/provider.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"

namespace kelvra::firewall {

inline constexpr std::string_view kCPGuardCLI = "/usr/bin/cpgcli";

// Runs cpgcli (300 s, last MiB of its output, colour sequences removed). A
// run that exits well but prints a line beginning "Invalid " or "Error:"
// fails with "cpgcli refused it: <line>". The output comes back in every case.
extern std::function<sys::Captured(const std::vector<std::string>& args)> cpgRun;
// The first line of the output that, trimmed, begins "Invalid " or "Error:";
// empty when there is none.
std::string cpgRejection(std::string_view output);

bool cpgPresent();
// Nil, or firewall_provider_unavailable when cpgcli is not on the node.
base::Error requireCPGuardCLI();

// `cpgcli fw --status` as read.
struct cpgFirewallStatus {
  bool Enabled = false;
  bool PortFilter = false;
  bool Fail2ban = false;
  bool DoS = false;
  int64_t DoSThreshold = 0;  // requests per minute, only while DoS is on
  std::string Provider;
  std::string Raw;
};
// Reads the status report of an output (no DoS threshold).
cpgFirewallStatus parseCPGStatus(std::string_view output);
base::Result<cpgFirewallStatus> cpgStatus();
bool cpgLFDRunning();

// One row of cPGuard's allow list.
struct cpgAllowRow {
  std::string proto;
  std::string ports;  // empty: no port restriction
  std::string reason;
};
bool cpgLooksLikeAddress(std::string_view text);
// The readers of cpgcli's listings, over an output, and over a run.
std::vector<std::string> parseCPGPorts(std::string_view output);
std::map<std::string, cpgAllowRow> parseCPGAllow(std::string_view output);
std::map<std::string, std::string> parseCPGList(std::string_view output);
std::set<std::string> parseCPGCountries(std::string_view output);
base::Result<std::vector<std::string>> cpgPortList(std::string_view chain);
base::Result<std::map<std::string, cpgAllowRow>> cpgAllowList();
base::Result<std::map<std::string, std::string>> cpgList(std::string_view flag);
base::Result<std::set<std::string>> cpgCountryList();

// The model's ports by protocol ("tcp", "udp"), and the source-restricted
// ones keyed "<source>|<protocol>".
struct cpgPorts {
  std::map<std::string, std::vector<std::string>> open;
  std::map<std::string, std::vector<std::string>> restricted;
};
cpgPorts cpgPartitionPorts(const std::vector<Port>& ports);

// The live temporary lists (rows past their expiry or unreadable skipped);
// `now` is the Unix time they are measured from.
std::vector<Temp> parseCPGTemp(std::string_view output, bool deny, int64_t now);
std::vector<Temp> cpgTempEntries();
// cpgcli's status report under a header that says cPGuard owns the firewall;
// empty when the report cannot be read.
std::string cpgRuleset();
// Clears the port filter's roll-back units if any are left on the machine.
void cpgDisarmRollback();

// One port or a range "low-high"; the range is not checked.
struct PortRange {
  int64_t Low = 0;
  int64_t High = 0;
  bool Ok = false;
};
PortRange parsePortSpec(std::string_view text);

class cpguardProvider final : public Provider, public TempWriter {
 public:
  explicit cpguardProvider(state::NodeState node) : node_(std::move(node)) {}
  base::Result<void> Apply(Log& log, const Desired& want) override;
  firewall::Caps Caps() const override;
  std::string Name() const override { return "cpguard"; }
  base::Result<Live> Read() override;
  base::Result<void> Withdraw(Log& log) override;
  TempWriter* temp() override { return this; }
  base::Result<int64_t> AddTemp(const Temp& t) override;
  base::Result<void> RemoveTemp(std::string_view address) override;

 private:
  state::NodeState node_;
};

std::unique_ptr<Provider> newCPGuardProvider(const state::NodeState& node);

}  // namespace kelvra::firewall
