/*
 * Checks the effective settings and the serving decision against placeholder PHP builds. Each test
 * creates its ScopedRoot before installBuilds, which writes through paths::At, and then queries
 * node records made by nodeWith.
 */
#include "webapps/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::webapps {
namespace {

// The distribution's PHP 8.2 FPM, the node's own 8.3 FPM, and LiteSpeed's 8.4.
void installBuilds() {
  // Empty files are enough here, as webappsDefaultPHP asks only whether the path exists.
  for (std::string p : {"/usr/sbin/php-fpm8.2", "/opt/kelvra/php/83/sbin/php-fpm", "/opt/kelvra/lsphp/84/bin/lsphp"}) {
    std::filesystem::create_directories(std::filesystem::path(paths::At(p)).parent_path());
    std::ofstream(paths::At(p)) << "";
  }
}

// DefaultPHP is fixed at "82", so an empty php argument selects series 82, which installBuilds
// provides for FPM but not for lsphp.
state::NodeState nodeWith(std::string webserver, std::string php, std::string webmail, bool pma) {
  state::NodeState n;
  n.Webserver = std::move(webserver);
  n.DefaultPHP = "82";
  n.Webapps.PHP = std::move(php);
  n.Webapps.Webmail = std::move(webmail);
  n.Webapps.PHPMyAdmin = pma;
  return n;
}

TEST(WebappsSettings, EffectiveValues) {
  testing::ScopedRoot root;
  installBuilds();
  state::NodeState n = nodeWith("nginx", "", "", false);
  EXPECT_EQ(webappsSeries(n), "82");
  EXPECT_EQ(webappsSAPI(n), "fpm");
  EXPECT_EQ(webappsPackage(n, "83"), "kelvra-php83");
  EXPECT_EQ(webappsSessionHours(n), 12);
  EXPECT_EQ(webappsIPCheck(n), "loose");
  // Series 82 and 83 are both present; 83 wins by the preference order, although the node's own
  // default is 82.
  EXPECT_EQ(webappsDefaultPHP(n), "83");
  EXPECT_EQ(webappsInterpreter(n).Binary, "/usr/sbin/php-fpm8.2");
  // An explicit series without a build gives an empty entry; the lookup does not fall back to
  // DefaultPHP.
  n.Webapps.PHP = "81";
  EXPECT_EQ(webappsInterpreter(n).Binary, "");
  // A negative number of hours counts as unset, just like 0.
  n.Webapps.SessionHours = -3;
  n.Webapps.SSOIPCheck = "tight";
  EXPECT_EQ(webappsSessionHours(n), 12);
  EXPECT_EQ(webappsIPCheck(n), "loose");
  n.Webapps.SessionHours = 5;
  n.Webapps.SSOIPCheck = "strict";
  EXPECT_EQ(webappsSessionHours(n), 5);
  EXPECT_EQ(webappsIPCheck(n), "strict");

  n = nodeWith("litespeed", "", "", false);
  EXPECT_EQ(webappsSAPI(n), "lsphp");
  EXPECT_EQ(webappsPackage(n, "84"), "kelvra-lsphp84");
  // The FPM builds of 83 and 82 do not count under lsphp, so the search passes 83, 82 and 81
  // before it stops at 84.
  EXPECT_EQ(webappsDefaultPHP(n), "84");
}

TEST(WebappsSettings, ServedAndWhyNot) {
  testing::ScopedRoot root;
  installBuilds();
  struct Case {
    state::NodeState node;
    bool served;
    std::string reason;
  } cases[] = {
      {nodeWith("nginx", "", "", false), false, ""},
      {nodeWith("nginx", "", "roundcube", false), true, ""},
      {nodeWith("nginx_apache", "", "", true), true, ""},
      // Under FPM a series that is not installed does not stop the serving.
      {nodeWith("apache", "85", "snappymail", false), true, ""},
      {nodeWith("litespeed", "84", "", true), true, ""},
      {nodeWith("litespeed", "83", "", true), false,
       "PHP 83 is not installed for the SAPI the litespeed provider drives; install kelvra-lsphp83"},
      {nodeWith("caddy", "", "roundcube", false), false,
       "the caddy provider does not render the webapps vhost; nothing is served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.Webserver + " " + c.node.Webapps.PHP);
    EXPECT_EQ(webappsServed(c.node), c.served);
    std::vector<std::string> want;
    // An empty reason stands for an empty list, as in the first case, where the node is unserved
    // merely because nothing is switched on. Comparing whole vectors also catches a surplus
    // reason.
    if (!c.reason.empty()) want.push_back(c.reason);
    EXPECT_EQ(webappsUnservedReasons(c.node), want);
  }
}

}  // namespace
}  // namespace kelvra::webapps
