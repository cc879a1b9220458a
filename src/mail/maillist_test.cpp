// Mailing lists without a database: names, address lists, the text views,
// member files and held posts read from fixture directories, the control
// files and the two Postfix tables. The operations, the real mail database
// and mlmmj's own tools are in mail_bedtest.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "mail/maillist.hpp"
#include "mail/maillist_render.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

using kelvra::testing::failureCodeField;
using testing::ReadFile;
using testing::WriteFile;


// Gives the entry names of a directory in sorted order, so a test can compare them with a fixed
// list whatever order ReadDir yields. A directory that can't be read gives an empty list, not a
// failure, so the mismatch shows up in the caller's comparison.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (entries)
    for (const auto& e : *entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The expected path goes through paths::At as well, so the comparison holds under the temporary
// root that ScopedRoot sets up. The domain comes first in the name: News at Shop.Test becomes
// shop.test--news.
TEST(MailListNames, DirectoryAndNexthopAreLowerCase) {
  testing::ScopedRoot root;
  EXPECT_EQ(mlmmjNexthop("News", "Shop.Test"), "shop.test--news");
  EXPECT_EQ(mlmmjDir("News", "Shop.Test"), paths::At("/var/spool/mlmmj/shop.test--news"));
}

TEST(MailListNames, ModeratorsAreNormalisedAndSorted) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {" Zed@Shop.Test , anna@shop.test,", {"anna@shop.test", "zed@shop.test"}, ""},
      {"b@x.test,a@x.test,b@x.test", {"a@x.test", "b@x.test", "b@x.test"}, ""},
      {" , ,, ", {}, ""},
      {"", {}, ""},
      {"anna@shop.test, not-an-address", {}, "invalid e-mail address \"not-an-address\" (expected user@domain)"},
  };
  for (const Case& c : cases) {
    auto got = parseModerators(c.in);
    // A non-empty err marks a case that has to fail. The continue keeps such a case away from the
    // dereference below, which needs a value.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Stored lists are read back unchecked and unsorted.
  EXPECT_EQ(splitAddresses(" b@x.test,, A@x.test ,"), (std::vector<std::string>{"b@x.test", "A@x.test"}));
}

// Only the empty text means 0. 3600x is not read as 3600, and the minus sign in -5 is no digit, so
// both fall back to 86400, one day in seconds. 2592000 is 30 days and passes unchanged, so a
// longer interval is not cut to a day.
TEST(MailListNames, StoredIntervals) {
  struct Case {
    std::string stored;
    int64_t seconds;
  } cases[] = {{"86400", 86400}, {"", 0}, {"3600x", 86400}, {"-5", 86400}, {"2592000", 2592000}};
  for (const Case& c : cases) EXPECT_EQ(mailListIntervalSeconds(c.stored), c.seconds) << c.stored;
}

// ---- text views -------------------------------------------------------------------

TEST(MailListText, View) {
  // Sets up the fallbacks: an unknown policy is worded like members_moderated, and the empty
  // description, prefix and moderators each print a dash. DigestIntervalHours is 24 here but stays
  // out of the text because Digest is false.
  MailListView v{.Address = "news@shop.test", .Domain = "shop.test", .Account = "bob", .Description = "",
                 .Policy = "strange", .Prefix = "", .Moderators = {}, .Digest = false, .DigestIntervalHours = 24,
                 .Members = 3, .Digesters = 1, .Pending = 2, .State = "active", .Directory = "/var/spool/mlmmj/shop.test--news"};
  EXPECT_EQ(v.Text(),
            "mailing list news@shop.test\n"
            "  description: -\n"
            "  posting:     members post directly; other senders wait for a moderator\n"
            "  prefix:      -\n"
            "  moderators:  -\n"
            "  digest:      off\n"
            "  members:     3 (1 on digest)\n"
            "  moderation:  2 post(s) waiting\n"
            "  directory:   /var/spool/mlmmj/shop.test--news\n"
            "  state:       active");
  // Changes the same view in place, so the fragments below show what replaces each dash. The
  // search strings span line breaks, which also pins the order of neighbouring lines.
  v.Description = "Shop news";
  v.Policy = "open";
  v.Prefix = "[news]";
  v.Moderators = {"a@shop.test", "b@shop.test"};
  v.Digest = true;
  std::string t = v.Text();
  EXPECT_NE(t.find("  description: Shop news\n  posting:     anyone may post\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  prefix:      [news]\n  moderators:  a@shop.test, b@shop.test\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  digest:      on, every 24 hour(s)\n"), std::string::npos) << t;
  EXPECT_EQ(policyWording("members"), "members only; other senders are refused");
  EXPECT_EQ(policyWording("moderated"), "every post waits for a moderator");
}

TEST(MailListText, TablesAndResults) {
  EXPECT_EQ(MailListList{}.Text(), "no mailing lists");
  MailListList l;
  // The counts stand right-aligned under their headings. The state comes last, so a long one such
  // as the suspended account's can't push another column out of line. The text ends without a
  // newline.
  l.Views.push_back(MailListView{.Address = "news@shop.test", .Policy = "open", .Members = 12, .Pending = 1,
                                 .State = "active"});
  l.Views.push_back(MailListView{.Address = "staff@shop.test", .Policy = "members_moderated", .Members = 0,
                                 .State = "inactive (account suspended)"});
  EXPECT_EQ(l.Text(),
            "ADDRESS                              POSTING             MEMBERS  WAITING STATE\n"
            "news@shop.test                       open                     12        1 active\n"
            "staff@shop.test                      members_moderated         0        0 inactive (account suspended)");

  // The detail appears in brackets only when there is one; an empty detail leaves no empty
  // brackets behind.
  EXPECT_EQ((MailListResult{"news@shop.test", "subscribed", "ann@x.test"}).Text(), "news@shop.test: subscribed (ann@x.test)");
  EXPECT_EQ((MailListResult{"news@shop.test", "removed", ""}).Text(), "news@shop.test: removed");

  EXPECT_EQ(MailListMembers{}.Text(), "no members yet");
  EXPECT_EQ((MailListMembers{"n@x.test", {"a@x.test", "b@x.test"}, {"c@x.test"}}).Text(),
            "a@x.test\nb@x.test\nc@x.test (digest)");
  // A list with digest members only is not reported as having no members: that wording needs both
  // vectors empty.
  EXPECT_EQ((MailListMembers{"n@x.test", {}, {"c@x.test"}}).Text(), "c@x.test (digest)");
}

TEST(MailListText, ModerationCutsBytes) {
  EXPECT_EQ(MailListModeration{}.Text(), "no posts waiting for moderation");
  std::string from40 = std::string(28, 'f') + "@example.com";  // 40 bytes
  // Places the two-byte é across the cut. The subject is cut after 49 bytes, not characters, so 48
  // letters and the first byte of é remain before the ellipsis.
  std::string subject = std::string(48, 's') + "éxyz";          // 53 bytes, é at bytes 48-49
  MailListModeration m{"n@x.test", {{"1700000000-1", from40, subject, "", 10}, {"b", "a@x.test", "hi", "", 1}}};
  // The sender is 28 + 12 = 40 bytes; 31 of them and the ellipsis fill the 32 columns under FROM,
  // and one space follows. The short second row is padded to the same columns, and its subject,
  // being last, gets no padding. Date and size are not part of the table.
  std::string want = std::string("ID                       FROM                             SUBJECT\n") +
                     "1700000000-1             " + from40.substr(0, 31) + "… " + subject.substr(0, 49) + "…\n" +
                     "b                        a@x.test                         hi";
  EXPECT_EQ(m.Text(), want);
}

// ---- member files and held posts --------------------------------------------------

TEST(MailListFiles, MembersFromEveryFile) {
  testing::TempDir dir;
  // Blank lines and lines of spaces are no members, and the address is lowered.
  WriteFile(dir.path() + "/subscribers.d/a", "Zed@X.test\n\n   \nann@x.test\n");
  WriteFile(dir.path() + "/subscribers.d/z", "ann@x.test\r\n  bob@x.test  ");
  // A directory inside subscribers.d is not descended into, so this address must not turn up.
  WriteFile(dir.path() + "/subscribers.d/sub/ignored", "nobody@x.test\n");
  WriteFile(dir.path() + "/digesters.d/d", "dora@x.test\n");
  // The order is that of the merged addresses, not of the files: zed comes from the first file yet
  // stands last.
  EXPECT_EQ(mlmmjMembers(dir.path(), false),
            (std::vector<std::string>{"ann@x.test", "ann@x.test", "bob@x.test", "zed@x.test"}));
  EXPECT_EQ(mlmmjMembers(dir.path(), true), (std::vector<std::string>{"dora@x.test"}));
  EXPECT_TRUE(mlmmjMembers(dir.path() + "/missing", false).empty());
}

TEST(MailListFiles, HeaderBlock) {
  testing::TempDir dir;
  struct Case {
    std::string text;
    MailHeaders want;
  } cases[] = {
      // A folded Subject keeps its first line; the continuation is no field.
      {"From: a@x.test\r\nSubject: first line\r\n second line\r\nDate: Mon, 1 Jan 2024\r\n\r\nFrom: body@x.test\r\n",
       {"a@x.test", "first line", "Mon, 1 Jan 2024"}},
      // The last From wins; a continuation holding a colon reads as a field.
      {"From: one@x.test\nX-Other: 1\nFROM :  two@x.test \n\tsubject: folded: looks like a field\n\nbody",
       {"two@x.test", "folded: looks like a field", ""}},
      // A colon at the very start and lines without one are skipped.
      {": nothing\nno colon here\nSubject: =?UTF-8?B?aGk=?=\n", {"", "=?UTF-8?B?aGk=?=", ""}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) {
    WriteFile(dir.path() + "/m", c.text);
    MailHeaders h = readHeaders(dir.path() + "/m");
    EXPECT_EQ(h.from, c.want.from) << c.text;
    EXPECT_EQ(h.subject, c.want.subject) << c.text;
    EXPECT_EQ(h.date, c.want.date) << c.text;
  }
  // A missing file gives three empty fields and no error, which a caller needs when a held post
  // vanishes after it was listed.
  MailHeaders none = readHeaders(dir.path() + "/missing");
  EXPECT_EQ(none.from + none.subject + none.date, "");
}

TEST(MailListFiles, ModerationQueue) {
  testing::TempDir dir;
  auto empty = mlmmjModerationQueue(dir.path());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty()) << "no moderation directory yet";
  // Written in reverse order of name, so that the expected a-1 before b-2 shows the sorting.
  WriteFile(dir.path() + "/moderation/b-2", "From: b@x.test\nSubject: second\n\nbody\n");
  WriteFile(dir.path() + "/moderation/a-1", "Subject: first\n\n");
  // Neither a name starting with a dot nor a file in a subdirectory counts as a held post.
  WriteFile(dir.path() + "/moderation/.hidden", "From: h@x.test\n\n");
  WriteFile(dir.path() + "/moderation/sub/x", "From: h@x.test\n\n");
  auto q = mlmmjModerationQueue(dir.path());
  ASSERT_TRUE(q) << q.error().Message();
  // An ASSERT, because the lines below index two elements and must not run on a shorter queue.
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].ID, "a-1");
  EXPECT_EQ((*q)[0].Subject, "first");
  // The size is that of the whole file, headers included: 14 bytes of Subject line and two
  // newlines make 16.
  EXPECT_EQ((*q)[0].Size, 16);
  EXPECT_EQ((*q)[1].ID, "b-2");
  EXPECT_EQ((*q)[1].From, "b@x.test");
}

TEST(MailListFiles, HeldPostIDs) {
  testing::TempDir dir;
  WriteFile(dir.path() + "/moderation/1700-abc", "x");
  // This file really exists next to the moderation directory, so the refusal of ../secret below
  // comes from the check of the name, not from a file that isn't there.
  WriteFile(dir.path() + "/secret", "x");
  struct Case {
    std::string id, code, message;
  } cases[] = {
      {"", "invalid_parameter/id", "\"\" is not a queued post"},
      {"   ", "invalid_parameter/id", "\"\" is not a queued post"},
      {".hidden", "invalid_parameter/id", "\".hidden\" is not a queued post"},
      {"../secret", "invalid_parameter/id", "\"../secret\" is not a queued post"},
      {"a\\b", "invalid_parameter/id", "\"a\\\\b\" is not a queued post"},
      {"gone", "not_found/id", "no post gone is waiting for moderation (it may already have been handled)"},
  };
  // The id is trimmed before it is checked, so three blanks are reported as an empty id. The
  // message quotes the id with escapes, which doubles the backslash. The name gone passes the
  // check and fails only at the lookup, hence not_found instead of invalid_parameter.
  for (const Case& c : cases) {
    auto p = queuedPost(dir.path(), c.id);
    ASSERT_FALSE(p) << c.id;
    EXPECT_EQ(failureCodeField(p.error()), c.code) << c.id;
    EXPECT_EQ(p.error().Message(), c.message) << c.id;
  }
  // The returned id and path are built from the trimmed text, without the blanks given here.
  auto ok = queuedPost(dir.path(), " 1700-abc ");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->id, "1700-abc");
  EXPECT_EQ(ok->path, dir.path() + "/moderation/1700-abc");
}

// ---- control files and tables -----------------------------------------------------

TEST(MailListRender, ControlFiles) {
  testing::TempDir dir;
  mlmmjList base{.Address = "news@shop.test", .Local = "news", .Domain = "shop.test", .Policy = "members_moderated",
                 .Prefix = "[news]", .Mods = {"a@shop.test", "b@shop.test"}, .Digest = false, .Interval = 86400,
                 .Active = true, .Dir = dir.path()};
  struct Case {
    std::string name;
    std::string policy;
    bool digest;
    std::string prefix;
    std::vector<std::string> mods;
    std::vector<std::string> files;
  } cases[] = {
      {"default", "members_moderated", false, "[news]", {"a@shop.test", "b@shop.test"},
       {"listaddress", "moderators", "modnonsubposts", "nodigestsub", "notifymod", "owner", "prefix", "relayhost",
        "subonlypost"}},
      {"digest on", "members_moderated", true, "[news]", {"a@shop.test", "b@shop.test"},
       {"digestinterval", "listaddress", "moderators", "modnonsubposts", "notifymod", "owner", "prefix", "relayhost",
        "subonlypost"}},
      {"open", "open", false, "[news]", {"a@shop.test"},
       {"listaddress", "moderators", "nodigestsub", "notifymod", "owner", "prefix", "relayhost"}},
      {"members", "members", false, "[news]", {"a@shop.test"},
       {"listaddress", "moderators", "nodigestsub", "notifymod", "owner", "prefix", "relayhost", "subonlypost"}},
      {"moderated, no prefix", "moderated", false, "", {"a@shop.test"},
       {"listaddress", "moderated", "moderators", "nodigestsub", "notifymod", "owner", "relayhost"}},
      {"no moderators, unknown policy", "other", false, "[news]", {}, {"listaddress", "nodigestsub", "prefix", "relayhost"}},
  };
  // A hand-made noget goes, an unknown control file stays.
  ASSERT_FALSE(renderListControl(base));
  // Planted after a first render, so the renders below meet an existing control directory. noget
  // is in none of the expected lists, so it fails the comparison if a render leaves it there.
  WriteFile(dir.path() + "/control/noget", "");
  WriteFile(dir.path() + "/control/customheaders", "X-Kept: 1\n");
  // The cases share one directory, so their order matters: each render also has to remove what the
  // previous one left. The open case, for instance, must drop digestinterval, modnonsubposts and
  // subonlypost from the digest case. With no moderators, the last case loses owner, moderators
  // and notifymod together.
  for (const Case& c : cases) {
    mlmmjList l = base;
    l.Policy = c.policy;
    l.Digest = c.digest;
    l.Prefix = c.prefix;
    l.Mods = c.mods;
    // A base::Error is null on success, so ASSERT_FALSE here means that the render worked.
    ASSERT_FALSE(renderListControl(l)) << c.name;
    std::vector<std::string> want = c.files;
    want.push_back("customheaders");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(dir.path() + "/control"), want) << c.name;
  }
  // The values of the default list.
  ASSERT_FALSE(renderListControl(base));
  // The last case had no moderators, so the render of base just above is what brings owner and
  // moderators back before their values are read.
  std::string control = dir.path() + "/control/";
  EXPECT_EQ(ReadFile(control + "listaddress"), "news@shop.test\n");
  // This is the default host of listRelay(), which the test leaves untouched. The setting is
  // shared by the process, so code that changes it earlier in the same run would change this
  // value.
  EXPECT_EQ(ReadFile(control + "relayhost"), "127.0.0.1\n");
  EXPECT_EQ(ReadFile(control + "prefix"), "[news]\n");
  EXPECT_EQ(ReadFile(control + "owner"), "a@shop.test\nb@shop.test\n");
  EXPECT_EQ(ReadFile(control + "moderators"), "a@shop.test\nb@shop.test\n");
  // A flag file is empty; its presence alone carries the setting.
  EXPECT_EQ(ReadFile(control + "subonlypost"), "");
  EXPECT_EQ(ReadFile(control + "customheaders"), "X-Kept: 1\n");
  // owner stands for the value files and notifymod for the flag files, since the two kinds are
  // written under different conditions. The mask leaves the permission bits only.
  struct stat st {};
  ASSERT_EQ(::stat((control + "owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((control + "notifymod").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(control.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  mlmmjList digest = base;
  digest.Digest = true;
  ASSERT_FALSE(renderListControl(digest));
  // The control file holds seconds, while the list view speaks of hours: 86400 here is 24 there.
  EXPECT_EQ(ReadFile(control + "digestinterval"), "86400\n");
  // An unchanged render leaves the files alone.
  struct stat before {};
  // Compares inode numbers around a second render of the same list: an equal number shows that
  // owner was not replaced by a new file.
  ASSERT_EQ(::stat((control + "owner").c_str(), &before), 0);
  ASSERT_FALSE(renderListControl(digest));
  struct stat after {};
  ASSERT_EQ(::stat((control + "owner").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(MailListRender, Tables) {
  // Without lists each table is still its header line, not an empty text.
  ListMaps none = renderListMaps({});
  EXPECT_EQ(none.virtualTable, "# Kelvra — generated by kelvctl. Mailing list addresses (mlmmj).\n");
  EXPECT_EQ(none.transportTable, "# Kelvra — generated by kelvctl. Mailing list transport (mlmmj).\n");
  std::vector<mlmmjList> lists = {
      {.Address = "news@shop.test", .Local = "news", .Domain = "shop.test", .Mods = {"a@shop.test", "b@shop.test"},
       .Active = true},
      {.Address = "old@shop.test", .Local = "old", .Domain = "shop.test", .Mods = {"a@shop.test"}, .Active = false},
      {.Address = "quiet@shop.test", .Local = "quiet", .Domain = "shop.test", .Mods = {}, .Active = true},
  };
  // The inactive list must be absent from both tables. The quiet list has no moderators, so it
  // gets its own address but no +owner alias; the alias of news goes straight to the moderators
  // and needs no transport line.
  ListMaps m = renderListMaps(lists);
  EXPECT_EQ(m.virtualTable,
            "# Kelvra — generated by kelvctl. Mailing list addresses (mlmmj).\n"
            "news+owner@shop.test a@shop.test, b@shop.test\n"
            "news@shop.test shop.test--news@localhost.mlmmj\n"
            "quiet@shop.test shop.test--quiet@localhost.mlmmj\n");
  EXPECT_EQ(m.transportTable,
            "# Kelvra — generated by kelvctl. Mailing list transport (mlmmj).\n"
            "shop.test--news@localhost.mlmmj mlmmj:shop.test--news\n"
            "shop.test--quiet@localhost.mlmmj mlmmj:shop.test--quiet\n");
}

TEST(MailListRender, RemoveIfPresent) {
  testing::TempDir dir;
  WriteFile(dir.path() + "/f", "x");
  EXPECT_FALSE(removeIfPresent(dir.path() + "/f"));
  // The file is already gone after the first call, so this one meets a missing file and must still
  // succeed.
  EXPECT_FALSE(removeIfPresent(dir.path() + "/f"));
  // A missing parent directory counts as a missing file too.
  EXPECT_TRUE(removeIfPresent(dir.path() + "/missing-dir/sub/f") == nullptr);
}

}  // namespace
}  // namespace kelvra::mail
