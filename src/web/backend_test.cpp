// The firewall's door in front of Apache behind nginx: only on an
// nginx_apache node whose firewall is nftables, for root and nginx's user.
#include "web/backend.hpp"

#include <gtest/gtest.h>

#include "sys/account.hpp"

namespace kelvra::web {
namespace {

TEST(ApacheBackend, TheDoorStandsOnlyBehindNginxWithNftables) {
  auto www = sys::userIDs("www-data");
  ASSERT_TRUE(www) << "Debian's base-passwd makes www-data";
  struct Case {
    std::string webserver, provider;
    bool door;
  } cases[] = {
      {"nginx_apache", "", true},        {"nginx_apache", "nftables", true}, {"nginx_apache", "cpguard", false},
      {"nginx", "nftables", false},      {"apache", "", false},              {"litespeed", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.webserver + "/" + c.provider);
    state::NodeState node;
    node.Webserver = c.webserver;
    node.Firewall.Provider = c.provider;
    auto door = apacheBackendDoorFor(node);
    ASSERT_EQ(door.has_value(), c.door);
    if (!door) continue;
    EXPECT_EQ(door->Address, "127.0.0.80");
    EXPECT_EQ(door->UIDs, (std::vector<int64_t>{0, www->uid}));
  }
  EXPECT_EQ(apacheBackend(), "127.0.0.80:81");
}

}  // namespace
}  // namespace kelvra::web
