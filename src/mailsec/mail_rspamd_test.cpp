/*
 * Runs the operations against an HTTP server on a loopback port, a temporary root holding a saved
 * node state, and a replaced rspamc runner. MailNode prepares the root and the password, and
 * FakeController points the shared address at itself for as long as it lives. The tests then
 * compare records, their text and JSON forms, and the exact wording of refusals. Because address,
 * password, runner, drain and standard input belong to the whole process, the tests depend on
 * running one after another within it.
 */
#include "mailsec/mail_rspamd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "cli/params.hpp"
#include "mailsec/register.hpp"
#include "opreg/registry.hpp"
#include "mailsec/failure_testing.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailsec {
namespace {

// A controller on a loopback port: canned answers by path, the Password
// header of every request recorded.
class FakeController {
 public:
  // The default status lets a route give only a body; the tests mostly spell out both.
  struct Answer {
    std::string status = "200 OK";
    std::string body;
  };
  // The handler owns its own copy of the routes, moved into the lambda. The address in force is
  // saved in old_ before the constructor's body replaces it.
  explicit FakeController(std::map<std::string, Answer> answers)
      : server_([answers = std::move(answers)](const std::string& req) {
          // Skips "GET " and stops at the next space, so "GET /stat HTTP/1.1" gives "/stat".
          std::string path = req.substr(4, req.find(' ', 4) - 4);
          auto it = answers.find(path);
          // A path without a route gets a 404, so an unexpected request shows up as a controller
          // error and not as a hang.
          Answer a = it == answers.end() ? Answer{"404 Not Found", R"({"error":"not found"})"} : it->second;
          return "HTTP/1.1 " + a.status + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                 "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
        }),
        old_(rspamdControllerAddress) {
    rspamdControllerAddress = server_.address();
  }
  // Puts back the address found at construction. Controllers that overlap must therefore end in
  // reverse order, which scoping gives them.
  ~FakeController() { rspamdControllerAddress = old_; }
  // Lists the password of each recorded request in order. A request without the header adds
  // nothing, so comparing the whole list also catches a missing one.
  std::vector<std::string> passwords() {
    std::vector<std::string> out;
    for (const std::string& req : server_.requests())
      if (size_t p = req.find("\r\nPassword: "); p != std::string::npos) {
        // The searched text is 12 characters long: the line break, "Password", the colon and the
        // space. The value runs from there to the next line break.
        size_t v = p + 12;
        out.push_back(req.substr(v, req.find("\r\n", v) - v));
      }
    return out;
  }

 private:
  kelvra::testing::LoopbackServer server_;
  std::string old_;
};

// A mail node in a fresh root with a known controller password.
struct MailNode {
  // Must be in place before the constructor's body runs, since Save writes the node state under
  // this root.
  kelvra::testing::ScopedRoot root;
  explicit MailNode(state::MailLimits limits = {}) {
    state::NodeState n;
    n.Hostname = "mail.example.test";
    n.Roles = {"mail"};
    n.Mail.Limits = limits;
    EXPECT_TRUE(n.Save());
    // Not put back afterwards; each MailNode sets the same value again.
    rspamdControllerPassword = []() -> base::Result<std::string> { return std::string("Secret123"); };
  }
};

using mailsec::testing::refusalText;

// Mixes the case of the statfile names, and adds a key that the answer struct lacks ("type") and
// an action that belongs to neither sum ("greylist").
const char* kStat =
    R"({"version":"3.4","scanned":42,"learned":7,"actions":{"reject":2,"add header":3,"rewrite subject":1,)"
    R"("no action":30,"greylist":6},"statfiles":[{"symbol":"bayes_spam","revision":11},)"
    R"({"symbol":"BAYES_HAM","revision":5,"type":"redis"}]})";

TEST(RspamdStatus, FromTheController) {
  // Account is left unset to show its default of 500 next to the two limits given here.
  MailNode node(state::MailLimits{.Mailbox = 50, .Node = -1});
  // The null value of "soft reject" is expected below as a threshold of 0.
  FakeController ctl({{"/stat", {"200 OK", kStat}},
                      {"/actions", {"200 OK", R"([{"action":"reject","value":15},{"action":"soft reject","value":null}])"}}});
  opreg::Ctx ctx;
  auto s = rspamdStatus(ctx, {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Running);
  EXPECT_EQ(s->Version, "3.4");
  // reject 2, add header 3 and rewrite subject 1.
  EXPECT_EQ(s->SpamCount, 6);
  EXPECT_EQ(s->HamCount, 30);
  EXPECT_EQ(s->LearnCount, 7);
  EXPECT_EQ(s->BayesSpam, 11);
  EXPECT_EQ(s->BayesHam, 5);
  EXPECT_EQ(s->Thresholds, (std::map<std::string, double>{{"reject", 15}, {"soft reject", 0}}));
  EXPECT_EQ(s->MailboxRate, 50);
  EXPECT_EQ(s->AccountRate, 500);
  EXPECT_EQ(s->NodeRate, -1);
  EXPECT_EQ(s->SenderRules, 0) << "no mail database here";
  // Two entries, because a full status asks /stat and then /actions, each time with the password.
  EXPECT_EQ(ctl.passwords(), (std::vector<std::string>{"Secret123", "Secret123"}));
  // The action names come out in the map's order, not the answer's. Those that overflow the
  // ten-character column are followed by a single space.
  EXPECT_EQ(s->Text(),
            "rspamd 3.4\n"
            "  scanned:   42 messages\n"
            "  add header: 3\n"
            "  greylist:  6\n"
            "  no action: 30\n"
            "  reject:    2\n"
            "  rewrite subject: 1\n"
            "  bayes:     11 spam / 5 ham learned\n"
            "  defaults:  threshold 6, action junk\n"
            "  sending:   50/h mailbox, 500/h account, -1/h node\n"
            "  senders:   0 allow/block rules on this node");
}

// Covers two kinds of failure: a controller that answers with a refusal, and an address where
// nothing listens. Both must give a result with Running false, not an error.
TEST(RspamdStatus, NotAnswering) {
  MailNode node;
  {
    // The blanks and the newline around the body must be gone from the expected error text.
    FakeController refusing({{"/stat", {"401 Unauthorized", "  {\"error\":\"Unauthorized\"}\n"}}});
    opreg::Ctx ctx;
    auto s = rspamdStatus(ctx, {});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Running);
    EXPECT_EQ(s->Error, R"(rspamd controller: 401 Unauthorized: {"error":"Unauthorized"})");
    EXPECT_TRUE(s->Thresholds.empty());
  }
  // Nobody listening any more on that port.
  opreg::Ctx ctx;
  std::string old = rspamdControllerAddress;
  // Port 1 on loopback is taken to have no listener, so the connection fails before any HTTP
  // status exists and the hint about the service appears.
  rspamdControllerAddress = "127.0.0.1:1";
  auto s = rspamdStatus(ctx, {});
  rspamdControllerAddress = old;
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Running);
  EXPECT_TRUE(s->Error.starts_with("rspamd controller: ")) << s->Error;
  EXPECT_TRUE(s->Error.ends_with(" (is rspamd running? systemctl status rspamd)")) << s->Error;
  // These limits come from the node's state, so they are present although the controller never
  // answered.
  EXPECT_EQ(s->MailboxRate, 100);
  EXPECT_EQ(s->AccountRate, 500);
  EXPECT_EQ(s->NodeRate, 2500);
  EXPECT_EQ(s->Text(), "rspamd is not answering: " + s->Error);
  // The failure text has to stay on a single line.
  EXPECT_EQ(s->Text().find('\n'), std::string::npos);
  // Without an answer the actions still encode as an empty object, not as null.
  EXPECT_EQ(base::ToJSON(s->Actions), "{}");
}

// There is no FakeController here: the role must be refused before a password or a connection is
// needed.
TEST(RspamdStatus, NeedsTheMailRole) {
  kelvra::testing::ScopedRoot root;
  state::NodeState n;
  n.Roles = {"web"};
  ASSERT_TRUE(n.Save());
  opreg::Ctx ctx;
  for (auto err : {rspamdStatus(ctx, {}).error(), rspamdSymbols(ctx, {}).error(), rspamdHistory(ctx, {}).error()})
    EXPECT_EQ(refusalText(err), "role_required : this node does not have the mail role (kelvctl role add mail)");
}

// The groups arrive as kelvra, then arc, with ARC_NA ahead of ARC_ALLOW, so the expected order can
// only come from sorting by name.
TEST(RspamdSymbols, SortedWithCutDescriptions) {
  MailNode node;
  // Ten characters more than the 60 the table shows, hence 59 letters and an ellipsis below.
  std::string longText(70, 'd');
  FakeController ctl({{"/symbols",
                       {"200 OK", R"([{"group":"kelvra","rules":[{"symbol":"KELVRA_GTUBE","weight":15,"description":")" +
                                      longText + R"("}]},{"group":"arc","rules":[{"symbol":"ARC_NA","weight":0,)"
                                                 R"("description":"ARC signature absent"},{"symbol":"ARC_ALLOW","weight":-1.5}]}])"}}});
  opreg::Ctx ctx;
  auto s = rspamdSymbols(ctx, {});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Symbols.size(), 3u);
  EXPECT_EQ(s->Symbols[0].Name, "ARC_ALLOW");
  EXPECT_EQ(s->Symbols[2].Group, "kelvra");
  // ARC_ALLOW has no description, yet its row keeps the two blanks after the score. The last row
  // has no newline, as the text is trimmed at its end.
  EXPECT_EQ(s->Text(), base::Sprintf("%-32s %8s  %s\n", "SYMBOL", "SCORE", "DESCRIPTION") +
                           base::Sprintf("%-32s %8s  \n", "ARC_ALLOW", "-1.50") +
                           base::Sprintf("%-32s %8s  %s\n", "ARC_NA", "0.00", "ARC signature absent") +
                           base::Sprintf("%-32s %8s  %s", "KELVRA_GTUBE", "15.00", std::string(59, 'd') + "…"));
  // The missing description is left out of the JSON, and the score keeps its own form, not the
  // table's two decimals.
  EXPECT_EQ(base::ToJSON(s->Symbols[0]), R"({"name":"ARC_ALLOW","score":-1.5,"group":"arc"})");

  // Takes over the address while the first controller is still alive.
  FakeController empty({{"/symbols", {"200 OK", "[]"}}});
  auto none = rspamdSymbols(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(base::ToJSON(*none), "[]");
  EXPECT_EQ(none->Text(), "no symbols");
}

TEST(RspamdSymbols, ControllerFailures) {
  MailNode node;
  FakeController ctl({{"/symbols", {"200 OK", "{not json"}}, {"/history", {"500 Internal Server Error", "boom"}}});
  opreg::Ctx ctx;
  auto bad = rspamdSymbols(ctx, {});
  ASSERT_FALSE(bad);
  // Broken JSON must surface as a plain error, not as an opreg::Failure, the type used for
  // refusals with a code and a field.
  EXPECT_TRUE(base::As<opreg::Failure>(bad.error()) == nullptr);
  auto refused = rspamdHistory(ctx, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rspamd controller: 500 Internal Server Error: boom");
}

TEST(RspamdHistory, RowsLimitAndRateLimitAction) {
  MailNode node;
  std::string rows;
  // 230 rows exceed the cap of 200. Row 0 carries the rate-limit symbol, a fractional time and a
  // long sender; row 1 has the same "Unknown lua" action without that symbol and no recipient; the
  // rest are plain.
  for (int i = 0; i < 230; i++) {
    std::string symbols = i == 0   ? R"({"KELVRA_RATELIMIT_INFO":{"name":"KELVRA_RATELIMIT_INFO"},"R_SPF":{"name":"R_SPF"}})"
                          : i == 1 ? R"({"R_SPF":{"name":"R_SPF"}})"
                                   : "{}";
    std::string rcpt = i == 1 ? "[]" : R"(["ann@shop.test","bob@shop.test"])";
    rows += base::Sprintf(
        R"(%s{"unix_time":%s,"sender_mta_ip":"203.0.113.5","sender_smtp":"%s","rcpt_smtp":%s,)"
        R"("action":"%s","score":%s,"size":%d,"symbols":%s})",
        i ? "," : "", i == 0 ? "1700000000.987" : "1700000001", i == 0 ? std::string(40, 's') + "@x.test" : "a@b.test",
        rcpt, i < 2 ? "Unknown lua" : "no action", i == 0 ? "3.5" : "0", 100 + i, symbols);
  }
  FakeController ctl({{"/history", {"200 OK", R"({"version":2,"rows":[)" + rows + "]}"}}});
  // The default for zero and negative limits, the cap, and a value used as given.
  struct Case {
    int64_t limit;
    size_t rows;
  } cases[] = {{0, 25}, {-1, 25}, {500, 200}, {3, 3}};
  opreg::Ctx ctx;
  for (const Case& c : cases) {
    auto h = rspamdHistory(ctx, {.Limit = c.limit});
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->Messages.size(), c.rows) << c.limit;
  }
  auto h = rspamdHistory(ctx, {.Limit = 2});
  ASSERT_TRUE(h);
  const RspamdMessage& first = h->Messages[0];
  EXPECT_EQ(first.At, "2023-11-14 22:13:20") << "the fraction dropped";
  // Each message shows only the first of its recipients.
  EXPECT_EQ(first.To, "ann@shop.test");
  EXPECT_EQ(first.Symbol, "KELVRA_RATELIMIT_INFO");
  EXPECT_EQ(first.Action, "soft reject");
  EXPECT_EQ(first.Size, 100);
  const RspamdMessage& second = h->Messages[1];
  EXPECT_EQ(second.To, "");
  EXPECT_EQ(second.Symbol, "");
  EXPECT_EQ(second.Action, "Unknown lua") << "only with the rate-limit symbol";
  // The sender of 40 letters plus its domain is cut to 29 letters and an ellipsis; the empty
  // recipient still fills its column.
  EXPECT_EQ(h->Text(), base::Sprintf("%-20s %-30s %-30s %-12s %s\n", "WHEN", "FROM", "TO", "ACTION", "SCORE") +
                           base::Sprintf("%-20s %-30s %-30s %-12s %s\n", "2023-11-14 22:13:20",
                                         std::string(29, 's') + "…", "ann@shop.test", "soft reject", "3.50") +
                           base::Sprintf("%-20s %-30s %-30s %-12s %s", "2023-11-14 22:13:21", "a@b.test", "",
                                         "Unknown lua", "0.00"));

  FakeController empty({{"/history", {"200 OK", R"({"rows":[],"version":2})"}}});
  auto none = rspamdHistory(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(base::ToJSON(*none), "[]");
  EXPECT_EQ(none->Text(), "no recent messages");
}

// Runs the input hook with `input` as standard input; `taken`, when given,
// gets how much of it the hook read.
base::Result<base::Any> learnInput(const RspamdLearnParams& p, const std::string& input, off_t* taken = nullptr) {
  kelvra::testing::TempDir dir;
  kelvra::testing::WriteFile(dir.path() + "/stdin", input);
  // Keeps the real standard input so that it can be put back on descriptor 0 below.
  int saved = ::dup(0);
  int in = ::open((dir.path() + "/stdin").c_str(), O_RDONLY | O_CLOEXEC);
  ::dup2(in, 0);
  ::close(in);
  auto r = rspamdLearnInput(base::Any::Of(p));
  // Has to be read before descriptor 0 is restored, or it would measure the real standard input.
  // An offset of 0 means that the hook consumed nothing.
  if (taken) *taken = ::lseek(0, 0, SEEK_CUR);
  ::dup2(saved, 0);
  ::close(saved);
  return r;
}

TEST(RspamdLearnInput, FileStandardInputAndRefusals) {
  kelvra::testing::TempDir dir;
  kelvra::testing::WriteFile(dir.path() + "/m.eml", "Subject: hi\r\n\r\nbody\r\n");
  kelvra::testing::WriteFile(dir.path() + "/blank.eml", " \n\t\n");
  auto fromFile = learnInput({.Kind = "spam", .File = dir.path() + "/m.eml"}, "");
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(fromFile->Get<RspamdLearnParams>()->Message, "Subject: hi\r\n\r\nbody\r\n");
  // The file name "-" stands for standard input. Leading blanks and the final newline must
  // survive.
  auto fromStdin = learnInput({.Kind = "ham", .File = "-"}, "  Subject: x\n\nbody\n");
  ASSERT_TRUE(fromStdin);
  EXPECT_EQ(fromStdin->Get<RspamdLearnParams>()->Message, "  Subject: x\n\nbody\n") << "untrimmed";
  // The file does not exist, so success shows that a message already given keeps it from being
  // opened.
  auto given = learnInput({.Kind = "ham", .Message = "already", .File = "/nonexistent"}, "");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Get<RspamdLearnParams>()->Message, "already");

  const std::string usage =
      "parameter_required message: give the message on stdin or with --file: kelvctl rspamd learn spam --file "
      "/tmp/message.eml";
  // A file holding only blanks is refused with the same words as empty standard input.
  EXPECT_EQ(refusalText(learnInput({.Kind = "spam", .File = dir.path() + "/blank.eml"}, "").error()), usage);
  EXPECT_EQ(refusalText(learnInput({.Kind = "spam"}, "\n").error()), usage);
  // A missing file is reported against the field "file", with the system's own reason.
  EXPECT_EQ(refusalText(learnInput({.Kind = "spam", .File = dir.path() + "/missing.eml"}, "").error()),
            "not_found file: open " + dir.path() + "/missing.eml: no such file or directory");
  // Calls the hook directly, with a parameter type that is not its own.
  auto wrong = rspamdLearnInput(base::Any::Of(RspamdStatusParams{}));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("rspamd learn: unexpected parameters ")) << wrong.error().Message();
}

// A kind other than spam or ham is refused in the operation's own words,
// named in a call or on the command line, and before the command line waits
// for the message.
TEST(RspamdLearnInput, AKindIsRefusedFirstInItsOwnWords) {
  // Registers the operation only when it is not yet known, so the test works alone or after
  // others.
  if (!opreg::Lookup("rspamd.learn")) registerRspamd();
  const opreg::Op* op = opreg::Lookup("rspamd.learn");
  ASSERT_TRUE(op);
  struct Case {
    std::string kind;
    std::string want;
  } cases[] = {
      {"", R"(invalid_parameter kind: learn spam or ham, got "")"},
      {"junk", R"(invalid_parameter kind: learn spam or ham, got "junk")"},
      {"Spam", R"(invalid_parameter kind: learn spam or ham, got "Spam")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    base::Result<base::Any> bound = cli::Bind(*op, {{"kind", c.kind}}, {"kind"});
    // An empty kind gets through binding, so the hook has to refuse it; any other wrong kind
    // already fails at binding.
    if (c.kind.empty()) {
      ASSERT_TRUE(bound) << bound.error().Message();
      // Starts at -1 so that the 0 expected below can only come from the offset that was measured.
      off_t taken = -1;
      auto r = learnInput(*bound->Get<RspamdLearnParams>(), "Subject: x\n\nbody\n", &taken);
      ASSERT_FALSE(r);
      EXPECT_EQ(refusalText(r.error()), c.want);
      EXPECT_EQ(taken, 0) << "standard input was read before the refusal";
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(refusalText(bound.error()), c.want);
      // Names a file that does not exist: getting the refusal of the kind shows that it is checked
      // before the file.
      auto parsed = cli::ParseCLI(*op, {c.kind, "--file", "/nonexistent"});
      ASSERT_FALSE(parsed);
      EXPECT_EQ(refusalText(parsed.error()), c.want);
    }
  }
  off_t taken = -1;
  // A drain must pass without a kind and leave standard input untouched.
  auto drain = learnInput({.Drain = true}, "x", &taken);
  EXPECT_TRUE(drain) << "the spool's drain names no kind";
  EXPECT_EQ(taken, 0);
}

TEST(RspamdLearn, RunsRspamcWithoutThePasswordInItsArguments) {
  // rspamdLearn asks for root before anything else, so without it none of the expectations below
  // could be reached.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  MailNode node;
  auto saved = rspamcRun;
  std::vector<std::string> args;
  std::string message, password;
  // Records what would have been handed to rspamc and starts no process. It refers to locals of
  // this test, so the saved runner must be back before they go out of scope.
  rspamcRun = [&](const std::string& m, const std::string& pw, const std::vector<std::string>& a) {
    message = m, password = pw, args = a;
    return base::Result<std::string>("  success = true;\n");
  };
  opreg::Ctx ctx;
  std::vector<std::string> logs;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  // The leading blank shows that the message reaches rspamc untrimmed, whereas its output is
  // trimmed for the result.
  auto r = rspamdLearn(ctx, {.Kind = "spam", .Message = " Subject: x\n\nbody"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(args, (std::vector<std::string>{"-h", "/run/kelvra-rspamd/controller.sock", "learn_spam"}))
      << "rspamc asks the controller on its socket";
  EXPECT_EQ(message, " Subject: x\n\nbody");
  EXPECT_EQ(password, "Secret123");
  EXPECT_EQ(r->Message, "success = true;");
  EXPECT_EQ(logs, std::vector<std::string>{"the classifier learned one spam message"});
  EXPECT_EQ(r->Text(), "[kelvra] the classifier learned one spam message");

  EXPECT_EQ(refusalText(rspamdLearn(ctx, {.Kind = "junk", .Message = "x"}).error()),
            R"(invalid_parameter kind: learn spam or ham, got "junk")");
  // rspamdLearn does not read File; only the input hook does. A blank message is therefore refused
  // even though a file is named.
  EXPECT_EQ(refusalText(rspamdLearn(ctx, {.Kind = "ham", .Message = " \n", .File = "/tmp/m.eml"}).error()),
            "parameter_required message: there is no message to learn from");
  // The runner's failure must come through whole, both lines, behind the name of the learn
  // command.
  rspamcRun = [](const std::string&, const std::string&, const std::vector<std::string>&) {
    return base::Result<std::string>(base::Fail(base::Errorf("rspamc: exit status 1\nHTTP error: 401")));
  };
  EXPECT_EQ(rspamdLearn(ctx, {.Kind = "ham", .Message = "x"}).error().Message(),
            "rspamc learn_ham: rspamc: exit status 1\nHTTP error: 401");
  rspamcRun = saved;
  // Built by hand, because rspamdLearn reports a failure as an error and not as a record with
  // Success false.
  RspamdLearned refused{"ham", false, "refused"};
  EXPECT_EQ(refused.Text(), "[kelvra] the classifier did not learn the message: refused");

  // The learning service's drain: no kind, no message, the spool's own line.
  auto savedDrain = rspamdLearnDrain;
  rspamdLearnDrain = [](opreg::Ctx&) -> base::Result<std::string> { return std::string("the learning spool: 2 learned"); };
  auto drained = rspamdLearn(ctx, {.Drain = true});
  rspamdLearnDrain = savedDrain;
  ASSERT_TRUE(drained) << drained.error().Message();
  EXPECT_EQ(drained->Text(), "[kelvra] the learning spool: 2 learned");
  // The hook leaves the message empty for a drain, although input is waiting.
  auto hooked = learnInput({.Drain = true}, "never read");
  ASSERT_TRUE(hooked);
  EXPECT_EQ(hooked->Get<RspamdLearnParams>()->Message, "");
}

TEST(SenderRuleCount, DigitsOnly) {
  struct Case {
    std::string field;
    // Signs, inner blanks and trailing letters all give 0. The last value is digits only but too
    // large for int64_t, which also gives 0.
    int64_t want;
  } cases[] = {{"12", 12}, {"0", 0}, {"", 0}, {"-3", 0}, {"+3", 0}, {"1 2", 0}, {"7a", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(senderRuleCount(c.field), c.want) << c.field;
}

}  // namespace
}  // namespace kelvra::mailsec
