/*
 * Runs the profile operations and the doctor row against a scratch root with 4096 MB of memory and
 * compares their texts, JSON and error codes. The first test has no node record, the second
 * rewrites the record step by step from no profile through a deleted one and a drifted one to a
 * clean one, and the third stays with dry runs. The second test depends on its order, because
 * files written for one step are still there in the next. Exact texts are compared, so a change of
 * wording in the operations shows up here.
 */
#include "profile/profile_ops.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "profile/profile_check.hpp"
#include "state/domain.hpp"
#include "sys/host.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

class ProfileOps : public ::testing::Test {
 protected:
  // The file counts in kB: 4194304 / 1024 = 4096 MB, the size that the status texts below print
  // and that the expected drop-ins are rendered for.
  void SetUp() override { testing::WriteFile(paths::At("/proc/meminfo"), "MemTotal:        4194304 kB\n"); }
  void node(const std::string& yaml) { testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), yaml); }
  testing::ScopedRoot root;
  opreg::Ctx ctx;
};

TEST_F(ProfileOps, ListAndShowAnswerOnAMachineThatIsNotSetUp) {
  // The bracket never closes, so the YAML does not parse, yet the file name alone is enough to put
  // "broken" in the list.
  testing::WriteFile(paths::At("/etc/kelvra/profiles/broken.yaml"), "name: [unclosed\n");
  auto list = profileListOp(ctx, {});
  ASSERT_TRUE(list) << list.error().Message();
  // Without a record the list names the node after the system's host name.
  EXPECT_EQ(list->Node, sys::Hostname());
  const std::string text = list->Text();
  EXPECT_TRUE(text.starts_with("Profiles:\n     backup-target Backup node — restic and its timers, tuned for large "
                               "sequential transfers\n     broken       cannot be read: "))
      << text;
  // Only the error's first line, then the next profile.
  const size_t broken = text.find("cannot be read: ");
  // Both searches must meet at the same newline: the first one after the error text is also the
  // one that opens the db-dedicated row. A second error line would pull them apart.
  EXPECT_EQ(text.find("\n", broken), text.find("\n     db-dedicated ")) << text;
  EXPECT_TRUE(text.ends_with("\n\nThis node carries no profile. `kelvctl profile apply <name>` gives it one;\n"
                             "nothing changes until it does.\n"
                             "Own presets go in /etc/kelvra/profiles/<name>.yaml and win over the built-in one."))
      << text;
  const std::string json = base::ToJSON(*list);
  EXPECT_NE(json.find("\"name\":\"broken\",\"summary\":\"cannot be read: "), std::string::npos) << json;
  // An unreadable profile has null roles, which keeps it apart from one that was read and has an
  // empty list.
  EXPECT_NE(json.find("\"roles\":null"), std::string::npos) << json;

  auto show = profileShowOp(ctx, {.Profile = "db-dedicated"});
  ASSERT_TRUE(show) << show.error().Message();
  EXPECT_TRUE(show->Text().starts_with(
      "db-dedicated — Database server — MariaDB alone, InnoDB sized for a machine that runs nothing else\n"
      "  source     built into kelvctl\n"
      "  roles      db\n"
      "  tools      (none)\n"
      "  drop-in    mariadb ("))
      << show->Text();
  EXPECT_NE(show->Text().find("\n  db limits  max-conn 40, max-qph unlimited (this node's default; a package may set "
                              "its own)\n  note       The 65 % buffer pool"),
            std::string::npos);

  // With both flags set the text must be the YAML, although the rendered drop-ins travel in the
  // result too.
  auto yaml = profileShowOp(ctx, {.Profile = "db-dedicated", .YAML = true, .Rendered = true});
  ASSERT_TRUE(yaml);
  EXPECT_TRUE(yaml->Text().starts_with("# A database server: MariaDB alone")) << yaml->Text();
  EXPECT_FALSE(yaml->Text().ends_with("\n"));
  EXPECT_EQ(yaml->Rendered.size(), 2u);  // both in the JSON result
  auto rendered = profileShowOp(ctx, {.Profile = "db-dedicated", .Rendered = true});
  ASSERT_TRUE(rendered);
  const std::string r = rendered->Text();
  EXPECT_TRUE(r.starts_with("db-dedicated — as it would be written on " + sys::Hostname() +
                            "\n\n--- drop-in mariadb ---\n[mysqld]\n"))
      << r;
  EXPECT_NE(r.find("\n\n--- drop-in sysctl ---\n# Keep the buffer pool in memory"), std::string::npos) << r;
  // This is the last line of the last drop-in and has no newline after it, since Text trims the
  // end.
  EXPECT_TRUE(r.ends_with("fs.aio-max-nr = 1048576")) << r;

  // An empty name is answered like an unknown one, with the same code and field, so a caller needs
  // to handle one case only.
  for (std::string name : {"nope", ""}) {
    auto missing = profileShowOp(ctx, {.Profile = name});
    ASSERT_FALSE(missing);
    base::Error err = missing.error();
    auto f = base::As<opreg::Failure>(err);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->Code, "not_found");
    EXPECT_EQ(f->Field, "profile");
  }
  // Unlike list and show, these two need a node record. The dry run skips the root check, so it is
  // the absent record that stops it.
  EXPECT_FALSE(profileStatusOp(ctx, {}));
  EXPECT_FALSE(profileApplyOp(ctx, {.Profile = "shared", .DryRun = true}));
}

TEST_F(ProfileOps, StatusAndTheDoctorRow) {
  node("hostname: n1.example\nroles: [web]\n");
  auto none = profileStatusOp(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text(),
            "This node carries no profile.\n"
            "Give it one with: kelvctl profile apply shared   (kelvctl profile list names them)");
  const std::string json = base::ToJSON(*none);
  // No drift is an empty array and stays in the JSON, while an empty profile name is left out
  // altogether.
  EXPECT_NE(json.find("\"drift\":[]"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"profile\""), std::string::npos) << json;
  advisor::NodeCheck row = checkProfile(*state::LoadNode());
  EXPECT_TRUE(row.OK);
  EXPECT_FALSE(row.Warn);
  EXPECT_EQ(row.Detail, "no profile applied (kelvctl profile list)");
  EXPECT_EQ(row.DetailMsgs.at(0).Key, "check.detail.profile-none");

  // A profile that has since been deleted: one entry.
  node("hostname: n1.example\nroles: [web]\nprofile: gone\n");
  auto gone = profileStatusOp(ctx, {});
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->Drift.size(), 1u);
  // Nothing follows the dash in the first line because the summary of a profile that cannot be
  // loaded stays empty.
  EXPECT_EQ(gone->Text(),
            "profile   gone — \n"
            "memory    4096 MB (what the profile's drop-ins are sized from)\n"
            "drift     1 difference(s). A profile is a starting point: these are\n"
            "          reported, never undone.\n"
            "\n"
            "  profile     gone                   missing  this node names a profile that no longer exists on it\n"
            "\n"
            "Put the node back on its profile with: kelvctl profile apply gone");
  row = checkProfile(*state::LoadNode());
  EXPECT_TRUE(row.OK);
  // Drift raises Warn and leaves OK true, so a node that has moved away from its profile does not
  // count as failed.
  EXPECT_TRUE(row.Warn);
  EXPECT_EQ(row.DetailMsgs.at(0).Key, "check.detail.profile-drift");
  EXPECT_EQ(row.DetailMsgs.at(0).Args.at("count"), "1");
  EXPECT_EQ(row.Detail, "gone — 1 difference(s): profile gone missing — this node names a profile that no longer "
                        "exists on it");

  // db-dedicated on a web node with one tool: role web added, db missing, tool git added.
  node("hostname: n1.example\nroles: [web]\ntools: [git]\nprofile: db-dedicated\ndatabase:\n  limits:\n"
       "    max_user_connections: 40\n");
  // The stored drop-ins are the profile's own texts rendered for 4096 MB, the same size the
  // fixture reports. They therefore add no drift, and neither does the limit of 40 connections,
  // which leaves the three role and tool entries. The lambda copies the text out before the
  // resolved profile goes away.
  testing::WriteFile(paths::At("/etc/kelvra/dropins/mariadb.conf"), *[] {
    auto p = Resolve(*LoadNodeProfile("db-dedicated"), 4096);
    return std::optional<std::string>(p->Dropins.at("mariadb"));
  }());
  testing::WriteFile(paths::At("/etc/kelvra/dropins/sysctl.conf"), *[] {
    auto p = Resolve(*LoadNodeProfile("db-dedicated"), 4096);
    return std::optional<std::string>(p->Dropins.at("sysctl"));
  }());
  auto three = profileStatusOp(ctx, {});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->Drift.size(), 3u) << three->Text();
  row = checkProfile(*state::LoadNode());
  EXPECT_TRUE(row.OK);
  EXPECT_TRUE(row.Warn);
  EXPECT_EQ(row.DetailMsgs.at(0).Key, "check.detail.profile-drift-more");
  EXPECT_EQ(row.DetailMsgs.at(0).Args.at("count"), "3");
  // One of the three entries is quoted in the message, which leaves 3 - 1 = 2.
  EXPECT_EQ(row.DetailMsgs.at(0).Args.at("more"), "2");
  EXPECT_TRUE(row.Detail.starts_with("db-dedicated — 3 difference(s): ")) << row.Detail;
  EXPECT_TRUE(row.Detail.ends_with(" (+2 more)")) << row.Detail;

  // The node back on its profile: clean.
  node("hostname: n1.example\nroles: [db]\nprofile: db-dedicated\ndatabase:\n  limits:\n"
       "    max_user_connections: 40\n");
  // The drop-in files written above are still in place and still match, so correcting the roles,
  // the tools and the profile's other settings in the record is enough.
  row = checkProfile(*state::LoadNode());
  EXPECT_FALSE(row.Warn);
  EXPECT_EQ(row.Detail, "db-dedicated, no drift");
  EXPECT_EQ(row.DetailMsgs.at(0).Args.at("profile"), "db-dedicated");
  EXPECT_EQ(profileStatusOp(ctx, {})->Text(),
            "profile   db-dedicated — Database server — MariaDB alone, InnoDB sized for a machine that runs nothing "
            "else\nmemory    4096 MB (what the profile's drop-ins are sized from)\n"
            "drift     none — this node matches its profile");
}

TEST_F(ProfileOps, ADryRunNeedsNoRootAndABlockedPlanIsRefused) {
  node("hostname: n1.example\nroles: [web]\nwebserver: nginx\n");
  auto plan = profileApplyOp(ctx, {.Profile = "db-dedicated", .DryRun = true});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_FALSE(plan->Applied);
  // db-dedicated has the db role only, so the plan takes web away. Nothing uses that role yet, and
  // the plan goes through.
  EXPECT_EQ(plan->RolesRemove, std::vector<std::string>{"web"});
  state::Domain d{.Name = "a.example", .Account = "alice"};
  // The saved domain is the only thing that changes between the two calls, and it is enough to
  // turn the same dry run into a refusal.
  ASSERT_TRUE(d.Save());
  auto blocked = profileApplyOp(ctx, {.Profile = "db-dedicated", .DryRun = true});
  ASSERT_FALSE(blocked);
  base::Error err = blocked.error();
  EXPECT_EQ(base::As<opreg::Failure>(err)->Code, "profile_bindings");
}

}  // namespace
}  // namespace kelvra::profile
