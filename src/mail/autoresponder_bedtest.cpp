// Autoresponders in the daemon test bed: every form of the generated script
// compiled by Pigeonhole's sievec and run by sieve-test, and the operations
// against the bed's real mail database, the node-wide reconcile running only
// the step that writes the scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/autoresponder.hpp"
#include "mail/mailbox_ops_bed_testing.hpp"
#include "mail/register.hpp"
#include "testsupport/inbed.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

using testing::InBed;

// sievec's verdict on a script text.
sys::Completed compile(const std::string& dir, const std::string& script) {
  // Each call overwrites the same script, so a directory serves one compile at a time.
  testing::WriteFile(dir + "/reply.sieve", script);
  // A script that does not compile makes sievec exit with an error, which the callers read from
  // the result's err.
  return runInBed({"sievec", dir + "/reply.sieve", dir + "/reply.svbin"});
}

TEST(AutoresponderScripts, PigeonholeCompilesEveryForm) {
  if (!InBed()) return;
  testing::TempDir dir;
  // The window cases cover each combination of start and end, as each yields different conditions.
  // The text cases cover what could end a string early: a lone dot, for example, closes a Sieve
  // multi-line text, so without dot-stuffing "below" would be read as script code.
  struct Case {
    const char* name;
    std::string subject, message, start, end;
  } cases[] = {
      {"no window", "Away", "Back on Monday.", "", ""},
      {"start only", "Away", "Back on Monday.", "2026-07-01", ""},
      {"end only", "Away", "Back on Monday.", "", "2026-07-31"},
      {"both", "Away", "Back on Monday.", "2026-07-01", "2026-07-31"},
      {"equal days", "Away", "Back on Monday.", "2026-07-01", "2026-07-01"},
      {"dotted lines", "Away", ".starts with a dot\n..two\nend.", "", ""},
      {"a lone dot", "Away", "above\n.\nbelow\n", "", ""},
      {"quotes and backslashes", "Say \"hi\" to C:\\temp\\", "Quoted \"text\" \\ too", "", ""},
      {"line breaks in the subject", "Away\r\nuntil\rMonday\nok", "x", "", ""},
      {"carriage returns in the text", "Away", "one\rtwo\r\nthree", "", ""},
  };
  for (const Case& c : cases) {
    std::string script = autoresponderSieve("ann@shop.test", c.subject, c.message, c.start, c.end, 7);
    sys::Completed r = compile(dir.path(), script);
    // The script itself is part of the failure text, since sievec's messages refer to its lines.
    EXPECT_FALSE(r.err) << c.name << ": " << r.out << r.errout << "\n" << script;
  }
  // A body with LF and one with CR LF must give the same script, whichever system the text was
  // written on.
  EXPECT_EQ(autoresponderSieve("a@x.test", "S", "one\ntwo\n", "", "", 1),
            autoresponderSieve("a@x.test", "S", "one\r\ntwo\r\n", "", "", 1));
  // Why carriage returns never stand alone in a script: Pigeonhole refuses
  // one without its line feed in both kinds of string.
  for (const char* raw : {"require \"vacation\";\r\nvacation :subject \"a\rb\" \"x\";\r\n",
                          "require \"vacation\";\r\nvacation text:\r\na\rb\r\n.\r\n;\r\n"})
    EXPECT_TRUE(compile(dir.path(), raw).err) << "a lone CR compiled: " << raw;
}

TEST(AutoresponderScripts, SieveTestAnswersWithinTheWindowOnly) {
  if (!InBed()) return;
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);  // sieve-test runs as nobody and keeps its binary there
  // The mail is addressed to ann in its To header: vacation does not answer a message whose
  // headers do not name the recipient.
  testing::WriteFile(dir.path() + "/mail.eml",
                     "From: Carl <carl@else.test>\r\nTo: ann@shop.test\r\nSubject: Meeting\r\n"
                     "Message-ID: <1@else.test>\r\n\r\nAre you there?\r\n");
  // The windows are centuries wide or long past or far ahead, so the expected answers do not
  // depend on the day the test runs.
  struct Case {
    std::string start, end;
    bool replies;
  } cases[] = {{"", "", true},
               {"2000-01-01", "2999-12-31", true},
               {"2000-01-01", "2000-01-31", false},
               {"2999-01-01", "", false}};
  for (const Case& c : cases) {
    testing::WriteFile(dir.path() + "/reply.sieve",
                       autoresponderSieve("ann@shop.test", "Out of office", "Back soon.", c.start, c.end, 1));
    // The envelope is given explicitly: -f is the sender to be answered, -a the original and -r
    // the final recipient. The script runs as nobody, without an account of the node.
    sys::Completed r =
        runInBed({"sieve-test", "-o", "mail_uid=nobody", "-o", "mail_gid=nogroup", "-f", "carl@else.test", "-a",
                  "ann@shop.test", "-r", "ann@shop.test", dir.path() + "/reply.sieve", dir.path() + "/mail.eml"});
    // Outside the window the script must still run without error, so that a missing reply below is
    // due to the dates and not to a failure.
    ASSERT_FALSE(r.err) << r.out << r.errout;
    // sieve-test prints the actions it would take instead of sending anything, so the reply is
    // recognised in its output.
    EXPECT_EQ(r.out.find("send vacation") != std::string::npos, c.replies) << c.start << ".." << c.end << "\n" << r.out;
    EXPECT_EQ(r.out.find("Out of office") != std::string::npos, c.replies) << r.out;
  }
}

// The reconcile's mail step writes the scripts only.
int g_reconciles = 0;
// Stands in for the whole mail step of the reconcile. The counter lets a test tell whether an
// operation started a reconcile at all.
base::Error scriptsOnly(lifecycle::ReconcileInput& in) {
  g_reconciles++;
  return reconcileAutoresponders(in.ctx);
}

// A node with only the autoresponder operations, whose reconcile goes through scriptsOnly, so that
// set and clear take their real path down to the script on disk.
struct ReplyNode : MailboxRowsNode {
  explicit ReplyNode(MailEngine engine = MailEngine::customer) : MailboxRowsNode(engine, {registerAutoresponders}) {
    lifecycle::SetStep(lifecycle::Step::Mail, scriptsOnly);
    testing::FillReconcileSteps();
    // The counter is global and outlives a node, so it starts again at zero for each one.
    g_reconciles = 0;
  }
  // The script's path in the mailbox's home; the compiled form has the same path with a "c"
  // appended.
  std::string Script(const std::string& local) const { return Home(local) + "/sieve-before/" + kAutoresponderScript; }
};

TEST(Autoresponders, SetShowListClear) {
  if (!InBed()) return;
  ReplyNode n;
  n.Mailbox("ann");
  n.Mailbox("bea");
  // Line feeds, a backslash and double quotes are characters that a database row or a Sieve string
  // may have to escape, so this text shows whether they survive the whole way.
  testing::WriteFile(n.root.path() + "/ooo.txt", "Back on Monday.\n\\o/ \"Ann\"\n");

  // Each case holds the words after "autoresponder set". 2026-02-30 has the right shape but is no
  // day of the calendar, so a check of the pattern alone would let it through. A message of blanks
  // counts as missing.
  struct Refusal {
    std::vector<std::string> words;
    std::string code, message;
  } refusals[] = {
      // The registry's binding refuses it (parameter_required over the API).
      {{"ann@shop.test", "--message", "x"}, "error/", "--subject is required"},
      {{"zed@shop.test", "--subject", "S", "--message", "x"},
       "not_found/address",
       "mailbox zed@shop.test does not exist"},
      {{"ann@shop.test", "--subject", "S", "--message", " \n\t"},
       "parameter_required/message",
       "--message is required (or @file to read it from a file)"},
      {{"ann@shop.test", "--subject", "S", "--message", "x", "--start", "2026-02-30"},
       "invalid_parameter/start",
       "--start must be YYYY-MM-DD, got \"2026-02-30\""},
      {{"ann@shop.test", "--subject", "S", "--message", "x", "--end", "31.7.2026"},
       "invalid_parameter/end",
       "--end must be YYYY-MM-DD, got \"31.7.2026\""},
      {{"ann@shop.test", "--subject", "S", "--message", "x", "--start", "2026-07-02", "--end", "2026-07-01"},
       "invalid_parameter/end",
       "--end (2026-07-01) is before --start (2026-07-02)"},
      {{"ann@shop.test", "--subject", "S", "--message", "x", "--interval", "0"},
       "invalid_parameter/interval_days",
       "--interval must be at least 1 day"},
      {{"ann@shop.test", "--subject", "S", "--message", "x", "--interval", "-1"},
       "invalid_parameter/interval_days",
       "--interval must be at least 1 day"},
      {{"ann@shop.test", "--subject", "S", "--message", "@" + n.root.path() + "/missing"},
       "error/",
       "open " + n.root.path() + "/missing: no such file or directory"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> w = {"autoresponder", "set"};
    w.insert(w.end(), r.words.begin(), r.words.end());
    Ran got = n.Op(w);
    EXPECT_EQ(got.Code(), r.code) << r.words.back();
    EXPECT_EQ(got.Error(), r.message) << r.words.back();
  }
  // A refused call must leave no row behind and, as the next line checks, must not start a
  // reconcile.
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM autoresponders"), "0");
  EXPECT_EQ(g_reconciles, 0);

  // From a file on the command line; a one-day window.
  Ran set = n.Op({"autoresponder", "set", " Ann@Shop.TEST", "--subject", "Out of office", "--message",
                  "@" + n.root.path() + "/ooo.txt", "--start", "2026-07-01", "--end", "2026-07-01"});
  ASSERT_EQ(set.Error(), "");
  // The message is kept exactly as in the file, with its final line feed; it is not trimmed.
  EXPECT_EQ(set.As<AutoresponderView>().Message, "Back on Monday.\n\\o/ \"Ann\"\n");
  // The first entry is one log text with two lines. Start and end on the same day are accepted,
  // since both days belong to the window.
  EXPECT_EQ(set.logs, (std::vector<std::string>{"autoresponder active for ann@shop.test\n  subject: Out of office",
                                                "  period:  2026-07-01 through 2026-07-01",
                                                "  repeat:  answers the same sender at most once every 1 day(s)"}));
  // One set runs the reconcile exactly once; the refusals before it added nothing.
  EXPECT_EQ(g_reconciles, 1);
  EXPECT_EQ(testing::ReadFile(n.Script("ann")),
            autoresponderSieve("ann@shop.test", "Out of office", "Back on Monday.\n\\o/ \"Ann\"\n", "2026-07-01",
                               "2026-07-01", 1))
      << "the script holds the stored texts, unescaped";
  // The directory and the script belong to the account that owns the mailbox and are closed to
  // others, although the operation itself runs as root.
  EXPECT_EQ(runInBed({"stat", "-c", "%U:%G %a", n.Home("ann") + "/sieve-before", n.Script("ann")}).out,
            "bob:bob 700\nbob:bob 600\n");
  Ran shown = n.Op({"autoresponder", "show", "ann@shop.test"});
  ASSERT_EQ(shown.Error(), "");
  // After the labelled lines comes a blank line and then the message as stored, so its own line
  // breaks shape the end of the text.
  EXPECT_EQ(shown.As<AutoresponderView>().Text(),
            "autoresponder for ann@shop.test\n  state:    active\n  subject:  Out of office\n"
            "  from:     2026-07-01\n  until:    2026-07-01\n  interval: 1 day(s)\n\nBack on Monday.\n\\o/ \"Ann\"\n");

  // The same values again: the file stays, its ownership is set again.
  struct stat before {};
  // The inode is noted to tell a file left in place from one replaced by a new file with the same
  // content.
  ASSERT_EQ(::stat(n.Script("ann").c_str(), &before), 0);
  // Giving the script to root leaves something for the next reconcile to put right while the
  // content is already correct.
  ASSERT_EQ(::chown(n.Script("ann").c_str(), 0, 0), 0);
  ASSERT_EQ(n.Op({"autoresponder", "set", "ann@shop.test", "--subject", "Out of office", "--message",
                  "@" + n.root.path() + "/ooo.txt", "--start", "2026-07-01", "--end", "2026-07-01"})
                .Error(),
            "");
  struct stat after {};
  ASSERT_EQ(::stat(n.Script("ann").c_str(), &after), 0);
  // The same inode shows that the unchanged script was not replaced; the owner checked next shows
  // that it was nevertheless handed back to bob.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_uid, static_cast<uid_t>(n.bob.uid));

  // Over the API "@" is text; a long subject is cut in the list only.
  const std::string subject = "Vacation until the end of the month";
  // The last argument makes this a call over the API. Only the command line expands "@" to a
  // file's content; if the API did too, a remote caller could have a file of the node sent out in
  // a reply.
  Ran api = n.Op(
      {"autoresponder", "set", "bea@shop.test", "--subject", subject, "--message", "@/etc/shadow", "--interval", "3"},
      "api:panel");
  ASSERT_EQ(api.Error(), "");
  EXPECT_EQ(n.Op({"autoresponder", "show", "bea@shop.test"}).As<AutoresponderView>().Message, "@/etc/shadow");
  // The literal text stands as a line of its own in the script, between CR LF line ends.
  EXPECT_NE(testing::ReadFile(n.Script("bea")).find("\r\n@/etc/shadow\r\n"), std::string::npos);
  // The domain is given in mixed case and still matches.
  Ran list = n.Op({"autoresponder", "list", "SHOP.test"});
  ASSERT_EQ(list.Error(), "");
  const auto& views = list.As<AutoresponderList>().Views;
  ASSERT_EQ(views.size(), 2u);
  // The view keeps the full subject of 35 characters. Only the rendered text shortens it, to the
  // first 27, "Vacation until the end of t", and an ellipsis.
  EXPECT_EQ(views[1].Subject, subject);
  EXPECT_EQ(views[1].Interval, 0) << "the list does not read the interval";
  EXPECT_NE(list.As<AutoresponderList>().Text().find(subject.substr(0, 27) + "… -"), std::string::npos);
  EXPECT_EQ(n.Op({"autoresponder", "list", "other.test"}).As<AutoresponderList>().Text(), "no autoresponders");

  // Clearing removes the script and its compiled form at the reconcile.
  testing::WriteFile(n.Script("ann") + "c", "compiled");
  Ran cleared = n.Op({"autoresponder", "clear", "ann@shop.test"});
  ASSERT_EQ(cleared.Error(), "");
  EXPECT_EQ(cleared.As<AutoresponderView>().State, "cleared");
  EXPECT_EQ(cleared.logs, std::vector<std::string>{"autoresponder cleared for ann@shop.test"});
  EXPECT_FALSE(exists(n.Script("ann")));
  EXPECT_FALSE(exists(n.Script("ann") + "c"));
  // Clearing one mailbox's reply must leave the other's script alone, though the reconcile goes
  // over all of them.
  EXPECT_TRUE(exists(n.Script("bea")));
  // Clearing twice is an error, not a silent success, and show reports the missing row in the same
  // way.
  for (const char* op : {"clear", "show"}) {
    Ran again = n.Op({"autoresponder", op, "ann@shop.test"});
    EXPECT_EQ(again.Code(), "not_found/address") << op;
    EXPECT_EQ(again.Error(), "no autoresponder for ann@shop.test") << op;
  }

  // An inactive mailbox loses its script though its row remains.
  n.Exec("UPDATE mailboxes SET active=0 WHERE email='bea@shop.test';");
  // The reconcile is called directly here, because the mailbox was changed by plain SQL and no
  // operation ran that would have started it.
  ASSERT_FALSE(reconcileAutoresponders(opreg::Ctx{}));
  EXPECT_FALSE(exists(n.Script("bea")));
  // The row is still active, so the missing script is due to the mailbox's own flag; the reconcile
  // does not change the row.
  EXPECT_EQ(n.Q("SELECT active FROM autoresponders WHERE email='bea@shop.test'"), "1");
}

TEST(Autoresponders, SuspendedAccountAndPlantedLink) {
  if (!InBed()) return;
  ReplyNode n;
  // A suspended account's mailbox: the row is written as active, no script
  // is, and the sync's flag shows in show.
  n.Mailbox("cy", false);
  // The mailbox was created inactive, yet set accepts it and reports the state of the row it
  // wrote.
  Ran set = n.Op({"autoresponder", "set", "cy@shop.test", "--subject", "S", "--message", "M"});
  ASSERT_EQ(set.Error(), "");
  EXPECT_EQ(set.As<AutoresponderView>().State, "active");
  // Not even the directory is created for a mailbox that gets no script.
  EXPECT_FALSE(exists(n.Home("cy") + "/sieve-before"));
  // Sets by hand the flag that the sync would set for a suspended account.
  n.Exec("UPDATE autoresponders SET active=0 WHERE email='cy@shop.test';");
  EXPECT_EQ(n.Op({"autoresponder", "show", "cy@shop.test"}).As<AutoresponderView>().State,
            "inactive (account suspended)");
  // The list gives the short form of the state; only show adds the reason.
  EXPECT_EQ(n.Op({"autoresponder", "list"}).As<AutoresponderList>().Views[0].State, "inactive");

  // The tenant swaps sieve-before for a link to a directory outside the
  // home: nothing is written or handed over there, and the reconcile warns
  // about that mailbox instead of failing for everyone.
  n.Mailbox("dee");
  const std::string outside = n.root.path() + "/outside";
  ASSERT_FALSE(base::MkdirAll(outside, 0755));
  // The home is made in advance so that the link can be in place before the reconcile first needs
  // sieve-before.
  ASSERT_FALSE(base::MkdirAll(n.Home("dee"), 0700));
  ASSERT_EQ(::symlink(outside.c_str(), (n.Home("dee") + "/sieve-before").c_str()), 0);
  Ran linked = n.Op({"autoresponder", "set", "dee@shop.test", "--subject", "S", "--message", "M"});
  // The set itself succeeds: the row is written, and only the script for this mailbox is missing.
  ASSERT_TRUE(linked.result) << linked.Error();
  ASSERT_EQ(linked.warns.size(), 1u);
  EXPECT_NE(linked.warns[0].find("is a symbolic link; refusing to follow it out of the home directory"),
            std::string::npos)
      << linked.warns[0];
  // The warning must name the mailbox, as one pass covers the whole node and the link's message
  // alone may not tell whose script is missing.
  EXPECT_NE(linked.warns[0].find("of dee@shop.test"), std::string::npos) << linked.warns[0];
  // An empty listing shows that no script was written through the link, and the owner checked next
  // that the target was not handed to the account either.
  EXPECT_EQ(runInBed({"ls", "-A", outside}).out, "");
  EXPECT_EQ(runInBed({"stat", "-c", "%U", outside}).out, "root\n");
  // readlink does not terminate what it writes, so the buffer is zeroed and one byte is held back.
  char target[256] = {};
  ASSERT_GT(::readlink((n.Home("dee") + "/sieve-before").c_str(), target, sizeof target - 1), 0);
  // The link is left as it was found: the reconcile neither removes it nor puts a directory in its
  // place.
  EXPECT_EQ(std::string(target), outside);
}

// The node store gives a NULL date as an empty field, not as the word.
TEST(Autoresponders, NodeStoreDates) {
  if (!InBed()) return;
  ReplyNode n(MailEngine::store);
  n.Mailbox("ann");
  // The message holds a tab, a backslash and a line feed, one for each escape that unescapeField
  // undoes. Only an end is given, so the start is stored as NULL.
  ASSERT_EQ(n.Op({"autoresponder", "set", "ann@shop.test", "--subject", "S", "--message", "a\tb\\c\nd", "--end",
                  "2026-07-31"})
                .Error(),
            "");
  Ran shown = n.Op({"autoresponder", "show", "ann@shop.test"});
  ASSERT_EQ(shown.Error(), "");
  // An unset start must read as empty. Any other text would count as a start date and be shown and
  // written into the script.
  EXPECT_EQ(shown.As<AutoresponderView>().Start, "");
  EXPECT_EQ(shown.As<AutoresponderView>().End, "2026-07-31");
  EXPECT_EQ(shown.As<AutoresponderView>().Message, "a\tb\\c\nd");
  // The script must equal one generated with an end only, so the empty start adds no condition and
  // the message is unescaped exactly once.
  EXPECT_EQ(testing::ReadFile(n.Script("ann")),
            autoresponderSieve("ann@shop.test", "S", "a\tb\\c\nd", "", "2026-07-31", 1));
  Ran list = n.Op({"autoresponder", "list"});
  const auto& listed = list.As<AutoresponderList>().Views;
  ASSERT_EQ(listed.size(), 1u);
  // The list reads its rows separately from show, so the empty date is checked there too.
  EXPECT_EQ(listed[0].Start, "");
}

}  // namespace
}  // namespace kelvra::mail
