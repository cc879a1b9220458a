#include "profile/bindings.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "state/ftp.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

// Without a third argument Mail stays empty, which makes the domain a web binding but no mail
// binding. A failed ASSERT here leaves only this helper; the calling test goes on.
void addDomain(const std::string& name, const std::string& account, const std::string& mail = "") {
  state::Domain d;
  d.Name = name;
  d.Account = account;
  d.Mail = mail;
  ASSERT_TRUE(d.Save());
}

// Comparing rendered lines checks role, kind, name, account and command, along with the column
// layout, in one go.
std::vector<std::string> texts(const std::vector<ProfileBinding>& bs) {
  std::vector<std::string> out;
  for (const ProfileBinding& b : bs) out.push_back(b.String());
  return out;
}

TEST(ProfileBindings, TextForms) {
  EXPECT_EQ(andList({}), "");
  EXPECT_EQ(andList({"a"}), "a");
  EXPECT_EQ(andList({"mail", "web"}), "mail and web");
  EXPECT_EQ(andList({"dns", "mail", "web"}), "dns, mail and web");
  // "upload (account web1)" is 21 characters, so 17 blanks of padding and one separator come
  // before the command.
  ProfileBinding ftp{.Role = "ftp", .Kind = "ftp-login", .Name = "upload", .Account = "web1",
                     .Release = "kelvctl ftp delete upload"};
  EXPECT_EQ(ftp.String(), "ftp       ftp-login upload (account web1)                  kelvctl ftp delete upload");
  // At 45 characters this name is wider than its 38-wide column: it must appear whole, with a
  // single space before the command.
  ProfileBinding longName{.Role = "web", .Kind = "domain", .Name = std::string(40, 'd') + ".test",
                          .Release = "kelvctl domain delete x"};
  EXPECT_EQ(longName.String(), "web       domain   " + std::string(40, 'd') + ".test kelvctl domain delete x");

  // A single role makes the sentence end in "it"; the larger case below needs "them".
  base::Error one = blockedByBindings("dns-edge", {ftp});
  auto f = base::As<opreg::Failure>(one);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, "profile_bindings");
  EXPECT_EQ(f->Field, "profile");
  EXPECT_EQ(f->Message,
            "switching to profile dns-edge would take the ftp role(s) off this node, and 1 binding(s) still need it:\n"
            "  ftp       ftp-login upload (account web1)                  kelvctl ftp delete upload\n"
            "\nMove them to another node first — that is what the panel's service bindings are for, and it keeps the "
            "data — or free them with the commands above, or pick a profile that keeps the role. Nothing on this node "
            "was changed.");

  // Three per kind, then the rest counted by kind.
  std::vector<ProfileBinding> many;
  // Eleven bindings in all: five web domains, two mail domains and four mailboxes. Web goes in
  // first, yet the message has to begin with mail, because roles are printed in sorted order.
  for (int i = 1; i <= 5; i++)
    many.push_back({.Role = "web", .Kind = "domain", .Name = "d" + std::to_string(i) + ".test", .Release = "r"});
  for (int i = 1; i <= 2; i++)
    many.push_back({.Role = "mail", .Kind = "domain", .Name = "m" + std::to_string(i) + ".test", .Release = "r"});
  for (int i = 1; i <= 4; i++)
    many.push_back({.Role = "mail", .Kind = "mailbox", .Name = "u" + std::to_string(i) + "@m1.test", .Release = "r"});
  const std::string text = base::As<opreg::Failure>(blockedByBindings("db-dedicated", many))->Message;
  EXPECT_TRUE(text.starts_with("switching to profile db-dedicated would take the mail and web role(s) off this node, "
                               "and 11 binding(s) still need them:\n  mail      domain   m1.test"))
      << text;
  // Mail prints both domains and the first three mailboxes, so u3 is the last one shown, u4 is
  // held back, and 6 - 5 leaves "1 more".
  EXPECT_NE(text.find("u3@m1.test"), std::string::npos);
  EXPECT_EQ(text.find("u4@m1.test"), std::string::npos);
  EXPECT_NE(text.find("\n  mail      … and 1 more (2 domain, 4 mailbox in total)\n  web       domain   d1.test"),
            std::string::npos)
      << text;
  // Web prints d1 to d3 of its five domains, which leaves "2 more".
  EXPECT_NE(text.find("d3.test"), std::string::npos);
  EXPECT_EQ(text.find("d4.test"), std::string::npos);
  EXPECT_NE(text.find("\n  web       … and 2 more (5 domain in total)\n\nMove them"), std::string::npos) << text;
}

TEST(ProfileBindings, FromTheNodesRecords) {
  testing::ScopedRoot root;
  sys::StandIns standins;
  // Saved out of name order, so the expected lists also pin the sorting by name. The three Mail
  // values differ on purpose: only b.test, with "local", may show up under the mail role.
  addDomain("b.test", "web2", "local");
  addDomain("a.test", "web1");
  addDomain("c.test", "web1", "remote");
  state::FtpAccount login{.Login = "upload", .Account = "web1", .Scope = ""};
  ASSERT_TRUE(login.Save());
  state::NodeState node;

  auto web = bindingsForRole(node, "web");
  ASSERT_TRUE(web) << web.error().Message();
  EXPECT_EQ(texts(*web), (std::vector<std::string>{
                             "web       domain   a.test (account web1)                  kelvctl domain delete a.test",
                             "web       domain   b.test (account web2)                  kelvctl domain delete b.test",
                             "web       domain   c.test (account web1)                  kelvctl domain delete c.test"}));
  auto ftp = bindingsForRole(node, "ftp");
  ASSERT_TRUE(ftp) << ftp.error().Message();
  EXPECT_EQ(texts(*ftp), std::vector<std::string>{
                             "ftp       ftp-login upload (account web1)                  kelvctl ftp delete upload"});
  EXPECT_TRUE(bindingsForRole(node, "dns")->empty());  // no dns role: nothing to ask
  // A role that bindingsForRole has no branch for yields an empty list, not an error.
  EXPECT_TRUE(bindingsForRole(node, "php")->empty());

  // Mailboxes from the mail database (a stand-in client here, the real
  // server in the bed); a row with one column has no account.
  standins.Add("mysql", "cat >/dev/null; printf 'a@b.test\\tweb2\\nz@b.test\\n'");
  auto mail = bindingsForRole(node, "mail");
  ASSERT_TRUE(mail) << mail.error().Message();
  EXPECT_EQ(texts(*mail),
            (std::vector<std::string>{
                "mail      domain   b.test (account web2)                  kelvctl mail disable b.test",
                "mail      mailbox  a@b.test (account web2)                kelvctl mailbox delete a@b.test",
                "mail      mailbox  z@b.test                               kelvctl mailbox delete z@b.test"}));
  // The mail database unreadable: the local mail domains still block; without them the switch is refused.
  standins.Add("mysql", "cat >/dev/null; echo 'ERROR 2002 (HY000): no socket' >&2; exit 1");
  mail = bindingsForRole(node, "mail");
  ASSERT_TRUE(mail);
  // The one binding left is the domain b.test; the two mailboxes can no longer be listed.
  EXPECT_EQ(mail->size(), 1u);
  // Saving b.test again with an empty Mail removes the last local mail domain, so the same
  // database failure now has to surface as an error.
  ASSERT_TRUE((state::Domain{.Name = "b.test", .Account = "web2"}.Save()));
  mail = bindingsForRole(node, "mail");
  ASSERT_FALSE(mail);
  // Start and end are checked apart because the text between them is the underlying error's own.
  EXPECT_TRUE(mail.error().Message().starts_with("the mail database could not be read (")) << mail.error().Message();
  EXPECT_TRUE(mail.error().Message().ends_with(
      ") — this node's mailboxes cannot be counted, so the switch is refused"));

  // The database server cannot be asked.
  auto db = bindingsForRole(node, "db");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("the database server could not be asked what it holds ("))
      << db.error().Message();

  // The cases are a target without a repository, which binds nothing; a complete one, whose
  // trailing slash is gone from the printed name; and one whose address cannot be built, which
  // falls back to the target.
  struct Backup {
    state::BackupConfig config;
    std::vector<std::string> want;
  } backups[] = {
      {{.Target = "sftp"}, {}},
      {{.Target = "sftp", .Endpoint = "bk@store.test", .Repo = "/srv/restic/"},
       {"backup    repository sftp:bk@store.test:/srv/restic         kelvctl role remove backup — the snapshots "
        "themselves are never deleted"}},
      {{.Target = "s3", .Repo = "bucket"},
       {"backup    repository s3 (not fully configured)              kelvctl role remove backup — the snapshots "
        "themselves are never deleted"}},
  };
  for (const Backup& b : backups) {
    node.Backup = b.config;
    // The result is dereferenced unchecked, which works because the backup branch has no error
    // return.
    EXPECT_EQ(texts(*bindingsForRole(node, "backup")), b.want);
  }
}

}  // namespace
}  // namespace kelvra::profile
