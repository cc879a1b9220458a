/*
 * Pins the exact text, verdict and JSON bytes of an import result. The text test compares whole
 * renderings from a table, the verdict test changes one result step by step, and the report test
 * writes real files in a temporary directory and reads them back. Since the comparisons are exact,
 * a change in spacing, field order or wording in the renderer or the record's field list shows up
 * here.
 */
#include "imports/result.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

TEST(ImportResultText, RendersEveryBlock) {
  struct Case {
    // Printed when the comparison fails, to tell which row of the table broke.
    const char* what;
    ImportResult r;
    std::string want;
  };
  // One name is over the 44-wide column and the other fills it exactly: the first must be cut to
  // 43 letters and an ellipsis, the second must stay whole.
  const std::string name50(50, 'n'), name44(44, 'w');
  // The second case sets both DryRun and Existing to show that the dry run suppresses the "already
  // present" line. In the last, the counts are given out of order and must come out sorted, and
  // "ü.example" is 9 characters but 10 bytes in UTF-8, so its row lines up only if padding counts
  // characters.
  const Case cases[] = {
      {"bare green", ImportResult{.Source = "/root/user.admin.bob.tar.gz", .Account = "bob", .OK = true},
       "[kelvra] imported bob from user.admin.bob.tar.gz\n\n  report is green\n"},
      {"a dry run never says already present and ends with the dry-run line",
       ImportResult{.Source = "site.tar (upload u-1-ab)", .Account = "bob", .DryRun = true, .Existing = true,
                    .Skipped = {"b.example: no such thing"}, .OK = false},
       "[kelvra] would import bob from site.tar (upload u-1-ab)\n"
       "\n  SKIPPED: b.example: no such thing\n"
       "\n  nothing was changed — this was a dry run\n"},
      {"everything",
       ImportResult{
           .Source = "/srv/backups/cpmove-bob.tar.gz",
           .Account = "bob",
           .Existing = true,
           .Items = {{.Kind = "account", .Name = "bob", .Action = "overwritten", .Detail = "user, 100 MB disk"},
                     {.Kind = "domain", .Name = name50, .Action = "created"},
                     {.Kind = "domain", .Name = name44, .Action = "created"},
                     {.Kind = "domain", .Name = "ü.example", .Action = "created"}},
           .Checks = {{.Resource = "account", .Name = "bob", .Status = "OK"},
                      {.Resource = "website", .Name = "a.example", .Status = "FAIL", .Detail = "not served"}},
           .Notes = {"n1", "n2"},
           .Warnings = {"w1"},
           .Counts = {{"mailboxes", 3}, {"domains", 2}},
           .OK = false},
       "[kelvra] imported bob from cpmove-bob.tar.gz\n"
       "  already present: bob was on this node before this run; it was brought up to date and nothing was "
       "duplicated\n"
       "  domains 2, mailboxes 3\n"
       "\n  KIND       NAME                                         ACTION\n"
       "  account    bob                                          overwritten  (user, 100 MB disk)\n"
       "  domain     " + std::string(43, 'n') + "… created\n"
       "  domain     " + name44 + " created\n"
       "  domain     ü.example                                    created\n"
       "\n  verification\n  RESOURCE   NAME                                         RESULT\n"
       "  account    bob                                          OK\n"
       "  website    a.example                                    FAIL not served\n"
       "\n  note: n1\n  note: n2\n"
       "\n  WARNING: w1\n"
       "\n  report has failures — see the FAIL lines above\n"},
  };
  // EXPECT rather than ASSERT, so the remaining cases still run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.r.Text(), c.want) << c.what;
}

// The steps build on each other: each keeps what the earlier ones set, so their order matters.
TEST(ImportResultVerdict, SkippedAndFailRows) {
  ImportResult r;
  // A default result, with no checks and nothing skipped, already passes.
  EXPECT_TRUE(r.Verdict());
  r.Checks = {{.Status = "WARN"}};
  EXPECT_TRUE(r.Verdict());
  r.Checks.push_back({.Status = "FAIL"});
  EXPECT_FALSE(r.Verdict());
  // The FAIL row is still there; the dry run alone turns the verdict back to true.
  r.DryRun = true;
  EXPECT_TRUE(r.Verdict());
  // DryRun is still set, which shows that a skipped entry outweighs it.
  r.Skipped = {"x: y"};
  EXPECT_FALSE(r.Verdict());
}

// Writes the same path twice, first with nearly empty fields and then with filled ones, so it also
// covers replacing an existing report.
TEST(WriteReport, ExactBytes) {
  testing::TempDir dir;
  // Empty lists and a false dry_run are left out of the JSON, while account_existed, counts and ok
  // appear even when false or empty.
  ImportResult r{.Source = "a.tar", .Format = "directadmin", .Account = "bob", .OK = true};
  // warningMsgs is not among the record's fields, so this entry must not show in the bytes below.
  r.warningMsgs["w"] = opreg::New("import.warn.x", "w");
  const std::string path = dir.path() + "/bob.json";
  ASSERT_FALSE(writeReport(path, r));
  EXPECT_EQ(testing::ReadFile(path),
            "{\n"
            "  \"source\": \"a.tar\",\n"
            "  \"format\": \"directadmin\",\n"
            "  \"account\": \"bob\",\n"
            "  \"account_existed\": false,\n"
            "  \"counts\": {},\n"
            "  \"ok\": true\n"
            "}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  r.DryRun = true;
  // The item's Skipped flag is set here, yet the expected JSON has no key for it.
  r.Items = {{.Kind = "home", .Name = "/home/bob", .Action = "created", .Skipped = true}};
  r.Checks = {{.Resource = "mail", .Name = "a@b.example", .Status = "OK"}};
  // Given as b, a and expected as a, b: the map's key order decides the bytes.
  r.Counts = {{"b", 2}, {"a", 1}};
  ASSERT_FALSE(writeReport(path, r));
  EXPECT_EQ(testing::ReadFile(path),
            "{\n"
            "  \"source\": \"a.tar\",\n"
            "  \"format\": \"directadmin\",\n"
            "  \"account\": \"bob\",\n"
            "  \"dry_run\": true,\n"
            "  \"account_existed\": false,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"kind\": \"home\",\n"
            "      \"name\": \"/home/bob\",\n"
            "      \"action\": \"created\"\n"
            "    }\n"
            "  ],\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"resource\": \"mail\",\n"
            "      \"name\": \"a@b.example\",\n"
            "      \"status\": \"OK\"\n"
            "    }\n"
            "  ],\n"
            "  \"counts\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"ok\": true\n"
            "}\n");

  // An empty path is a success that writes nothing, while a missing directory is an error, since
  // the report writer does not create it.
  EXPECT_FALSE(writeReport("", r));
  EXPECT_TRUE(writeReport(dir.path() + "/missing/bob.json", r));
}

}  // namespace
}  // namespace kelvra::imports
