// The subtree totals: the listing counter on fixture streams cut at every
// byte, and the real "restic ls" against a REST server on loopback.
#include "backup/subtree.hpp"

#include <gtest/gtest.h>

#include "backup/restic.hpp"
#include "backup/restic_testing.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using kelvra::testing::WriteFile;

// Feeds each stream in two pieces, once for every cut position, and expects the same totals each
// time. The streams mix lines the direct reader takes whole with lines it hands to the full JSON
// parser, so both ways through the counter are exercised.
TEST(SubtreeCounter, CountsFilesAndSkipsTheRestWhereverTheStreamIsCut) {
  struct Case {
    const char* name;
    std::string stream;
    // A file entry without a size still counts as a file and adds no bytes, which is why the third
    // stream expects 3 files and 3 + 0 + 4 = 7 bytes.
    int64_t files, bytes;
  } cases[] = {
      {"files and dirs",
       R"({"struct_type":"node","type":"dir","path":"/etc","size":4096})" "\n"
       R"({"struct_type":"node","type":"file","path":"/etc/a","size":10})" "\n"
       R"({"struct_type":"node","type":"file","path":"/etc/b","size":5})" "\n",
       2, 15},
      {"the snapshot line is not a file even when it says so",
       R"({"struct_type":"snapshot","type":"file","size":999,"id":"abc"})" "\n"
       R"({"struct_type":"node","type":"file","size":1})" "\n",
       1, 1},
      {"bad lines, blank lines, CRLF, symlinks and no line end at the close",
       "not json\n\n  \n[1,2]\r\n"
       R"({"struct_type":"node","type":"symlink","size":7})" "\n"
       R"({"struct_type":"node","type":"file","size":3})" "\r\n"
       R"({"struct_type":"node","type":"file"})" "\n"
       R"({"struct_type":"node","type":"file","size":4})",
       3, 7},
      {"escapes, other bytes and numbers the plain form leaves to the full parser",
       R"({"struct_type":"node","typ\u0065":"fil\u0065","path":"/a\"b","size":2})" "\n"
       R"({"struct_type":"node","type":"file","path":"/caf)" "\xc3\xa9" R"(","size":3})" "\n"
       R"({"struct_type":"node","type":"file","path":"/bad)" "\xff" R"(","size":1000})" "\n"
       R"({"struct_type":"node","type":"file","size":1.5})" "\n"
       R"({"struct_type":"node","type":"file","size":12345678901234567890})" "\n"
       R"({"struct_type":"node","type":"file","size":0123})" "\n"
       R"({"struct_type":"node","type":"file","size":-4})" "\n"
       "\xef\xbb\xbf" R"({"struct_type":"node","type":"file","size":40})" "\n"
       R"({"struct_type":"node","type":"file","size":5,})" "\n"
       R"({"struct_type":"node","type":"file","size":6} x)" "\n"
       R"({"struct_type":"node","type":"file","size":{"a":[1,true,null]},"size":7,"x":[{"size":9}]})" "\n"
       R"([{"struct_type":"node","type":"file","size":8}])" "\n"
       R"( { "struct_type" : "node" , "type" : "file" , "size" : 9 } )" "\n",
       // Not counted: the byte that is not UTF-8, the leading zero, the trailing comma and word, the
       // list. A fraction gives no size, an unsigned one above int64's range wraps as the parser's does.
       8, 2 + 3 - 4 + 40 + 7 + 9 + static_cast<int64_t>(12345678901234567890ull)},
      {"nothing", "", 0, 0},
  };
  for (const Case& c : cases) {
    // The bound is inclusive: cut 0 leaves the first piece empty, and a cut at size() leaves the
    // second one empty. The empty stream still runs once.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      // Totals and the line kept over build up inside a counter, so each cut needs a fresh one.
      subtreeCounter n;
      n.Feed(std::string_view(c.stream).substr(0, cut));
      n.Feed(std::string_view(c.stream).substr(cut));
      // Without this call a last line that has no line end would stay in the counter and its file
      // would be missing from the totals.
      n.Finish();
      EXPECT_EQ(n.Totals().files, c.files) << c.name << " cut at " << cut;
      EXPECT_EQ(n.Totals().bytes, c.bytes) << c.name << " cut at " << cut;
    }
  }
}

// Puts two trees into one snapshot and measures just one of them, so a total that ignored the path
// would show up as 3 files and 35 bytes.
TEST(SubtreeSize, ListsARealSnapshotAndNamesAnEmptyPath) {
  kelvra::testing::ScopedRoot root;
  testing::RestServer server;
  const state::BackupConfig b{.Target = "rest", .Endpoint = server.endpoint(), .Repo = "subtree"};
  testing::backupNode(b);
  opreg::Ctx ctx;
  testing::seedRepository(server, b);
  ASSERT_TRUE(ensureRepo(ctx, b));
  const std::string tree = paths::At("/srv/site");
  WriteFile(tree + "/index.html", "hostname: web1\n");           // 15 bytes
  WriteFile(tree + "/sites/a.yaml", "name: a\n");                // 8 bytes
  WriteFile(paths::At("/etc/other/elsewhere"), "not counted\n");
  resticSummary s;
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE here demands that the backup
  // succeeded.
  ASSERT_FALSE(resticBackup(ctx, b, {tree, paths::At("/etc/other")}, {"kelvra", "node"}, {}, false, s));
  auto snaps = snapshots(b, {"node"});
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  const std::string id = snaps->front().ID;

  // The flag changes restic's arguments but not the listing, so both rounds expect 15 + 8 = 23
  // bytes.
  for (bool noCache : {false, true}) {
    auto t = subtreeSize(id, tree, noCache, b);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->files, 2);
    EXPECT_EQ(t->bytes, 23);
  }
  const std::string absent = paths::At("/srv/site/nothing-here");
  // Restic itself ends without an error here; the failure comes from subtreeSize, which refuses a
  // count of zero files instead of returning empty totals.
  auto none = subtreeSize(id, absent, true, b);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no files under " + absent + " in snapshot " + id);

  // restic's own failure comes through as the runner words it.
  state::BackupConfig missing = b;
  // Only the repository name differs, so the failure can't come from the id or the path. With
  // noCache set, "--no-cache" is the first argument, and the expected prefix carries it.
  missing.Repo = "never-made";
  auto failed = subtreeSize(id, tree, true, missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("restic --no-cache: ")) << failed.error().Message();
}

}  // namespace
}  // namespace kelvra::backup
