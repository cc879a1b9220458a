#include "mailsec/postq.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::postq {
namespace {

// Puts the module's runners back when a test is done with them.
struct RunnerGuard {
  RunFn run = runPostqueue;
  StreamFn stream = streamPostqueue;
  ~RunnerGuard() {
    runPostqueue = run;
    streamPostqueue = stream;
  }
};

// A fake postqueue on the front of PATH for the life of the object.
class FakePostqueue {
 public:
  explicit FakePostqueue(const std::string& script) {
    std::string bin = dir_.path() + "/postqueue";
    testing::WriteFile(bin, "#!/bin/sh\n" + script);
    ::chmod(bin.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~FakePostqueue() { ::setenv("PATH", old_.c_str(), 1); }
  const std::string& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::string old_;
};

TEST(Parse, Listing) {
  // The node's zone must not move the arrival time.
  const char* tz = std::getenv("TZ");
  std::string oldTZ = tz ? tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  std::string listing =
      "\n"
      "postqueue: warning: not a listing line\n"
      R"({"queue_name":"hold","queue_id":"4Q1kQx3bZ9z","arrival_time":1700000000,"message_size":1234,)"
      R"("forced_expire":true,"sender":"ann@shop.test","recipients":[{"address":"a@x.test"},)"
      R"({"address":"b@y.test","delay_reason":"connect refused","bounce_reason":"gone"}]})" "\n"
      "   " R"({"queue_name":"deferred","queue_id":"ABCDE","arrival_time":1700000100,"sender":"",)"
      R"("recipients":[{"address":"c@z.test","bounce_reason":"mailbox full"}],"extra":{"ignored":1}})" "  \r\n"
      R"({"queue_name":"active","arrival_time":1})" "\n"                                   // no queue_id
      R"({"queue_name":"active","queue_id":"ZZZZZ","arrival_time":"soon"})" "\n"           // wrong type
      R"({"queue_name":"active","queue_id":"YYYYY")" "\n"                                  // cut short
      R"({"queue_name":"incoming","queue_id":"LAST1","arrival_time":1700000200})";          // no line end
  Parsed p = Parse(listing);
  ::setenv("TZ", oldTZ.c_str(), 1);
  ::tzset();
  ASSERT_FALSE(p.err) << p.err.Message();
  ASSERT_EQ(p.messages.size(), 3u);

  const Message& held = p.messages[0];
  EXPECT_EQ(held.ID, "4Q1kQx3bZ9z");
  EXPECT_TRUE(held.Held);
  EXPECT_TRUE(held.Expired);
  EXPECT_EQ(held.Size, 1234);
  EXPECT_EQ(held.From, "ann@shop.test");
  ASSERT_EQ(held.Recipients.size(), 2u);
  EXPECT_EQ(held.Recipients[0].Reason, "");
  EXPECT_EQ(held.Recipients[1].Reason, "connect refused") << "the delay reason wins";
  EXPECT_EQ(held.Reason, "connect refused") << "the first non-empty recipient reason";
  EXPECT_EQ(held.At.RFC3339(), "2023-11-14T22:13:20Z");

  const Message& deferred = p.messages[1];
  EXPECT_FALSE(deferred.Held);
  EXPECT_EQ(deferred.From, "");
  EXPECT_EQ(deferred.Reason, "mailbox full");
  EXPECT_EQ(p.messages[2].ID, "LAST1");
  EXPECT_EQ(base::ToJSON(deferred),
            R"({"id":"ABCDE","queue":"deferred","at":"2023-11-14T22:15:00Z","size":0,"from":"",)"
            R"("recipients":[{"to":"c@z.test","reason":"mailbox full"}],"held":false,"expired":false,)"
            R"("reason":"mailbox full"})");
}

TEST(Parse, OverlongLineEndsTheListing) {
  std::string first = R"({"queue_name":"deferred","queue_id":"FIRST","arrival_time":5})";
  std::string listing = first + "\n{" + std::string(kMaxLine, 'x') + "\n" + first + "\n";
  Parsed p = Parse(listing);
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.Message(), "bufio.Scanner: token too long");
  ASSERT_EQ(p.messages.size(), 1u) << "the messages before it come back with the error";

  RunnerGuard guard;
  runPostqueue = [&](const base::Context&, const std::vector<std::string>&) -> base::Result<std::string> {
    return listing;
  };
  auto listed = List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "bufio.Scanner: token too long");
}

TEST(List, RunsPostqueueAndNamesItsFailure) {
  RunnerGuard guard;
  std::vector<std::string> seen;
  bool hadDeadline = false;
  runPostqueue = [&](const base::Context& ctx, const std::vector<std::string>& args) -> base::Result<std::string> {
    seen = args;
    hadDeadline = ctx.Deadline().has_value();
    return base::Fail(base::Errorf("exit status 69"));
  };
  auto listed = List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "postqueue -j: exit status 69");
  EXPECT_EQ(seen, std::vector<std::string>{"-j"});
  EXPECT_TRUE(hadDeadline);

  // The real runner: a postqueue that prints its arguments as a record.
  runPostqueue = guard.run;
  FakePostqueue fake(R"(echo '{"queue_name":"deferred","queue_id":"'"$1"'X0000","arrival_time":7}')" "\n");
  auto real = List();
  ASSERT_TRUE(real) << real.error().Message();
  ASSERT_EQ(real->size(), 1u);
  EXPECT_EQ((*real)[0].ID, "-jX0000");
}

TEST(SpoolDir, AnswerOfPostconf) {
  struct Case {
    std::string output;
    bool failed;
    std::string want;
  } cases[] = {
      {"/var/spool/postfix\n", false, "/var/spool/postfix"},
      {"  /srv/queue  \n", false, "/srv/queue"},
      {"", false, "/var/spool/postfix"},
      {"spool\n", false, "/var/spool/postfix"},
      {"/srv/queue\n", true, "/var/spool/postfix"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spoolDirAnswer(c.output, c.failed ? base::Errorf("exit status 1") : base::Error()), c.want) << c.output;
}

TEST(Measure, EmptySpoolRunsNothing) {
  RunnerGuard guard;
  int runs = 0;
  streamPostqueue = [&](const base::Context&, const LineFn&, const std::vector<std::string>&) {
    runs++;
    return base::Error();
  };
  testing::TempDir spool;
  // Directories alone hold no message.
  testing::WriteFile(spool.path() + "/deferred/A/B/x", "");
  ::unlink((spool.path() + "/deferred/A/B/x").c_str());
  Measurement m = measureSpool(spool.path());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(m.exact);
  EXPECT_EQ(m.oldest, 0);
  ASSERT_EQ(m.sizes.size(), 5u);
  for (std::string_view q : QueueNames) EXPECT_EQ(m.sizes[std::string(q)], 0) << q;
}

TEST(Measure, CountsFilesAtAnyDepthAndAgesTheOldest) {
  RunnerGuard guard;
  testing::TempDir spool;
  for (const char* f : {"deferred/A/1", "deferred/B/C/2", "deferred/3", "hold/4", "maildrop/5"})
    testing::WriteFile(spool.path() + "/" + f, "");
  EXPECT_EQ(countQueue(spool.path() + "/deferred"), 3);
  EXPECT_EQ(countQueue(spool.path() + "/missing"), 0);

  // postqueue failing: the counts, not exact, no age.
  streamPostqueue = [](const base::Context&, const LineFn&, const std::vector<std::string>&) {
    return base::Errorf("exit status 1");
  };
  Measurement failed = measureSpool(spool.path());
  EXPECT_EQ(failed.sizes["deferred"], 3);
  EXPECT_EQ(failed.sizes["hold"], 1);
  EXPECT_EQ(failed.sizes["active"], 0);
  EXPECT_FALSE(failed.exact);
  EXPECT_EQ(failed.oldest, 0);

  // A listing with nothing usable: the same.
  streamPostqueue = [](const base::Context&, const LineFn& line, const std::vector<std::string>&) {
    line("not json");
    line(R"({"queue_id":"ABCDE","arrival_time":0})");
    return base::Error();
  };
  EXPECT_FALSE(measureSpool(spool.path()).exact);

  int64_t now = base::Time::Now().Unix();
  streamPostqueue = [&](const base::Context&, const LineFn& line, const std::vector<std::string>&) {
    line(base::Sprintf(R"({"queue_id":"ABCDE","arrival_time":%d})", now - 100));
    line(base::Sprintf(R"({"queue_id":"FGHIJ","arrival_time":%d})", now - 3600));
    line(base::Sprintf(R"({"queue_id":"KLMNO","arrival_time":%d})", now + 3600));
    return base::Error();
  };
  Measurement aged = measureSpool(spool.path());
  EXPECT_TRUE(aged.exact);
  EXPECT_GE(aged.oldest, 3600);
  EXPECT_LT(aged.oldest, 3700);
}

// A queue file's records, as Postfix writes them: the type, the length in
// 7-bit groups, low first, and the data.
std::string records(const std::vector<std::pair<char, std::string>>& recs) {
  std::string out;
  for (const auto& [type, data] : recs) {
    out.push_back(type);
    size_t n = data.size();
    do {
      unsigned char c = n & 0x7f;
      n >>= 7;
      if (n) c |= 0x80;
      out.push_back(char(c));
    } while (n);
    out += data;
  }
  return out;
}

const std::string kSize = "            239             267               1               0             239           ";

// A pointer record to `offset`, in Postfix's fixed width.
std::string pointer(size_t offset) { return records({{'p', base::Sprintf("%15d", int64_t(offset))}}); }

// A queue file whose header record at `at` (with the records after it in
// `moved`, its continuation lines) Postfix moved to the file's end behind
// `inserted`, as it does when the milter puts a header above it: the old
// record's start becomes a pointer there, and a pointer leads back past the
// moved lines.
std::string movedBehind(const std::string& file, size_t at, const std::string& moved, const std::string& inserted) {
  std::string out = file;
  out.replace(at, pointer(0).size(), pointer(file.size()));
  return out + inserted + moved + pointer(at + moved.size());
}

// The origin of each kind of queue file Postfix 3.7 writes: pickup's mail
// (its "from userid" line first of the header), a login's (a recipient
// delivered already waits for nothing), mail from outside through a
// forwarder (the recipient as first addressed), and what no record names;
// a forged "from userid" line after the first Received line, a sasl
// attribute in the content, and bytes that are no queue file.
TEST(Origins, WhatAQueueFileSays) {
  const std::string content = "Received: by web1.example (Postfix, from userid 1001)";
  struct Case {
    std::string what, bytes;
    int64_t size, uid;
    std::string login;
    std::vector<std::string> recipients;
  };
  // Pickup's mail the milter signed: the signature went above the header,
  // and the Received line (with its continuation) behind it.
  const std::string envelope = records({{'C', kSize}, {'T', "1798649609 591626"}, {'A', "rewrite_context=local"},
                                        {'S', "ali@ali.test"}, {'M', ""}, {'N', "X-Kelvra-Queued-By: 1001"}});
  const std::string received = records({{'N', content}, {'N', "\tid 936071BE; Wed, 30 Dec 2026"}});
  const std::string rest = records({{'N', "From: ali@ali.test"}, {'N', ""}, {'N', std::string(300, 'b')},
                                    {'X', ""}, {'R', "a@example.org"}, {'E', ""}});
  const std::string signature = records({{'N', "DKIM-Signature: v=1; a=rsa-sha256; d=ali.test; s=kelvra;"},
                                         {'N', "\tb=Received: by x (Postfix, from userid 1002)"}});
  const std::string signedMail = movedBehind(envelope + received + rest, envelope.size(), received, signature);
  // A pointer back into what was read already, and one past the end.
  const std::string looped = envelope + pointer(envelope.size()) + rest;
  const std::string pastEnd = envelope + pointer(1 << 20) + records({{'N', content}, {'E', ""}});
  const std::vector<Case> cases = {
      {"pickup's mail the milter signed", signedMail, 239, 1001, "", {}},
      {"pickup's mail moved behind two signatures",
       movedBehind(signedMail, signedMail.size() - received.size() - pointer(0).size(), received, signature), 239,
       1001, "", {}},
      {"a pointer back into what was read", looped, 239, -1, "", {}},
      {"a pointer past the end", pastEnd, 239, -1, "", {}},
      {"pickup's mail, with the null sender",
       records({{'C', kSize}, {'T', "1798649609 591626"}, {'A', "rewrite_context=local"}, {'F', ""}, {'S', ""},
                {'M', ""}, {'N', "X-Kelvra-Queued-By: 1001"}, {'N', content}, {'N', "\tid 936071BE; Wed, 30 Dec 2026"},
                {'N', "To: a@example.org"}, {'N', ""}, {'N', "Received: by x (Postfix, from userid 1002)"}, {'X', ""},
                {'A', "dsn_orig_rcpt=rfc822;a@example.org"}, {'O', "a@example.org"}, {'R', "a@example.org"},
                {'E', ""}}),
       239, 1001, "", {}},
      {"a login's, to two recipients, one delivered already",
       records({{'C', kSize}, {'A', "rewrite_context=remote"}, {'A', "sasl_method=PLAIN"},
                {'A', "sasl_username=ali@ali.test"}, {'S', "billing@bob.test"}, {'R', "a@example.org"},
                {'O', "b@example.org"}, {'D', "b@example.org"}, {'M', ""},
                {'N', "Received: from client.example.test (localhost [127.0.0.1])"}, {'N', content}, {'E', ""}}),
       239, -1, "ali@ali.test", {"a@example.org"}},
      {"from outside through bob's forwarder",
       records({{'C', kSize}, {'S', "billing@bob.test"}, {'A', "dsn_orig_rcpt=rfc822;info@bob.test"},
                {'O', "info@bob.test"}, {'R', "friend@outside.example"}, {'M', ""},
                {'N', "Received: from mx.outside.example"}, {'E', ""}}),
       239, -1, "", {"info@bob.test"}},
      {"a forged line after a header folded over two records",
       records({{'C', kSize}, {'S', ""}, {'R', "x@ali.test"}, {'M', ""}, {'L', std::string(2048, 'x')},
                {'N', content}, {'N', ""}, {'N', content}, {'E', ""}}),
       239, -1, "", {"x@ali.test"}},
      {"a sasl attribute in the content counts for nothing",
       records({{'C', kSize}, {'S', ""}, {'M', ""}, {'A', "sasl_username=bob@bob.test"}, {'N', "Subject: x"},
                {'N', ""}, {'E', ""}}),
       239, -1, "", {}},
      {"a file cut short in its envelope", records({{'C', kSize}, {'R', "x@ali.test"}}).substr(0, 100), 239, -1, "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Origin o;
    ASSERT_TRUE(parseQueueFile(c.bytes, o));
    EXPECT_EQ(o.Size, c.size);
    EXPECT_EQ(o.UID, c.uid);
    EXPECT_EQ(o.Login, c.login);
    EXPECT_EQ(o.Recipients, c.recipients);
  }
  Origin o;
  EXPECT_FALSE(parseQueueFile("", o));
  EXPECT_FALSE(parseQueueFile(std::string("C\xff\xff\xff\xff\xff\x7f"), o));
}

// A queue file as cleanup or postdrop leaves it: finished (the owner's
// execute bit set) or still being written.
void queueFile(const std::string& path, const std::string& bytes, bool finished = true) {
  testing::WriteFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), finished ? 0700 : 0600), 0);
}

// The names of the files below `dir` opened since the watch began.
class openWatch {
 public:
  explicit openWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~openWatch() { ::close(fd_); }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->len > 0) out.emplace_back(ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    return out;
  }

 private:
  int fd_;
};

// The spool's queues at any depth: a file in the maildrop is its owner's
// whatever its records say, weighed by its size and never opened (one its
// postdrop never finished as well, marked so); a message still arriving in
// "incoming" is no one's, one cleanup finished there is read; the others'
// sizes are their size records', a message met in two queues counts once,
// and a missing queue holds nothing.
TEST(Origins, ReadsTheSpoolsQueues) {
  testing::TempDir spool;
  const std::string picked = records({{'C', "  1234  0 1"}, {'S', ""}, {'M', ""},
                                      {'N', "Received: by h (Postfix, from userid 1001)"}, {'E', ""}});
  queueFile(spool.path() + "/deferred/A/ABC123", picked);
  // Met twice, as a message moving between two queues while they are read.
  queueFile(spool.path() + "/active/ABC123", picked);
  queueFile(spool.path() + "/hold/DEF456", records({{'C', "  99"}, {'A', "sasl_username=bob@bob.test"}, {'M', ""}, {'E', ""}}));
  const std::string arriving = records({{'C', "  5000000"}, {'S', "x@outside.example"}, {'R', "bob@bob.test"}, {'M', ""}});
  queueFile(spool.path() + "/incoming/JKL012", arriving, false);
  queueFile(spool.path() + "/incoming/MNO345",
            records({{'C', "  777"}, {'S', ""}, {'R', "bob@bob.test"}, {'M', ""}, {'N', "Subject: x"}, {'E', ""}}));
  const std::string dropped = records({{'A', "sasl_username=bob@bob.test"}, {'S', ""}, {'R', "x@bob.test"},
                                       {'M', ""}, {'N', "Received: by h (Postfix, from userid 1002)"}, {'E', ""}});
  queueFile(spool.path() + "/maildrop/GHI789", dropped);
  queueFile(spool.path() + "/maildrop/PQR678", std::string(3000, 'x'), false);
  openWatch maildrop(spool.path() + "/maildrop");
  auto got = originsIn(spool.path());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(maildrop.opened(), std::vector<std::string>{});
  std::map<std::string, Origin> byQueue;
  std::vector<Origin> drops;
  for (Origin& o : *got) (o.Queue == "maildrop" ? drops.emplace_back(std::move(o)) : byQueue[o.Queue] = std::move(o));
  ASSERT_EQ(got->size(), 5u);
  ASSERT_EQ(byQueue.size(), 3u);
  EXPECT_EQ(byQueue["active"].Size, 1234);
  EXPECT_EQ(byQueue["active"].UID, 1001);
  EXPECT_EQ(byQueue["hold"].Login, "bob@bob.test");
  EXPECT_EQ(byQueue["hold"].UID, -1);
  EXPECT_EQ(byQueue["incoming"].Size, 777);
  EXPECT_EQ(byQueue["incoming"].Recipients, std::vector<std::string>{"bob@bob.test"});
  ASSERT_EQ(drops.size(), 2u);
  std::sort(drops.begin(), drops.end(), [](const Origin& a, const Origin& b) { return a.Size < b.Size; });
  for (const Origin& o : drops) {
    EXPECT_EQ(o.UID, int64_t(::getuid()));
    EXPECT_EQ(o.Login, "");
    EXPECT_TRUE(o.Recipients.empty());
  }
  EXPECT_EQ(drops[0].Size, int64_t(dropped.size()));
  EXPECT_FALSE(drops[0].Unfinished);
  EXPECT_EQ(drops[1].Size, 3000);
  EXPECT_TRUE(drops[1].Unfinished);
  EXPECT_FALSE(originsIn(spool.path() + "/nothing-here")) << "no spool is no empty queue";
}

// A walk with a memo reads each queue file once while it stays as it was:
// a file weighed before is not opened again; one Postfix wrote in place (a
// recipient marked delivered) or moved to another queue is read again, and
// its delivered recipient is gone at once; one that came since is read, one
// that is gone leaves the memo, and a finished message in "incoming" is kept
// as any other; a walk that met nothing new has nothing to save. The memo
// comes back from its file as it was saved; a file cut short or of another
// kind gives an empty memo, never a made-up origin.
TEST(Origins, AMemoKeepsOnlyWhatPostfixLeftAsItWas) {
  testing::TempDir spool;
  auto file = [](int64_t size, int uid, const std::vector<std::string>& rcpts = {"x@bob.test"}) {
    std::vector<std::pair<char, std::string>> recs = {{'C', base::Sprintf("%d", size)}, {'S', ""}};
    for (const std::string& r : rcpts) recs.emplace_back('R', r);
    recs.insert(recs.end(), {{'M', ""}, {'N', base::Sprintf("Received: by h (Postfix, from userid %d)", int64_t(uid))},
                             {'E', ""}});
    return records(recs);
  };
  // Mail for bob and ali, from outside: no uid.
  const std::string both = file(5000, -1, {"bob@bob.test", "ali@ali.test"});
  queueFile(spool.path() + "/active/EEE555", both);
  queueFile(spool.path() + "/deferred/A/AAA111", file(1000, 1001));
  queueFile(spool.path() + "/deferred/B/BBB222", file(2000, 1002));
  queueFile(spool.path() + "/incoming/CCC333", file(3000, 1003));
  const std::string memoPath = spool.path() + "/memo";
  std::vector<bool> changes;
  auto weigh = [&] {
    OriginMemo memo = OriginMemo::Load(memoPath);
    openWatch reads(spool.path() + "/deferred/A");
    auto got = originsIn(spool.path(), &memo);
    EXPECT_TRUE(got);
    EXPECT_FALSE(memo.Save(memoPath));
    changes.push_back(memo.changed());
    std::map<std::string, std::string> seen;
    for (const Origin& o : got ? *got : std::vector<Origin>{}) {
      std::string rcpts;
      for (const std::string& r : o.Recipients) rcpts += " " + r;
      seen[o.Queue + " " + std::to_string(o.UID)] = std::to_string(o.Size) + rcpts;
    }
    return std::tuple{seen, memo.size(), reads.opened()};
  };
  // A file is kept once its change time lies a file-time tick behind the walk.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };
  settle();
  auto [first, kept, read1] = weigh();
  EXPECT_EQ(first, (std::map<std::string, std::string>{{"active -1", "5000 bob@bob.test ali@ali.test"},
                                                       {"deferred 1001", "1000 x@bob.test"},
                                                       {"deferred 1002", "2000 x@bob.test"},
                                                       {"incoming 1003", "3000 x@bob.test"}}));
  EXPECT_EQ(kept, 4u);
  EXPECT_EQ(read1, std::vector<std::string>{"AAA111"});
  // bob's copy delivered: Postfix turns his recipient record into a done
  // one in place; then the message moves to "deferred", waiting for ali.
  std::string done = both;
  done[done.find("bob@bob.test") - 2] = 'D';
  {
    const int fd = ::open((spool.path() + "/active/EEE555").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, done.data(), done.size(), 0), ssize_t(done.size()));
    ::close(fd);
  }
  settle();
  auto [delivered, kept2, read2] = weigh();
  EXPECT_EQ(delivered["active -1"], "5000 ali@ali.test");
  EXPECT_EQ(kept2, 4u);
  EXPECT_EQ(read2, std::vector<std::string>{}) << "a file left as it was is not read again";
  ASSERT_EQ(::rename((spool.path() + "/active/EEE555").c_str(), (spool.path() + "/deferred/B/EEE555").c_str()), 0);
  ASSERT_EQ(::unlink((spool.path() + "/deferred/B/BBB222").c_str()), 0);
  queueFile(spool.path() + "/hold/DDD444", file(4000, 1004));
  settle();
  auto [second, left, read3] = weigh();
  EXPECT_EQ(second, (std::map<std::string, std::string>{{"deferred -1", "5000 ali@ali.test"},
                                                        {"deferred 1001", "1000 x@bob.test"},
                                                        {"hold 1004", "4000 x@bob.test"},
                                                        {"incoming 1003", "3000 x@bob.test"}}));
  EXPECT_EQ(left, 4u);
  // A walk that met only the files it knew as they were has nothing new to save.
  (void)weigh();
  EXPECT_EQ(changes, (std::vector<bool>{true, true, true, false}));
  const std::string saved = testing::ReadFile(memoPath);
  for (const std::string& bad : {saved.substr(0, saved.size() - 3), std::string("kelvra-origins 2\n") + "\xff\xff",
                                 std::string("something else")}) {
    testing::WriteFile(memoPath, bad);
    EXPECT_EQ(OriginMemo::Load(memoPath).size(), 0u);
  }
}

// A maildrop file whose postdrop died before it finished it is removed; one
// a postdrop still holds open, and a finished one pickup has yet to take,
// are left.
TEST(Origins, AnAbandonedMaildropFileIsRemoved) {
  testing::TempDir spool;
  const std::string drop = spool.path() + "/maildrop/";
  queueFile(drop + "A1", "dead", false);
  queueFile(drop + "B2", "writing", false);
  queueFile(drop + "C3", records({{'C', "  10"}, {'E', ""}}));
  const int writer = ::open((drop + "B2").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(removeAbandonedDrops(spool.path()), 1);
  EXPECT_NE(::access((drop + "A1").c_str(), F_OK), 0);
  EXPECT_EQ(::access((drop + "B2").c_str(), F_OK), 0);
  EXPECT_EQ(::access((drop + "C3").c_str(), F_OK), 0);
  ::close(writer);
  EXPECT_EQ(removeAbandonedDrops(spool.path()), 1);
  EXPECT_EQ(removeAbandonedDrops(spool.path() + "/nothing-here"), 0);
}

// The real stream runner against a postqueue that would print 25,000
// lines: the age scan stops it after 20,000, so it never finishes.
TEST(Stream, StopsThePostqueueAfter20000Messages) {
  FakePostqueue fake(
      "awk 'BEGIN { for (i = 1; i <= 25000; i++) printf \"{\\\"queue_id\\\":\\\"Q%07d\\\",\\\"arrival_time\\\":%d}\\n\", "
      "i, 1000000 + i }'\n"
      "touch \"$(dirname \"$0\")/finished\"\n");
  Oldest o = oldestArrival();
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.seen, 20000);
  EXPECT_EQ(o.at.Unix(), 1000001);
  struct stat st {};
  EXPECT_NE(::stat((fake.dir() + "/finished").c_str(), &st), 0) << "postqueue ran to its end";

  int lines = 0;
  base::Error err = streamPostqueue(
      base::Context::Background(), [&](std::string_view) { return ++lines < 3; }, {"-j"});
  EXPECT_FALSE(err);
  EXPECT_EQ(lines, 3);
}

TEST(Stream, ReportsTheToolsExitAndAnOverlongLine) {
  FakePostqueue fake("echo one; echo two; exit 3\n");
  std::vector<std::string> got;
  base::Error err = streamPostqueue(
      base::Context::Background(), [&](std::string_view l) { got.emplace_back(l); return true; }, {"-j"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));

  FakePostqueue longLine("head -c 9000000 /dev/zero | tr '\\0' x; echo\n");
  err = streamPostqueue(base::Context::Background(), [](std::string_view) { return true; }, {"-j"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bufio.Scanner: token too long");

  FakePostqueue slow("exec sleep 10\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::Duration(200 * base::Duration::Millisecond));
  auto t0 = std::chrono::steady_clock::now();
  err = streamPostqueue(ctx, [](std::string_view) { return true; }, {"-j"});
  cancel();
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "killed at the deadline";
}

TEST(LineSplitter, LinesAcrossChunks) {
  LineSplitter s;
  std::vector<std::string> got;
  auto take = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(s.Feed("ab", take));
  EXPECT_TRUE(s.Feed("c\r\nd\n\ne", take));
  EXPECT_TRUE(s.Finish(take));
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "d", "", "e"}));
}

}  // namespace
}  // namespace kelvra::postq
