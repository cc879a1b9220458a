/*
 * Exercises role checks, the revocation list, the denylist operations, the report text and the
 * periodic passes. Tests that touch files use a temporary directory and hand its paths to the
 * code, so the node's own files stay out of play. The list tests drive one RevocationList purely
 * by changing the file under it and looking serials up. The pass tests fill a local ServeHooks
 * with lambdas and collect the output in strings, which makes order and wording comparable.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/denylist.hpp"
#include "agent/identity.hpp"
#include "agent/revoked.hpp"
#include "agent/serve_hooks.hpp"
#include "opreg/failure.hpp"
#include "state/security_ledger.hpp"
#include "state/serial.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::agent {
namespace {

// The first unit alone decides the role, in lower case: {"Metrics", "Admin"} becomes "metrics", so
// the second unit gains it no API access. A certificate without units counts as "admin". An
// unknown role such as "billing" is refused at both entries.
TEST(Identity, RoleFromFirstUnitAndEntries) {
  struct Case {
    std::vector<std::string> units;
    std::string role;
    bool api, metrics;
  } cases[] = {{{}, "admin", true, true},
               {{"Metrics", "Admin"}, "metrics", false, true},
               {{"ADMIN"}, "admin", true, true},
               {{"billing"}, "billing", false, false}};
  for (auto& c : cases) {
    Identity id = IdentityOf({.CommonName = "cn", .Units = c.units, .SerialHex = "1"});
    EXPECT_EQ(id.Role, c.role);
    // Refuse returns a reason when it refuses and nothing when it lets the request in, hence the
    // negation.
    EXPECT_EQ(!Refuse(Entry::API, id.Role, "/v1/x"), c.api) << c.role;
    EXPECT_EQ(!Refuse(Entry::Metrics, id.Role, "/metrics"), c.metrics) << c.role;
  }
  EXPECT_EQ(*Refuse(Entry::API, "metrics", "/v1/tasks"), "certificate role \"metrics\" may not use /v1/tasks");
}

// The members depend on their order: path is built from tmp, and list from path. No file exists
// when a test starts.
struct RevokedFile : ::testing::Test {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/revoked";
  RevocationList list{path, state::ParseDenylist, state::NormaliseSerial};
  // Replaces the list in one step: the content goes to a sibling file, which is then renamed, so a
  // concurrent reader sees a whole old or a whole new list. The time is set before the rename, and
  // after the temporary stream has closed, because a later flush would change it again.
  void write(const std::string& content, time_t mtime) {
    std::string t = path + ".new";
    std::ofstream(t) << content;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, t.c_str(), ts, 0);
    ::rename(t.c_str(), path.c_str());
  }
};

TEST_F(RevokedFile, ReloadsOnAnyChangeAndEmptiesWhenAbsent) {
  EXPECT_FALSE(list.Contains("abcd"));
  // Prefix, leading zeros, colon and case all drop out, so this line matches the lookup "abcd".
  write("0x00AB:CD\n", 2000000000);
  EXPECT_TRUE(list.Contains("abcd"));
  // A list put back with an older modification time is read all the same.
  write("# none\nef\n", 1000000000);
  // A reload replaces the earlier serials; it does not add to them.
  EXPECT_FALSE(list.Contains("abcd"));
  EXPECT_TRUE(list.Contains("EF"));
  ::unlink(path.c_str());
  EXPECT_FALSE(list.Contains("ef"));
  // Seeing the file absent must also drop what was remembered of the earlier load. Comparing times
  // alone would find 1000000000 unchanged and leave the list empty.
  write("ef\n", 1000000000);  // same time as the last load
  EXPECT_TRUE(list.Contains("ef"));
  RevocationList none{"", state::ParseDenylist, state::NormaliseSerial};
  EXPECT_FALSE(none.Contains("ef"));
}

// Lookups on many connections at once while the list is replaced: each
// answer is one of the lists, and once the replacing stops every lookup
// answers from the last one.
TEST_F(RevokedFile, LookupsAtOnceWhileTheListChanges) {
  // Written before the threads start, so that no lookup can meet an absent file and count it as
  // wrong.
  write("ab\n", 1000000000);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> lookups;
  for (int i = 0; i < 8; i++)
    lookups.emplace_back([&] {
      while (!stop) {
        // ab is in every list; cd in every other one; ef in none.
        if (!list.Contains("ab") || list.Contains("ef")) wrong++;
        (void)list.Contains("cd");
      }
    });
  // Odd rounds add cd, even ones drop it, and the time moves on by one second a round, so
  // successive lists differ in both.
  for (int i = 0; i < 200; i++) write(i % 2 ? "ab\ncd\n" : "ab\n", 1000000000 + i);
  write("ab\ncd\n", 2000000000);
  stop = true;
  // After the join no other thread uses the list, so the lookups below show what a fresh lookup
  // finds, not what a racing thread left behind.
  for (auto& t : lookups) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(list.Contains("cd"));
  EXPECT_TRUE(list.Contains("AB"));
}

// An unreadable list is treated differently from an absent one: absence empties the list, a read
// failure keeps the serials already loaded.
TEST_F(RevokedFile, UnreadableKeepsTheLastList) {
  write("ab\n", 2000000000);
  EXPECT_TRUE(list.Contains("ab"));
  // No lookup happens between this write and the unlink, so cd is never loaded and must not show
  // up below.
  write("cd\n", 2000000001);
  // A directory where the list was: nobody reads it as a list, root neither.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_TRUE(list.Contains("ab"));
  EXPECT_FALSE(list.Contains("cd"));
}

// Gives "code/field" for comparison with a table row. An error that holds no Failure matches no
// row, instead of a null pointer being followed.
std::string code_of(const base::Error& e) {
  auto* f = base::As<opreg::Failure>(e);
  return f ? f->Code + "/" + f->Field : "";
}

// Each row trips a different check: bad digits, 65 characters against a limit of 64, 4097 pieces
// against 4096, and only blank pieces without Clear.
TEST(Denylist, PiecesAreChecked) {
  std::string long_serial(65, 'a');
  std::string many;
  // The trailing comma leaves a blank last piece, which is skipped, so the count is exactly 4097.
  for (int i = 0; i < 4097; i++) many += "ab,";
  struct Case {
    std::string serials;
    bool clear;
    std::string code, message;
  } cases[] = {
      {"xyz", false, "invalid_parameter/serials", "\"xyz\" is not a certificate serial: hexadecimal digits, optionally 0x-prefixed"},
      {long_serial, false, "invalid_parameter/serials", std::string(20, 'a') + "\u2026 is longer than any certificate serial this fleet issues"},
      {many, false, "invalid_parameter/serials", "4097 serials is more than this node will accept (4096); the authority's list is bounded by certificate lifetimes"},
      {" , ", false, "parameter_required/serials", "name the serials to refuse, or pass --clear to say the list is empty on purpose"},
  };
  for (auto& c : cases) {
    auto r = denylistPieces({c.serials, c.clear, ""});
    ASSERT_FALSE(r) << c.serials;
    EXPECT_EQ(code_of(r.error()), c.code);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  many.resize(many.size() - 3);
  EXPECT_TRUE(denylistPieces({many, false, ""}));  // exactly 4096
  EXPECT_TRUE(denylistPieces({"", true, ""}));
}

TEST(Denylist, ApplyWritesOnceAndReads) {
  testing::TempDir tmp;
  // The agent directory does not exist yet: reading must give an empty view, and the first apply
  // must create it.
  std::string list = tmp.path() + "/agent/revoked", gen = tmp.path() + "/agent/revoked.generation";
  auto empty = readDenylistAt(list, gen);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Serials.empty());
  // "0x0A:BC" and "abc" are the same serial once normalised and the blank piece is dropped, so
  // four pieces end up as two serials.
  auto pieces = denylistPieces({"0x0A:BC, abc, ,DEF", false, ""});
  ASSERT_TRUE(pieces);
  auto v = applyDenylist(list, gen, *pieces, "g1");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Applied);
  EXPECT_EQ(v->Serials, (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(v->Generation, "g1");
  EXPECT_EQ(testing::ReadFile(list), state::RenderDenylist({"abc", "def"}));
  auto again = applyDenylist(list, gen, *pieces, "g1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Applied);
  // The serials are the same, but a new generation alone is enough to write again.
  EXPECT_TRUE(applyDenylist(list, gen, *pieces, "g2")->Applied);
  auto cleared = applyDenylist(list, gen, {}, "");
  ASSERT_TRUE(cleared);
  // Swaps the temporary path for a fixed one so the whole sentence can be compared.
  cleared->Path = "/etc/kelvra/agent/revoked";
  EXPECT_EQ(cleared->Text(), "this node refuses no certificate (/etc/kelvra/agent/revoked is empty or absent)");
  ::unlink(list.c_str());
  EXPECT_EQ(readDenylistAt(list, gen)->Generation, "");  // no list: the generation is not read
}

// ConfigChangedAt stays unset, so the text has no "last changed" part.
TEST(SecurityReport, TextWithoutRefusals) {
  SecurityReportView v;
  v.FailStatic.ConfigSource = "/etc/kelvra/node.yaml";
  v.FailStatic.TelemetryRetention = "35 days";
  v.FailStatic.SelfDestruct = "never";
  EXPECT_EQ(v.Text(),
            "revoked certificates presented   none\n\nwithout a panel this node:\n"
            "  keeps serving      yes, from /etc/kelvra/node.yaml\n"
            "  queues telemetry   0 bucket(s), kept 35 days\n  self-destructs     never");
}

}  // namespace
}  // namespace kelvra::agent

namespace kelvra::agent {
namespace {

// The statistics pass: the filled steps in their order under their labels, a
// failure ending the pass; absent steps are left out.
TEST(ServeHooks, StatsPassRunsTheFilledStepsInOrderAndStopsAtAFailure) {
  std::string calls, lines;
  auto sink = [&](std::string_view l) { lines += l; };
  // Makes a hook that records its name and returns the same result on each call, so one hook can
  // serve several passes.
  auto step = [&](std::string name, base::Result<std::vector<std::string>> r) {
    return [&calls, name, r] {
      calls += name + " ";
      return r;
    };
  };
  ServeHooks hooks;
  EXPECT_FALSE(HasStatsSteps(hooks));
  StatsPass(hooks, sink);
  EXPECT_EQ(lines, "");

  // Filled in the opposite order to the one expected below: the order belongs to StatsPass, not to
  // the assignments.
  hooks.SweepUsage = step("sweep", std::vector<std::string>{"one home was skipped"});
  hooks.CollectReports = step("reports", std::vector<std::string>{"a", "b"});
  EXPECT_TRUE(HasStatsSteps(hooks));
  StatsPass(hooks, sink);
  EXPECT_EQ(calls, "reports sweep ");
  EXPECT_EQ(lines, "kelvctl: reports: a\nkelvctl: reports: b\nkelvctl: disk breakdown: one home was skipped\n");

  calls = lines = "";
  // Statistics come first, so their failure keeps the reports and the sweep, both still filled,
  // from running.
  hooks.CollectStats = step("stats", base::Fail(base::New("the log is gone")));
  StatsPass(hooks, sink);
  EXPECT_EQ(calls, "stats ");
  EXPECT_EQ(lines, "kelvctl: statistics collection failed: the log is gone\n");

  calls = lines = "";
  hooks.CollectStats = nullptr;
  // Visitor reports sit between reports and sweep: the report lines are already printed when the
  // failure comes, and the sweep is left out.
  hooks.VisitorReports = step("visitors", base::Fail(base::New("no disk")));
  StatsPass(hooks, sink);
  EXPECT_EQ(calls, "reports visitors ");
  EXPECT_EQ(lines, "kelvctl: reports: a\nkelvctl: reports: b\nkelvctl: visitor reports failed: no disk\n");
}

// Events go to the first sink, notes and failures to the second. The one failure that prints
// nothing is another pass already running.
TEST(ServeHooks, FaultPassPrintsNotesAndEventsAndSwallowsABusyPass) {
  struct Case {
    base::Result<FaultScan> scan;
    std::string out, err;
  } cases[] = {
      {FaultScan{.Notes = {"web1 has no cgroup"}, .Events = {{"web1", "memory", 3}}},
       "[kelvra] web1 was stopped at its memory ceiling 3 time(s)\n", "kelvctl: faults: web1 has no cgroup\n"},
      {base::Fail(base::New("another fault pass is running on this node")), "", ""},
      {base::Fail(base::New("the journal cannot be read")), "", "kelvctl: the fault pass failed: the journal cannot be read\n"},
  };
  for (auto& c : cases) {
    std::string out, err;
    ServeHooks hooks;
    FaultPass(hooks, [&](std::string_view l) { out += l; }, [&](std::string_view l) { err += l; });
    EXPECT_EQ(out + err, "");  // no watcher, no pass
    hooks.Faults = [&] { return c.scan; };
    FaultPass(hooks, [&](std::string_view l) { out += l; }, [&](std::string_view l) { err += l; });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace kelvra::agent
