// The provider view and the hand-over between providers, with both rows of
// the provider table replaced by fakes whose Apply and Withdraw the test
// makes fail.
#include "firewall/handover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/netns_testing.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the fakes did, and which of their steps fail.
struct Script {
  // Both fakes append to this one list, so a test can check the order of steps across providers
  // and not only within one.
  std::vector<std::string> steps;
  std::set<std::string> failing;  // "nftables apply", "cpguard withdraw", ...
};
// Global because the factories are plain functions that take only a node, which leaves no way to
// hand them a script.
Script script;

class Fake final : public Provider {
 public:
  Fake(std::string name, bool per_source) : name_(std::move(name)), per_source_(per_source) {}
  base::Result<void> Apply(Log&, const Desired&) override { return Step("apply"); }
  // Only per_source comes from the constructor; rendering and the watcher follow from the name.
  // The lack of per-source ports is what makes the cpguard fake refuse a model with named sources.
  firewall::Caps Caps() const override {
    return {.Renders = name_ == "nftables", .PerSourcePorts = per_source_, .Watcher = name_ == "nftables" ? "fail2ban" : "cpglfd"};
  }
  std::string Name() const override { return name_; }
  // The live ports are fixed whatever was applied, which makes the drift predictable. Present,
  // Active and PortsEnforced are not set here, and the view shows them as "no" and "NOT enforced".
  base::Result<Live> Read() override {
    Live l;
    l.Provider = name_;
    l.Ports = {"22/tcp", "8080/tcp"};
    l.Detail = name_ + " rules";
    return l;
  }
  base::Result<void> Withdraw(Log&) override { return Step("withdraw"); }

 private:
  // The step is recorded before the failure test, so steps that fail show up in the list as well.
  base::Result<void> Step(const std::string& what) {
    std::string s = name_ + " " + what;
    script.steps.push_back(s);
    if (script.failing.count(s)) return base::Fail(base::New(what + " broke"));
    return {};
  }
  std::string name_;
  bool per_source_;
};

std::unique_ptr<Provider> MakeNft(const state::NodeState&) { return std::make_unique<Fake>("nftables", true); }
std::unique_ptr<Provider> MakeCPG(const state::NodeState&) { return std::make_unique<Fake>("cpguard", false); }

// Gives each test a saved node file, fake providers and a machine that stands in for the real one.
// before holds the file's text, so a test can prove that a refused or rolled back call left it as
// it was.
class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = {};
    old_nft = setProviderFactory("nftables", MakeNft);
    old_cpg = setProviderFactory("cpguard", MakeCPG);
    real = SetMachine(std::make_unique<CommandsRecorded>(&calls));
    // Log lines and warnings share one list, so a test finds a message whichever way it was sent.
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = ctx.Log;
    node.Hostname = "web1.example.com";
    node.Roles = {"web"};
    ASSERT_TRUE(node.Save());
    before = Yaml();
  }
  // The machine and the factories are shared by the whole process, so the real ones must go back
  // or later tests would run against the fakes.
  void TearDown() override {
    SetMachine(std::move(real));
    setProviderFactory("nftables", old_nft);
    setProviderFactory("cpguard", old_cpg);
  }
  std::string Yaml() { return testing::ReadFile(paths::At("/etc/kelvra/node.yaml")); }
  // Returns null both for a success and for an error of another type, so tests check for null
  // before they read the code or message.
  const opreg::Failure* FailureOf(const base::Result<FirewallProvider>& r) {
    return r ? nullptr : base::As<opreg::Failure>(r.error());
  }

  testing::ScopedRoot root;
  ProviderFactory old_nft = nullptr, old_cpg = nullptr;
  std::unique_ptr<firewallMachine> real;
  std::vector<std::string> calls, lines;
  state::NodeState node;
  std::string before;
  opreg::Ctx ctx;
};

TEST_F(HandoverTest, SuccessAndReapply) {
  // The capitals and the trailing space show that the name is trimmed and lower-cased before it is
  // looked up.
  auto r = nodeFirewallProviderSet(ctx, {"CPGuard ", "off"});
  ASSERT_TRUE(r) << r.error().Message();
  // The new provider applies first and the old one withdraws second; the other order would leave a
  // gap without a filter.
  EXPECT_THAT(script.steps, ElementsAre("cpguard apply", "nftables withdraw"));
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->From, "nftables");
  auto n = state::LoadNode().value();
  EXPECT_EQ(n.Firewall.Provider, "cpguard");
  EXPECT_EQ(n.Firewall.CPGuard.PortFilter, "off");
  EXPECT_FALSE(n.Firewall.Handover);
  EXPECT_THAT(lines, ::testing::Contains("nftables has withdrawn; cpguard manages this node's firewall"));
  // The live ports are 22/tcp and 8080/tcp, so the drift shows the wanted 80/tcp and 443/tcp as
  // missing and 8080/tcp as extra.
  EXPECT_THAT(r->Text(), ::testing::StartsWith("provider    cpguard (Kelvra has withdrawn)\n"
                                                "handed over nftables -> cpguard\n"
                                                "installed   no\n"
                                                "filtering   no\n"
                                                "ports       NOT enforced, 2 openings\n"
                                                "watcher     cpglfd\n"
                                                "known       nftables, cpguard\n"
                                                "drift       80/tcp, 443/tcp, 8080/tcp\n"
                                                "gaps        no limit on concurrent connections per source"));
  EXPECT_THAT(r->Text(), ::testing::EndsWith("\n\ncpguard rules"));

  // The same provider again: a re-apply, no hand-over record.
  script.steps.clear();
  auto again = nodeFirewallProviderSet(ctx, {"cpguard", ""});
  ASSERT_TRUE(again);
  EXPECT_THAT(script.steps, ElementsAre("cpguard apply"));
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->From, "cpguard");
}

TEST_F(HandoverTest, RefusalsBeforeAnythingChanges) {
  auto unknown = nodeFirewallProviderSet(ctx, {"", ""});
  ASSERT_NE(FailureOf(unknown), nullptr);
  EXPECT_EQ(FailureOf(unknown)->Message,
            "\"\" is not a firewall provider this version has \xE2\x80\x94 known providers are nftables, cpguard");
  // An enabled agent with a panel address adds port 9443/tcp open to that address only, which a
  // provider with one flat port list cannot express.
  node.Agent.Enabled = true;
  node.Agent.PanelIPs = {"203.0.113.5"};
  ASSERT_TRUE(node.Save());
  // Saving the agent settings changed the file, so the text to compare with has to be read again.
  before = Yaml();
  auto r = nodeFirewallProviderSet(ctx, {"cpguard", ""});
  ASSERT_NE(FailureOf(r), nullptr);
  EXPECT_EQ(FailureOf(r)->Code, "firewall_provider_cannot_carry_model");
  EXPECT_THAT(FailureOf(r)->Message, ::testing::StartsWith("cpguard cannot carry this node's port model: 9443/tcp from "
                                                           "203.0.113.5 is open only to named sources"));
  EXPECT_TRUE(script.steps.empty());
  EXPECT_EQ(Yaml(), before);
}

TEST_F(HandoverTest, FailedApplyRollsBack) {
  script.failing = {"cpguard apply"};
  // "off" changes the port filter along with the provider, so the comparison with before also
  // proves that this setting was rolled back.
  auto r = nodeFirewallProviderSet(ctx, {"cpguard", "off"});
  ASSERT_NE(FailureOf(r), nullptr);
  EXPECT_EQ(FailureOf(r)->Code, "firewall_provider_failed");
  EXPECT_EQ(FailureOf(r)->Message,
            "cpguard did not take the model: apply broke. Rolled back: nftables manages this node's firewall again, and "
            "the node file is as it was");
  // cpguard is told to withdraw although its apply failed, since it may have put some rules in
  // place.
  EXPECT_THAT(script.steps, ElementsAre("cpguard apply", "nftables apply", "cpguard withdraw"));
  EXPECT_EQ(Yaml(), before);
}

TEST_F(HandoverTest, FailedWayBackMarksTheHandoverUntilResolved) {
  // The first failure starts the way back and the second stops it, which is the case that leaves
  // the hand-over marked.
  script.failing = {"cpguard apply", "nftables apply"};
  auto r = nodeFirewallProviderSet(ctx, {"cpguard", ""});
  ASSERT_NE(FailureOf(r), nullptr);
  EXPECT_EQ(FailureOf(r)->Code, "firewall_handover_incomplete");
  auto n = state::LoadNode().value();
  ASSERT_TRUE(n.Firewall.Handover);
  // The file still names the new provider, because the earlier section is restored only after both
  // steps back succeed.
  EXPECT_EQ(n.Firewall.Provider, "cpguard");
  EXPECT_EQ(n.Firewall.Handover->Failure,
            "cpguard did not take the model: apply broke; going back, nftables did not take the model back: apply broke");

  // Every apply is refused, and the view says so.
  auto apply = ApplyFirewall(&ctx, n);
  ASSERT_FALSE(apply);
  EXPECT_THAT(apply.error().Message(), HasSubstr("stopped halfway (cpguard did not take the model"));
  auto view = nodeFirewallProvider(ctx, {});
  ASSERT_TRUE(view);
  EXPECT_THAT(view->Text(), HasSubstr("UNFINISHED  hand-over nftables -> cpguard"));
  EXPECT_THAT(view->Text(), HasSubstr("\nresolve     kelvctl firewall provider set cpguard (finish) or nftables (go back)\n"));

  // Going back resolves it.
  script = {};
  // Naming the old provider while the mark is set reverses the move and starts no new one, so the
  // steps are those of the way back.
  auto back = nodeFirewallProviderSet(ctx, {"nftables", ""});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_THAT(script.steps, ElementsAre("nftables apply", "cpguard withdraw"));
  EXPECT_THAT(back->Text(), HasSubstr("handed over cpguard -> nftables"));
  auto settled = state::LoadNode().value();
  EXPECT_FALSE(settled.Firewall.Handover);
  EXPECT_EQ(settled.Firewall.Backend(), "nftables");
}

}  // namespace
}  // namespace kelvra::firewall
