/*
 * Covers address normalising and ordering, the node's address list and overlaps, the choice of
 * address for a domain through IPLadder, and the interface look-ups. Most cases build a NodeState
 * in memory and use documentation address ranges. The last one needs real interfaces, so it forks
 * a child into its own network namespace, lets it collect results as text, and compares that text
 * in the parent.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "state/addresses.hpp"
#include "state/ip_ladder.hpp"

namespace kelvra::state {
namespace {

TEST(Addresses, NormalizeIP) {
  struct Case {
    std::string in, want, error;
  };
  const Case cases[] = {
      {" 10.0.0.5/24 ", "10.0.0.5", ""},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", ""},
      {"::ffff:192.0.2.1", "192.0.2.1", ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", ""},  // first of equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", ""},    // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", ""},  // a single zero group stays
      {"::1.2.3.4", "::102:304", ""},                     // IPv4-compatible: hex, not dotted
      {"2001:db8::", "2001:db8::", ""},
      {"0:0:0:0:0:0:0:2", "::2", ""},
      {"fe:0:0:0:0:0:0:0", "fe::", ""},
      {"127.0.0.1", "", "127.0.0.1 is a loopback address"},
      {"::1", "", "::1 is a loopback address"},
      {"::ffff:127.0.0.2", "", "127.0.0.2 is a loopback address"},
      {"fe80::1", "", "fe80::1 is a link-local address"},
      {"169.254.3.4", "", "169.254.3.4 is a link-local address"},
      {"0.0.0.0", "", "0.0.0.0 is the unspecified address"},
      {"::", "", ":: is the unspecified address"},
      {"", "", "invalid IP address \"\""},
      {" 10.0.0.256 ", "", "invalid IP address \" 10.0.0.256 \""},
      {"010.0.0.1", "", "invalid IP address \"010.0.0.1\""},
      {"fe80::1%eth0", "", "invalid IP address \"fe80::1%eth0\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeIP(c.in);
    // An empty error column marks a case that must succeed; otherwise the full message is
    // compared, including the input quoted with its blanks.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Addresses, IsV6AndCompare) {
  EXPECT_TRUE(IsV6("2001:db8::1"));
  EXPECT_FALSE(IsV6("192.0.2.1"));
  EXPECT_FALSE(IsV6("::ffff:192.0.2.1"));
  EXPECT_FALSE(IsV6("not an address"));
  EXPECT_LT(CompareIP("10.0.0.2", "10.0.0.10"), 0);
  EXPECT_LT(CompareIP("b", "c"), 0);  // unparsable: by text
}

// Keeps the entries in the order given, so a test can start from an unsorted list.
NodeState Node(std::vector<NodeIP> ips) {
  NodeState n;
  n.IPs = std::move(ips);
  return n;
}

TEST(Addresses, SortAddRemove) {
  NodeState n = Node({{.Address = "2001:db8::5", .Type = "shared"},
                      {.Address = "10.0.0.9", .Type = "shared", .Primary = true},
                      {.Address = "10.0.0.10", .Type = "shared"},
                      {.Address = "10.0.0.2", .Type = "dedicated"}});
  n.SortIPs();
  std::vector<std::string> order;
  for (auto& ip : n.IPs) order.push_back(ip.Address);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.9", "10.0.0.2", "10.0.0.10", "2001:db8::5"}));
  n.AddIP({.Address = "10.0.0.2", .Type = "shared", .PTR = "x"});
  // The address was already listed, so the entry is replaced and the count stays at four.
  EXPECT_EQ(n.IPs.size(), 4u);
  EXPECT_EQ(n.FindIP(" 10.0.0.2/24")->PTR, "x");
  EXPECT_EQ(n.PoolIPs(false), (std::vector<std::string>{"10.0.0.9", "10.0.0.2", "10.0.0.10"}));
  n.RemoveIP("10.0.0.2");
  EXPECT_EQ(n.FindIP("10.0.0.2"), nullptr);
  EXPECT_EQ(n.IPs.size(), 3u);
}

TEST(Addresses, DefaultIPFollowsOverlap) {
  NodeState n;
  n.IPv4 = "192.0.2.1";
  // The list is empty, so the answer comes from the top-level IPv4 field.
  EXPECT_EQ(n.DefaultIP(false), "192.0.2.1");
  EXPECT_EQ(n.DefaultIP(true), "");
  n.IPOverlaps = {{.From = "192.0.2.1", .To = "192.0.2.2"}};
  // The same field is still read, but the overlap redirects it to the new address.
  EXPECT_EQ(n.DefaultIP(false), "192.0.2.2");
  EXPECT_EQ(n.OverlapFor("192.0.2.2"), "192.0.2.1");
  n.RemoveOverlap("192.0.2.1");
  EXPECT_EQ(n.FindOverlap("192.0.2.1"), nullptr);
}

TEST(Ladder, OwnerChainIsBoundedAtEightLookUps) {
  NodeState n;
  n.IPv4 = "192.0.2.1";
  std::map<std::string, Account> accounts;
  // a0 owned by a1 ... owned by a8; only a8 (the ninth) has an address.
  for (int i = 0; i <= 8; i++) {
    Account a;
    a.Username = "a" + std::to_string(i);
    if (i < 8) a.Owner = "a" + std::to_string(i + 1);
    accounts[a.Username] = a;
  }
  accounts["a8"].IPv4 = "192.0.2.50";
  Domain d;
  d.Name = "shop.test";
  d.Account = "a0";
  IPLadder ladder{&n, &accounts};
  // Accounts a0 to a7 use up the eight look-ups, so the address on a8 is not reached and the
  // node's default is used.
  EXPECT_EQ(ladder.Effective(d, false), "192.0.2.1");
  accounts["a7"].IPv4 = "192.0.2.40";  // the eighth look-up
  EXPECT_EQ(ladder.Effective(d, false), "192.0.2.40");
  // Without an account map the chain is not walked.
  EXPECT_EQ(d.EffectiveIP(n, false), "192.0.2.1");
  // A cycle ends.
  accounts["a0"].Owner = "a0";
  // a0 now names itself as owner and has no address, so the walk can only repeat it. The bound
  // ends the walk and the node's default comes back.
  accounts["a7"].IPv4.clear();
  EXPECT_EQ(ladder.Effective(d, false), "192.0.2.1");
}

TEST(Ladder, ListenUsesOnlyNodeAddressesAndOverlaps) {
  NodeState n = Node({{.Address = "192.0.2.1", .Type = "shared", .Primary = true},
                      {.Address = "192.0.2.2", .Type = "shared"},
                      {.Address = "192.0.2.7", .Type = "dedicated"},
                      {.Address = "192.0.2.9", .Type = "dedicated"}});
  std::map<std::string, Account> accounts;
  accounts["bob"] = Account{.Username = "bob"};
  accounts["bob"].IPv4 = "192.0.2.200";  // not the node's
  Domain d;
  d.Name = "a.test";
  d.Account = "bob";
  d.SetAssignedIP(false, "198.51.100.1");  // not the node's
  // The ladder is given pointers, so later changes to the node and the accounts show up without
  // building it again.
  IPLadder ladder{&n, &accounts};
  EXPECT_EQ(ladder.Effective(d, false), "198.51.100.1");
  // Effective reports the assigned address even though the node lacks it, while Listen falls back
  // to the shared pool. The dedicated .7 and .9 stay out.
  EXPECT_EQ(ladder.Listen(d, false), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

  d.SetAssignedIP(false, "192.0.2.9");
  EXPECT_EQ(ladder.Listen(d, false), std::vector<std::string>{"192.0.2.9"});
  n.IPOverlaps = {{.From = "192.0.2.7", .To = "192.0.2.9"}};
  // While the overlap lasts, the domain listens on its new address first and on the old one as
  // well.
  EXPECT_EQ(ladder.Listen(d, false), (std::vector<std::string>{"192.0.2.9", "192.0.2.7"}));
  n.RemoveIP("192.0.2.7");  // the old address left the node
  // The overlap entry is still there, but its old address is no longer in the node's list, so it
  // is left out.
  EXPECT_EQ(ladder.Listen(d, false), std::vector<std::string>{"192.0.2.9"});

  Domain e;
  e.Name = "b.test";
  e.Account = "carol";
  accounts["carol"] = Account{.Username = "carol"};
  accounts["carol"].IPv4 = "192.0.2.9";
  accounts["dave"] = Account{.Username = "dave"};
  accounts["dave"].IPv4 = "192.0.2.9";
  // The first domain counts through its own assignment, the second through the address of its
  // account, carol.
  EXPECT_EQ(ladder.DomainsOn({d, e}, "192.0.2.9"), (std::vector<std::string>{"a.test", "b.test"}));
  // bob's own address is a different one, so he counts only through his domain; dave has no domain
  // and counts through his account record.
  EXPECT_EQ(ladder.AccountsOn({d, e}, "192.0.2.9"), (std::vector<std::string>{"bob", "carol", "dave"}));
}

TEST(Addresses, EnsurePrimaryIPsMovesTheFlag) {
  NodeState n = Node({{.Address = "198.51.100.4", .Type = "shared", .Primary = true}});
  n.IPv4 = "198.51.100.5";
  // The new address is not listed yet, so it is added as a shared primary, and the old entry then
  // loses the flag.
  EXPECT_TRUE(n.EnsurePrimaryIPs());
  ASSERT_NE(n.FindIP("198.51.100.5"), nullptr);
  EXPECT_TRUE(n.FindIP("198.51.100.5")->Primary);
  EXPECT_EQ(n.FindIP("198.51.100.5")->Type, "shared");
  EXPECT_FALSE(n.FindIP("198.51.100.4")->Primary);
  // A second run finds nothing to alter and reports no change.
  EXPECT_FALSE(n.EnsurePrimaryIPs());
  n.IPv6 = "not an address";  // skipped silently
  EXPECT_FALSE(n.EnsurePrimaryIPs());
}

TEST(Addresses, PrefixDefaults) {
  NodeState n;
  EXPECT_EQ(n.PrefixFor("2001:db8::1"), 64);
  EXPECT_EQ(n.PrefixFor("198.51.100.1"), 24);
  n.IPs = {{.Address = "198.51.100.1", .Prefix = 26, .Type = "shared", .Primary = true}};
  // The queried address is not in the list; the prefix comes from the primary entry of the same
  // family.
  EXPECT_EQ(n.PrefixFor("198.51.100.77"), 26);
}

// In a fresh network namespace with a dummy link (a veth pair where the
// kernel has no dummy driver) carrying known addresses,
// the interface look-ups see the kernel's data. The child reports its
// findings on a pipe; the parent checks them.
TEST(Addresses, InterfacesInANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the shell commands the child starts.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path. Returning instead would carry on with the test
  // runner in a second process.
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    const char* setup =
        "{ ip link add d0 type dummy 2>/dev/null || ip link add d0 type veth peer name d0peer; } && ip link set d0 up && ip link set lo up && "
        "ip addr add 192.0.2.10/24 dev d0 && ip addr add 198.51.100.3/255.255.255.128 dev d0 && "
        "ip addr add 2001:db8:1::10/56 dev d0 nodad";
    if (std::system(setup) != 0) ::_exit(4);
    std::string out;
    for (const char* q : {"192.0.2.10", " 192.0.2.10/8", "198.51.100.3", "2001:DB8:1:0::10", "192.0.2.11", "127.0.0.1"}) {
      InterfaceAddress at = InterfaceOf(q);
      out += std::string(q) + "=" + (at.Found ? at.Iface + "/" + std::to_string(at.Prefix) : "none") + "\n";
    }
    // The list starts empty, so the interface and prefix answers below must come from the kernel.
    // EnsurePrimaryIPs runs after them because it fills the list.
    NodeState n;
    n.IPv4 = "192.0.2.10";
    n.IPv6 = "2001:db8:1::10";
    out += "primary=" + n.PrimaryInterface() + "\n";
    out += "prefix4=" + std::to_string(n.PrefixFor("192.0.2.10")) + "\n";
    out += "prefix6=" + std::to_string(n.PrefixFor("2001:db8:1::10")) + "\n";
    n.EnsurePrimaryIPs();
    for (auto& ip : n.IPs) out += "ip=" + ip.Address + " " + ip.Iface + " " + std::to_string(ip.Prefix) + "\n";
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(5);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // read reports the end only when every write end is closed, which is why the parent closed its
  // own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the text, so a failed setup shows its step number instead of a confusing
  // mismatch.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: unshare, 4: ip setup, 5: pipe";
  EXPECT_EQ(got,
            "192.0.2.10=d0/24\n"
            " 192.0.2.10/8=d0/24\n"
            "198.51.100.3=d0/25\n"
            "2001:DB8:1:0::10=d0/56\n"
            "192.0.2.11=none\n"
            "127.0.0.1=none\n"
            "primary=d0\n"
            "prefix4=24\n"
            "prefix6=56\n"
            "ip=192.0.2.10 d0 24\n"
            "ip=2001:db8:1::10 d0 56\n");
}

}  // namespace
}  // namespace kelvra::state
