// The peer operations' checks and texts. Nothing here reaches an engine or
// a firewall: `mysql`, `systemctl` and `nft` are recording stand-ins.
#include "dbserver/peers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "dbserver/sinks_testing.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dbserver {
namespace {

using Strings = std::vector<std::string>;

using kelvra::testing::failureCodeField;

TEST(Peers, Addresses) {
  struct Case {
    const char* in;
    Strings want;
    const char* code;
    const char* message;
  } cases[] = {
      {" 10.0.0.5 ,2001:DB8::5,10.0.0.5", {"10.0.0.5", "2001:db8::5"}, "", ""},
      {"127.0.0.2", {"127.0.0.2"}, "", ""},
      {"::ffff:10.0.0.7", {"10.0.0.7"}, "", ""},
      {"10.0.0.0/24", {}, "invalid_address/addresses",
       "10.0.0.0/24 is a range: name the peer machine's own addresses, one per family"},
      {"10.0.0.5/32", {}, "invalid_address/addresses",
       "10.0.0.5/32 is a range: name the peer machine's own addresses, one per family"},
      {"0.0.0.0", {}, "invalid_address/addresses", "0.0.0.0 is not a machine's address: name the peer's own"},
      {"10.0.0.1, ::", {}, "invalid_address/addresses", ":: is not a machine's address: name the peer's own"},
      {"10.0.0.1,web2,10.0.0.0/8", {}, "invalid_address/addresses", "\"web2\" is not an IP address or CIDR range"},
      {" , ,", {}, "invalid_parameter/addresses", "name at least one address the peer connects from"},
  };
  // An empty code marks an input that must be accepted; a filled one gives the expected failure as
  // code and field joined by a slash.
  for (const Case& c : cases) {
    auto r = dbPeerAddresses(c.in);
    if (!*c.code) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
      continue;
    }
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(failureCodeField(r.error()), c.code) << c.in;
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
  }
}

TEST(Peers, Texts) {
  // Max keeps its default, which gives the "of 50" in the heading. Listening stays empty, so no
  // line about the running server is expected.
  DBPeerList none{.Bind = "skip-networking", .Port = 3306};
  EXPECT_EQ(none.Text(),
            "DATABASE PEERS (0 of 50), port 3306\n  configured to listen on  skip-networking\n"
            "  none — this server answers on its unix socket only");
  // Bind and Listening differ here, which brings the line asking for a restart; the trailing true
  // is Restarted and brings the last line.
  DBPeerChange change{{.Peers = {{"web2.example", {"10.0.0.2", "10.0.0.3"}, ""}}, .Bind = "0.0.0.0,::",
                       .Listening = "127.0.0.1", .Port = 3307},
                      true};
  EXPECT_EQ(change.Text(),
            "DATABASE PEERS (1 of 50), port 3307\n  configured to listen on  0.0.0.0,::\n"
            "  the running server is on 127.0.0.1 — restart to pick the change up\n"
            "  web2.example                             10.0.0.2, 10.0.0.3\n"
            "  the database server was restarted to change what it listens on");
}

// The ceiling refuses a new name, not a change of one of the fifty.
TEST(Peers, CeilingAndNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "db.peer.add requires root";
  testing::ScopedRoot root;
  sys::StandIns bin;
  // Statements other than the probe fail, and the add further down must still succeed, since a
  // failed grant is only a warning. If the probe failed too, the restart would count as not coming
  // back and be rolled back.
  bin.Add("mysql", "case \"$*\" in *'SELECT 1;'*) exit 0;; esac; exit 1");  // answers the restart's probe only
  bin.Add("systemctl", "echo \"systemctl $*\" >> \"$LOG\"");
  bin.Add("nft", "echo \"nft $*\" >> \"$LOG\"");
  std::string peers;
  // Fills the record to exactly kMaxDBPeers, n0 to n49, each with the address that ends in its own
  // number.
  for (int i = 0; i < 50; i++) peers += "  - node: n" + std::to_string(i) + ".example\n    addresses: [10.0.1." + std::to_string(i) + "]\n";
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: db1.example\nroles: [db]\ndatabase:\n  peers:\n" + peers);
  ASSERT_FALSE(base::MkdirAll(paths::Run(), 0755));  // the firewall's run file goes there
  Sinks s;
  auto r = dbPeerAdd(s.ctx, {"new.example", "10.0.2.1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureCodeField(r.error()), "limit_reached/node");
  EXPECT_EQ(r.error().Message(), "this server already answers for 50 machines, which is the ceiling");
  r = dbPeerAdd(s.ctx, {"N7.Example", "10.0.2.7"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Restarted);
  EXPECT_EQ(r->List.Peers.size(), 50u);
  // Reads the record back from disk, because the returned list alone would not show that the
  // change was saved.
  std::string saved = testing::ReadFile(paths::At("/etc/kelvra/node.yaml"));
  EXPECT_NE(saved.find("node: n7.example\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("10.0.2.7"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("10.0.1.7\n"), std::string::npos) << saved;
  EXPECT_NE(bin.Calls().find("systemctl restart mariadb"), std::string::npos);

  // The address is valid each time, so only the name can be the cause: empty, a single label
  // without a domain, and blanks.
  for (const char* bad : {"", "web2", "  "}) {
    r = dbPeerAdd(s.ctx, {bad, "10.0.2.1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(failureCodeField(r.error()), "invalid_parameter/node") << bad;
  }
  // A well-formed name gets past the name check and fails only because no peer has it.
  auto gone = dbPeerRemove(s.ctx, {"nobody.example"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(failureCodeField(gone.error()), "not_found/node");
  EXPECT_EQ(gone.error().Message(), "nobody.example is not a peer of this database server");
}

}  // namespace
}  // namespace kelvra::dbserver
