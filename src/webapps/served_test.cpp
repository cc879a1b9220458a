/*
 * Checks the shared pool's settings and the host list on node records built in memory, with no
 * domains or accounts loaded.
 */
#include "webapps/served.hpp"

#include <gtest/gtest.h>

namespace kelvra::webapps {
namespace {

TEST(Webapps, PoolOfTheSharedApplications) {
  state::NodeState node;
  node.DefaultPHP = "84";
  phpPool p = webappsPool(node);
  EXPECT_EQ(p.Name, "kelvra-webapps");
  EXPECT_EQ(p.Account, "kelvra-webapps");
  EXPECT_EQ(p.Ver, "84");
  EXPECT_EQ(p.Domain, "");
  EXPECT_TRUE(p.Startup.empty());
  EXPECT_TRUE(p.Extensions.empty());
  EXPECT_EQ(p.Settings, (std::map<std::string, std::string>{
                            {"memory_limit", "512M"},
                            {"session.gc_maxlifetime", "86400"},
                            {"upload_max_filesize", "128M"},
                            {"post_max_size", "128M"},
                            {"session.save_path", "/var/lib/kelvra/webapps/sessions"},
                            {"open_basedir", "/srv/kelvra/webapps:/var/lib/kelvra/webapps:/var/log/kelvra/webapps:/tmp:"
                                             "/usr/share/php:/run/mysqld"},
                        }));
  // The applications' own series wins over the node's default, so 83 replaces the 84 seen above.
  node.Webapps.PHP = "83";
  EXPECT_EQ(webappsPool(node).Ver, "83");
}

TEST(Webapps, NoHostServesThemYet) {
  // Both applications are switched on, but no domain is passed and no host name is set, so neither
  // source of hosts adds one.
  state::NodeState node;
  node.Webapps.Webmail = "roundcube";
  node.Webapps.PHPMyAdmin = true;
  EXPECT_FALSE(webappsServed(node));
  EXPECT_TRUE(webappsSites(node, {}, {}).empty());
  // An empty host list is still a success, and the phpMyAdmin flag follows the node's setting, not
  // the number of hosts.
  auto data = webappsVhostData(node, {}, {});
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->Sites.empty());
  EXPECT_TRUE(data->PHPMyAdmin);
}

}  // namespace
}  // namespace kelvra::webapps
