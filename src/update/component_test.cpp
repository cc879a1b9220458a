/*
 * Pins the package list parser and the exact report wording using values built in place, so no
 * apt, root rights or node state are needed. The strings are compared literally, which makes
 * column spacing part of what is checked.
 */
#include "update/component.hpp"

#include <gtest/gtest.h>

namespace kelvra::update {
namespace {

// Covers dropped unknown names, trimming, duplicates, empty items and case: "Rspamd" does not
// match "rspamd", so that list comes out empty.
TEST(ComponentDelivery, PackageList) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"rspamd,nginx", {"rspamd"}},
      {" rspamd , rspamd,proftpd-core,,", {"rspamd", "proftpd-core"}},
      {"Rspamd,nginx", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDeliveryPackages(c.text), c.want) << c.text;
}

TEST(ComponentDelivery, LinesAndText) {
  const std::vector<aptChange> one = {{"rspamd", "3.4-1", "3.8.4-1~kv1"}};
  // The second entry has an empty old version, as for a package the plan newly adds.
  const std::vector<aptChange> two = {{"proftpd-core", "1.3.8", "1.3.8.1~kv1"},
                                      {"proftpd-mod-crypto", "", "1.3.8.1~kv1"}};
  EXPECT_EQ(deliveryLine("rspamd", "3.4-1", "3.8.4-1~kv1", one, ""), "rspamd 3.4-1 -> 3.8.4-1~kv1");
  EXPECT_EQ(deliveryLine("proftpd-core", "1.3.8", "1.3.8.1~kv1", two, " (not installed: dry run)"),
            "proftpd-core 1.3.8 -> 1.3.8.1~kv1 (with proftpd-mod-crypto) (not installed: dry run)");
  // The empty old version leaves two spaces before the arrow.
  EXPECT_EQ(deliveryLine("proftpd-mod-crypto", "", "1.3.8.1~kv1", two, ""),
            "proftpd-mod-crypto  -> 1.3.8.1~kv1 (with proftpd-core)");

  ComponentDeliveryView v{.Channel = "stable"};
  EXPECT_EQ(v.Text(), "channel       stable\ncomponents    none of the register's own builds are installed here\n"
                      "result        already current");
  // The view is reused from here on, so each check builds on the fields set before it.
  v.DryRun = true;
  EXPECT_TRUE(v.Text().ends_with("result        dry run: nothing to deliver"));
  v.Candidates = {"proftpd-core", "rspamd"};
  v.Delivered = {"rspamd 3.4-1 -> 3.8.4-1~kv1 (not installed: dry run)"};
  v.Problems = {"proftpd-core 1.3.9: refused"};
  EXPECT_EQ(v.Text(), "channel       stable\ncomponents    proftpd-core, rspamd\n"
                      "result        dry run: 1 component(s) would be delivered\n"
                      "              rspamd 3.4-1 -> 3.8.4-1~kv1 (not installed: dry run)\n"
                      "refused       proftpd-core 1.3.9: refused");
  v.DryRun = false;
  v.Delivered = {"rspamd 3.4-1 -> 3.8.4-1~kv1"};
  // The trailing newline shows that the delivered entry follows the result line.
  EXPECT_NE(v.Text().find("result        1 component(s) delivered\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::update
