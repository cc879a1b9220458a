// Aliases and document roots with the real nginx of the daemon test bed,
// through the shipped kelvctl on a web node without the dns role: a served
// alias answers the site, a redirect alias answers 301; a document root moves
// only with confirmation, and a move that nginx -t refuses (a custom vhost
// template that breaks one document root) is put back while nginx keeps
// serving the old root.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testsupport/ask_again.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kTemplate = "/etc/kelvra/templates/custom/nginx/vhost.conf.tmpl";

class DocrootBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh("rm -f /etc/nginx/sites-enabled/default && install -d -m 0755 /var/lib/kelvra").status, 0);
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
    BedResult r = b.Exec({b.Kelvctl(), "account", "add", "carl"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = b.Exec({b.Kelvctl(), "domain", "add", "site.test", "--account", "carl", "--no-ssl", "--no-mail"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("nginx.service");
    b.WriteFile("/home/carl/domains/site.test/public_html/index.html", "THE SITE\n");
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Sh(std::string("rm -f ") + kTemplate);
    b.Exec({b.Kelvctl(), "domain", "remove", "site.test"});
    b.Exec({b.Kelvctl(), "account", "remove", "carl"});
    b.Sh("rm -f /etc/kelvra/node.yaml");
  }
  Bed& bed() { return Bed::Shared(); }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // What the host serves once nginx's reload has reached its workers (a
  // reload returns before the old workers are gone): the expected answer
  // within five seconds, else the last one.
  std::string serves(const std::string& host, const std::string& want) {
    return AskAgain([&] { return get(host).out; }, [&](const std::string& out) { return out == want; });
  }
  BedResult get(const std::string& host, const std::string& path = "/") {
    return bed().HostNet({"curl", "-sS", "--max-time", "10", "--resolve", host + ":80:127.0.0.1", "-w",
                          "\n%{http_code} %{redirect_url}", "http://" + host + path});
  }
};

TEST_F(DocrootBed, ServedAndRedirectAliases) {
  BedResult add = kelvctl({"domain", "alias", "add", "site.test", "mirror.test", "--no-ssl"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_NE(add.out.find("[kelvra] mirror.test is now an alias of site.test\n"), std::string::npos) << add.out;
  ASSERT_EQ(kelvctl({"domain", "alias", "add", "site.test", "old.test", "--redirect", "--no-ssl"}).status, 0);

  EXPECT_EQ(serves("mirror.test", "THE SITE\n\n200 "), "THE SITE\n\n200 ");
  // The redirect's reload may still be replacing workers (an empty reply): ask again within five seconds.
  BedResult moved = AskAgain([&] { return get("old.test", "/page?x=1"); },
                                     [](const BedResult& r) { return r.out.ends_with("\n301 http://site.test/page?x=1"); });
  EXPECT_TRUE(moved.out.ends_with("\n301 http://site.test/page?x=1")) << moved.out << moved.err;

  BedResult list = kelvctl({"domain", "alias", "list", "site.test"});
  EXPECT_EQ(list.out,
            "DOMAIN                           ALIAS                            KIND      MAIL  ZONE  SSL\n"
            "site.test                        mirror.test                      alias     on    off   off\n"
            "site.test                        old.test                         redirect  on    off   off\n");
  ASSERT_EQ(kelvctl({"domain", "alias", "remove", "site.test", "old.test"}).status, 0);
  EXPECT_NE(get("old.test").out, "THE SITE\n\n200 ");
}

TEST_F(DocrootBed, MovesAreConfirmedAndARefusedMoveIsPutBack) {
  ASSERT_EQ(bed().Sh("set -e\ninstall -d -o carl -g carl /home/carl/site /home/carl/broken\n"
                     "echo NEW > /home/carl/site/index.html\necho BROKEN > /home/carl/broken/index.html\n")
                .status,
            0);
  const std::string yaml = "/etc/kelvra/domains/site.test.yaml";
  const std::string before = bed().ReadFile(yaml);
  BedResult unconfirmed = kelvctl({"domain", "docroot", "set", "site.test", "--path", "site"});
  EXPECT_NE(unconfirmed.status, 0);
  EXPECT_NE(unconfirmed.err.find("changes what the website serves — run `kelvctl domain docroot preview site.test "
                                 "--path /home/carl/site` and repeat with --confirm"),
            std::string::npos)
      << unconfirmed.err;
  EXPECT_EQ(bed().ReadFile(yaml), before);

  BedResult preview = kelvctl({"domain", "docroot", "preview", "site.test", "--path", "site"});
  EXPECT_NE(preview.out.find("site.test: /home/carl/domains/site.test/public_html -> /home/carl/site\n"),
            std::string::npos)
      << preview.out;
  ASSERT_EQ(kelvctl({"domain", "docroot", "set", "site.test", "--path", "site", "--confirm"}).status, 0);
  EXPECT_EQ(serves("site.test", "NEW\n\n200 "), "NEW\n\n200 ");

  // The administrator's template breaks the configuration of one root only.
  std::ifstream in(std::string(KELVRA_SOURCE_DIR) + "/templates/nginx/vhost.conf.tmpl");
  std::stringstream text;
  text << in.rdbuf();
  std::string tmpl = text.str();
  const std::string anchor = "    root {{.Docroot}};\n";
  ASSERT_NE(tmpl.find(anchor), std::string::npos);
  tmpl.replace(tmpl.find(anchor), anchor.size(),
               anchor + "{{- if eq .Docroot \"/home/carl/broken\"}}\n    bogus_directive on;\n{{- end}}\n");
  bed().WriteFile(kTemplate, tmpl);
  const std::string moved = bed().ReadFile(yaml);

  BedResult refused = kelvctl({"--json", "domain", "docroot", "set", "site.test", "--path", "broken", "--confirm"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("— the document root was put back to /home/carl/site and the website is still serving it"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(bed().ReadFile(yaml), moved);
  // The failing configuration left the site out of nginx for the moment
  // between the two reconciles; the second one reloads it as it was.
  EXPECT_EQ(serves("site.test", "NEW\n\n200 "), "NEW\n\n200 ");

  bed().Sh(std::string("rm -f ") + kTemplate);
  ASSERT_EQ(kelvctl({"domain", "docroot", "revert", "site.test", "--confirm"}).status, 0);
  EXPECT_EQ(serves("site.test", "THE SITE\n\n200 "), "THE SITE\n\n200 ");
  BedResult twice = kelvctl({"domain", "docroot", "revert", "site.test", "--confirm"});
  EXPECT_NE(twice.err.find("has not been changed, so there is nothing to go back to"), std::string::npos) << twice.err;
}

}  // namespace
}  // namespace kelvra::testing
