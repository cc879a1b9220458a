// The hand-written entries and the routes the agent mounts outside the
// registry must name the same set: a new task or stream route without an
// entry, or an entry whose route went away, fails here.
#include "apispec/fixed.hpp"

#include <gtest/gtest.h>

#include <set>

#include "api/handler.hpp"
#include "http/router.hpp"
#include "opreg/registry_testing.hpp"
#include "stream/routes.hpp"

namespace kelvra::apispec {
namespace {

TEST(FixedRoutes, MatchTheMountedTaskAndStreamRoutes) {
  opreg::ResetRegistryForTesting();
  api::Handler h;
  h.MountStreams = stream::Mount(&h, stream::Streams{});
  auto router = h.Mux();
  ASSERT_TRUE(router) << router.error().Message();

  http::Router fresh;
  api::Claims claims;
  ASSERT_FALSE(h.mountTasks(fresh, claims));
  ASSERT_FALSE(h.MountStreams(fresh, claims));
  std::set<std::string> mounted;
  for (const auto& [route, owner] : claims) mounted.insert(route);

  const std::vector<std::string> listed = fixedRoutes();
  const std::set<std::string> entries(listed.begin(), listed.end());
  EXPECT_EQ(entries.size(), listed.size()) << "a route listed twice";
  for (const auto& r : mounted) EXPECT_TRUE(entries.contains(r)) << r << " is mounted but has no entry";
  for (const auto& r : entries) EXPECT_TRUE(mounted.contains(r)) << r << " has an entry but no route";
}

}  // namespace
}  // namespace kelvra::apispec
