// The mail queue operations against the bed's real Postfix 3.7, and the
// spam filter's operations against its real Rspamd 3.4 with redis. Each test
// runs this executable again inside the bed (the build directory is bound
// there at the same path), so the code under test runs the bed's own
// postqueue, postsuper and rspamc.
//
// Postfix relays everything to a closed loopback port, so submitted messages
// stay deferred until a test acts on them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mailsec/mail_queue.hpp"
#include "mailsec/mail_rspamd.hpp"
#include "mailsec/postq.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/secret.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailsec {
namespace {

using testing::InBed;
using testing::ShellInBed;

void mailRoleNode() {
  state::NodeState n;
  n.Hostname = "mail.example.test";
  n.Roles = {"mail"};
  ASSERT_TRUE(n.Save());
}

std::string sh(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  EXPECT_FALSE(r.err) << script << "\n" << r.out << r.errout;
  return std::string(base::ascii::TrimSpace(r.out));
}

std::string failureOf(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + " " + f->Field + ": " + f->Message : "plain: " + err.Message();
}

std::vector<postq::Message> listing() {
  auto l = postq::List();
  EXPECT_TRUE(l) << l.error().Message();
  return l ? *l : std::vector<postq::Message>{};
}

std::string queueOf(const std::string& id) {
  for (const postq::Message& m : listing())
    if (m.ID == id) return m.Queue;
  return "";
}

// Waits until `pred` holds over the listing (at most 30 s).
template <class P>
bool waitFor(P pred) {
  for (int i = 0; i < 300; i++) {
    if (pred(listing())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool allDeferred() {
  return waitFor([](const std::vector<postq::Message>& l) {
    for (const postq::Message& m : l)
      if (m.Queue != "deferred") return false;
    return true;
  });
}

// Submits n messages and returns their ids once all are deferred.
std::vector<std::string> submit(int n) {
  std::set<std::string> before;
  for (const postq::Message& m : listing()) before.insert(m.ID);
  for (int i = 0; i < n; i++)
    sh(base::Sprintf("printf 'Subject: t%d\\n\\nhello\\n' | sendmail -f ann@shop.test bob%d@remote.test", i, i));
  std::vector<std::string> ids;
  bool deferred = waitFor([&](const std::vector<postq::Message>& l) {
    ids.clear();
    for (const postq::Message& m : l)
      if (!before.contains(m.ID) && m.Queue == "deferred" && m.Reason.find("Connection refused") != std::string::npos)
        ids.push_back(m.ID);
    return static_cast<int>(ids.size()) == n;
  });
  EXPECT_TRUE(deferred) << sh("postqueue -p");
  return ids;
}

void startPostfix() {
  sh("postconf -e default_transport=smtp relay_transport=smtp 'relayhost=[127.0.0.1]:2' smtp_connect_timeout=2s "
     "bounce_queue_lifetime=1d && (systemctl is-active --quiet postfix || systemctl start postfix) && "
     "postsuper -d ALL >/dev/null 2>&1; true");
}

opreg::Ctx quietCtx(std::vector<std::string>* warns = nullptr) {
  opreg::Ctx ctx;
  if (warns) ctx.Warn = [warns](const std::string& l) { warns->push_back(l); };
  return ctx;
}

// Inside the bed: a mail node in a fresh root, Postfix started with an
// empty queue, then three deferred messages.
struct QueueBed {
  testing::ScopedRoot root;
  std::vector<std::string> ids;
  QueueBed() {
    mailRoleNode();
    startPostfix();
    ids = submit(3);
  }
};

TEST(PostfixQueue, ListAndActOnRealIDs) {
  if (!InBed()) return;
  QueueBed bed;
  const std::vector<std::string>& ids = bed.ids;
  ASSERT_EQ(ids.size(), 3u);

  opreg::Ctx ctx = quietCtx();
  auto view = mailQueueList(ctx, {});
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->Sizes["deferred"], 3);
  EXPECT_EQ(view->Total, 3);
  EXPECT_GT(view->OldestSeconds, 0);
  for (const std::string& id : ids) EXPECT_NE(view->Text().find(id), std::string::npos) << view->Text();
  auto one = mailQueueList(ctx, {.ID = base::ascii::ToLower(ids[0])});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Messages.size(), 1u);
  EXPECT_EQ(one->Messages[0].From, "ann@shop.test");

  // Measure on the real spool.
  postq::Measurement m = postq::Measure();
  EXPECT_EQ(postq::SpoolDir(), "/var/spool/postfix");
  EXPECT_EQ(m.sizes["deferred"], 3);
  EXPECT_TRUE(m.exact);
  EXPECT_GT(m.oldest, 0);

  auto held = mailQueueHold(ctx, {.IDs = ids[0]});
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(queueOf(ids[0]), "hold");
  auto released = mailQueueRelease(ctx, {.IDs = ids[0]});
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_EQ(queueOf(ids[0]), "deferred");
  auto delivered = mailQueueDeliver(ctx, {.IDs = ids[1]});
  ASSERT_TRUE(delivered) << delivered.error().Message();
  EXPECT_EQ(delivered->Count, 1);
  EXPECT_TRUE(allDeferred());

  auto deleted = mailQueueDelete(ctx, {.IDs = ids[2]});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(queueOf(ids[2]), "");
  // Postfix no longer holds it: every id failing fails the action.
  auto again = mailQueueDelete(ctx, {.IDs = ids[2]});
  ASSERT_FALSE(again);
  EXPECT_EQ(failureOf(again.error()),
            "queue_action_failed ids: the delete did not happen for any of the 1 message(s): postfix found nothing to "
            "do: the message is not in a queue this action can reach — it may have been delivered, or it may be in "
            "the middle of a delivery attempt");
  std::vector<std::string> warns;
  opreg::Ctx warned = quietCtx(&warns);
  auto partly = mailQueueHold(warned, {.IDs = ids[2] + "," + ids[0]});
  ASSERT_TRUE(partly) << partly.error().Message();
  EXPECT_EQ(partly->Messages, std::vector<std::string>{ids[0]});
  ASSERT_EQ(partly->Failed.size(), 1u);
  EXPECT_TRUE(partly->Failed[0].Reason.starts_with("postfix found nothing to do")) << partly->Failed[0].Reason;
  ASSERT_EQ(warns.size(), 1u);
  ASSERT_TRUE(mailQueueRelease(ctx, {.IDs = ids[0]}));

  // A bounce: the message is returned to its sender and leaves the queue.
  auto bounced = mailQueueBounce(ctx, {.IDs = ids[1]});
  ASSERT_TRUE(bounced) << bounced.error().Message();
  EXPECT_TRUE(bounced->Warnings.empty()) << bounced->Warnings[0].Reason;
  EXPECT_TRUE(waitFor([&](const std::vector<postq::Message>& l) {
    bool gone = true, returned = false;
    for (const postq::Message& msg : l) {
      if (msg.ID == ids[1]) gone = false;
      for (const postq::Recipient& r : msg.Recipients)
        if (r.To == "ann@shop.test" && msg.From == "MAILER-DAEMON") returned = true;
    }
    return gone && returned;
  })) << sh("postqueue -p");
}

TEST(PostfixQueue, WholeQueueAndCancelledBatch) {
  if (!InBed()) return;
  QueueBed bed;
  const std::vector<std::string>& ids = bed.ids;
  ASSERT_EQ(ids.size(), 3u);
  opreg::Ctx ctx = quietCtx();

  auto hold = mailQueueHold(ctx, {.All = true});
  ASSERT_TRUE(hold) << hold.error().Message();
  EXPECT_EQ(hold->Text(), "hold: the whole queue (every queue)");
  for (const postq::Message& m : listing()) EXPECT_TRUE(m.Held) << m.ID;
  auto release = mailQueueRelease(ctx, {.All = true});
  ASSERT_TRUE(release) << release.error().Message();
  for (const postq::Message& m : listing()) EXPECT_FALSE(m.Held) << m.ID;
  // Nothing is held any more: postsuper's summary adds up to 0.
  auto none = mailQueueRelease(ctx, {.All = true});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("postfix found nothing to do")) << none.error().Message();
  auto refused = mailQueueDeliver(ctx, {.All = true, .Queue = "deferred"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::As<opreg::Failure>(refused.error())->Field, "queue");
  ASSERT_TRUE(mailQueueDeliver(ctx, {.All = true}));
  EXPECT_TRUE(allDeferred());

  // Cancelled after the first id: that one stays held, the others untouched.
  opreg::Ctx cancelled = quietCtx();
  cancelled.Offer = [] { return base::Errorf("context canceled"); };
  auto batch = mailQueueHold(cancelled, {.IDs = ids[0] + "," + ids[1] + "," + ids[2]});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().Message(), "context canceled");
  EXPECT_EQ(queueOf(ids[0]), "hold");
  EXPECT_EQ(queueOf(ids[1]), "deferred");
  EXPECT_EQ(queueOf(ids[2]), "deferred");

  auto cleared = mailQueueDelete(ctx, {.All = true, .Queue = "deferred"});
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(cleared->Detail, "deferred");
  auto left = listing();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, ids[0]);
  ASSERT_TRUE(mailQueueDelete(ctx, {.All = true}));
  EXPECT_TRUE(listing().empty());

  // The empty spool is measured without running postqueue.
  auto saved = postq::streamPostqueue;
  int runs = 0;
  postq::streamPostqueue = [&](const base::Context&, const postq::LineFn&, const std::vector<std::string>&) {
    runs++;
    return base::Error();
  };
  postq::Measurement m = postq::Measure();
  postq::streamPostqueue = saved;
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(m.exact);
  EXPECT_EQ(m.sizes["deferred"], 0);
}

// Writes the controller settings for `password`, starts redis and
// (re)starts Rspamd, and waits until the controller answers.
void startRspamd(const std::string& password) {
  // The controller on its socket alone, as the mail role sets it.
  testing::WriteFile("/etc/rspamd/override.d/worker-controller.inc",
                     "bind_socket = \"/run/kelvra-rspamd/controller.sock mode=0600\";\npassword = \"" + password +
                         "\";\nenable_password = \"" + password + "\";\nsecure_ip = [];\n");
  testing::WriteFile("/etc/rspamd/local.d/redis.conf", "servers = \"127.0.0.1:6379\";\n");
  sh("install -d -m 0750 -o _rspamd -g postfix /run/kelvra-rspamd && systemctl start redis-server && "
     "systemctl restart rspamd");
  for (int i = 0; i < 300; i++) {
    opreg::Ctx ctx;
    auto s = rspamdStatus(ctx, {});
    if (s && s->Running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the controller did not answer: " << sh("journalctl -u rspamd --no-pager | tail -20");
}

TEST(Rspamd, StatusSymbolsHistoryAndLearn) {
  if (!InBed()) return;
  testing::ScopedRoot root;
  mailRoleNode();
  // The spam filter keeps the controller password in this file, made on first use.
  const std::string passwordFile = paths::At("/etc/kelvra/secrets/rspamd-controller.pass");
  rspamdControllerPassword = [passwordFile] { return sys::ReadOrCreateSecret(passwordFile, sys::RandPassword); };
  auto password = rspamdControllerPassword();
  ASSERT_TRUE(password);
  startRspamd(*password);
  opreg::Ctx ctx;

  auto status = rspamdStatus(ctx, {});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Running) << status->Error;
  EXPECT_EQ(status->Version, "3.4");
  EXPECT_EQ(status->Thresholds["reject"], 15);
  EXPECT_TRUE(status->Text().starts_with("rspamd 3.4\n  scanned:   ")) << status->Text();

  auto symbols = rspamdSymbols(ctx, {});
  ASSERT_TRUE(symbols) << symbols.error().Message();
  ASSERT_GT(symbols->Symbols.size(), 50u);
  for (size_t i = 1; i < symbols->Symbols.size(); i++)
    EXPECT_LE(symbols->Symbols[i - 1].Name, symbols->Symbols[i].Name);

  // One scan for the history, through rspamc with the password in a file.
  testing::TempDir tmp;
  testing::WriteFile(tmp.path() + "/pw", *password + "\n");
  std::string words;
  for (int i = 0; i < 80; i++) words += base::Sprintf("offer%d pills%d cheap%d ", i, i * 3, i * 7);
  std::string message = "From: x@evil.test\r\nTo: ann@shop.test\r\nSubject: cheap pills\r\nMessage-ID: <" +
                        std::to_string(::getpid()) + "@evil.test>\r\n\r\n" + words + "\r\n";
  testing::WriteFile(tmp.path() + "/m.eml", message);
  sh("rspamc -h /run/kelvra-rspamd/controller.sock -P " + tmp.path() + "/pw --from x@evil.test --rcpt ann@shop.test symbols < " +
     tmp.path() + "/m.eml");
  base::Result<RspamdHistory> history = RspamdHistory{};
  for (int i = 0; i < 50; i++) {
    history = rspamdHistory(ctx, {});
    if (!history || !history->Messages.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_FALSE(history->Messages.empty());
  EXPECT_EQ(history->Messages[0].From, "x@evil.test");
  EXPECT_EQ(history->Messages[0].To, "ann@shop.test");
  EXPECT_EQ(history->Messages[0].At.size(), 19u);

  // Learning through rspamc; its arguments, as /proc shows them, recorded
  // by a wrapper in front of the real one.
  std::string bin = tmp.path() + "/bin";
  testing::WriteFile(bin + "/rspamc", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tmp.path() +
                                          "/argv\ncat \"$2\" > " + tmp.path() + "/pwseen 2>/dev/null\n"
                                          "exec /usr/bin/rspamc \"$@\"\n");
  ::chmod((bin + "/rspamc").c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto learned = rspamdLearn(ctx, {.Kind = "spam", .Message = message});
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(learned) << learned.error().Message();
  EXPECT_TRUE(learned->Success);
  std::string argv = testing::ReadFile(tmp.path() + "/argv");
  EXPECT_EQ(argv.find(*password), std::string::npos) << argv;
  EXPECT_NE(argv.find("learn_spam"), std::string::npos) << argv;
  EXPECT_EQ(testing::ReadFile(tmp.path() + "/pwseen"), *password + "\n") << "rspamc got the password in its file";
  std::string pwFile = argv.substr(argv.find("-P\n") + 3);
  pwFile = pwFile.substr(0, pwFile.find('\n'));
  struct stat st {};
  EXPECT_NE(::stat(pwFile.c_str(), &st), 0) << pwFile << " is removed after the call";
  int64_t learnCount = 0;
  for (int i = 0; i < 50 && learnCount < 1; i++) {
    auto after = rspamdStatus(ctx, {});
    ASSERT_TRUE(after);
    learnCount = after->LearnCount;
    if (learnCount < 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(learnCount, 1);

  // Rspamd trusts a client of its unix socket without the password: the
  // socket is what keeps everyone but root out, and nobody else reaches the
  // controller, with the password or without it.
  EXPECT_EQ(sh("stat -c %a /run/kelvra-rspamd/controller.sock"), "600");
  EXPECT_EQ(sh("setpriv --reuid=nobody --regid=postfix --clear-groups curl -s -o /dev/null -w '%{http_code}' "
               "--max-time 5 --unix-socket /run/kelvra-rspamd/controller.sock -H 'Password: " + *password +
               "' http://localhost/stat; true"),
            "000");
  // A stopped filter is not running.
  sh("systemctl stop rspamd");
  auto stopped = rspamdStatus(ctx, {});
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->Running);
  EXPECT_EQ(stopped->Text().find('\n'), std::string::npos) << stopped->Text();
  EXPECT_TRUE(stopped->Text().starts_with("rspamd is not answering: rspamd controller: ")) << stopped->Text();
  EXPECT_EQ(stopped->NodeRate, 2500);
}

}  // namespace
}  // namespace kelvra::mailsec
