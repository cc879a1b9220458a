// Bounded runs of outside programs, the output tail of error messages and
// the database-name check.
#include "appengine/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "opreg/failure.hpp"

namespace kelvra::appengine {
namespace {

TEST(AppTools, BoundedRunsAreKilledAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  base::Error err = appRunBounded({.program = "sleep", .args = {"30"}}, base::Duration(300 * base::Duration::Millisecond));
  // Ten seconds leaves room for a slow machine yet stays far below the 30 the sleep asks for, so
  // passing means the run was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(err.Message(), "did not finish within 300ms");
  // A hand-made result checks the wording for a long limit without waiting: 1200 seconds prints as
  // 20m0s.
  EXPECT_EQ(appBoundedError({.timed_out = true}, base::Duration(1200 * base::Duration::Second)).Message(),
            "did not finish within 20m0s");
  EXPECT_FALSE(appRunBounded({.program = "true"}, base::Duration(10 * base::Duration::Second)));
  EXPECT_EQ(appRunBounded({.program = "false"}, base::Duration(10 * base::Duration::Second)).Message(), "exit status 1");
}

TEST(AppTools, ToolRunsNameTheCommandAndTheTail) {
  base::Error err =
      appRunTool(base::Duration(10 * base::Duration::Second), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  // Arguments are joined by spaces without quoting, and the output's final newline is trimmed from
  // the tail.
  EXPECT_EQ(err.Message(), "sh -c echo out; echo err >&2; exit 3: exit status 3\nout\nerr");
  EXPECT_FALSE(appRunTool(base::Duration(10 * base::Duration::Second), "true", {}));
}

TEST(AppTools, Tails) {
  EXPECT_EQ(appTail(" \n "), "");
  // Trimming comes before measuring: these 403 bytes shrink to exactly 400 and stay whole, without
  // the ellipsis.
  EXPECT_EQ(appTail("  " + std::string(400, 'x') + "\n"), "\n" + std::string(400, 'x'));
  // At 401 bytes the cut applies, dropping the leading y.
  EXPECT_EQ(appTail("y" + std::string(400, 'x')), "\n\u2026" + std::string(400, 'x'));
}

TEST(AppTools, DatabaseNames) {
  // Lengths 64 and 65 straddle the upper bound; the accented name fails because its last two bytes
  // lie outside ASCII.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{std::string(64, 'a'), true}, {"bob_shop-2", true},     {"9lives", true},
               {std::string(65, 'a'), false}, {"-x", false},           {"_x", false},
               {"a b", false},                {"caf\xc3\xa9", false},  {"", false},
               {"a;drop", false}};
  for (const Case& c : cases) {
    base::Error err = appValidDBName(c.name);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      auto* f = base::As<opreg::Failure>(err);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Code + "/" + f->Field, "invalid_parameter/database");
    }
  }
  EXPECT_EQ(appValidDBName("a b").Message(), "\"a b\" is not a database name");
}

}  // namespace
}  // namespace kelvra::appengine
