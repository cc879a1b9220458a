// Test-only: fixture data for the web-application and MTA-STS templates,
// one host with TLS and one without. Never included by shipped code.
#pragma once

#include "mailsec/mtasts.hpp"
#include "webapps/served.hpp"

namespace kelvra::web {

// The two path members keep their defaults in the fixture built below, which sets just the sites
// and the HTTP/2 switch.
struct mtaStsFixture {
  std::vector<mailsec::mtaStsSite> Sites;
  std::string LogDir = "/var/log/kelvra";
  std::string ACMEWebroot = "/var/lib/kelvra/acme";
  bool HTTP2Directive = false;
};
KV_RECORD(mtaStsFixture, KV_FIELD(Sites, ""), KV_FIELD(LogDir, ""), KV_FIELD(ACMEWebroot, ""),
          KV_FIELD(HTTP2Directive, ""));

inline webapps::webappsVhostValues webappsFixture(bool http2Directive) {
  webapps::webappsVhostValues v;
  // Positional values: they must follow the declared member order of the site type, so a member
  // inserted there shifts the later ones. The host without TLS still carries a "443 ssl" listen
  // value, so a template has to go by the flag and not by whether the list is empty.
  v.Sites = {
      {"tls.example", "webmail.tls.example", "roundcube", "/srv/kelvra/webapps/apps/roundcube", true,
       "/etc/kelvra/ssl/tls.example", {"127.0.0.1:80"}, {"127.0.0.1:443 ssl"}, "127.0.0.1:80", "127.0.0.1:443"},
      {"plain.example", "webmail.plain.example", "", "", false, "/etc/kelvra/ssl/plain.example", {"127.0.0.1:80"},
       {"127.0.0.1:443 ssl"}, "127.0.0.1:80", "127.0.0.1:443"},
  };
  v.PHPMyAdmin = true;
  v.PHPSocket = "/run/kelvra/php/kelvra-webapps-84.sock";
  v.LogDir = "/var/log/kelvra";
  v.ACMEWebroot = "/var/lib/kelvra/acme";
  v.MaxUploadMB = 128;
  // MaxUploadMB in bytes, 128 * 1024 * 1024 = 134217728; change the two together.
  v.MaxUploadBytes = 134217728;
  v.AppsDir = "/srv/kelvra/webapps/apps";
  // Inside the brackets the dot is a literal one, so a versioned path such as
  // "snappymail/v/2.1/app" matches.
  v.PrivateRe = "(data|logs|config|temp|snappymail/v/[0-9.]+/app)";
  v.HTTP2Directive = http2Directive;
  return v;
}

inline mtaStsFixture mtaStsFixtureData(bool http2Directive) {
  mtaStsFixture v;
  v.Sites = {
      {"tls.example", "mta-sts.tls.example", "/var/lib/kelvra/mta-sts/tls.example", "/etc/kelvra/ssl/tls.example", true,
       {"127.0.0.1:80"}, {"127.0.0.1:443 ssl"}, "127.0.0.1:80", "127.0.0.1:443"},
      {"plain.example", "mta-sts.plain.example", "/var/lib/kelvra/mta-sts/plain.example",
       "/etc/kelvra/ssl/plain.example", false, {"127.0.0.1:80"}, {"127.0.0.1:443 ssl"}, "127.0.0.1:80",
       "127.0.0.1:443"},
  };
  v.HTTP2Directive = http2Directive;
  return v;
}

}  // namespace kelvra::web
