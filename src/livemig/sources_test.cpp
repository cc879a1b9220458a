// Registering migration sources, listing and showing them.
#include "livemig/sources.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

// Writes the least an account needs for LoadAccount to find it. Call it after the ScopedRoot is
// made, since the path is worked out at the time of the call.
void account(const std::string& name) {
  kelvra::testing::WriteFile(paths::Etc() + "/accounts/" + name + ".yaml",
                     "username: " + name + "\nstate: active\ncreated_at: 2026-01-01T00:00:00Z\n");
}

// Every file under the root, as one text: nothing of a password may show.
std::string everything(const std::string& root) {
  std::string all;
  // The vault is left out because the passwords belong there, in sealed form. Any other file that
  // holds one is a leak.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename() != "credentials.enc") all += kelvra::testing::MustRead(e.path());
  return all;
}

// One good add sets the stage, then each bad request is aimed at that same migration and must
// leave its files byte for byte as they were.
TEST(MigrateSourceAdd, RefusalsChangeNothing) {
  kelvra::testing::ScopedRoot root;
  account("web1");
  account("web2");
  auto first = migrateSourceAdd(nullptr, {.Account = "web1", .Credentials = R"({"imap":[{"host":"m.example.net",
      "user":"a","pass":"pw-imap-1","dest":"a@example.com"}]})"});
  ASSERT_TRUE(first) << first.error().Message();
  // Record and vault are compared apart, since an add could spoil one of them and still refuse the
  // request.
  const std::string run = kelvra::testing::MustRead(LiveMigrationDir(first->ID) + "/run.json");
  const std::string sealed = kelvra::testing::MustRead(liveCredentialsPath(first->ID));
  // An empty message marks the case whose text ends in the JSON parser's own words; only its
  // beginning is checked. The case with two IMAP entries also has valid ssh, so it shows that one
  // good service does not excuse a bad entry. 106752 days is the first value past the limit.
  struct Case {
    std::string name;
    MigrateSourceAddParams p;
    std::string code, field, message;
  } cases[] = {
      {"no service", {.Account = "web1", .ID = first->ID, .Credentials = "{}"}, "parameter_required", "credentials",
       R"(the credentials name no service. Give at least one of "ssh", "ftp", "mysql" or "imap")"},
      {"ssh without host", {.Account = "web1", .ID = first->ID, .Credentials = R"({"ssh":{"user":"root"}})"},
       "parameter_required", "credentials", "the SSH credentials need a host and a user"},
      {"ftp without user", {.Account = "web1", .ID = first->ID, .Credentials = R"({"ftp":{"host":"h"}})"},
       "parameter_required", "credentials", "the FTP credentials need a host and a user"},
      {"imap entry 2 without dest",
       {.Account = "web1", .ID = first->ID,
        .Credentials = R"({"ssh":{"host":"h","user":"u"},"imap":[{"host":"h","user":"u","dest":"d"},{"host":"h","user":"u"}]})"},
       "parameter_required", "credentials", R"(IMAP entry 2 needs a host, a user and a "dest" mailbox on this node)"},
      {"not JSON", {.Account = "web1", .ID = first->ID, .Credentials = "ssh: yes"}, "malformed_request",
       "credentials", ""},
      {"unknown account", {.Account = "nobody", .ID = first->ID, .Credentials = R"({"ssh":{"host":"h","user":"u"}})"},
       "not_found", "account", R"(account "nobody" does not exist on this node)"},
      {"another account's migration",
       {.Account = "web2", .ID = first->ID, .Credentials = R"({"ssh":{"host":"h","user":"u","password":"pw-x"}})"},
       "account_mismatch", "account", "migration " + first->ID + " targets web1, not web2"},
      {"retain_days past the span",
       {.Account = "web1", .ID = first->ID, .Credentials = R"({"ssh":{"host":"h","user":"u"}})", .RetainDays = 106752},
       "invalid_parameter", "retain_days", "retain_days is at most 106751 (about 292 years)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = migrateSourceAdd(nullptr, c.p);
    ASSERT_FALSE(got);
    // Checks the typed failure and not just its text, because callers act on the code and the
    // field.
    auto* f = base::As<opreg::Failure>(got.error());
    ASSERT_NE(f, nullptr) << got.error().Message();
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Field, c.field);
    if (!c.message.empty()) EXPECT_EQ(f->Message, c.message);
    else EXPECT_TRUE(f->Message.starts_with("the credentials are not valid JSON: ")) << f->Message;
    // Compared after each case, so a change is reported under the name of the request that made
    // it.
    EXPECT_EQ(kelvra::testing::MustRead(LiveMigrationDir(first->ID) + "/run.json"), run);
    EXPECT_EQ(kelvra::testing::MustRead(liveCredentialsPath(first->ID)), sealed);
  }
}

// Covers how the host is chosen, what a second add keeps or replaces, and how long credentials are
// retained.
TEST(MigrateSourceAdd, HostLadderServicesMergeAndRetention) {
  kelvra::testing::ScopedRoot root;
  account("web1");
  struct Case {
    // The documents list the services in the reverse of the order of choice. A host picked by
    // position in the JSON would fail the first three cases.
    std::string creds, host;
  } ladder[] = {
      {R"({"imap":[{"host":"i.example","user":"u","dest":"d"}],"mysql":{"host":"m.example","user":"u"},
          "ftp":{"host":"f.example","user":"u"},"ssh":{"host":"s.example","user":"u"}})", "s.example"},
      {R"({"imap":[{"host":"i.example","user":"u","dest":"d"}],"mysql":{"host":"m.example","user":"u"},
          "ftp":{"host":"f.example","user":"u"}})", "f.example"},
      {R"({"imap":[{"host":"i.example","user":"u","dest":"d"}],"mysql":{"host":"m.example","user":"u"}})", "m.example"},
      {R"({"imap":[{"host":"i.example","user":"u","dest":"d"}]})", "i.example"},
  };
  for (const auto& c : ladder) {
    SCOPED_TRACE(c.host);
    // No id is given, so each case starts a migration of its own and no host from an earlier case
    // can get in the way.
    auto v = migrateSourceAdd(nullptr, {.Account = "web1", .Credentials = c.creds});
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Host, c.host);
    // Only SSH credentials make a key pair.
    EXPECT_EQ(v->PublicKey.empty(), c.host != "s.example");
    // The view and the disk have to agree: a key file for a migration without SSH would be as
    // wrong as a missing one with it.
    EXPECT_EQ(fs::exists(liveKeyFile(v->ID)), c.host == "s.example");
  }

  std::vector<std::string> log;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { log.push_back(l); }};
  auto v = migrateSourceAdd(&ctx, {.Account = "web1", .Label = "old box",
                                   .Credentials = R"({"ssh":{"host":"old.example","user":"root","password":"pw-ssh-9"},
      "imap":[{"host":"mail.example","user":"a","pass":"pw-imap-a","dest":"A@example.com"}]})",
                                   .KeepForDelta = true, .RetainDays = 30});
  ASSERT_TRUE(v) << v.error().Message();
  // Compares the whole log, so a second line would fail too. The services come out sorted,
  // although the add notes ssh first.
  EXPECT_EQ(log, std::vector<std::string>{"live migration " + v->ID + " registered for web1 (imap, ssh)"});
  EXPECT_TRUE(v->KeepForDelta);
  EXPECT_TRUE(v->KeyFingerprint.starts_with("SHA256:")) << v->KeyFingerprint;
  auto at = base::ParseRFC3339(v->ExpiresAt);
  ASSERT_TRUE(at);
  // 30 days are 2592000 seconds. The 5 seconds of slack cover the time between the add and this
  // line.
  EXPECT_NEAR(double(at->Unix() - base::Time::Now().Unix()), 30.0 * 86400, 5);

  auto again = migrateSourceAdd(nullptr, {.Account = "web1", .ID = v->ID,
                                          .Credentials = R"({"imap":[{"host":"mail.example","user":"a2",
      "pass":"pw-imap-a2","dest":"a@EXAMPLE.com"},{"host":"mail.example","user":"b","pass":"pw-imap-b","dest":"b@example.com"}]})"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->KeepForDelta);  // an add without the flag clears it
  EXPECT_EQ(again->Services, (std::vector<std::string>{"imap", "ssh"}));
  // The replaced mailbox takes the spelling of the latest add.
  EXPECT_EQ(again->Mailboxes, (std::vector<std::string>{"a@EXAMPLE.com", "b@example.com"}));
  EXPECT_EQ(again->Label, "old box");
  // The pair must survive a later add, or the line already installed on the source would stop
  // working.
  EXPECT_EQ(again->PublicKey, v->PublicKey);
  at = base::ParseRFC3339(again->ExpiresAt);
  // With no days given the term falls back to 14, or 1209600 seconds from now, and the earlier 30
  // are not kept.
  EXPECT_NEAR(double(at->Unix() - base::Time::Now().Unix()), 14.0 * 86400, 5);
  auto creds = openCredentials(v->ID);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->SSH->Password, "pw-ssh-9");  // kept: the second add gave no ssh
  EXPECT_EQ(creds->IMAP.size(), 2u);

  // Read after both adds, so it also covers what merging and saving again leave on disk.
  const std::string all = everything(root.path());
  for (const char* secret : {"pw-ssh-9", "pw-imap-a", "pw-imap-a2", "pw-imap-b"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// An add that comes while another process holds the migration waits for
// it and keeps what it saved: the step made under the lock stays beside the
// add's label.
TEST(MigrateSourceAdd, WaitsForTheMigrationsLock) {
  kelvra::testing::ScopedRoot root;
  account("web1");
  const std::string creds = R"({"imap":[{"host":"m.example","user":"u","dest":"d@example.com"}]})";
  auto first = migrateSourceAdd(nullptr, {.Account = "web1", .Credentials = creds});
  ASSERT_TRUE(first) << first.error().Message();
  // Declared outside the callback because it can be joined only after the lock is released. A join
  // inside would wait for an add that is itself waiting for the lock.
  std::thread adder;
  // Starts as an error, so the test cannot pass unless the thread has stored a result.
  base::Result<MigrateSourceView> added = base::Fail(base::New("not run"));
  auto held = withLiveLock(first->ID, [&]() -> base::Result<void> {
    // Loaded before the add starts and saved after it has had time to run. If the add did not
    // wait, this older copy would overwrite its label.
    auto m = LoadLiveMigration(first->ID);
    if (!m) return base::Fail(m.error());
    adder = std::thread([&] {
      added = migrateSourceAdd(nullptr, {.Account = "web1", .ID = first->ID, .Label = "renamed", .Credentials = creds});
    });
    // Gives the thread time to reach the lock. On a slow machine it may arrive later; the test
    // still passes then, but proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m->StartStep("files", "public_html", "initial", "rsync").Finish("done", "");
    return m->Save();
  });
  // Comes before the ASSERTs, since they return on failure and destroying a thread that was not
  // joined ends the process. It also makes reading the result free of a race.
  adder.join();
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(added) << added.error().Message();
  // Reads the record from disk, because the question is what both writers left there and not what
  // the add returned.
  auto final = LoadLiveMigration(first->ID);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Label, "renamed");
  // The step survives only if the add loaded the record after it got the lock.
  ASSERT_EQ(final->Steps.size(), 1u);
  EXPECT_EQ(final->Steps[0].Name, "public_html");
}

// Passes the outcome of the read in directly, so no standard input has to be replaced.
TEST(MigrateSourceAdd, StandardInputHook) {
  const std::string help =
      "give the credentials as JSON on stdin, for example:\n\n"
      "  echo '{\"ssh\":{\"host\":\"old-server.example.com\",\"user\":\"root\",\"password\":\"…\"}}' \\\n"
      "    | kelvctl migrate source add web1\n";
  // An empty code marks the case that must succeed. White space counts as no input and gets the
  // same help as an empty text.
  struct Case {
    std::string name;
    base::Result<std::string> input;
    std::string code, message;
  } cases[] = {
      {"empty", std::string(), "parameter_required", help},
      {"white space", std::string(" \n\t\n"), "parameter_required", help},
      {"read error", base::Fail(base::New("input/output error")), "malformed_request",
       "cannot read the credentials from stdin: input/output error"},
      {"a document, untrimmed", std::string(" {\"ssh\":{}}\n"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = migrateSourceInput({.Account = "web1"}, c.input);
    if (c.code.empty()) {
      ASSERT_TRUE(got);
      // Handed on byte for byte, with the leading space and the newline. The ssh entry has neither
      // host nor user, yet it passes here because validation belongs to the add.
      EXPECT_EQ(got->Credentials, *c.input);
      EXPECT_EQ(got->Account, "web1");
      continue;
    }
    ASSERT_FALSE(got);
    auto* f = base::As<opreg::Failure>(got.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Field, "credentials");
    EXPECT_EQ(f->Message, c.message);
  }
}

// The expected texts are compared whole, so a change to a column width or a blank line shows up
// here. The zone is fixed because stamps are printed in local time.
TEST(MigrateSourceView, ListAndShowTexts) {
  kelvra::testing::ScopedRoot root;
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Berlin is one hour ahead of UTC in December, so 03:05 becomes 04:05.
  EXPECT_EQ(shortStamp("2026-12-14T03:05:00Z"), "2026-12-14 04:05");
  EXPECT_EQ(shortStamp(""), "—");
  EXPECT_EQ(shortStamp("soon"), "soon");

  auto empty = migrateSourceList(nullptr, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(),
            "  MIGRATION              ACCOUNT      SOURCE                   SERVICES           CREDENTIALS\n"
            "  (no live migrations on this node)\n");
  // Empty fields marked omitempty disappear. The id, the account and the credentials flag stay
  // even when empty, so readers can count on them.
  EXPECT_EQ(base::ToJSON(*empty), R"({"id":"","account":"","has_credentials":false})");

  // Saved directly, without an add, so no vault exists for this id. That is why both texts say
  // wiped although the record carries an expiry.
  LiveMigration m{.ID = "lm-1772366400-0a1b2c", .Account = "web1",
                  .Label = "a label that is longer than twenty-four", .CreatedAt = "2026-03-01T12:00:00Z",
                  .Services = {"imap", "ssh"}, .PublicKey = "ssh-ed25519 AAAAkey kelvra-migration lm-1772366400-0a1b2c",
                  .KeyFingerprint = "SHA256:abc", .ExpiresAt = "2026-03-15T12:00:00Z",
                  .WipedAt = "2026-03-02T09:30:00Z"};
  // The start is overwritten with a fixed time to make the text predictable. The step is not
  // finished, so it prints as running.
  m.StartStep("files", "public_html", "initial", "rsync").StartedAt = "2026-03-01T13:00:00Z";
  ASSERT_TRUE(m.Save());
  auto list = migrateSourceList(nullptr, {});
  ASSERT_TRUE(list);
  // The label is cut to 24 characters: 23 of its own and the ellipsis, which counts as one and
  // keeps the columns aligned.
  EXPECT_EQ(list->Text(),
            "  MIGRATION              ACCOUNT      SOURCE                   SERVICES           CREDENTIALS\n"
            "  lm-1772366400-0a1b2c   web1         a label that is longer … imap,ssh           wiped\n");
  // A prefix of the account name must match nothing.
  auto other = migrateSourceList(nullptr, {.Account = "web"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Sources.empty());

  auto shown = migrateSourceShow(nullptr, {.ID = m.ID});
  ASSERT_TRUE(shown);
  // The label appears in full here, unlike in the list, and there is no source line because the
  // record has no host. 09:30 and 13:00 UTC print as 10:30 and 14:00.
  EXPECT_EQ(shown->Text(),
            "[kelvra] live migration lm-1772366400-0a1b2c → account web1\n"
            "  label:       a label that is longer than twenty-four\n"
            "  services:    imap, ssh\n"
            "  credentials: wiped 2026-03-02 10:30\n"
            "\n  Install this line on the source, in the account's ~/.ssh/authorized_keys.\n"
            "  Removing it again is how you revoke our access:\n\n"
            "    ssh-ed25519 AAAAkey kelvra-migration lm-1772366400-0a1b2c\n\n"
            "  fingerprint: SHA256:abc\n"
            "\n  #    SERVICE  NAME                           PASS     STATE    WHEN\n"
            "  1    files    public_html                    initial  running  2026-03-01 14:00\n");
  EXPECT_FALSE(migrateSourceShow(nullptr, {.ID = "lm-1-000000"}));
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kelvra::livemig
