// What a bed needs before kelvctl adds hosting accounts and sites there:
// the bed's kernel has no quotas, so quotaon and setquota are recording
// stand-ins; Debian 12's PHP 8.2 is laid out as the product's build
// /opt/kelvra/php/82; nginx's own default site is gone and the default
// brand has its error pages.
#pragma once

#include <string>

#include "testsupport/bed.hpp"

namespace kelvra::testing {

// The exit status of the preparation (0 when done).
inline int prepareHostingBed(Bed& b) {
  b.WriteFile("/usr/local/sbin/quotaon", "#!/bin/sh\necho 'user quota on / (/dev/root) is on'\n", 0755);
  b.WriteFile("/usr/local/sbin/setquota", "#!/bin/sh\nexit 0\n", 0755);
  return b
      .Sh(std::string("set -e\n") + kBedPHP82Layout +
          "rm -f /etc/nginx/sites-enabled/default\n"
          "install -d -m 0755 /var/lib/kelvra\n"
          "d=/var/lib/kelvra/pages/brands/default; mkdir -p $d\n"
          "echo 'not here' > $d/404.html; echo 'broken' > $d/50x.html; echo 'suspended' > $d/suspended.html\n")
      .status;
}

}  // namespace kelvra::testing
