// The runner's pure parts: the redacted labels and the card's environment
// fields (a certificate made by the openssl tool in a temporary root). The
// runner itself starts real tools in the bed suite.
#include "apps/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

// An option keeps its name up to the first equals sign, so "--db-pass=a=b" loses all of "a=b".
// Only the first plain argument survives: "upgrade" stays after two options, while the "x" behind
// it is masked.
TEST(AppRedact, OptionValuesAndLaterPlainArgumentsAreMasked) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"install", "standard", "--title=Example", "--yes"}, {"install", "\u2026", "--title=\u2026", "--yes"}},
      {{"--db-pass=a=b", "-v", "upgrade", "x", "-q"}, {"--db-pass=\u2026", "-v", "upgrade", "\u2026", "-q"}},
      {{"--flag="}, {"--flag=\u2026"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(appRedact(c.in), c.out);
}

// One card goes through four calls in turn, so each expectation also shows what the earlier calls
// left in place. The 99 is a marker: it changes only when a certificate has been read.
TEST(AppFillEnvironment, PHPAndCertificateDaysFromTheWebsite) {
  kelvra::testing::ScopedRoot root;
  AppCard card{.SSLDays = 99};
  appFillEnvironment(card, nullptr);
  EXPECT_EQ(card.SSLDays, 99);
  EXPECT_TRUE(card.PHP.empty());

  appInstance inst;
  inst.dom.Name = "shop.test";
  inst.dom.PHP = "83";
  appFillEnvironment(card, &inst);
  EXPECT_EQ(card.PHP, "83");
  EXPECT_FALSE(card.SSL);
  EXPECT_EQ(card.SSLDays, 99) << "without the certificate switch the days stay";

  // SSL is switched on before any certificate exists under the temporary root.
  inst.dom.SSL = true;
  appFillEnvironment(card, &inst);
  EXPECT_EQ(card.SSLDays, 99) << "an unreadable certificate leaves the days";
  const std::string dir = paths::At("/etc/kelvra/ssl/shop.test");
  std::filesystem::create_directories(dir);
  ASSERT_FALSE(sys::RunQ("openssl", {"req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-days", "2", "-subj", "/CN=shop.test", "-keyout", dir + "/key.pem", "-out",
                                     dir + "/fullchain.pem"}));
  // The certificate was made for two days a moment ago, so slightly less than 48 hours remain and
  // whole days round down to 1.
  appFillEnvironment(card, &inst);
  EXPECT_TRUE(card.SSL);
  EXPECT_EQ(card.SSLDays, 1) << "just under 48 hours is one whole day";
}

}  // namespace
}  // namespace kelvra::apps
