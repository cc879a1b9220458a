// ApplyFirewall against the real nft in a network namespace of the test's
// own. systemctl is a recording stand-in (there is no systemd here): asked to
// enable and start nftables, it loads /etc/nftables.conf as the service would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/netns_testing.hpp"
#include "firewall/nft.hpp"
#include "firewall/nft_provider.hpp"
#include "sys/standin_testing.hpp"

namespace kelvra::firewall {
namespace {

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string conf = paths::At("/etc/nftables.conf");
    bin.Add("systemctl", R"(
echo "systemctl $*" >> "$LOG"
case "$1" in
  show) cat "$(dirname "$0")/states.txt" 2>/dev/null ;;
  enable) exec nft -f ')" + conf + R"(' ;;
esac
exit 0)");
    testing::WriteFile(paths::At("/run/.keep"), "");  // /run is always there on a real machine
    node.Hostname = "web1.example.com";
    node.Roles = {"web", "mail"};
    node.Firewall.Deny = {{"203.0.113.0/24", "spam", "", ""}};
    node.Firewall.Allow = {{"198.51.100.7", "office", "", ""}};
    node.Firewall.Countries = {"cn"};
  }
  // From now on the stand-in reports nftables enabled and running.
  void ServiceRunning() {
    testing::WriteFile(bin.dir() + "/states.txt",
                       "Id=nftables.service\nUnitFileState=enabled\nActiveState=active\n");
  }

  testing::ScopedRoot root;
  sys::StandIns bin;
  state::NodeState node;
};

// The listing without the ticking "expires" values.
std::string Ruleset() { return Sh("nft list ruleset | sed 's/ expires [0-9a-z]*//g'").out; }

TEST_F(ApplyTest, LoadsAndCarriesTemporaryEntries) {
  InNetns([&]() -> std::string {
    auto none = liveTempEntries();
    if (!none || !none->empty()) return "without the table: " + (none ? std::string("entries") : none.error().Message());
    if (auto r = ApplyFirewall(nullptr, node); !r) return "first apply: " + r.error().Message();
    if (bin.Calls().find("systemctl enable --now nftables") == std::string::npos) return "calls:\n" + bin.Calls();
    std::string input = Sh("nft list chain inet filter input").out;
    for (const char* want : {"tcp dport { 80, 443 } accept", "tcp dport { 25, 110, 143, 465, 587, 993, 995, 4190 } accept",
                             "tcp dport 22 accept"})
      if (input.find(want) == std::string::npos) return std::string("no ") + want + " in\n" + input;
    std::string conf = testing::ReadFile(paths::At("/etc/nftables.conf"));
    if (conf.find("\nadd element inet filter kelvra_deny4 { 203.0.113.0/24 }\n") == std::string::npos)
      return "the boot file lacks the deny list:\n" + conf;

    if (auto r = Sh("nft add element inet filter kelvra_temp_deny4 '{ 192.0.2.50 timeout 600s comment \"fail2ban:sshd\" }'");
        r.status != 0)
      return r.out;
    testing::WriteFile(root.path() + "/quote.json",
                       R"({"nftables":[{"add":{"element":{"family":"inet","table":"filter","name":"kelvra_temp_allow6",)"
                       R"("elem":[{"elem":{"val":"2001:db8::50","timeout":300,"comment":"vpn \"home\""}}]}}}]})");
    if (auto r = Sh("nft -j -f " + root.path() + "/quote.json"); r.status != 0) return r.out;

    // Once with the service stopped (it starts and empties the sets), once running.
    if (auto r = ApplyFirewall(nullptr, node); !r) return "second apply: " + r.error().Message();
    ServiceRunning();
    if (auto r = ApplyFirewall(nullptr, node); !r) return "third apply: " + r.error().Message();
    auto temp = liveTempEntries();
    if (!temp) return temp.error().Message();
    if (temp->size() != 2) return "entries after two applies: " + std::to_string(temp->size());
    const Temp& allow = (*temp)[0];
    const Temp& deny = (*temp)[1];
    if (allow.Address != "2001:db8::50" || allow.Deny || allow.Comment != "vpn 'home'" || allow.Seconds < 297 ||
        allow.Seconds > 300)
      return "allow entry: " + allow.Address + " " + std::to_string(allow.Seconds) + " [" + allow.Comment + "]";
    if (deny.Address != "192.0.2.50" || !deny.Deny || deny.Comment != "fail2ban:sshd" || deny.Seconds < 597 ||
        deny.Seconds > 600)
      return "deny entry: " + deny.Address + " " + std::to_string(deny.Seconds) + " [" + deny.Comment + "]";
    if (testing::ReadFile(paths::At("/run/kelvra-firewall.nft")) != "") return "the run file stayed";
    return "";
  });
}

TEST_F(ApplyTest, AModelNftRefusesChangesNothing) {
  InNetns([&]() -> std::string {
    ServiceRunning();
    if (auto r = ApplyFirewall(nullptr, node); !r) return "apply: " + r.error().Message();
    std::string conf = testing::ReadFile(paths::At("/etc/nftables.conf"));
    std::string before = Ruleset();
    state::NodeState bad = node;
    bad.Firewall.Protections.ConnLimit = -5;  // "ct count over -5" is no rule
    bad.Firewall.Allow.push_back({"192.0.2.99", "", "", ""});
    auto r = ApplyFirewall(nullptr, bad);
    if (r) return "a ruleset nft refuses was applied";
    std::string want = "the generated firewall ruleset is not loadable, so it was not loaded: nft -c -f " +
                       paths::At("/run/kelvra-firewall.nft") + ": exit status 1";
    if (r.error().Message().rfind(want, 0) != 0) return "error: " + r.error().Message();
    if (testing::ReadFile(paths::At("/etc/nftables.conf")) != conf) return "/etc/nftables.conf changed";
    if (std::string after = Ruleset(); after != before) return "the kernel ruleset changed:\n" + after;
    if (testing::ReadFile(paths::At("/run/kelvra-firewall.nft")) != "") return "the run file stayed";
    return "";
  });
}

TEST_F(ApplyTest, ReadGivesTheLiveState) {
  InNetns([&]() -> std::string {
    nftProvider p(node);
    auto before = p.Read();
    if (!before || before->Present || before->Ruleset != "") return "before any apply: present";
    ServiceRunning();
    if (auto r = ApplyFirewall(nullptr, node); !r) return "apply: " + r.error().Message();
    if (auto r = p.AddTemp({"192.0.2.60", true, 120, "by hand"}); !r || *r != 120) return "AddTemp";
    auto live = p.Read();
    if (!live->Present || !live->Active || !live->PortsEnforced) return "not present and active";
    if (live->Temp.size() != 1 || live->Temp[0].Comment != "by hand") return "temporary entries";
    if (live->Countries != std::vector<std::string>{"cn"}) return "countries";
    if (auto r = p.RemoveTemp("192.0.2.60"); !r) return "RemoveTemp: " + r.error().Message();
    auto again = p.RemoveTemp("192.0.2.60");
    if (again || again.error().Message() != "192.0.2.60 is not in either of the firewall's temporary sets")
      return "a second RemoveTemp";
    auto bad = p.AddTemp({"192.0.2.0/24x", true, 60, ""});
    if (bad || bad.error().Message() != "\"192.0.2.0/24x\" is not an IP address or CIDR range") return "AddTemp of a word";
    return "";
  });
}

}  // namespace
}  // namespace kelvra::firewall
