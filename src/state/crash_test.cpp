// A save interrupted by SIGKILL at any moment leaves the old or the new
// record, never a mixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "state/account.hpp"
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

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int saw_large = 0;
  for (int round = 0; round < 200; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = round;; i++) (void)((i % 2) ? large.Save() : small.Save());
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto got = LoadAccount("alice");
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().Message();
    std::string text = *yaml::ToYAML(*got);
    ASSERT_TRUE(text == want_small || text == want_large) << "round " << round;
    saw_large += text == want_large;
  }
  EXPECT_GT(saw_large, 0);
}

}  // namespace
}  // namespace kelvra::state
