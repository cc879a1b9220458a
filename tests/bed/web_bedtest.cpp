// nginx and php-fpm started by systemd in the bed answer a PHP page, reached
// from the host through the bed's network namespace.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

TEST(BedWeb, NginxServesAPhpPageThroughPhpFpm) {
  Bed& bed = Bed::Shared();
  // Arithmetic and the SAPI name are computed at run time, so the expected "sum=42 sapi=fpm-fcgi"
  // can't match if nginx hands out the PHP source as a plain file or another SAPI runs it.
  bed.WriteFile("/var/www/kb/index.php", "<?php echo 'sum=', 6 * 7, ' sapi=', php_sapi_name(), \"\\n\";\n");
  bed.WriteFile("/etc/nginx/sites-enabled/default",
                "server {\n"
                "  listen 127.0.0.1:80 default_server;\n"
                "  root /var/www/kb;\n"
                "  index index.php;\n"
                "  location ~ \\.php$ {\n"
                "    include snippets/fastcgi-php.conf;\n"
                "    fastcgi_pass unix:/run/php/php8.2-fpm.sock;\n"
                "  }\n"
                "}\n");
  // Parsing the site before any unit starts turns a configuration mistake into nginx's own message
  // instead of a failed service.
  BedResult t = bed.Exec({"nginx", "-t"});
  ASSERT_EQ(t.status, 0) << t.err;
  BedResult up = bed.Exec({"systemctl", "enable", "--now", "php8.2-fpm.service", "nginx.service"});
  ASSERT_EQ(up.status, 0) << up.err << bed.Diagnose("php8.2-fpm.service") << bed.Diagnose("nginx.service");

  // An active unit may not be accepting connections at once, so a refused connection counts as
  // retryable here; each attempt has ten seconds.
  BedResult page = bed.HostNet({"curl", "-sS", "--max-time", "10", "--retry", "20", "--retry-delay", "0",
                                "--retry-connrefused", "http://127.0.0.1/index.php"});
  EXPECT_EQ(page.out, "sum=42 sapi=fpm-fcgi\n") << page.err << bed.Diagnose("nginx.service")
                                               << bed.Diagnose("php8.2-fpm.service");
  // systemctl prints one state per unit in argument order, so both lines must read "active".
  EXPECT_EQ(bed.Exec({"systemctl", "is-active", "nginx.service", "php8.2-fpm.service"}).out, "active\nactive\n");

  // reload-or-restart after a change is what the web suites do all day.
  bed.WriteFile("/var/www/kb/index.php", "<?php echo 'reloaded', \"\\n\";\n");
  ASSERT_EQ(bed.Exec({"systemctl", "reload-or-restart", "nginx.service", "php8.2-fpm.service"}).status, 0)
      << bed.Diagnose("nginx.service");
  // The body is compared whole, so a leftover of the first page would fail the test.
  page = bed.HostNet({"curl", "-sS", "--max-time", "10", "--retry", "20", "--retry-delay", "0",
                      "--retry-connrefused", "http://127.0.0.1/index.php"});
  EXPECT_EQ(page.out, "reloaded\n") << page.err;
}

}  // namespace
}  // namespace kelvra::testing
