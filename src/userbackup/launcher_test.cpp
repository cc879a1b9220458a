/*
 * Feeds relayWorkerLog through a real pipe and payloadOf through a hand-built gather, and compares
 * the results with literal expectations. The relay tests share one helper that writes the text
 * from a second thread in pieces of a chosen size, so the joining of lines across reads is tested
 * along with their sorting into logs and warnings. The payload test reads a payload to its end
 * twice, before and after its staged file shrinks.
 */
#include "userbackup/launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::userbackup {
namespace {

struct relayed {
  std::vector<std::string> logs, warnings;
};

// What the relay makes of `text` written to a pipe in pieces of `piece` bytes.
relayed relay(const std::string& text, size_t piece = 4096) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // A pipe holds only a limited amount, so writing 10 MiB here before the relay starts to read
  // would block for good. Closing the write end is what gives the relay its end of input.
  std::thread writer([&] {
    for (size_t off = 0; off < text.size(); off += piece)
      (void)!::write(p[1], text.data() + off, std::min(piece, text.size() - off));
    ::close(p[1]);
  });
  relayed out;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { out.logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { out.warnings.push_back(l); };
  relayWorkerLog(ctx, p[0]);
  // Joined before the read end is closed: a write to a pipe without a reader raises SIGPIPE and
  // would end the test program.
  writer.join();
  ::close(p[0]);
  return out;
}

TEST(RelayWorkerLog, LinesBecomeLogsAndWarnings) {
  struct Case {
    std::string text;
    std::vector<std::string> logs, warnings;
  };
  const std::vector<Case> cases = {
      {"log: archiving 3 home files (12 B)\n", {"archiving 3 home files (12 B)"}, {}},
      {"warn: rclone: slow\n", {}, {"warning: rclone: slow"}},
      {"\n   \n\t\n", {}, {}},
      {"kelvctl: no backup \"x\" at destination local\n", {"kelvctl: no backup \"x\" at destination local"}, {}},
      {"log: a\nlog: last without newline", {"a", "last without newline"}, {}},
      {"plain\r\n", {"plain\r"}, {}},
      {"log: %d %s\n", {"%d %s"}, {}},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 3 bytes split the "log: " prefix itself ("log", ": a"), while 4096 passes
    // each case in one write.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
      relayed r = relay(c.text, piece);
      EXPECT_EQ(r.logs, c.logs) << c.text << " in pieces of " << piece;
      EXPECT_EQ(r.warnings, c.warnings) << c.text << " in pieces of " << piece;
    }
  }
}

TEST(RelayWorkerLog, AnEndlessLineIsCutAt64KiB) {
  // 10 MiB, 160 times kWorkerLineMax. The "log: after" line behind it shows that the relay finds
  // the next line again after dropping the rest.
  const std::string huge(10 << 20, 'x');
  relayed r = relay("log: first\n" + huge + "\nlog: after\n", 65536);
  ASSERT_EQ(r.logs.size(), 3u);
  EXPECT_EQ(r.logs[0], "first");
  EXPECT_EQ(r.logs[1], std::string(kWorkerLineMax, 'x'));
  EXPECT_EQ(r.logs[2], "after");
  EXPECT_EQ(r.warnings, std::vector<std::string>{"warning: the backup worker printed a line longer than 65536 bytes; "
                                                 "the rest of it was dropped"});
  // Without a newline at all.
  r = relay(huge);
  EXPECT_EQ(r.logs, std::vector<std::string>{std::string(kWorkerLineMax, 'x')});
  EXPECT_EQ(r.warnings.size(), 1u);
  // Exactly the limit is whole.
  r = relay(std::string(kWorkerLineMax, 'y') + "\n");
  // The newline does not count towards the limit: 65536 bytes and a newline give no warning.
  EXPECT_EQ(r.logs, std::vector<std::string>{std::string(kWorkerLineMax, 'y')});
  EXPECT_TRUE(r.warnings.empty());
}

TEST(PayloadOf, OrderModesAndContent) {
  kelvra::testing::TempDir d;
  archive::accountGather g;
  g.Generated["ssl/a/cert.pem"] = {.Bytes = "C"};
  g.Generated["cron/crontab"] = {.Bytes = "T"};
  g.Generated["dns/alpha.zone"] = {.Bytes = "Z"};
  kelvra::testing::WriteFile(d.path() + "/dump", "DUMPDUMP-and-more");
  // The file holds 17 bytes but 8 are announced, so only "DUMPDUMP" may reach the stream.
  g.Generated["db/x_db.sql"] = {.File = d.path() + "/dump", .Size = 8};
  auto p = payloadOf(g);
  ASSERT_TRUE(p);
  // The modes are decimal: 384 is 0600 and 420 is 0644.
  EXPECT_EQ(base::ToJSON(p->files),
            R"([{"name":"cron/crontab","mode":384,"size":1},{"name":"db/x_db.sql","mode":384,"size":8},)"
            R"({"name":"dns/alpha.zone","mode":420,"size":1},{"name":"ssl/a/cert.pem","mode":384,"size":1}])");
  std::string all;
  // Smaller than the 8-byte dump, so that entry takes several reads and the offset has to carry
  // over.
  char buf[3];
  for (ssize_t n; (n = p->reader->Read(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  EXPECT_FALSE(p->reader->err);
  EXPECT_EQ(all, "TDUMPDUMPZC");

  // A staged dump that shrank fails the payload instead of shifting the rest.
  kelvra::testing::WriteFile(d.path() + "/dump", "DU");
  auto q = payloadOf(g);
  all.clear();
  ssize_t n;
  while ((n = q->reader->Read(buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, -1);
  // The two bytes still in the file are delivered before the -1, and the entries behind the dump
  // do not follow.
  EXPECT_EQ(all, "TDU");
  EXPECT_NE(q->reader->err.Message().find("reading db/x_db.sql: "), std::string::npos) << q->reader->err.Message();
}

}  // namespace
}  // namespace kelvra::userbackup
