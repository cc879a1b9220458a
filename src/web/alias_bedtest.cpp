// An alias end to end in the daemon test bed, on a node with the dns and web
// roles: the node's own PowerDNS (on MariaDB), nginx with the account's
// php-fpm 8.2 pool, and pebble as the ACME CA, which asks that PowerDNS for
// every name and validates HTTP-01 through nginx on port 80. The machine's
// resolver is the same PowerDNS, so a name resolves here once its zone does.
// `kelvctl domain alias add` creates the alias's zone, waits for the name,
// re-issues the site's certificate with it, and nginx serves the site under
// the new name over HTTPS. The node's address is 127.0.0.5 (PowerDNS binds
// 127.0.0.1 besides). The bed is offline: its package source is the main
// job's (Bed::UseOfflinePackages).
#include <gtest/gtest.h>

#include "ssl/pebble_testing.hpp"
#include "testsupport/ask_again.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kSite = "bakery.test";
constexpr const char* kAlias = "bakery-shop.test";

const char* kAliasNode = R"(set -e
systemctl start mariadb
rm -f /etc/nginx/sites-enabled/default
install -d -m 0755 /var/lib/kelvra
cat > /etc/kelvra-test/pebble-alias.json <<'J'
{"pebble": {"listenAddress": "127.0.0.1:14003", "managementListenAddress": "127.0.0.1:15003",
 "certificate": "/etc/kelvra-test/srv.pem", "privateKey": "/etc/kelvra-test/srv.key",
 "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
J
printf 'nameserver 127.0.0.1\n' > /etc/kelvra-test/resolv-alias.conf
touch /etc/resolv.conf
mount --bind /etc/kelvra-test/resolv-alias.conf /etc/resolv.conf
)";

class AliasBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    BedResult packages = b.UseOfflinePackages();
    ASSERT_EQ(packages.status, 0) << packages.out << packages.err;
    EnsurePebbleBed();
    BedResult r = b.Sh(kAliasNode);
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("mariadb");
    StartPebble("kelvra-pebble-alias", "pebble-alias.json", 15003, "", "127.0.0.1:53");
    // A primary with the nameservers its new zones name.
    b.WriteFile("/etc/kelvra/dns.yaml", "mode: primary\nnameservers:\n  - ns1.bed.test\n  - ns2.bed.test\n");
    // The journal-reading sshd jail is off: the bed's fail2ban lacks python3-systemd.
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: node.bed.test\nroles:\n  - dns\n  - web\nwebserver: nginx\nipv4: 127.0.0.5\n"
                "ips:\n  - address: 127.0.0.5\n    type: shared\ndefault_php: \"82\"\nacme_email: \"ops@bed.test\"\n"
                "test_fleet: true\nacme:\n  profile: internal\n  internal_directory: https://localhost:14003/dir\n"
                "  hostname_cert: \"off\"\nupdates:\n  repo:\n    url: " +
                    std::string(Bed::kOfflineRepo) + "\nfirewall:\n  watch:\n    disabled: [sshd]\n");
    r = b.Exec({b.Kelvctl(), "account", "add", "ada"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns");
    r = b.Exec({b.Kelvctl(), "domain", "add", kSite, "--account", "ada"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns") << b.Diagnose("nginx");
    b.WriteFile(std::string("/home/ada/domains/") + kSite + "/public_html/which.txt", "the bakery\n");
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Exec({b.Kelvctl(), "domain", "remove", kSite, "--purge"});
    b.Exec({b.Kelvctl(), "account", "remove", "ada"});
    b.Sh("umount /etc/resolv.conf; systemctl stop kelvra-pebble-alias pdns fail2ban; "
         "rm -f /etc/kelvra/node.yaml /etc/kelvra/dns.yaml");
    b.DropOfflinePackages();
  }
  Bed& bed() { return Bed::Shared(); }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
};

TEST_F(AliasBed, AnAliasAnswersInPowerDNSJoinsTheCertificateAndIsServedOverHTTPS) {
  BedResult add = kelvctl({"domain", "alias", "add", kSite, kAlias});
  ASSERT_EQ(add.status, 0) << add.out << add.err << bed().Diagnose("kelvra-pebble-alias");
  EXPECT_NE(add.out.find(std::string("[kelvra] ") + kAlias + " is now an alias of " + kSite + "\n"), std::string::npos)
      << add.out;
  EXPECT_EQ((add.out + add.err).find("does not answer here yet"), std::string::npos) << add.out << add.err;
  EXPECT_EQ(add.err.find("was not re-issued"), std::string::npos) << add.err;

  // The alias's own zone, served by the node's PowerDNS.
  EXPECT_EQ(bed().Exec({"dig", "+short", "+norecurse", "@127.0.0.1", kAlias, "A"}).out, "127.0.0.5\n");
  EXPECT_EQ(bed().Exec({"dig", "+short", "+norecurse", "@127.0.0.1", kAlias, "SOA"}).status, 0);
  EXPECT_NE(bed().Exec({"dig", "+norecurse", "@127.0.0.1", kAlias, "SOA"}).out.find("flags: qr aa"), std::string::npos)
      << "authoritative";

  // The site's certificate carries both names, from pebble.
  std::string cert = std::string("/etc/kelvra/ssl/") + kSite + "/fullchain.pem";
  std::string sans = bed().Sh("openssl x509 -in " + cert + " -noout -ext subjectAltName").out;
  EXPECT_NE(sans.find(std::string("DNS:") + kSite), std::string::npos) << sans;
  EXPECT_NE(sans.find(std::string("DNS:") + kAlias), std::string::npos) << sans;

  // nginx serves the site under the alias over HTTPS, trusted through
  // pebble's root alone, once the reload that took the certificate has
  // reached its workers (the old ones still hold the certificate without
  // the alias).
  BedResult root = bed().Sh("curl -sf -o /etc/kelvra-test/pebble-alias-root.pem https://localhost:15003/roots/0");
  ASSERT_EQ(root.status, 0) << root.err;
  BedResult page = AskAgain(
      [&] {
        return bed().Exec({"curl", "-sS", "--max-time", "10", "--cacert", "/etc/kelvra-test/pebble-alias-root.pem",
                           "--resolve", std::string(kAlias) + ":443:127.0.0.5", "-w", "\n%{http_code}",
                           std::string("https://") + kAlias + "/which.txt"});
      },
      [](const BedResult& r) { return r.out == "the bakery\n\n200"; });
  EXPECT_EQ(page.out, "the bakery\n\n200") << page.err << bed().Diagnose("nginx");

  BedResult list = kelvctl({"domain", "alias", "list", kSite, "--json"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_NE(list.out.find("\"ssl\": \"active\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"zone\": true"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace kelvra::testing
