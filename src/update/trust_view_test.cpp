/*
 * Checks the trust report against a temporary root directory and a local test repository. Each
 * case writes a node file, saves a trust state or publishes signed files as needed, then calls
 * nodeUpdateTrust directly and compares the view, its text and its JSON. The cases cover no
 * set-up, no source, an unreachable repository, an expired statement and stored keys. Several also
 * check that the saved trust file was neither created nor changed.
 */
#include "update/trust_view.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "update/chain.hpp"
#include "update/fetch.hpp"
#include "update/repo_testing.hpp"
#include "update/update_testing.hpp"

namespace kelvra::update {
namespace {

using testing::CertSpec;
using testing::LatestSpec;
using testing::TestRepo;
using testing::TestSigner;

using testing::Ago;

class TrustView : public ::testing::Test {
 protected:
  // fetchURL is a global hook. The replacement passes the test repository's CA file to curlFetch,
  // and it captures this, so TearDown has to put the old one back before the fixture is gone.
  void SetUp() override {
    saved_ = fetchURL;
    fetchURL = [this](const std::string& url) { return curlFetch(url, repo.files.caFile()); };
  }
  void TearDown() override { fetchURL = saved_; }
  // Makes root the configured trust root and publishes a revocation list signed by it with serial
  // 4. No latest statement is published here; a test that needs one adds it.
  void NodeWithRepo() {
    kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                               "roles: [web]\nupdates:\n  repo:\n    url: " + repo.url() + "\n    trust_roots:\n      - \"" +
                                   root.KeyLine() + "\"\n");
    repo.PutRevocations(root, 4);
  }
  // On failure this records the error and returns an empty view, so a test carries on without
  // dereferencing a failed result.
  UpdateTrustView View() {
    opreg::Ctx ctx;
    auto v = nodeUpdateTrust(ctx, {});
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : UpdateTrustView{};
  }
  // Returns the first line that starts with label, or an empty string. Searching for a newline
  // plus the label avoids matches in the middle of a line; the very first line has no newline
  // before it and is handled apart. With "a 1\nb 2" and label "b", at is 3 and the result is "b
  // 2".
  static std::string Line(const std::string& text, const std::string& label) {
    size_t at = text.find("\n" + label);
    if (at == std::string::npos) return text.starts_with(label) ? text.substr(0, text.find('\n')) : "";
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }

  // Declared first, so it is built before the repository and signer and destroyed after them.
  kelvra::testing::ScopedRoot dir;
  TestRepo repo;
  TestSigner root;
  std::function<base::Result<Fetched>(const std::string&)> saved_;
};

// With no node file, loading the node fails and its error comes back as it is.
TEST_F(TrustView, NotSetUpFails) {
  opreg::Ctx ctx;
  auto v = nodeUpdateTrust(ctx, {});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with("node not set up")) << v.error().Message();
}

// A node file with only roles gives the stable channel, the built-in root and no source line. The
// trust file is missing too, which loads as an empty state and not as an error.
TEST_F(TrustView, NoFileNoSource) {
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "roles: [web]\n");
  UpdateTrustView v = View();
  const std::string noSource =
      "this server has no package source: set updates.repo.url in /etc/kelvra/node.yaml, then run kelvctl reconcile";
  EXPECT_EQ(v.LiveError, noSource);
  EXPECT_FALSE(v.Fresh);
  ASSERT_EQ(v.Alarms.size(), 1u);
  EXPECT_EQ(v.Alarms[0].Message, "channel stable: no valid signed 'latest' statement (" + noSource + ")");
  EXPECT_EQ(v.Text(), "channel        stable\n"
                      "trusted roots  " + builtinRootID() + " (built in)\n"
                      "latest stmt    UNAVAILABLE — " + noSource + "\n"
                      "alarms         1\n"
                      "               [stale_latest] channel stable: no valid signed 'latest' statement (" +
                          noSource + ")");
  const std::string json = base::ToJSON(v);
  // Pins the field order and shows that fresh is written although false, while the empty repo and
  // working_keys are left out.
  EXPECT_TRUE(json.starts_with("{\"channel\":\"stable\",\"keys\":[{\"id\":\"" + builtinRootID() +
                               "\",\"built_in\":true}],\"fresh\":false,\"live_error\":"))
      << json;
  EXPECT_EQ(json.find("statement_"), std::string::npos) << json;
  EXPECT_EQ(json.find("last_verified_at"), std::string::npos) << json;
  // Nothing was saved.
  EXPECT_NE(::access(updateTrustPath().c_str(), F_OK), 0);
}

TEST_F(TrustView, StoredStatementCoversAnUnreachableRepository) {
  NodeWithRepo();
  UpdateTrust stored;
  // Ago counts in minutes, so a negative value lies ahead: this is five hours from now.
  const base::Time expires = Ago(-5 * 60);
  stored.Channels["stable"] = ChannelTrust{.SignedAt = Ago(60), .ExpiresAt = expires, .SeenAt = Ago(50)};
  stored.HighestVersion = {{"kelvra-agent", "1.2"}, {"rspamd", "3.8.4-1~kv1"}};
  stored.Downgrades.push_back({"kelvra-agent", "1.2", "1.1", base::ParseRFC3339("2026-12-01T10:00:00Z").value(),
                               "cli", "bad build"});
  // Save returns an error value, so false means it worked.
  ASSERT_FALSE(stored.Save());
  const std::string before = kelvra::testing::ReadFile(updateTrustPath());
  // Every fetch fails from here on, which leaves the stored statement as the only cover.
  fetchURL = [](const std::string& url) -> base::Result<Fetched> {
    return base::Fail(base::Errorf("%s: Couldn't connect to server", url));
  };
  UpdateTrustView v = View();
  EXPECT_TRUE(v.Fresh);
  EXPECT_TRUE(v.LiveError.starts_with("could not refresh (")) << v.LiveError;
  // A moment passes between setting the expiry and making the view, so just under five hours
  // remain and the minutes are cut down to 4h59m.
  EXPECT_TRUE(v.LiveError.ends_with("); the last statement is valid for another 4h59m")) << v.LiveError;
  EXPECT_TRUE(v.Alarms.empty());
  const std::string text = v.Text();
  EXPECT_EQ(Line(text, "source"), "source         " + repo.url());
  EXPECT_EQ(Line(text, "trusted roots"), "trusted roots  " + root.ID());
  EXPECT_EQ(Line(text, "latest stmt"), "latest stmt    fresh, expires " + stamp(expires));
  EXPECT_NE(text.find("rollback floor\n"
                      "               kelvra-agent             1.2\n"
                      "               rspamd                   3.8.4-1~kv1\n"
                      "alarms         none\n"
                      "downgrade      kelvra-agent 1.2 -> 1.1 by cli on 2026-12-01"),
            std::string::npos)
      << text;
  // Comparing the whole file shows that the failed live check wrote nothing back.
  EXPECT_EQ(kelvra::testing::ReadFile(updateTrustPath()), before);
}

TEST_F(TrustView, ExpiredStatementAndAStoredAlarm) {
  NodeWithRepo();
  CertSpec c;
  // The certificate runs from a day ago to 100 days ahead, and the statement is signed ten hours
  // ago, inside that range. The expired statement is then the only thing wrong.
  c.notBefore = Ago(24 * 60);
  c.notAfter = Ago(-100 * 24 * 60);
  TestSigner work;
  repo.PutCert(root, work, c);
  // 180 minutes ago, which the alarm message below shows as 3h00m.
  const base::Time expires = Ago(180);
  repo.PutLatest(work, LatestSpec{.signedAt = Ago(600), .expiresAt = expires});
  UpdateTrustView v = View();
  EXPECT_FALSE(v.Fresh);
  // An expired statement still verifies, so there is no live error and the text says STALE, not
  // UNAVAILABLE.
  EXPECT_EQ(v.LiveError, "");
  ASSERT_EQ(v.Alarms.size(), 1u);
  EXPECT_TRUE(v.Alarms[0].Since.Equal(expires));
  EXPECT_EQ(v.Alarms[0].Message,
            "channel stable: the signed 'latest' statement expired 3h00m ago — updates may be being withheld");
  EXPECT_EQ(Line(v.Text(), "latest stmt"), "latest stmt    STALE, expired " + stamp(expires));
  // The live check's working key and revocation serial are not kept.
  EXPECT_NE(::access(updateTrustPath().c_str(), F_OK), 0);
  EXPECT_TRUE(v.WorkingKeys.empty());

  // A stored stale alarm is shown once; none is computed beside it.
  UpdateTrust stored;
  stored.Raise("stale_latest", "stored alarm", Ago(30));
  ASSERT_FALSE(stored.Save());
  // The repository still serves the expired statement, so without the stored alarm this view would
  // compute one of its own.
  v = View();
  ASSERT_EQ(v.Alarms.size(), 1u);
  EXPECT_EQ(v.Alarms[0].Message, "stored alarm");
}

TEST_F(TrustView, WorkingKeysAndRevocations) {
  NodeWithRepo();
  UpdateTrust stored;
  stored.RevocationSerial = 4;
  stored.LastVerifiedAt = Ago(10);
  // The purposes are stored out of order on purpose: the text and JSON checks below expect latest
  // before manifest.
  stored.WorkingKeys["00aa"] = WorkingKeyTrust{.Serial = 2, .Purpose = {"manifest", "latest"},
                                               .NotBefore = base::ParseRFC3339("2026-01-01T00:00:00Z").value(),
                                               .NotAfter = base::ParseRFC3339("2027-01-01T00:00:00Z").value(),
                                               .IssuedBy = root.ID()};
  // Has no validity dates; the text shows REVOKED where the range would be.
  stored.WorkingKeys["00bb"] = WorkingKeyTrust{.Serial = 1, .Purpose = {"latest"}, .IssuedBy = root.ID(),
                                               .Revoked = true};
  ASSERT_FALSE(stored.Save());
  UpdateTrustView v = View();
  const std::string text = v.Text();
  EXPECT_NE(text.find("working key    00aa (serial 2, latest,manifest, valid 2026-01-01 – 2027-01-01; certified by " +
                      root.ID() + ")\n"
                      "working key    00bb (serial 1, latest, REVOKED; certified by " + root.ID() + ")\n"
                      "revocations    list serial 4 verified\n"),
            std::string::npos)
      << text;
  const std::string json = base::ToJSON(v);
  // Serial follows id directly because the empty comment is omitted.
  EXPECT_NE(json.find("{\"id\":\"00aa\",\"serial\":2,\"purpose\":[\"latest\",\"manifest\"],"), std::string::npos)
      << json;
  // Revoked is the last field of a working key, hence the closing brace. Only 00bb has it.
  EXPECT_NE(json.find("\"revoked\":true}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"revocation_serial\":4,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"last_verified_at\":"), std::string::npos) << json;
  // The only root here is the configured one, and a false built_in is not written.
  EXPECT_EQ(json.find("built_in"), std::string::npos) << json;
}

TEST(TrustStamp, Forms) {
  EXPECT_EQ(stamp(std::nullopt), "never");
  EXPECT_EQ(stamp(base::Time()), "never");
  // The two-hour offset is taken off, and the 59 seconds are dropped without rounding the minute
  // up.
  EXPECT_EQ(stamp(base::ParseRFC3339("2025-03-01T06:05:59+02:00").value()), "2025-03-01 04:05 UTC");
}

}  // namespace
}  // namespace kelvra::update
