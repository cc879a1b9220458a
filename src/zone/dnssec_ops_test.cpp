/*
 * Covers the confirmation rule and the rendered texts with plain tables, and the operations
 * through a fixture that writes node files under a scoped root and captures logs and warnings. The
 * hosted provider is played by an in-process fake behind the Cloudflare client, and DNS lookups go
 * to a local port where nothing answers. The hosted test is one continuous story of enable, show,
 * failing show and disable, so its steps depend on the state and the captured messages left by the
 * earlier ones.
 */
#include "zone/dnssec_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.hpp"
#include "dns/cffake_testing.hpp"
#include "dns/credentials.hpp"
#include "dns/query.hpp"
#include "opreg/failure.hpp"
#include "state/dns.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/provider.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::zone {
namespace {

using testing::failureCode;

TEST(DNSSECConfirmation, TheZoneNameTrimmedInAnyCaseWithoutADot) {
  struct Case {
    const char* confirm;
    bool ok;
  } cases[] = {
      {"shop.test", true},        {"  SHOP.Test \t", true}, {"shop.test.", false},
      {"", false},                {"www.shop.test", false}, {"shop", false},
  };
  for (const Case& c : cases) EXPECT_EQ(confirmsZone(c.confirm, "shop.test"), c.ok) << c.confirm;
}

// Whole strings are compared, so padding, blank lines and the missing final newline are all
// pinned.
TEST(DNSSECText, TheFormsOfTheStatus) {
  // The fields after DS are key tag, algorithm, digest type and digest.
  const std::string ds = "shop.test. IN DS 2371 13 2 1C1D";
  // Each case with a DS has three newlines before this block: two close the preceding section, and
  // the third comes from the DS text itself. In the key table those two are the end of the last
  // row and the separator after it.
  const std::string dsBlock =
      "DS records for the registrar of shop.test:\n\nshop.test. IN DS 2371 13 2 1C1D\n\nPublish one of these at the "
      "registrar (SHA-256, digest type 2, is the usual choice).\nThe chain only validates once the parent zone "
      "carries the DS.";
  struct Case {
    const char* what;
    DNSSECStatus st;
    std::string want;
  } cases[] = {
      {"unsigned", {.Zone = "shop.test", .Provider = "powerdns", .Status = "unsigned", .KeyManager = "kelvra"},
       "shop.test is not signed (kelvctl dns dnssec enable shop.test)"},
      {"local keys and DS",
       {.Zone = "shop.test", .Signed = true, .Status = "signed", .KeyManager = "kelvra",
        .Keys = {{1, "csk", true, "ECDSAP256SHA256", 256}, {12, "zsk", false, "RSASHA256", 2048}}, .DS = {ds}},
       "ID     TYPE   ACTIVE   ALGORITHM  BITS\n1      csk    true     ECDSAP256SHA256 256\n12     zsk    false    "
       "RSASHA256  2048\n\n\n" + dsBlock},
      {"hosted, still pending",
       {.Zone = "shop.test", .Provider = "cloudflare", .Signed = true, .Status = "pending", .KeyManager = "cloudflare"},
       "Cloudflare holds the signing key for this zone: there is no key here to roll,\nand the DS below comes from "
       "Cloudflare's DNSSEC endpoint rather than from pdnsutil.\n\nstatus   pending (not finished yet)"},
      {"hosted, active", {.Zone = "shop.test", .Signed = true, .Status = "active", .KeyManager = "cloudflare", .DS = {ds}},
       "Cloudflare holds the signing key for this zone: there is no key here to roll,\nand the DS below comes from "
       "Cloudflare's DNSSEC endpoint rather than from pdnsutil.\n\n\n" + dsBlock},
      {"delegated from a parent held here",
       {.Zone = "shop.test", .Signed = true, .Status = "signed", .DS = {ds}, .DelegatedFrom = "test"},
       "The DS is published in the test zone, which we host — no registrar step.\n\n\n" + dsBlock},
  };
  for (const Case& c : cases) EXPECT_EQ(c.st.Text(), c.want) << c.what;
}

TEST(DNSSECText, TheDefault) {
  EXPECT_EQ(DNSSECDefault{true}.Text(),
            "new zones are signed automatically — publish the DS at the registrar for each");
  EXPECT_EQ(DNSSECDefault{false}.Text(), "new zones are left unsigned");
}

// Shared ground for the operations. The log and warning vectors grow over a whole test, so a test
// that compares them exactly clears them between steps.
class DNSSECOps : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, which owns both ctx and the vectors they append to.
  void SetUp() override {
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
    // Nothing answers here: the parent check finds no DS.
    dns::setResolverForTest("127.0.0.1:9");
  }
  // The resolver and the hosted factory outlive a single test. The factory set below captures the
  // fixture, so it must be dropped before the fixture is destroyed.
  void TearDown() override {
    dns::setResolverForTest("");
    hostedFactory() = nullptr;
  }
  // Writes both files anew, so a second call within a test replaces the roles. The DNS default
  // starts as false, which means a saved "on" is a real change.
  void node(const std::string& roles) {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: node1.example.net\nroles: [" + roles + "]\n");
    kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml", "mode: primary\ndnssec: false\n");
  }

  kelvra::testing::ScopedRoot root;
  dns::testing::FakeCF fake;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;
};

TEST_F(DNSSECOps, TheDefaultIsSavedAndCountsEveryYes) {
  // A node with only the web role must be turned away with a failure code, not just with any
  // error.
  node("web");
  auto refused = dnssecDefault(ctx, {"on"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureCode(refused.error()), "role_required");

  node("dns");
  struct Case {
    const char* state;
    bool on;
  } cases[] = {{"on", true}, {"off", false}, {"YES", true}, {"no", false}, {"True", true}, {"false", false}};
  // The cases share one saved file and alternate between on and off: starting from false it goes
  // true, false, true, false, true, false. Each case therefore has to overwrite the value before
  // it, and a save that did nothing would show up at once.
  for (const Case& c : cases) {
    logs.clear();
    auto r = dnssecDefault(ctx, {c.state});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->DNSSECDefaultOn, c.on) << c.state;
    // Reads the setting back from disk, so the check covers Save() and not only the returned
    // value.
    EXPECT_EQ(state::LoadDNS(*state::LoadNode())->DNSSEC, c.on) << c.state;
    EXPECT_EQ(logs, std::vector<std::string>{"existing zones are untouched"});
  }
}

// A zone on the hosted provider, the real client over the in-process stand-in.
TEST_F(DNSSECOps, AHostedZoneKeepsItsOwnScheme) {
  // Enabling a hosted zone needs the stored credential and the zone's binding, not the DNS role,
  // so a web node will do.
  node("web");
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", "2026-01-01T00:00:00Z"));
  dns::testing::FakeCF::FakeZone& z = fake.addZone("hosted.test");
  ASSERT_TRUE(state::DNSZone({.Zone = "hosted.test", .Provider = "cloudflare"}).Save());
  // Must be in place before the first operation. The client gets the fake's transport, so its
  // requests stay in the process, and the .invalid host name is reserved and never resolves.
  hostedFactory() = [this](const dns::Credential& c) -> std::unique_ptr<dns::Provider> {
    return dns::NewCloudflare(c.Token, c.AccountID, "http://cf.invalid/client/v4", fake.transport());
  };

  // The mixed case and the trailing dot check the normalising: the result must name "hosted.test".
  // The true asks for NSEC, which this backend answers with the warning below.
  auto on = dnssecEnable(ctx, {"Hosted.TEST.", true});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "[kelvra] --nsec is ignored on cloudflare: the backend chooses its own denial-of-existence "
                          "scheme"});
  // The note about walkable zones belongs to backends that do not manage the apex, so it must not
  // appear here.
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(on->Zone, "hosted.test");
  EXPECT_EQ(on->Provider, "cloudflare");
  EXPECT_TRUE(on->Signed);
  // Asking for "active" does not make the zone active at once; the fake reports it as pending, and
  // Text() has to say so.
  EXPECT_EQ(on->Status, "pending");
  EXPECT_EQ(on->KeyManager, "cloudflare");
  EXPECT_EQ(on->DelegatedFrom, "");
  EXPECT_NE(on->Text().find("status   pending (not finished yet)"), std::string::npos) << on->Text();
  // The fake keeps requests and bodies in step, so the position of the request found here also
  // picks its body. The assertion after it guards that index.
  auto patch = std::find(fake.requests.begin(), fake.requests.end(), "PATCH /zones/" + z.id + "/dnssec");
  ASSERT_NE(patch, fake.requests.end());
  // The body carries the status alone, so the NSEC wish is not sent to the provider.
  EXPECT_EQ(fake.bodies[patch - fake.requests.begin()], R"({"status":"active"})");
  // The zone id was kept in the binding.
  EXPECT_EQ(state::LoadDNSZone("hosted.test")->ZoneID, z.id);

  // Moves the fake zone on to the finished state. The DS expected below is put together from these
  // fields: tag 2371, algorithm 13, digest type 2, digest 1C1D.
  z.dnssec = *base::ParseJSON(R"({"status":"active","key_tag":2371,"algorithm":"13","digest_type":"2",)"
                              R"("digest":"1C1D","key_type":"ECDSAP256SHA256"})");
  // Enable left the --nsec warning behind, and the show must be seen to add none.
  warnings.clear();
  auto shown = dnssecShow(ctx, {"hosted.test"});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(shown->DS, std::vector<std::string>{"hosted.test. IN DS 2371 13 2 1C1D"});
  ASSERT_EQ(shown->Keys.size(), 1u);
  // The key_type in the JSON holds an algorithm name, so "ksk" is not copied from that field.
  EXPECT_EQ(shown->Keys[0].KeyType, "ksk");

  // The provider cannot say: a warning, and the show still answers.
  z.dnssecFails = true;
  shown = dnssecShow(ctx, {"hosted.test"});
  ASSERT_TRUE(shown);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: ")) << warnings[0];
  // The failed read leaves the default state, so the zone shows as unsigned although the fake
  // still holds it as active.
  EXPECT_FALSE(shown->Signed);
  z.dnssecFails = false;

  // The parent could not be asked: no confirmation is needed.
  logs.clear();
  // An empty confirmation would be refused if the parent check had found a matching DS.
  auto off = dnssecDisable(ctx, {"hosted.test", ""});
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->Signed);
  EXPECT_EQ(off->Text(), "hosted.test is not signed (kelvctl dns dnssec enable hosted.test)");
  // The exact list also rules out the withdrawal message, which is logged only when a parent zone
  // held here gave up the DS.
  EXPECT_EQ(logs, (std::vector<std::string>{"hosted.test is no longer signed — remove the DS record at the registrar",
                                            "leaving the DS in place makes the zone fail validation entirely"}));
}

}  // namespace
}  // namespace kelvra::zone
