#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/domain.hpp"
#include "state/list.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

// Enough jobs for several threads: every job runs once, and the failure given
// is the lowest failing index's, whichever thread met it first.
TEST(StateLoadEach, EveryJobOnceAndTheLowestFailure) {
  constexpr size_t n = 5000;
  struct Case {
    std::set<size_t> failing;
    size_t want;  // n: success
  };
  for (const Case& c : std::vector<Case>{{{}, n}, {{4999}, 4999}, {{3000, 17, 4000}, 17}, {{0, 1, 2}, 0}}) {
    std::vector<std::atomic<int>> runs(n);
    auto r = LoadEach(n, [&](size_t i) -> base::Result<void> {
      runs[i]++;
      if (c.failing.count(i)) return base::Fail(base::Errorf("job %d", int(i)));
      return base::Ok();
    });
    if (c.want == n) {
      ASSERT_TRUE(r);
      for (size_t i = 0; i < n; i++) ASSERT_EQ(runs[i], 1) << i;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), base::Sprintf("job %d", int(c.want)));
    for (size_t i = 0; i <= c.want; i++) ASSERT_EQ(runs[i], 1) << "every index below the failure ran: " << i;
    for (size_t i = 0; i < n; i++) ASSERT_LE(runs[i], 1) << i;
  }
}

TEST(StateLoadEach, AJobsExceptionIsThrownToTheCaller) {
  EXPECT_THROW((void)LoadEach(3000, [](size_t i) -> base::Result<void> {
                 if (i == 1234) throw std::runtime_error("out of memory");
                 return base::Ok();
               }),
               std::runtime_error);
}

// A listing large enough to load on several threads: every record in name
// order, and of two broken files the error of the first by file name.
TEST(StateStore, LargeListing) {
  testing::ScopedRoot root;
  const std::string dir = paths::Etc() + "/domains";
  for (int i = 0; i < 3000; i++) {
    std::string name = base::Sprintf("site%04d.test", i);
    testing::WriteFile(dir + "/" + name + ".yaml", "name: " + name + "\naccount: u" + std::to_string(i % 7) + "\n");
  }
  auto list = ListDomains();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3000u);
  for (int i = 0; i < 3000; i++) {
    ASSERT_EQ((*list)[i].Name, base::Sprintf("site%04d.test", i));
    ASSERT_EQ((*list)[i].Account, "u" + std::to_string(i % 7));
  }
  testing::WriteFile(dir + "/site2900.test.yaml", "name: [b\n");
  testing::WriteFile(dir + "/site0100.test.yaml", "name: a\nname: b\n");
  auto broken = ListDomains();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("already defined at line 1"), std::string::npos) << broken.error().Message();
}

}  // namespace
}  // namespace kelvra::state
