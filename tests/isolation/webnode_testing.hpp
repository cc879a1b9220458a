// What the suites of tenants on a web node share: the bed made a web node
// (its kernel has no quotas, so quotaon and setquota are recording stand-ins;
// Debian 12's PHP 8.2 is laid out as the product's build /opt/kelvra/php/82),
// the node and site records they write, and the account's own unix user.
#pragma once

#include <string>

#include "testsupport/bed.hpp"

namespace kelvra::testing {

// A site of PHP 8.2 without TLS; `extra` holds further YAML lines.
inline std::string webSiteYAML(const std::string& name, const std::string& account, const std::string& extra = "") {
  return "name: " + name + "\naccount: " + account + "\nphp: \"82\"\nssl: false\n" + extra +
         "created_at: \"2026-01-01T00:00:00Z\"\n";
}

// Quota stand-ins, PHP 8.2 as the product's build, the brand's pages, and no
// default site of nginx's own.
inline BedResult prepareWebBed(Bed& b) {
  b.WriteFile("/usr/local/sbin/quotaon", "#!/bin/sh\necho 'user quota on / (/dev/root) is on'\n", 0755);
  b.WriteFile("/usr/local/sbin/setquota", "#!/bin/sh\nexit 0\n", 0755);
  return b.Sh(std::string("set -e\n") + kBedPHP82Layout +
              "rm -f /etc/nginx/sites-enabled/default\n"
              "install -d -m 0755 /var/lib/kelvra\n"
              "d=/var/lib/kelvra/pages/brands/default; mkdir -p $d\n"
              "echo 'not here' > $d/404.html; echo 'broken' > $d/50x.html; echo 'suspended' > $d/suspended.html\n");
}

// node.yaml of a web node on loopback with `provider`, and `isolation` when
// given.
inline void setWebNode(Bed& b, const std::string& provider, const std::string& isolation = "") {
  b.WriteFile("/etc/kelvra/node.yaml", "hostname: web1.example\nroles:\n  - web\nwebserver: " + provider +
                                           (isolation.empty() ? "" : "\nisolation: " + isolation) +
                                           "\nipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n    type: shared\n"
                                           "default_php: \"82\"\nacme_email: \"\"\n");
}

// A shell script run as the account's own unix user (its SFTP or SSH
// session).
inline BedResult asAccountUser(Bed& b, const std::string& user, const std::string& script) {
  return b.Exec({"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--", "sh", "-c", script});
}

}  // namespace kelvra::testing
