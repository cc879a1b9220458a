// Websites end to end in the daemon test bed: the shipped kelvctl adds an
// account and a website on a web and mail node, the node-wide reconcile
// renders nginx and the account's php-fpm 8.2 pool, Rspamd's own key
// generator makes the DKIM key, and the site answers on loopback; removal
// takes it all away again. /etc/hosts points the names at the node.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class DomainBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    // The mail role's reconcile keeps its database in MariaDB and the spam filter's state in Redis.
    ASSERT_EQ(b.Sh("systemctl start mariadb redis-server && "
                   "rm -f /etc/nginx/sites-enabled/default && install -d -m 0755 /var/lib/kelvra && "
                   "cp /etc/hosts /etc/hosts.orig && echo '127.0.0.1 shop.test www.shop.test' >> /etc/hosts")
                  .status,
              0);
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\n  - mail\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
    BedResult r = b.Exec({b.Kelvctl(), "account", "add", "bob"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Exec({b.Kelvctl(), "account", "remove", "bob"});
    b.Sh("mv /etc/hosts.orig /etc/hosts; rm -f /etc/kelvra/node.yaml");
  }

  Bed& bed() { return Bed::Shared(); }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  BedResult get(const std::string& url) {
    return bed().HostNet({"curl", "-sS", "--max-time", "10", "--resolve", "shop.test:80:127.0.0.1", "--resolve",
                          "www.shop.test:80:127.0.0.1", "-w", "\n%{http_code}", url});
  }
};

TEST_F(DomainBed, AddedWebsiteIsServedAndRemovedAgain) {
  BedResult add = kelvctl({"domain", "add", "shop.test", "--account", "bob"});
  ASSERT_EQ(add.status, 0) << add.out << add.err << bed().Diagnose("nginx.service");
  EXPECT_NE(add.out.find("[kelvra] domain shop.test created for account bob (PHP 8.2)\n"), std::string::npos)
      << add.out;
  EXPECT_NE(add.out.find("[kelvra] local mail delivery enabled — DNS records: kelvctl mail records shop.test\n"),
            std::string::npos)
      << add.out;
  EXPECT_NE(add.err.find("[kelvra] SSL issuance failed (site is up on http): "), std::string::npos) << add.err;

  // The record, with the www alias because it points here.
  EXPECT_EQ(bed().Sh("grep -A1 '^aliases:' /etc/kelvra/domains/shop.test.yaml").out, "aliases:\n    - www.shop.test\n");
  // Rspamd's generator made the key; the key is Rspamd's to read only.
  EXPECT_EQ(bed().Sh("stat -c '%U:%G %a' /etc/kelvra/dkim/shop.test /etc/kelvra/dkim/shop.test/kelvra.key").out,
            "root:_rspamd 750\nroot:_rspamd 640\n");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/dkim/shop.test/kelvra.txt").find("v=DKIM1; k=rsa;"), std::string::npos);
  EXPECT_EQ(bed().Sh("stat -c %U /home/bob/domains/shop.test/public_html/index.html").out, "bob\n");

  // The placeholder through nginx under both names, PHP through the pool.
  BedResult page = get("http://shop.test/");
  EXPECT_TRUE(page.out.ends_with("\n200")) << page.out << page.err;
  EXPECT_NE(page.out.find("<html"), std::string::npos);
  EXPECT_TRUE(get("http://www.shop.test/").out.ends_with("\n200"));
  bed().WriteFile("/home/bob/domains/shop.test/public_html/six.php", "<?php echo 6 * 7, ' ', posix_getpwuid(posix_geteuid())['name'];");
  BedResult php = get("http://shop.test/six.php");
  EXPECT_EQ(php.out, "42 bob\n200") << php.err << bed().Diagnose("kelvra-php82-fpm-bob.service");

  BedResult list = kelvctl({"domain", "list"});
  EXPECT_EQ(list.out,
            "DOMAIN                           ACCOUNT          PHP    SSL\n"
            "shop.test                        bob              8.2    -\n");
  BedResult json = kelvctl({"domain", "list", "--json"});
  EXPECT_NE(json.out.find(R"("aliases": [)"), std::string::npos) << json.out;

  BedResult again = kelvctl({"domain", "add", "shop.test", "--account", "bob"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("domain \"shop.test\" already exists"), std::string::npos) << again.err;

  BedResult rm = kelvctl({"domain", "remove", "shop.test", "--purge"});
  ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
  EXPECT_NE(rm.out.find("[kelvra] domain shop.test removed"), std::string::npos) << rm.out;
  EXPECT_EQ(bed().Sh("ls -d /etc/kelvra/domains/shop.test.yaml /etc/kelvra/dkim/shop.test /home/bob/domains/shop.test "
                     "/etc/kelvra/rendered/nginx/shop.test.conf 2>/dev/null")
                .out,
            "");
  // nginx no longer knows the name: its catch-all closes the connection.
  EXPECT_EQ(get("http://shop.test/").status, 52);
  EXPECT_EQ(kelvctl({"domain", "list"}).out, "no domains\n");
}

// One account's website of the longest name a website can have (229
// octets, its webmail host 237) and another account's next website: both
// are applied, nginx's test passes with the server-name buckets sized for
// the long name, and both sites answer. One octet more is refused before
// anything is written, and the other account's site is untouched by it.
TEST_F(DomainBed, TheLongestNameHoldsBackNoOtherSite) {
  const std::string l63(63, 'a');
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(29, 'b') + ".test";
  ASSERT_EQ(longest.size(), 229u - 3u);  // ".test" is three octets shorter than ".example"
  const std::string name = longest + "xyz";
  ASSERT_EQ(name.size(), 229u);
  BedResult carol = kelvctl({"account", "add", "carol"});
  ASSERT_EQ(carol.status, 0) << carol.out << carol.err;

  BedResult past = kelvctl({"domain", "add", name + "w", "--account", "bob"});
  EXPECT_NE(past.status, 0);
  EXPECT_NE(past.err.find("a website's name is at most 229 octets"), std::string::npos) << past.err;
  EXPECT_EQ(bed().Sh("ls /etc/kelvra/domains/").out, "");

  BedResult add = kelvctl({"domain", "add", name, "--account", "bob"});
  ASSERT_EQ(add.status, 0) << add.out << add.err << bed().Diagnose("nginx.service");
  BedResult next = kelvctl({"domain", "add", "next.test", "--account", "carol"});
  ASSERT_EQ(next.status, 0) << next.out << next.err << bed().Diagnose("nginx.service");
  EXPECT_EQ(next.err.find("is left out of nginx"), std::string::npos) << next.err;

  BedResult test = bed().Sh("nginx -t 2>&1");
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_NE(bed().ReadFile("/etc/nginx/conf.d/kelvra.conf").find("\nserver_names_hash_bucket_size 256;\n"),
            std::string::npos);
  for (const std::string& host : {std::string("next.test"), name}) {
    BedResult page = bed().HostNet({"curl", "-sS", "--max-time", "10", "--resolve", host + ":80:127.0.0.1", "-o",
                                    "/dev/null", "-w", "%{http_code}", "http://" + host + "/"});
    EXPECT_EQ(page.out, "200") << host << ": " << page.err;
  }

  for (const std::vector<std::string>& rm : {std::vector<std::string>{"domain", "remove", "next.test", "--purge"},
                                             {"domain", "remove", name, "--purge"},
                                             {"account", "remove", "carol", "--force"}}) {
    BedResult r = kelvctl(rm);
    EXPECT_EQ(r.status, 0) << rm[0] << " " << rm[2] << ": " << r.out << r.err;
  }
}

}  // namespace
}  // namespace kelvra::testing
