/*
 * Pins how detail messages turn into row text and how a row's severity is chosen. The tests go
 * from messages through check::of and toNodeCheck to a NodeCheck, and on to enrich or rowSeverity.
 * They need no node record and no doctor slots, so a failure here points at the row helpers or the
 * catalogue.
 */
#include "advisor/check.hpp"

#include <gtest/gtest.h>

namespace kelvra::advisor {
namespace {

// Flattens messages to their keys, each followed by a space, so the expected strings end in one.
std::string keys(const std::vector<opreg::Message>& msgs) {
  std::string out;
  for (const opreg::Message& m : msgs) out += m.Key + " ";
  return out;
}

TEST(DoctorRow, ACheckBecomesARowWithNothingElseSet) {
  check c = check::of("disk", false, {opreg::New("doctor.detail.diskFree", "3 GB free on /").With({{"free", "3"}})});
  EXPECT_EQ(c.detail, "3 GB free on /");
  NodeCheck row = c.toNodeCheck();
  EXPECT_EQ(row.Name, "disk");
  EXPECT_FALSE(row.OK);
  EXPECT_EQ(row.Detail, "3 GB free on /");
  ASSERT_EQ(row.DetailMsgs.size(), 1u);
  EXPECT_EQ(row.DetailMsgs[0].Args.at("free"), "3");
  // One comparison covers six fields: the sum is empty only if every one of them is.
  EXPECT_EQ(row.ID + row.Level + row.Category + row.Severity + row.Advice + row.ActionLink, "");
  EXPECT_FALSE(row.Warn);
  // A failing row of plain text keeps it and has no messages.
  NodeCheck plain = check{"hostname", false, "web1", {}}.toNodeCheck();
  EXPECT_EQ(plain.Detail, "web1");
  EXPECT_TRUE(plain.DetailMsgs.empty());
  // toNodeCheck left the severity empty, so enrich derives "crit" from the failed OK.
  EXPECT_EQ(enrich("", plain).Severity, "crit");
  EXPECT_EQ(enrich("", row).Severity, "crit");
}

TEST(DoctorRow, ProblemsJoinedWithTheSeparators) {
  EXPECT_EQ(sepDash().Key, "doctor.detail.sepDash");
  EXPECT_EQ(sepDash().Text, " \u2014 ");
  EXPECT_TRUE(sepDash().Args.empty());
  EXPECT_EQ(sepSemi().Key, "doctor.detail.sepSemi");
  EXPECT_EQ(sepSemi().Text, "; ");
  EXPECT_EQ(&sepSemi(), &sepSemi());  // made once

  std::vector<opreg::Message> three = {opreg::New("p.one", "one"), opreg::New("p.two", "two"),
                                       opreg::New("p.three", "three")};
  std::vector<opreg::Message> joined = joinProblems(three);
  EXPECT_EQ(keys(joined), "p.one doctor.detail.sepSemi p.two doctor.detail.sepSemi p.three ");
  EXPECT_EQ(check::of("ips", false, joined).detail, "one; two; three");
  // A single problem gets no separator.
  EXPECT_EQ(keys(joinProblems({three[0]})), "p.one ");
  EXPECT_TRUE(joinProblems({}).empty());
}

TEST(DoctorRow, SeverityInvariant) {
  // The last two cases set a severity that disagrees with OK, showing that the row's own value
  // wins.
  struct {
    NodeCheck row;
    std::string severity;
  } cases[] = {
      {{.OK = true}, "ok"},
      {{.OK = true, .Warn = true}, "warn"},
      {{.OK = false, .Warn = true}, "crit"},
      {{.OK = false}, "crit"},
      {{.Severity = "warn", .OK = false}, "warn"},
      {{.Severity = "crit", .OK = true}, "crit"},
  };
  for (const auto& c : cases) EXPECT_EQ(rowSeverity(c.row), c.severity) << c.row.OK << c.row.Warn << c.row.Severity;
}

}  // namespace
}  // namespace kelvra::advisor
