// The web-application and MTA-STS templates with fixture data: what each
// host gets, in both HTTP/2 forms of nginx. The daemon test bed runs the same
// output through nginx -t and apachectl configtest.
#include <gtest/gtest.h>

#include "sys/render.hpp"
#include "web/fixtures_testing.hpp"
#include "web/nginx.hpp"

namespace kelvra::web {
namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

// EXPECT rather than ASSERT lets the loop go on, so one run reports every missing line.
void expectHas(const std::string& text, std::initializer_list<const char*> lines) {
  for (const char* l : lines) EXPECT_NE(text.find(l), std::string::npos) << "missing: " << l << "\n" << text;
}

// The counts catch what expectHas cannot, a line that appears too often: if the redirect server
// also carried the content, disable_symlinks would be found 3 times instead of 2.
TEST(Templates, WebappsNginxRedirectsTLSHostsAndCarriesTheContentOnce) {
  std::string out = sys::RenderTemplate("webapps/nginx.conf.tmpl", webappsFixture(true)).value();
  EXPECT_EQ(count(out, "server {"), 3);  // redirect + content for TLS, content for the plain host
  EXPECT_EQ(count(out, "return 301 https://$host$request_uri;"), 1);
  EXPECT_EQ(count(out, "    http2 on;\n"), 1);
  EXPECT_EQ(count(out, "    disable_symlinks if_not_owner;\n"), 2);  // in each content server
  expectHas(out, {"    listen 127.0.0.1:443 ssl;\n", "    ssl_certificate /etc/kelvra/ssl/tls.example/fullchain.pem;\n",
                  "    access_log /var/log/kelvra/webapps/webmail.tls.example.access.log kelvra;\n",
                  "    client_max_body_size 128m;\n", "location ~ ^/kelvra/[a-z-]+\\.php$ {",
                  "fastcgi_read_timeout 60s;", "fastcgi_pass unix:/run/kelvra/php/kelvra-webapps-84.sock;",
                  "^/phpmyadmin/(setup|examples|sql|libraries|templates)(/|$)",
                  "    root /srv/kelvra/webapps/apps/roundcube;\n",
                  "location ~ ^/(data|logs|config|temp|snappymail/v/[0-9.]+/app)(/|$) {",
                  "try_files $uri $uri/ /index.php$is_args$args;", "location ~ /\\.(?!well-known) {"});
  // The host without webmail answers 404 at its root.
  EXPECT_EQ(count(out, "location = / {\n        return 404;"), 1);

  // The same fixture for an nginx before 1.25.1, which does not know the "http2 on;" directive:
  // HTTP/2 must then be a flag on the TLS listen line.
  std::string old = sys::RenderTemplate("webapps/nginx.conf.tmpl", webappsFixture(false)).value();
  EXPECT_EQ(count(old, "http2 on;"), 0);
  EXPECT_EQ(count(old, "    listen 127.0.0.1:443 ssl http2;\n"), 1);
}

TEST(Templates, WebappsApacheHasARedirectHostForTLSAndTheFirewallSwitch) {
  webapps::webappsVhostValues v = webappsFixture(false);
  std::string out = sys::RenderTemplate("webapps/apache.conf.tmpl", v).value();
  EXPECT_EQ(count(out, "<VirtualHost "), 3);
  EXPECT_EQ(count(out, "SecRuleEngine"), 0);
  // The redirect spares the ACME challenge path, so HTTP validation still finds its files on port
  // 80. The body limit is in bytes here: 128 * 1024 * 1024 = 134217728, the same as nginx's 128m.
  expectHas(out, {"<VirtualHost 127.0.0.1:443>", "RedirectMatch ^/(?!\\.well-known/acme-challenge/)(.*)$ https://webmail.tls.example/$1",
                  "SetHandler \"proxy:unix:/run/kelvra/php/kelvra-webapps-84.sock|fcgi://localhost\"",
                  "Options -Indexes +SymLinksIfOwnerMatch", "    LimitRequestBody 134217728\n",
                  "ErrorLog /var/log/kelvra/webapps/webmail.plain.example.apache.error.log",
                  "CustomLog /var/log/kelvra/webapps/webmail.plain.example.apache.access.log combined"});
  // Off by default (0 above); once switched, two of the three hosts are expected to carry the
  // line.
  v.WAFOff = true;
  EXPECT_EQ(count(sys::RenderTemplate("webapps/apache.conf.tmpl", v).value(), "    SecRuleEngine Off\n"), 2);
}

// Senders fetch the policy from a fixed well-known path, so both servers are checked for that path
// and for the plain text type.
TEST(Templates, MTASTSHostsServeOnlyThePolicy) {
  std::string out = sys::RenderTemplate("mtasts/nginx.conf.tmpl", mtaStsFixtureData(true)).value();
  EXPECT_EQ(count(out, "server {"), 3);
  expectHas(out, {"location = /.well-known/mta-sts.txt {", "root /var/lib/kelvra/mta-sts/tls.example;",
                  "add_header Cache-Control \"max-age=3600\";", "default_type text/plain;",
                  "access_log /var/log/kelvra/mta-sts/plain.example.access.log kelvra;"});
  // nginx appends the request path to its root while Apache's Alias names the file in full; both
  // must lead to the same policy file below mta-sts/tls.example.
  std::string apache = sys::RenderTemplate("mtasts/apache.conf.tmpl", mtaStsFixtureData(false)).value();
  EXPECT_EQ(count(apache, "<VirtualHost "), 3);
  expectHas(apache, {"Alias /.well-known/mta-sts.txt /var/lib/kelvra/mta-sts/tls.example/.well-known/mta-sts.txt",
                     "ForceType text/plain", "RedirectMatch 404 ^/(?!\\.well-known/)",
                     "ErrorLog /var/log/kelvra/mta-sts/tls.example.apache.error.log"});
}

TEST(Templates, NginxReleasesAndTheirHTTP2Form) {
  EXPECT_EQ(parseNginxVersion("nginx version: nginx/1.22.1\n"), "1.22.1");
  EXPECT_EQ(parseNginxVersion("nginx version: nginx/1.28.0 (Ubuntu)\n"), "1.28.0");
  EXPECT_EQ(parseNginxVersion("something else"), "");
  struct {
    const char* version;
    bool directive;
  } cases[] = {{"1.22.1", false}, {"1.25.0", false}, {"1.25.1", true}, {"1.28.0", true}, {"2.0", true}, {"", true}};
  for (auto c : cases) EXPECT_EQ(http2Directive(c.version), c.directive) << c.version;
}

}  // namespace
}  // namespace kelvra::web
