#include "web/weblogs.hpp"

#include <gtest/gtest.h>

namespace kelvra::web {
namespace {

// Which site a log file of the directory is: the whole name before the
// server and kind, so a site whose name starts like another's or holds the
// server's words is never taken for the other.
TEST(WebLogs, EveryLogNamesItsSite) {
  std::vector<state::Domain> sites(4);
  sites[0].Name = "bob.test";
  sites[1].Name = "shop.bob.test";
  sites[2].Name = "bob.test.example";
  sites[3].Name = "nginx.access.log.test";
  struct Case {
    std::string entry, site;
  } cases[] = {
      {"bob.test.nginx.access.log", "bob.test"},
      {"bob.test.apache.error.log.1", "bob.test"},
      {"bob.test.nginx.access.log.3.gz", "bob.test"},
      {"shop.bob.test.litespeed.access.log", "shop.bob.test"},
      {"bob.test.example.nginx.error.log", "bob.test.example"},
      {"nginx.access.log.test.nginx.access.log", "nginx.access.log.test"},
      {"gone.test.nginx.access.log", ""},        // a site the node no longer has
      {"bob.test.nginx.access.log.old", ""},     // not a name the servers or logrotate give
      {"bob.test.nginx.debug.log", ""},
      {".nginx.access.log", ""},
      {"bob.test", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(siteOfLog(c.entry, sites), c.site) << c.entry;
}

}  // namespace
}  // namespace kelvra::web
