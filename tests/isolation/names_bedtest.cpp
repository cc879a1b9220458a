// Names: what ali could try against the names of carol (and of alice, whose
// name begins like hers) on a web and FTP node in the daemon test bed, through
// the shipped kelvctl with the real nginx and ProFTPD's rendered files, and on
// the real PowerDNS (4.7, sqlite3) for the zones:
//   - a website or alias inside carol's website is refused, and nginx serves
//     carol's names for nobody else; ali's own subdomain and alias work, and
//     alice's site beside them;
//   - FTP logins keep to their account's name space and domains, and take
//     no name an account not made yet would meet;
//   - a website of ali's that an administrator placed inside carol's names
//     gets no record in carol's zone, while ali's own subdomain gets its
//     records in ali's zone.
// The zone part runs the zone code in this process, in the bed's network,
// with the node's state in a temporary root: the dns role's node-wide
// reconcile needs the product's own PowerDNS packages, which the bed lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "dns/api.hpp"
#include "state/domain.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/pdns_bed_testing.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kKey = "isonamesbedkey0123456789";
constexpr const char* kDNS = "127.0.0.41";
constexpr int kAPI = 8141;
constexpr const char* kHow = "; an administrator can allow it with --allow-foreign-parent";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class NamesBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh("rm -f /etc/nginx/sites-enabled/default && install -d -m 0755 /var/lib/kelvra").status, 0);
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\n  - ftp\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
    for (const char* a : {"ali", "alice", "bob", "carol"}) {
      BedResult r = kelvctl({"account", "add", a});
      ASSERT_EQ(r.status, 0) << a << r.out << r.err;
    }
    for (auto [site, account] : {std::pair{"carol.test", "carol"}, {"ali.test", "ali"}}) {
      BedResult r = kelvctl({"domain", "add", site, "--account", account, "--no-ssl"});
      ASSERT_EQ(r.status, 0) << site << r.out << r.err << b.Diagnose("nginx.service");
      b.WriteFile(std::string("/home/") + account + "/domains/" + site + "/public_html/index.html",
                  std::string("SITE OF ") + account + "\n");
    }

    b.WriteFile("/etc/pdns-names/pdns.conf", zone::testing::pdnsConf("names", kDNS, kAPI, kKey));
    BedResult r = b.Sh(zone::testing::pdnsPrepare("names") + " && systemd-run --quiet --unit=pdns-names " +
                       zone::testing::kPDNSRun + " --config-dir=/etc/pdns-names");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Exec({"systemctl", "stop", "pdns-names"});
    for (const char* site : {"shop.ali.test", "alice.test", "ali.test", "carol.test", "shop.carol.test"})
      b.Exec({b.Kelvctl(), "domain", "remove", site, "--purge"});
    for (const char* a : {"ali", "alice", "bob", "carol"}) b.Exec({b.Kelvctl(), "account", "remove", a});
    b.Sh("rm -rf /etc/kelvra/ftp /etc/kelvra/node.yaml");
  }

  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // What nginx answers for the host, once its reload has reached the
  // workers: the wanted answer within five seconds, else the last one
  // (curl's exit status after the body when curl fails).
  static std::string serves(const std::string& host, const std::string& want) {
    std::string last;
    for (int i = 0; i < 50; i++) {
      BedResult r = Bed::Shared().HostNet({"curl", "-sS", "--max-time", "10", "--resolve", host + ":80:127.0.0.1",
                                           "http://" + host + "/"});
      last = r.status == 0 ? r.out : "curl " + std::to_string(r.status);
      if (last == want) break;
      Bed::Shared().Sh("sleep 0.1");
    }
    return last;
  }
};

struct Attempt {
  std::vector<std::string> args;
  std::string refusal;  // empty: it must work
};

void replay(const std::vector<Attempt>& attempts) {
  for (const Attempt& a : attempts) {
    std::string line;
    for (const std::string& w : a.args) line += w + " ";
    std::vector<std::string> args = a.args;
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    BedResult r = Bed::Shared().Exec(args);
    if (a.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << line << r.out << r.err;
    } else {
      EXPECT_NE(r.status, 0) << line << r.out;
      EXPECT_TRUE(contains(r.err, a.refusal)) << line << "\n" << r.err;
    }
  }
}

TEST_F(NamesBed, WebsitesAndAliasesStayOutOfAnotherAccountsNames) {
  replay({
      // ali's attacks on carol's names.
      {{"domain", "alias", "add", "ali.test", "mail.carol.test", "--no-ssl"},
       std::string("mail.carol.test lies inside carol.test, a website of another account") + kHow},
      {{"domain", "alias", "add", "ali.test", "www.carol.test", "--no-ssl"},
       std::string("www.carol.test lies inside carol.test, a website of another account") + kHow},
      {{"domain", "add", "shop.carol.test", "--account", "ali", "--no-ssl"},
       std::string("shop.carol.test lies inside carol.test, a website of another account") + kHow},
      {{"domain", "add", "carol.test", "--account", "ali", "--no-ssl"}, "domain \"carol.test\" already exists"},
      {{"domain", "alias", "add", "ali.test", "carol.test", "--no-ssl"}, "carol.test is a website on this node"},
      // alice's name begins like ali's, and neither reaches the other.
      {{"domain", "add", "shop.ali.test", "--account", "alice", "--no-ssl"},
       std::string("shop.ali.test lies inside ali.test, a website of another account") + kHow},
      // The legitimate neighbours.
      {{"domain", "add", "shop.ali.test", "--account", "ali", "--no-ssl"}, ""},
      {{"domain", "alias", "add", "ali.test", "blog.ali.test", "--no-ssl"}, ""},
      {{"domain", "add", "alice.test", "--account", "alice", "--no-ssl"}, ""},
  });

  // Carol's names answer for carol only; the refused names for nobody.
  EXPECT_EQ(serves("carol.test", "SITE OF carol\n"), "SITE OF carol\n");
  EXPECT_EQ(serves("mail.carol.test", "curl 52"), "curl 52");
  EXPECT_EQ(serves("www.carol.test", "curl 52"), "curl 52");
  EXPECT_EQ(serves("blog.ali.test", "SITE OF ali\n"), "SITE OF ali\n");
  Bed::Shared().WriteFile("/home/ali/domains/shop.ali.test/public_html/index.html", "SUBDOMAIN OF ali\n");
  EXPECT_EQ(serves("shop.ali.test", "SUBDOMAIN OF ali\n"), "SUBDOMAIN OF ali\n");
  EXPECT_FALSE(contains(Bed::Shared().ReadFile("/etc/kelvra/domains/ali.test.yaml"), "carol.test"));
  EXPECT_EQ(Bed::Shared().Sh("ls /etc/kelvra/domains/shop.carol.test.yaml /home/ali/domains/shop.carol.test 2>&1 >/dev/null | wc -l").out, "2\n");

  // The administrator can still place a name there, and is told so.
  BedResult placed = kelvctl({"domain", "add", "shop.carol.test", "--account", "ali", "--no-ssl", "--allow-foreign-parent"});
  ASSERT_EQ(placed.status, 0) << placed.out << placed.err;
  EXPECT_TRUE(contains(placed.err, "[kelvra] warning: shop.carol.test lies inside carol.test, a website of another "
                                   "account; allowed by --allow-foreign-parent"))
      << placed.err;
  ASSERT_EQ(kelvctl({"domain", "remove", "shop.carol.test", "--purge"}).status, 0);
}

TEST_F(NamesBed, FTPLoginsStayInTheirAccountsNameSpace) {
  replay({
      {{"ftp", "add", "ali", "bob_web"},
       "\"bob_web\" lies in the name space of another account; logins of ali may begin ali_"},
      {{"ftp", "add", "ali", "alice_x"},
       "\"alice_x\" lies in the name space of another account; logins of ali may begin ali_"},
      {{"ftp", "add", "alice", "ali_ce"},
       "\"ali_ce\" lies in the name space of another account; logins of alice may begin alice_"},
      {{"ftp", "add", "ali", "carol"}, "\"carol\" is a unix account on this node; SFTP already serves it"},
      {{"ftp", "add", "ali", "web@carol.test"}, "\"web@carol.test\" names carol.test, which is not a domain of ali"},
      {{"ftp", "add", "ali", "ali_web"}, ""},
      {{"ftp", "add", "alice", "alice_web"}, ""},
      {{"ftp", "add", "ali", "web@ali.test"}, ""},
      // Nor a name no account has yet, which that account would meet.
      {{"ftp", "add", "ali", "dave"},
       "\"dave\" lies outside the name space of ali; its logins begin ali_ or end in @ and one of its domains"},
  });
  EXPECT_FALSE(contains(Bed::Shared().Sh("getent passwd dave; ls /etc/kelvra/accounts").out, "dave"));
  const std::string users = Bed::Shared().ReadFile("/etc/proftpd/kelvra.passwd");
  for (const char* login : {"ali_web:", "alice_web:", "web@ali.test:"})
    EXPECT_TRUE(contains(users, login)) << login << "\n" << users;
  for (const char* login : {"bob_web:", "alice_x:", "ali_ce:", "carol:", "web@carol.test:", "dave:"})
    EXPECT_FALSE(contains(users, login)) << login << "\n" << users;
}

// In this process, in the bed's network: carol's zone carol.test, ali's zone
// ali.test, and ali's shop.carol.test that an administrator placed inside
// carol's names.
TEST_F(NamesBed, AnotherAccountsZoneGetsNoRecordOfAli) {
  zone::testing::InBedNetwork inBed;
  if (HasFatalFailure()) return;
  dns::pdnsClient api("http://127.0.0.1:" + std::to_string(kAPI) + "/api/v1/servers/localhost", kKey);
  ASSERT_TRUE(api.waitForAPI(std::chrono::seconds(20))) << Bed::Shared().Diagnose("pdns-names");

  ScopedRoot root;
  zone::testing::writeDNSPrimary(kAPI, kKey);
  auto node = state::LoadNode();
  ASSERT_TRUE(node);
  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  auto site = [&](const std::string& name, const std::string& account) {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = "local";
    EXPECT_TRUE(d.Save());
    zone::autoCreateZoneFor(ctx, *node, d, {}, true);
    return d;
  };
  site("carol.test", "carol");
  site("ali.test", "ali");
  ASSERT_EQ(warnings, std::vector<std::string>{});

  // ali's own subdomain: its records in ali's zone.
  site("shop.ali.test", "ali");
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_EQ(zone::testing::digSorted(kDNS, "shop.ali.test", "A"), "198.51.100.7\n");
  EXPECT_EQ(zone::testing::digSorted(kDNS, "shop.ali.test", "MX"), "10 node1.example.net.\n");

  // ali's website inside carol's names: nothing in carol's zone, neither
  // from the website's zone step nor from the mail records.
  warnings.clear();
  state::Domain placed = site("shop.carol.test", "ali");
  EXPECT_EQ(zone::applyMailZoneRecords(ctx, *node, placed), nullptr);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"[kelvra] DNS records of shop.carol.test not added to carol.test: that zone "
                                      "belongs to another account",
                                      "[kelvra] mail records of shop.carol.test not written to carol.test: that zone "
                                      "belongs to another account"}));
  EXPECT_NE(state::LoadDomain("shop.carol.test")->DNS, "local");
  EXPECT_FALSE(api.zoneExists("shop.carol.test"));
  auto carol = api.getZone("carol.test");
  ASSERT_TRUE(carol);
  for (const auto& set : carol->RRsets) EXPECT_FALSE(contains(set.Name, "shop.")) << set.Name << " " << set.Type;
  for (const char* type : {"A", "MX", "TXT"})
    EXPECT_EQ(zone::testing::digSorted(kDNS, "shop.carol.test", type), "") << type;
  EXPECT_EQ(zone::testing::digSorted(kDNS, "carol.test", "A"), "198.51.100.7\n");
}

}  // namespace
}  // namespace kelvra::testing
