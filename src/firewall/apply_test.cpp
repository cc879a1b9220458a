// ApplyFirewall against the real nft in a network namespace of the test's
// own. systemctl is a recording stand-in (there is no systemd here): asked to
// enable and start nftables, it loads /etc/nftables.conf as the service would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "advisor/advisory.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/netns_testing.hpp"
#include "firewall/nft.hpp"
#include "firewall/nft_provider.hpp"
#include "firewall/register.hpp"
#include "sys/standin_testing.hpp"

namespace kelvra::firewall {
namespace {

// Each test runs its body inside InNetns as a lambda that returns a string: "" means it passed,
// any other text is the failure shown. A new check should follow that form and return its reason,
// with the offending output attached. Paths go through paths::At under root, so the files written
// here belong to the test.
class ApplyTest : public ::testing::Test {
 protected:
  // The model has both a web and a mail role because the first test looks for the ports of each,
  // and one entry in each address list so that the generated file has something to show for them.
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

// Temporary entries exist just in the kernel's sets, put there by nft and not by the model, so an
// apply that replaces the table has to read them first and put them back. Three applies cover it:
// without a table, with the service stopped, and with it running.
TEST_F(ApplyTest, LoadsAndCarriesTemporaryEntries) {
  InNetns([&]() -> std::string {
    // Before the first apply there is no table to list. That has to read as an empty list and not
    // as an error, or a first apply could not get past collecting the entries.
    auto none = liveTempEntries();
    if (!none || !none->empty()) return "without the table: " + (none ? std::string("entries") : none.error().Message());
    if (auto r = ApplyFirewall(nullptr, node); !r) return "first apply: " + r.error().Message();
    if (bin.Calls().find("systemctl enable --now nftables") == std::string::npos) return "calls:\n" + bin.Calls();
    // The listing comes back from the kernel in nft's own form, with the ports of a set in
    // ascending order, so the expected strings have to be written that way too.
    std::string input = Sh("nft list chain inet filter input").out;
    for (const char* want : {"tcp dport { 80, 443 } accept", "tcp dport { 25, 110, 143, 465, 587, 993, 995, 4190 } accept",
                             "tcp dport 22 accept"})
      if (input.find(want) == std::string::npos) return std::string("no ") + want + " in\n" + input;
    std::string conf = testing::ReadFile(paths::At("/etc/nftables.conf"));
    // The newlines on both sides make this match a whole line of the boot file, so a longer
    // element list or a different set name does not pass.
    if (conf.find("\nadd element inet filter kelvra_deny4 { 203.0.113.0/24 }\n") == std::string::npos)
      return "the boot file lacks the deny list:\n" + conf;

    if (auto r = Sh("nft add element inet filter kelvra_temp_deny4 '{ 192.0.2.50 timeout 600s comment \"fail2ban:sshd\" }'");
        r.status != 0)
      return r.out;
    // This entry goes in as JSON because its comment holds double quotes, which the quoted string
    // of nft's plain syntax cannot carry. After the applies the comment is expected as vpn 'home',
    // with single quotes, so that it can be written back as ruleset text.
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
    // The allow entry is expected first although it was added second, so the order of the result
    // does not follow the order of insertion.
    const Temp& allow = (*temp)[0];
    const Temp& deny = (*temp)[1];
    // The lifetime has to carry on from where it was, not vanish or grow: 300 seconds at the start
    // may have run down to 297 by now, which leaves three seconds for both applies.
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

// The boot file and the kernel ruleset are recorded after a good apply and compared after a
// refused one. Both have to be the same, since a refused ruleset left in the boot file would fail
// at the next start of the service.
TEST_F(ApplyTest, AModelNftRefusesChangesNothing) {
  InNetns([&]() -> std::string {
    ServiceRunning();
    if (auto r = ApplyFirewall(nullptr, node); !r) return "apply: " + r.error().Message();
    std::string conf = testing::ReadFile(paths::At("/etc/nftables.conf"));
    std::string before = Ruleset();
    state::NodeState bad = node;
    bad.Firewall.Protections.ConnLimit = -5;  // "ct count over -5" is no rule
    // A valid extra address goes along with the bad limit, so that a change written or loaded in
    // part would show up in the comparisons below.
    bad.Firewall.Allow.push_back({"192.0.2.99", "", "", ""});
    auto r = ApplyFirewall(nullptr, bad);
    if (r) return "a ruleset nft refuses was applied";
    std::string want = "the generated firewall ruleset is not loadable, so it was not loaded: nft -c -f " +
                       paths::At("/run/kelvra-firewall.nft") + ": exit status 1";
    // Matching at position 0 checks the start of the message alone; nft's own complaint may follow
    // the exit status and its wording is not pinned here.
    if (r.error().Message().rfind(want, 0) != 0) return "error: " + r.error().Message();
    if (testing::ReadFile(paths::At("/etc/nftables.conf")) != conf) return "/etc/nftables.conf changed";
    if (std::string after = Ruleset(); after != before) return "the kernel ruleset changed:\n" + after;
    if (testing::ReadFile(paths::At("/run/kelvra-firewall.nft")) != "") return "the run file stayed";
    return "";
  });
}

// The meters' form follows what the kernel says at apply: where it takes a
// connection up at its final ACK (nf_conntrack_tcp_loose 1, or unreadable),
// the final ACK is judged; where it takes none up (0), a picked-up final ACK
// would be dropped as invalid, so the SYN is labelled and makes the entry.
TEST_F(ApplyTest, TheMetersFormFollowsTheKernelsPickUp) {
  InNetns([&]() -> std::string {
    ServiceRunning();
    const std::string sysctl = paths::At("/proc/sys/net/netfilter/nf_conntrack_tcp_loose");
    // The order matters: the empty string writes no file, so the first round sees the setting as
    // unreadable, and that works just while no earlier round has created it.
    for (const char* loose : {"", "1\n", "0\n"}) {
      if (*loose) testing::WriteFile(sysctl, loose);
      if (auto r = ApplyFirewall(nullptr, node); !r) return "apply: " + r.error().Message();
      const std::string input = Sh("nft list chain inet filter input").out;
      const bool labelled = input.find("ct label set 126") != std::string::npos;
      const bool answered = input.find("@kelvra_answered4 delete") != std::string::npos;
      // Exactly one of the two forms has to be in the chain. With "0\n" labelled is true and
      // answered false; with "" and "1\n" it is the other way round. Both present or both absent
      // fails in each round.
      if (labelled != (std::string_view(loose) == "0\n") || answered == labelled)
        return base::Sprintf("with %q:\n%s", loose, input);
    }
    return "";
  });
}

TEST_F(ApplyTest, ReadGivesTheLiveState) {
  InNetns([&]() -> std::string {
    nftProvider p(node);
    auto before = p.Read();
    // A node without the table is a successful read that says "not present", not an error.
    if (!before || before->Present || before->Ruleset != "") return "before any apply: present";
    ServiceRunning();
    if (auto r = ApplyFirewall(nullptr, node); !r) return "apply: " + r.error().Message();
    // The result is the lifetime granted in seconds. This provider gives back the 120 asked for.
    if (auto r = p.AddTemp({"192.0.2.60", true, 120, "by hand"}); !r || *r != 120) return "AddTemp";
    auto live = p.Read();
    if (!live->Present || !live->Active || !live->PortsEnforced) return "not present and active";
    if (live->Temp.size() != 1 || live->Temp[0].Comment != "by hand") return "temporary entries";
    if (live->Countries != std::vector<std::string>{"cn"}) return "countries";
    if (auto r = p.RemoveTemp("192.0.2.60"); !r) return "RemoveTemp: " + r.error().Message();
    // Removing an address that is already gone is an error that names it, so a caller can tell a
    // removal from a mistyped address.
    auto again = p.RemoveTemp("192.0.2.60");
    if (again || again.error().Message() != "192.0.2.60 is not in either of the firewall's temporary sets")
      return "a second RemoveTemp";
    auto bad = p.AddTemp({"192.0.2.0/24x", true, 60, ""});
    if (bad || bad.error().Message() != "\"192.0.2.0/24x\" is not an IP address or CIDR range") return "AddTemp of a word";
    return "";
  });
}

TEST_F(ApplyTest, WithdrawTakesTheTableOutAndLeavesAStub) {
  InNetns([&]() -> std::string {
    ServiceRunning();
    if (auto r = ApplyFirewall(nullptr, node); !r) return "apply: " + r.error().Message();
    nftProvider p(node);
    if (!nftTableIsOurs()) return "the table is not ours after an apply";
    if (auto r = p.Withdraw(Discard()); !r) return "withdraw: " + r.error().Message();
    if (Sh("nft list table inet filter").status == 0) return "the table is still loaded";
    // The boot file is replaced by a stub and not left with the old rules, which the service would
    // load again if it were started. The stub also has to pass "nft -c", or that start would fail.
    if (testing::ReadFile(paths::At("/etc/nftables.conf")) != withdrawnStub()) return "no stub";
    if (Sh("nft -c -f " + paths::At("/etc/nftables.conf")).status != 0) return "the stub does not load";
    std::string calls = bin.Calls();
    // The newline at the end pins the whole command, so "disable nftables" with anything after it
    // does not match. The timer is disabled with --now, which stops it as well.
    if (calls.find("systemctl disable nftables\n") == std::string::npos ||
        calls.find("systemctl disable --now kelvra-firewall-geoip.timer") == std::string::npos)
      return "calls:\n" + calls;
    // Without the table nothing is filtering.
    auto live = p.Read();
    if (!live || live->Active || live->PortsEnforced || live->Present) return "read after the withdrawal";

    // Another manager's table and a foreign file are left alone.
    if (Sh("nft add table inet filter").status != 0) return "add table";
    // The table and the file now have the names the program uses but not its content, so ownership
    // has to be judged by content.
    testing::WriteFile(paths::At("/etc/nftables.conf"), "flush ruleset\n");
    std::vector<std::string> warnings;
    // A local struct cannot capture the lambda's variables, so the vector is reached through a
    // pointer, which must be set before the log is handed to Withdraw.
    struct Collect : Log {
      std::vector<std::string>* w;
      void Line(const std::string&) override {}
      void Warning(const std::string& t) override { w->push_back(t); }
    } log;
    log.w = &warnings;
    if (auto r = p.Withdraw(log); !r) return "second withdraw: " + r.error().Message();
    if (Sh("nft list table inet filter").status != 0) return "a foreign table was removed";
    if (testing::ReadFile(paths::At("/etc/nftables.conf")) != "flush ruleset\n") return "a foreign file was changed";
    if (warnings.empty() || warnings[0].find("was not written by kelvctl") == std::string::npos) return "no warning";
    return "";
  });
}

// The advisor's open ports row over real sockets: listeners on the
// wildcards, loopback and a link-local address, before and after the
// program's own ruleset is loaded.
TEST_F(ApplyTest, TheAdvisorSeesPublicListenersAndTheLoadedRuleset) {
  InNetns([&]() -> std::string {
    registerAdvisorHooks();
    // The link-local address sits on loopback: the kernel here has no dummy
    // interfaces, and what counts is the address a socket is bound to.
    if (auto r = Sh("ip link set lo up && ip addr add 169.254.10.1/16 dev lo"); r.status != 0)
      return "interfaces: " + r.out;
    const std::string ready = root.path() + "/listening";
    // Port 6379 is bound on both wildcards, which works because the IPv6 socket is set to V6ONLY;
    // otherwise it would claim the IPv4 side too and the bind would fail. The marker file is
    // created after the last socket is open, so its presence means that the whole set is
    // listening. The sleep ends the process by itself if nothing kills it.
    testing::WriteFile(root.path() + "/listen.py", R"(import socket, sys, time
socks = []
def listen(family, kind, addr, port, v6only=False):
    s = socket.socket(family, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if v6only:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, port))
    if kind == socket.SOCK_STREAM:
        s.listen()
    socks.append(s)
listen(socket.AF_INET, socket.SOCK_STREAM, "0.0.0.0", 6379)
listen(socket.AF_INET6, socket.SOCK_STREAM, "::", 6379, True)
listen(socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1", 8080)
listen(socket.AF_INET, socket.SOCK_STREAM, "169.254.10.1", 9000)
listen(socket.AF_INET, socket.SOCK_STREAM, "0.0.0.0", 80)
listen(socket.AF_INET, socket.SOCK_DGRAM, "0.0.0.0", 5353)
open(sys.argv[1], "w").close()
time.sleep(60)
)");
    const std::string errors = root.path() + "/listen.err";
    // The shell puts Python in the background and prints its process id, which becomes the output.
    // Python's own output goes elsewhere, so it neither mixes with that number nor holds the
    // captured stream open.
    Shell started = Sh("python3 " + root.path() + "/listen.py " + ready + " >/dev/null 2>" + errors + " & echo $!");
    const pid_t listener = std::atoi(started.out.c_str());
    // From here on every return goes through finish, so the listener is stopped on failure as well
    // as success. The check for a positive id matters: atoi gives 0 for unreadable output, and
    // kill with 0 signals the test's own process group.
    auto finish = [&](std::string result) {
      if (listener > 0) ::kill(listener, SIGTERM);
      return result;
    };
    // A loaded machine may take a while to start Python: wait up to 30 s.
    for (int i = 0; i < 600 && ::access(ready.c_str(), F_OK) != 0; i++) ::usleep(50000);
    if (::access(ready.c_str(), F_OK) != 0) return finish("the listeners did not start: " + testing::ReadFile(errors));

    auto ports = advisor::listeningPorts();
    if (!ports) return finish("ss: " + ports.error().Message());
    std::vector<std::string> seen;
    for (const advisor::openPort& p : *ports) seen.push_back(p.Proto + " " + p.Addr + " " + std::to_string(p.Port));
    std::sort(seen.begin(), seen.end());
    const std::vector<std::string> want{"tcp 0.0.0.0 6379", "tcp 0.0.0.0 80", "tcp [::] 6379", "udp 0.0.0.0 5353"};
    if (seen != want) return finish("listeners: " + ::testing::PrintToString(seen));

    advisor::NodeCheck row = advisor::checkOpenPorts(node);
    if (row.Severity != "crit" ||
        row.Detail != "no Kelvra ruleset is loaded and a data service is reachable from anywhere: 6379/tcp Redis")
      return finish("without the ruleset: [" + row.Severity + "] " + row.Detail);

    ServiceRunning();
    if (auto r = ApplyFirewall(nullptr, node); !r) return finish("apply: " + r.error().Message());
    row = advisor::checkOpenPorts(node);
    // The listeners are the same as before, so the drop from "crit" to "warn" comes from the
    // loaded ruleset alone.
    if (row.Severity != "warn" ||
        row.Detail != "the ruleset drops them, but a data service is bound to every address: 6379/tcp Redis")
      return finish("with the ruleset: [" + row.Severity + "] " + row.Detail);

    state::NodeState other = node;
    // The table is still loaded at this point, yet with another provider in the model it must not
    // count as this node's filter.
    other.Firewall.Provider = "cpguard";
    if (advisor::firewallIsFiltering(other)) return finish("another provider counts as filtering");
    if (Sh("nft delete table inet filter && nft add table inet filter").status != 0)
      return finish("the table could not be replaced");
    if (advisor::firewallIsFiltering(node)) return finish("a table without the allow set counts as ours");
    return finish("");
  });
}

}  // namespace
}  // namespace kelvra::firewall
