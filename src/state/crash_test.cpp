// A save interrupted by SIGKILL at any moment leaves the old or the new
// record, never a mixture.
#include <gtest/gtest.h>

#include "state/account.hpp"
#include "testsupport/killed.hpp"
#include "testsupport/testsupport.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::state {
namespace {

TEST(StateCrash, KilledSavesLeaveOneWholeVersion) {
  testing::ScopedRoot root;
  Account small;
  small.Username = "alice";
  small.Type = "user";
  small.State = "active";
  Account large = small;
  large.State = "suspended";
  for (int i = 0; i < 3000; i++) large.Nameservers.push_back("ns" + std::to_string(i) + ".example.test");
  const std::string want_small = *yaml::ToYAML(small), want_large = *yaml::ToYAML(large);
  ASSERT_TRUE(small.Save());

  int saw_large = 0;
  testing::KillDuringSaves(
      200,
      [&](unsigned round, const std::function<void()>& saved) {
        for (unsigned i = round;; i++) {
          (void)((i % 2) ? large.Save() : small.Save());
          saved();
        }
      },
      [&](int round) {
        auto got = LoadAccount("alice");
        ASSERT_TRUE(got) << "round " << round << ": " << got.error().Message();
        std::string text = *yaml::ToYAML(*got);
        ASSERT_TRUE(text == want_small || text == want_large) << "round " << round;
        saw_large += text == want_large;
      });
  EXPECT_GT(saw_large, 0);
}

}  // namespace
}  // namespace kelvra::state
