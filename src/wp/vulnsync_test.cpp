// wp.vuln.sync against Python's http.server on loopback serving a temporary
// directory as the update repository, with feeds signed by a test key that
// node.yaml pins: the first sync, "already current" leaving the file alone,
// --force, two syncs at once, and every refusal leaving the last good feed.
#include "wp/vulnsync.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "account/encoding.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"
#include "update/signer_testing.hpp"
#include "wp/failure_testing.hpp"

// POSIX leaves this declaration to the program. It is handed to the child so that PATH and the
// rest of the environment carry over.
extern char** environ;

namespace kelvra::wp {
namespace {

namespace fs = std::filesystem;

// python3 -m http.server's handler on 127.0.0.1 and a free port, serving a
// directory; it ends with the object, or by itself after five minutes.
class PythonFiles {
 public:
  // Starts the server and waits until it has reported its port. Failure shows only through
  // ready(), since a constructor has no result to return.
  PythonFiles() {
    const std::string portFile = dir_.path() + "/.port";
    // The served directory has to exist before the server starts. The port file lies beside it,
    // not in it, so it is not served.
    fs::create_directories(root());
    // Binding to port 0 lets the system pick a free port. The script writes the number under
    // another name and renames it, so the reader sees either no file or the complete number.
    static const char* kScript =
        "import http.server, os, sys\n"
        "d, pf = sys.argv[1], sys.argv[2]\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "    def __init__(s, *a, **k): super().__init__(*a, directory=d, **k)\n"
        "    def log_message(s, *a): pass\n"
        "srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
        "open(pf + '.new', 'w').write(str(srv.server_address[1]))\n"
        "os.rename(pf + '.new', pf)\n"
        "srv.serve_forever()\n";
    std::vector<std::string> args{"timeout", "300", "python3", "-c", kScript, root(), portFile};
    // These pointers refer into the strings of args, which therefore must not change or go away
    // before the spawn. The null at the end is required by the exec family.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid_, "timeout", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // At most 3000 rounds of 10 ms, so about 30 seconds of sleeping before it gives up with port_
    // empty.
    for (int i = 0; i < 3000 && port_.empty(); i++) {
      port_ = testing::ReadFile(portFile);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PythonFiles() {
    // The check matters: kill with -1 would signal every process this one may signal. The child is
    // timeout, which passes SIGTERM on to Python, and waitpid then reaps it. dir_ is removed only
    // after this body, when the server is no longer wanted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  std::string root() const { return dir_.path() + "/repo"; }
  void Put(const std::string& path, const std::string& body) { testing::WriteFile(root() + path, body); }
  void Remove(const std::string& path) { fs::remove(root() + path); }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// Must equal the path that wpVulnSync appends to the repository URL.
const std::string kFeedPath = "/vuln/wordpress/feed-1.json";

// Builds a small valid feed. Different generated times or counts give different bytes, and so
// different digests, which is how the tests tell one publication from the next. The sources'
// records are fixed and independent of the number of advisories.
std::string feedText(const std::string& generated, int advisories) {
  std::string out = R"({"format": 1, "generated_at": ")" + generated + R"(", "sources": [
    {"id": "wordfence", "name": "Wordfence Intelligence", "license": "CC-BY", "attribution": "Data by Wordfence",
     "fetched_at": "2026-12-16T04:10:59Z", "records": 1200},
    {"id": "fixture", "name": "Fixtures", "fetched_at": "2026-12-15T23:05:00Z", "records": 7, "fixture": true}],
  "advisories": [)";
  // The separator is wrapped in std::string because two plain literals cannot be joined with +.
  for (int i = 0; i < advisories; i++)
    out += std::string(i ? "," : "") + R"({"id": "WF-)" + std::to_string(i) +
           R"(", "source": "wordfence", "title": "t", "severity": "high", "affected": []})";
  return out + "]}\n";
}

// One server for the suite: Python takes seconds to start on a busy machine.
class WPVulnSync : public ::testing::Test {
 protected:
  // The served directory lives as long as the suite, so files published by one test are still
  // there for the next. Each test publishes its own feed before it relies on one.
  static void SetUpTestSuite() { server_ = new PythonFiles(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running, so a missing server is
    // reported once instead of as a string of fetch errors.
    ASSERT_TRUE(files_.ready()) << "python3 http.server did not start";
    // Pins this test's own key as the only trust root. The URL is written with a trailing slash on
    // purpose: the results must show it joined to the path with a single one.
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "roles: [web]\nupdates:\n  repo:\n    url: " + files_.url() +
                                                                "/\n    trust_roots:\n      - \"" + signer_.KeyLine() +
                                                                "\"\n");
    ctx_.Actor = "cli";
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
  }
  // Signs exactly the bytes it publishes. The feed and its signature are two separate writes, so
  // it must not run while a sync is fetching.
  void publish(const std::string& body, const update::testing::TestSigner& by) {
    files_.Put(kFeedPath, body);
    files_.Put(kFeedPath + ".minisig", by.SignFile(body, "timestamp:1765860000\tfile:feed-1.json"));
  }
  // Nanoseconds, so that a rewrite within the same second still shows. Gives -1 when the file
  // cannot be read.
  static int64_t mtimeNanos() {
    struct stat st {};
    if (::stat(wpFeedPath().c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  std::string feedURL() const { return files_.url() + kFeedPath; }

  static inline PythonFiles* server_ = nullptr;
  testing::ScopedRoot root_;
  // Bound when the fixture object is built, which gtest does after SetUpTestSuite, so server_ is
  // already set.
  PythonFiles& files_ = *server_;
  // Each signer has a key of its own; the refusal test relies on that to sign with one that is not
  // pinned.
  update::testing::TestSigner signer_;
  opreg::Ctx ctx_;
  std::vector<std::string> logs_;
};

TEST_F(WPVulnSync, StoresThePublishedBytesThenLeavesACurrentFeedAlone) {
  const std::string body = feedText("2026-12-16T05:00:00Z", 2);
  publish(body, signer_);
  auto r = wpVulnSync(ctx_, {});
  ASSERT_TRUE(r) << failure(r.error());
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->URL, feedURL());
  EXPECT_EQ(r->Digest, account::hexLower(account::sha256(body)));
  EXPECT_EQ(r->SignedBy, signer_.ID());
  // The counts in the first line and in the table differ by design: 2 is the number of advisories
  // in the feed, 1200 and 7 are what the sources state.
  EXPECT_EQ(r->Text(), "[kelvra] vulnerability feed updated: 2 advisories, generated 2026-12-16T05:00:00Z\n"
                       "  wordfence      1200 records   fetched 2026-12-16 04:10\n"
                       "  fixture           7 records   fetched 2026-12-15 23:05\n"
                       "  signature verified with key " + signer_.ID());
  EXPECT_EQ(logs_, std::vector<std::string>{"wrote 2 advisories from 2 source(s) to " + wpFeedPath()});
  EXPECT_EQ(testing::ReadFile(wpFeedPath()), body);
  EXPECT_EQ(fs::status(wpFeedPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Masked to the permission bits, leaving 0750: the group may list the directory, while the file
  // inside is for its owner alone.
  EXPECT_EQ(fs::status(wpFeedDir()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // One entry means that the temporary file was renamed and not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(wpFeedDir()), fs::directory_iterator()), 1);

  // Unchanged publication: the file and its modification time stay.
  struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  // Sets the file's time far back, so any rewrite changes it visibly, however coarse the file
  // system's clock.
  ASSERT_EQ(::utimensat(AT_FDCWD, wpFeedPath().c_str(), old, 0), 0);
  const int64_t before = mtimeNanos();
  logs_.clear();
  r = wpVulnSync(ctx_, {});
  ASSERT_TRUE(r) << failure(r.error());
  EXPECT_FALSE(r->Changed);
  EXPECT_TRUE(r->Text().starts_with("[kelvra] vulnerability feed already current: 2 advisories")) << r->Text();
  EXPECT_EQ(logs_, std::vector<std::string>{"the feed on disk is already the published one"});
  EXPECT_EQ(mtimeNanos(), before);

  // The published bytes have not changed, so Changed and the new modification time can only come
  // from the forced write.
  r = wpVulnSync(ctx_, {.Force = true});
  ASSERT_TRUE(r) << failure(r.error());
  EXPECT_TRUE(r->Changed);
  EXPECT_NE(mtimeNanos(), before);
  EXPECT_EQ(testing::ReadFile(wpFeedPath()), body);

  // A changed publication replaces a local file that is not even JSON.
  testing::WriteFile(wpFeedPath(), "garbage");
  const std::string next = feedText("2026-12-16T06:00:00Z", 3);
  publish(next, signer_);
  r = wpVulnSync(ctx_, {});
  ASSERT_TRUE(r) << failure(r.error());
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(testing::ReadFile(wpFeedPath()), next);
}

TEST_F(WPVulnSync, TwoSyncsAtOnceEachWriteATemporaryOfTheirOwn) {
  const std::string body = feedText("2026-12-16T05:00:00Z", 40);
  publish(body, signer_);
  // Sized before the threads start, so each writes to its own element and nothing is reallocated.
  // The initial failure would show up if a thread never stored its result.
  std::vector<base::Result<WPVulnSyncResult>> results(2, base::Fail(base::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++)
    threads.emplace_back([&, i] {
      // Each thread has its own context: the Log in ctx_ appends to logs_, which has no lock.
      opreg::Ctx quiet;
      // Forced, because otherwise the later sync could find the earlier one's file and return
      // without writing.
      results[i] = wpVulnSync(quiet, {.Force = true});
    });
  // Joined before the assertions: ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the program.
  for (std::thread& t : threads) t.join();
  for (auto& r : results) ASSERT_TRUE(r) << failure(r.error());
  EXPECT_EQ(testing::ReadFile(wpFeedPath()), body);
  EXPECT_EQ(std::distance(fs::directory_iterator(wpFeedDir()), fs::directory_iterator()), 1);
}

// Starts from one good sync, then publishes something that must be refused in each case and checks
// both the error and the file on disk.
TEST_F(WPVulnSync, RefusalsLeaveTheLastGoodFeed) {
  const std::string good = feedText("2026-12-16T05:00:00Z", 1);
  publish(good, signer_);
  ASSERT_TRUE(wpVulnSync(ctx_, {}));
  const std::string url = feedURL();
  const update::testing::TestSigner stranger;
  std::string big = feedText("2026-12-16T07:00:00Z", 1);
  // Trailing blanks are valid JSON and the whole 65 MiB is signed correctly, so the case fails
  // only because the read stops at 64 MiB.
  big.resize(kWPFeedLimit + (1 << 20), ' ');  // 65 MiB: the last MiB is never read

  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string want;
  };
  const std::string fresh = feedText("2026-12-16T08:00:00Z", 1);
  const std::string format2 = R"({"format": 2, "generated_at": "2026-12-16T08:00:00Z", "advisories": {}})";
  // The cases run in order and build on one another: "no signature" puts back the feed that "no
  // feed" removed, and "empty signature" uses that same feed. Moving or dropping one can change
  // the error of the next.
  const Case cases[] = {
      {"no feed", [&] { files_.Remove(kFeedPath); },
       "feed_unavailable/: the vulnerability feed could not be fetched from " + url + ": " + url +
           ": 404 File not found"},
      {"no signature",
       [&] {
         files_.Put(kFeedPath, fresh);
         files_.Remove(kFeedPath + ".minisig");
       },
       "feed_unsigned/: there is no signature next to " + url + ": " + url +
           ".minisig: 404 File not found — an unsigned feed is not read, because a feed an attacker can rewrite can "
           "hide a vulnerability or switch off a security plugin"},
      {"empty signature", [&] { files_.Put(kFeedPath + ".minisig", ""); },
       "feed_unsigned/: the feed's signature does not parse: signature: want four lines (comment, signature, trusted "
       "comment, global signature)"},
      {"unpinned key", [&] { publish(fresh, stranger); },
       "feed_signature/: the vulnerability feed did not verify under any pinned key: signature was made by a "
       "different key: signed with " +
           stranger.ID() + ", trusted keys are " + signer_.ID() + " (last: signature was made by a different key: " +
           "signed with " + stranger.ID() + ", pinned key is " + signer_.ID() + "); nothing was written"},
      {"65 MiB", [&] { publish(big, signer_); },
       "feed_signature/: the vulnerability feed did not verify under any pinned key: signature does not verify: the "
       "artifact does not match its signature; nothing was written"},
      {"not a feed", [&] { publish("[1, 2", signer_); },
       "invalid_feed/: the published feed verified but did not parse: unexpected end of JSON input"},
      {"format 2", [&] { publish(format2, signer_); },
       "invalid_feed/: the mirror publishes feed format 2 and this node reads format 1 — upgrade kelvctl"},
  };
  for (const Case& c : cases) {
    c.publish();
    // Force skips only the comparison with the local file, so none of these refusals may be
    // affected by it.
    auto r = wpVulnSync(ctx_, {.Force = true});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(failure(r.error()), c.want) << c.name;
    // Compared after every case, not just at the end, so a failure names the case that touched the
    // file.
    EXPECT_EQ(testing::ReadFile(wpFeedPath()), good) << c.name;
  }
  // Beyond equal bytes, the surviving file must still load as a feed with its single advisory.
  auto feed = LoadWPFeed();
  ASSERT_TRUE(feed) << feed.error().Message();
  EXPECT_EQ(feed->Advisories.size(), 1u);
}

}  // namespace
}  // namespace kelvra::wp
