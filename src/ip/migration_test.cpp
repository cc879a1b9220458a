// The migration record: its file byte for byte, the phase, the drain
// verdict, the listing, and ids refused before any file is touched.
#include "ip/migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/paths.hpp"
#include "state/errors.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ip {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so it is only for literals known to be valid RFC 3339.
base::Time at(const char* text) { return *base::ParseRFC3339(text); }

// A record as it stands before any step. The drain section is already there with its limits but
// without Ready, so the tests also show that its presence alone does not move the phase past
// "preflight".
IPMigration fresh() {
  IPMigration m{.ID = "ipm-1772366400-0a1b2c",
                .From = "203.0.113.1",
                .To = "198.51.100.7",
                .Family = "v4",
                .Type = "shared",
                .CreatedAt = "2026-03-01T12:00:00Z"};
  m.Drain = IPMigDrainResult{.MinHours = 72, .MaxPercent = 1};
  return m;
}

// Saves the record and returns the file's text with a fixed update time. The parameter is not
// const because Save writes UpdatedAt into it.
std::string saved(IPMigration& m) {
  auto r = m.Save();
  EXPECT_TRUE(r) << r.error().Message();
  std::string text = testing::ReadFile(IPMigrationDir(m.ID) + "/run.json");
  // UpdatedAt is the time of the save; the goldens carry a fixed one.
  auto line = text.find("\"updated_at\": \"");
  // The searched text is 15 characters long, so line + 15 is the first character of the value, and
  // a whole-second UTC stamp such as the replacement has exactly 20. A stamp of another length
  // would garble the golden comparison.
  if (line != std::string::npos) text.replace(line + 15, 20, "2026-03-01T12:00:00Z");
  return text;
}

TEST(IPMigrationRecord, GoldenFiles) {
  testing::ScopedRoot root;
  IPMigration m = fresh();
  // Shows which empty fields are written: "since" and "ready" stay although empty or false, while
  // the note and the drain's deadline, samples and reason are left out.
  EXPECT_EQ(saved(m), R"({
  "id": "ipm-1772366400-0a1b2c",
  "from": "203.0.113.1",
  "to": "198.51.100.7",
  "family": "v4",
  "type": "shared",
  "created_at": "2026-03-01T12:00:00Z",
  "updated_at": "2026-03-01T12:00:00Z",
  "drain": {
    "since": "",
    "min_hours": 72,
    "max_percent": 1,
    "ready": false
  }
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(IPMigrationDir(m.ID).c_str(), &st), 0);
  // The mask keeps only the permission bits and drops the file type. The record and its directory
  // are for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((IPMigrationDir(m.ID) + "/run.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Drained: every section up to the drain, with a measured sample.
  m.Note = "new upstream";
  // The two checks differ on purpose. The second leaves OK and Blocking false and has no message
  // args: "ok" is still written as false, while "blocking" and "args" disappear from the file.
  m.Preflight = IPMigPreflightResult{
      .At = "2026-03-01T12:05:00Z",
      .Iface = "eth0",
      .Prefix = 24,
      .Checks = {{.Name = "new address configured", .OK = true, .Detail = "198.51.100.7 on eth0",
                  .DetailMsg = opreg::Message{"ipmig.check.configuredDetail",
                                              {{"address", "198.51.100.7"}, {"iface", "eth0"}},
                                              "198.51.100.7 on eth0"},
                  .Blocking = true},
                 {.Name = "agent answering", .Detail = "kelvra-agent.service is running",
                  .DetailMsg = opreg::Message{"ipmig.check.agentDetail", {}, "kelvra-agent.service is running"}}},
      .AgentReachable = false};
  // The wait ends one previous TTL after the step: 12:10:00 plus 3600 s is 13:10:00.
  m.TTL = IPMigTTLResult{.At = "2026-03-01T12:10:00Z", .TTL = 300, .PreviousTTL = 3600, .Zones = {"example.test"},
                         .Records = 2, .WaitUntil = "2026-03-01T13:10:00Z"};
  m.Overlap = IPMigOverlapResult{.At = "2026-03-01T13:20:00Z", .Sites = {"shop.example.test"},
                                 .DNS = {"shop.example.test"}};
  // Since plus the 72 hours of MinHours gives the Deadline three days later at the same time of
  // day.
  m.Drain->Since = "2026-03-01T13:20:00Z";
  m.Drain->MaxPercent = 0.5;
  m.Drain->Deadline = "2026-03-04T13:20:00Z";
  // The share agrees with the counts: 1 request of 400 is 0.25 percent, below the maximum of 0.5.
  m.Drain->Samples = {{.At = "2026-03-02T13:20:00Z", .WindowHours = 24, .Old = 1, .New = 399, .SharePct = 0.25,
                       .Measured = true}};
  // Ready and Reason are set by hand because Save writes them as they stand and does not work out
  // the verdict.
  m.Drain->Ready = true;
  m.Drain->Reason = "0.25% of requests still arrive on the old address (at or below 0.50%)";
  const std::string drained = saved(m);
  // The raw string needs the delimiter x: the reason ends in a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(drained, R"x({
  "id": "ipm-1772366400-0a1b2c",
  "from": "203.0.113.1",
  "to": "198.51.100.7",
  "family": "v4",
  "type": "shared",
  "note": "new upstream",
  "created_at": "2026-03-01T12:00:00Z",
  "updated_at": "2026-03-01T12:00:00Z",
  "preflight": {
    "at": "2026-03-01T12:05:00Z",
    "iface": "eth0",
    "prefix": 24,
    "checks": [
      {
        "name": "new address configured",
        "ok": true,
        "detail": "198.51.100.7 on eth0",
        "detail_msg": {
          "key": "ipmig.check.configuredDetail",
          "args": {
            "address": "198.51.100.7",
            "iface": "eth0"
          },
          "text": "198.51.100.7 on eth0"
        },
        "blocking": true
      },
      {
        "name": "agent answering",
        "ok": false,
        "detail": "kelvra-agent.service is running",
        "detail_msg": {
          "key": "ipmig.check.agentDetail",
          "text": "kelvra-agent.service is running"
        }
      }
    ],
    "agent_reachable": false
  },
  "ttl": {
    "at": "2026-03-01T12:10:00Z",
    "ttl": 300,
    "previous_ttl": 3600,
    "zones": [
      "example.test"
    ],
    "records": 2,
    "wait_until": "2026-03-01T13:10:00Z"
  },
  "overlap": {
    "at": "2026-03-01T13:20:00Z",
    "sites": [
      "shop.example.test"
    ],
    "dns": [
      "shop.example.test"
    ]
  },
  "drain": {
    "since": "2026-03-01T13:20:00Z",
    "min_hours": 72,
    "max_percent": 0.5,
    "deadline": "2026-03-04T13:20:00Z",
    "samples": [
      {
        "at": "2026-03-02T13:20:00Z",
        "window_hours": 24,
        "old": 1,
        "new": 399,
        "share_pct": 0.25,
        "measured": true
      }
    ],
    "ready": true,
    "reason": "0.25% of requests still arrive on the old address (at or below 0.50%)"
  }
}
)x");

  // Released: the release section after the drain.
  m.Released = IPMigReleaseResult{.At = "2026-03-02T14:00:00Z", .Removed = true};
  // Cutting the last 3 characters, a newline, the closing brace and the final newline, leaves the
  // text open right after the drain section. The release section and a new ending are then
  // appended, which also proves that nothing before it changed.
  EXPECT_EQ(saved(m), drained.substr(0, drained.size() - 3) +
                          ",\n  \"released\": {\n    \"at\": \"2026-03-02T14:00:00Z\",\n    \"removed\": true\n  }\n}\n");
  auto back = LoadIPMigration(m.ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Phase(), "done");
  // 0.25 has an exact binary form, so the value can be compared for equality after the trip
  // through JSON.
  EXPECT_EQ(back->Drain->Samples.at(0).SharePct, 0.25);
  EXPECT_EQ(back->Preflight->Checks.at(0).DetailMsg->Args.at("iface"), "eth0");
}

TEST(IPMigrationRecord, Phases) {
  struct Case {
    std::string want;
    std::function<void(IPMigration&)> arrange;
  };
  // Several cases leave out earlier sections, such as "drain" without a preflight or "release"
  // without a TTL, to show that the furthest section decides and gaps do not matter. The last case
  // is both released and stopped, and the stop wins.
  const std::vector<Case> cases = {
      {"preflight", [](IPMigration&) {}},
      {"ttl", [](IPMigration& m) { m.Preflight.emplace(); }},
      {"overlap", [](IPMigration& m) { m.Preflight.emplace(), m.TTL.emplace(); }},
      {"drain", [](IPMigration& m) { m.TTL.emplace(), m.Overlap.emplace(); }},
      {"release", [](IPMigration& m) { m.Overlap.emplace(), m.Drain->Ready = true; }},
      {"done", [](IPMigration& m) { m.Drain->Ready = true, m.Released.emplace(); }},
      {"stopped", [](IPMigration& m) { m.Released.emplace(), m.StoppedAt = "2026-03-02T00:00:00Z"; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new record, so no section carries over from the case before.
    IPMigration m = fresh();
    c.arrange(m);
    EXPECT_EQ(m.Phase(), c.want);
    EXPECT_EQ(m.Active(), c.want != "done" && c.want != "stopped") << c.want;
  }
}

TEST(IPMigrationRecord, DrainVerdicts) {
  const char* deadline = "2026-03-04T13:20:00Z";
  // The shares follow from the counts: 1 of 200 is 0.5 percent, 1 of 100 is 1 and 10 of 100 is 10.
  // Against a maximum of 1 they fall below, on and above the limit.
  const IPMigSample low{.Old = 1, .New = 199, .SharePct = 0.5, .Measured = true};
  const IPMigSample even{.Old = 1, .New = 99, .SharePct = 1, .Measured = true};
  const IPMigSample high{.Old = 10, .New = 90, .SharePct = 10, .Measured = true};
  // Its share is 0, which would pass the limit if DrainVerdict did not look at Measured first.
  const IPMigSample unmeasured{};
  struct Case {
    std::string name;
    std::string deadline;
    std::vector<IPMigSample> samples;
    const char* now;
    bool ready;
    std::string reason;
  };
  // The times are picked around the deadline at 13:20:00. At 12:34:30 on that day 45m30s are left,
  // which rounds up to 46m0s; at the deadline itself 0s is left and the answer is still no; one
  // second later the period is over even with a high share. The text "soon" does not parse, so it
  // counts as no deadline.
  const std::vector<Case> cases = {
      {"fresh", "", {}, "2026-03-01T12:00:00Z", false, "the phase-out period has not been measured yet"},
      {"low share", deadline, {low}, "2026-03-02T00:00:00Z", true,
       "0.50% of requests still arrive on the old address (at or below 1.00%)"},
      {"share at the maximum", deadline, {even}, "2026-03-02T00:00:00Z", true,
       "1.00% of requests still arrive on the old address (at or below 1.00%)"},
      {"high share", deadline, {high}, "2026-03-04T12:20:00Z", false,
       "10.00% of requests still arrive on the old address, and 1h0m0s of the phase-out period is left"},
      {"unmeasured last sample", deadline, {low, unmeasured}, "2026-03-01T13:20:00Z", false,
       "72h0m0s of the phase-out period is left"},
      {"rounded to the minute", deadline, {}, "2026-03-04T12:34:30Z", false, "46m0s of the phase-out period is left"},
      {"exactly at the deadline", deadline, {high}, "2026-03-04T13:20:00Z", false,
       "10.00% of requests still arrive on the old address, and 0s of the phase-out period is left"},
      {"one second after", deadline, {high}, "2026-03-04T13:20:01Z", true, "the 72-hour phase-out period is over"},
      {"a deadline that does not read", "soon", {}, "2026-03-04T13:20:01Z", false,
       "the phase-out period has not been measured yet"},
  };
  for (const auto& c : cases) {
    IPMigDrainResult d{.MinHours = 72, .MaxPercent = 1, .Deadline = c.deadline, .Samples = c.samples};
    auto [ready, reason] = d.DrainVerdict(at(c.now));
    EXPECT_EQ(ready, c.ready) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  // The free function covers a record without a drain section, where there is no object to call
  // the member on; even a time past the other cases' deadline gives no release.
  auto [ready, reason] = DrainVerdict(std::nullopt, at("2026-03-04T13:20:01Z"));
  EXPECT_FALSE(ready);
  EXPECT_EQ(reason, "the overlap has not started");
}

TEST(IPMigrationRecord, IdsAndTheListing) {
  testing::ScopedRoot root;
  // The directory of migrations does not exist yet, and that counts as an empty list, not an
  // error.
  auto none = ListIPMigrations();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto id = NewIPMigrationID();
  ASSERT_TRUE(id);
  EXPECT_THAT(*id, ::testing::MatchesRegex("ipm-[0-9]+-[0-9a-f]{6}"));

  // Refused before any file is touched.
  for (const char* bad : {"", "..", "a/b", "a\\b"}) {
    auto l = LoadIPMigration(bad);
    ASSERT_FALSE(l) << bad;
    // Save has to refuse the same ids as the load, as it would otherwise create a directory from
    // them.
    IPMigration m = fresh();
    m.ID = bad;
    EXPECT_FALSE(m.Save()) << bad;
  }
  EXPECT_EQ(LoadIPMigration("..").error().Message(), "\"..\" is not a valid run id");
  EXPECT_EQ(LoadIPMigration("").error().Message(), "run id must not be empty");
  // Still absent after the refused saves: the id is checked before MkdirAll runs.
  EXPECT_FALSE(fs::exists(IPMigrationsDir()));

  // A well-formed id without a record gives ErrNotFound, unlike the refused ids above, whose
  // messages speak of the id itself.
  auto missing = LoadIPMigration("ipm-1-000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "ip migration \"ipm-1-000000\" does not exist");

  // All three share the new address. Only the newer one has an old address of its own, so a lookup
  // by that address can match no other.
  IPMigration older = fresh(), newer = fresh(), stopped = fresh();
  older.ID = "ipm-1-aaaaaa";
  newer.ID = "ipm-2-bbbbbb", newer.CreatedAt = "2026-03-02T12:00:00Z", newer.From = "203.0.113.5";
  stopped.ID = "ipm-3-cccccc", stopped.CreatedAt = "2026-03-03T12:00:00Z", stopped.StoppedAt = "2026-03-03T13:00:00Z";
  for (IPMigration* m : {&older, &newer, &stopped}) ASSERT_TRUE(m->Save());
  // Three entries the listing has to pass over: a directory without run.json, one whose JSON
  // breaks off, and a plain file that is no directory at all.
  fs::create_directories(IPMigrationsDir() + "/empty");
  testing::WriteFile(IPMigrationsDir() + "/broken/run.json", "{\"id\": ");
  testing::WriteFile(IPMigrationsDir() + "/stray-file", "");
  // Loaded directly, the broken record does report its error, with the id in front; only the
  // listing stays silent about it.
  auto broken = LoadIPMigration("broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("ip migration broken: "));

  auto all = ListIPMigrations();
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& m : *all) ids.push_back(m.ID);
  // Stopped migrations are listed too, and the order follows CreatedAt, newest first.
  EXPECT_EQ(ids, (std::vector<std::string>{"ipm-3-cccccc", "ipm-2-bbbbbb", "ipm-1-aaaaaa"}));

  // The stopped migration holds its addresses no more; the newest active one
  // is found by its old or its new address.
  auto byOld = ActiveIPMigrationFor("203.0.113.5");
  // Two checks in one: the lookup succeeded, and it found a migration.
  ASSERT_TRUE(byOld && *byOld);
  EXPECT_EQ((*byOld)->ID, "ipm-2-bbbbbb");
  auto byNew = ActiveIPMigrationFor("198.51.100.7");
  ASSERT_TRUE(byNew && *byNew);
  EXPECT_EQ((*byNew)->ID, "ipm-2-bbbbbb");
  newer.StoppedAt = "2026-03-03T00:00:00Z";
  // The lookup reads the files, so the stop has to be saved before it shows. The older migration,
  // hidden until now behind the newer one on the same new address, is then found.
  ASSERT_TRUE(newer.Save());
  byNew = ActiveIPMigrationFor("198.51.100.7");
  ASSERT_TRUE(byNew && *byNew);
  EXPECT_EQ((*byNew)->ID, "ipm-1-aaaaaa");
  auto nobody = ActiveIPMigrationFor("192.0.2.1");
  // An address no migration uses gives a successful result with an empty optional inside.
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
}

}  // namespace
}  // namespace kelvra::ip
