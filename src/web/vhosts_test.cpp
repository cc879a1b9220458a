// Site virtual hosts against golden files (testdata/vhosts), and what a run
// of the renderer writes.
#include "web/vhosts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"
#include "web/golden_testing.hpp"
#include "web/vhost_fixtures_testing.hpp"

namespace kelvra::web {
namespace {


void compare(const std::string& name, const std::string& text) { compareGolden("vhosts", name, text); }

// Each case is compared on the sides its provider uses, so nginx_apache, which equals neither
// excluded name, is compared on both. The golden name leaves the provider out: tls-redirect under
// nginx and under apache uses two separate files, but a hybrid case of the same name would be held
// against both of them and so needs a name of its own.
TEST(Vhosts, GoldenFiles) {
  for (const vhostCase& c : vhostCases()) {
    SCOPED_TRACE(c.name + " " + c.provider);
    vhostTexts t = renderVhostCase(c, true);
    ASSERT_FALSE(t.err) << t.err.Message();
    if (c.provider != "apache") compare(c.name + ".nginx.conf", t.nginx);
    if (c.provider != "nginx") compare(c.name + ".apache.conf", t.apache);
  }
}

TEST(Vhosts, TheNamesAndBlocksOfEachCase) {
  // An unknown name or provider yields empty texts. Checks that something is present then fail,
  // but checks that something is absent would pass, so those need a positive check on the same
  // text beside them.
  auto find = [](const std::string& name, const std::string& provider) {
    for (const vhostCase& c : vhostCases())
      if (c.name == name && c.provider == provider) return renderVhostCase(c, true);
    return vhostTexts{};
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  };
  vhostTexts t = find("tls-redirect", "nginx");
  EXPECT_NE(t.nginx.find("server_name shop.example www.shop.example;"), std::string::npos);
  EXPECT_NE(t.nginx.find("server_name old.example;"), std::string::npos);
  EXPECT_NE(t.nginx.find("return 301 https://shop.example$request_uri;"), std::string::npos);

  t = find("tls-redirect", "apache");
  // Two names, the site and its redirecting alias, on two ports.
  ASSERT_EQ(count(t.apache, "<VirtualHost "), 4u);
  size_t a = t.apache.find("<VirtualHost 127.0.0.1:80>\n    ServerName shop.example");
  size_t b = t.apache.find("<VirtualHost 127.0.0.1:80>\n    ServerName old.example");
  size_t c = t.apache.find("<VirtualHost 127.0.0.1:443>\n    ServerName shop.example");
  size_t d = t.apache.find("<VirtualHost 127.0.0.1:443>\n    ServerName old.example");
  // npos is the largest size_t, so this rising chain with d found proves that all four were found.
  // Order matters to Apache: the first virtual host of an address and port also answers names that
  // match none, so the site has to come before its alias.
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << t.apache;
  EXPECT_EQ(count(t.apache, "SSLEngine on"), 2u);

  t = find("suspended", "nginx");
  EXPECT_EQ(count(t.nginx, "server {"), 1u);
  EXPECT_NE(t.nginx.find("server_name shop.example www.shop.example old.example;"), std::string::npos);
  // Without "always" nginx adds the header only to certain success and redirect statuses, and a
  // 503 would go out without it.
  EXPECT_NE(t.nginx.find("add_header Retry-After \"3600\" always;"), std::string::npos);
  EXPECT_EQ(count(find("suspended", "apache").apache, "<VirtualHost "), 2u);

  EXPECT_NE(find("wildcard", "nginx").nginx.find("server_name wild.example *.wild.example;"), std::string::npos);

  t = find("protected", "nginx");
  size_t server = t.nginx.find("    auth_basic \"Members\";");
  // Locations inherit the server's auth_basic, so the challenge folder has to switch it off, or a
  // certificate authority's request would get a 401.
  size_t acme = t.nginx.find("location /.well-known/acme-challenge/ {\n        root /var/lib/kelvra/acme;\n        auth_basic off;");
  EXPECT_TRUE(server != std::string::npos && acme != std::string::npos && server < acme) << t.nginx;
  // With ^~ nginx tries no regular-expression location of the server once this prefix is chosen,
  // so none can answer for the folder without its password.
  EXPECT_NE(t.nginx.find("location ^~ \"/admin/\" {\n        auth_basic \"Admin area\";"), std::string::npos);
  t = find("protected", "apache");
  size_t admin = t.apache.find("<Directory \"/home/alice/domains/guarded.example/public_html/admin\">");
  // The closing quote right after public_html keeps this search from matching the admin section.
  size_t whole = t.apache.find("<Directory \"/home/alice/domains/guarded.example/public_html\">");
  EXPECT_TRUE(admin != std::string::npos && whole != std::string::npos && admin < whole) << t.apache;

  // Folder names that would end or extend a directive are quoted values;
  // the realm stored by hand lost what would end its string.
  t = find("protected-odd", "nginx");
  EXPECT_NE(t.nginx.find("    location ^~ \"/x;{}$#y/\" {\n        auth_basic \"Restricted area\";"), std::string::npos)
      << t.nginx;
  EXPECT_NE(t.nginx.find("    location ^~ \"/members only/\" {\n        auth_basic \"Say hi  host\";"),
            std::string::npos)
      << t.nginx;
  t = find("protected-odd-hybrid", "nginx_apache");
  // The five odd characters between x and y become one underscore in the password file's name. The
  // text after the dash is left to the golden file.
  EXPECT_NE(t.apache.find("    <Directory \"/home/alice/domains/odd.example/public_html/x;{}$#y\">\n"
                          "        AuthType Basic\n        AuthName \"Restricted area\"\n"
                          "        AuthUserFile \"/home/alice/.kelvra/protected/odd.example/x_y-"),
            std::string::npos)
      << t.apache;

  t = find("hybrid", "nginx_apache");
  EXPECT_EQ(count(t.apache, "<VirtualHost 127.0.0.80:81>"), 2u);
  // TLS ends at nginx here, so Apache has no certificate and learns of HTTPS from the forwarded
  // header.
  EXPECT_EQ(t.apache.find("SSLEngine"), std::string::npos);
  EXPECT_NE(t.apache.find("SetEnvIf X-Forwarded-Proto https HTTPS=on"), std::string::npos);
  EXPECT_NE(t.nginx.find("ssl_certificate /etc/kelvra/ssl/shop.example/fullchain.pem;"), std::string::npos);
  EXPECT_NE(t.nginx.find("proxy_pass http://127.0.0.80:81;"), std::string::npos);
}

TEST(Vhosts, OlderNginxTakesHTTP2OnTheListenLine) {
  // The case is picked by position, so it must remain one with TLS on nginx if the table is
  // reordered. An nginx that doesn't know the http2 directive would refuse the whole
  // configuration.
  vhostTexts t = renderVhostCase(vhostCases()[1], false);
  EXPECT_EQ(t.nginx.find("http2 on;"), std::string::npos);
  EXPECT_NE(t.nginx.find("    listen 127.0.0.1:443 ssl http2;\n"), std::string::npos) << t.nginx;
}

TEST(Vhosts, TheRendererWritesOnChangeAndWarnsOfForeignAddresses) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  std::vector<std::string> warnings;
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  state::NodeState node = vhostNode("nginx_apache");
  state::Domain site = vhostSite("a.example", false);
  site.IPv4 = "203.0.113.9";
  state::Account a;
  a.Username = "alice";
  a.State = "active";
  AccountTable table = {{"alice", a}};
  Sites servable = {site};
  Bindings bindings(node, table, servable);
  sys::WriteBatch files;
  VhostChanges c = renderSiteVhosts(ctx, node, site, servable, table, sidesOf("nginx_apache"), bindings, true, files);
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(files.Finish());
  EXPECT_TRUE(c.nginx && c.apache);
  // Comparing the whole list also proves that one run warns once, though it renders two files.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "[kelvra] warning: a.example is assigned to 203.0.113.9, which is not one of this node's "
                          "addresses.\n         The site falls back to the shared pool. Fix with: kelvctl ip assign "
                          "a.example --ip <address>"});
  EXPECT_NE(testing::ReadFile(paths::At("/etc/kelvra/rendered/nginx/a.example.conf")), "");
  // The same input again: neither side may report a change, since the text on disk is already
  // right.
  c = renderSiteVhosts(ctx, node, site, servable, table, sidesOf("nginx_apache"), bindings, true, files);
  EXPECT_FALSE(c.nginx || c.apache || c.err);
  // A site of a missing account gets nothing.
  site.Account = "ghost";
  // A new name, so that the a.example file written above can't affect the check below.
  site.Name = "b.example";
  c = renderSiteVhosts(ctx, node, site, servable, table, sidesOf("nginx"), bindings, true, files);
  // Finish runs last, so anything wrongly queued would reach the disk before the read below.
  EXPECT_FALSE(c.nginx || c.err || files.Finish());
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/rendered/nginx/b.example.conf")), "");
}

}  // namespace
}  // namespace kelvra::web
