// The firewall's operations through the registry, in a rooted tree. The
// node-wide reconcile has no steps in this test binary, so a mutation saves
// and answers; the bed test runs the whole chain against real web servers.
#include "waf/ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "state/account.hpp"
#include "state/errors.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "waf/installed_testing.hpp"
#include "waf/waf.hpp"

namespace kelvra::waf {
namespace {

// Gives each test its own file tree with one node, three websites and two accounts, and calls the
// operations by name as a caller would. Tests change the node by rewriting node.yaml, and the
// domain records by saving them.
class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves SetUp at once, so the test body does not run. TearDown still does,
    // which is harmless because it just resets the registry.
    if (::geteuid() != 0) GTEST_SKIP() << "the mutations require root";
    // The registry is shared by the whole process, so it is emptied before registering and again
    // in TearDown; otherwise operations would carry over from one test to the next.
    opreg::ResetRegistryForTesting();
    registerWAFOperations();
    testing::FillReconcileSteps();
    // The machine starts in detect, the middle mode, so that a website can ask for more (block) as
    // well as for less (off).
    writeNode("nginx", "waf:\n  mode: detect\n");
    // B.test is recorded with a capital on purpose: it shows that lookups ignore case, that
    // answers keep the recorded spelling, and where capitals sort. web1 owns two websites and web2
    // one, which the account filters rely on.
    for (auto [name, account] : {std::pair{"a.test", "web1"}, {"B.test", "web1"}, {"c.test", "web2"}}) {
      state::Domain d;
      d.Name = name;
      d.Account = account;
      ASSERT_TRUE(d.Save());
    }
    for (const char* name : {"web1", "web2"}) {
      state::Account a;
      a.Username = name;
      a.Type = "user";
      a.State = "active";
      ASSERT_TRUE(a.Save());
    }
  }
  void TearDown() override { opreg::ResetRegistryForTesting(); }
  // Replaces the whole node.yaml, so firewall settings saved by an earlier call are gone unless
  // extra repeats them. The domain records are not touched. The extra text is appended as it is
  // and must be complete YAML lines.
  void writeNode(const std::string& ws, const std::string& extra) {
    testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: node1.a.test\nroles:\n  - web\nwebserver: " + ws +
                                                        "\nipv4: 192.0.2.1\n" + extra);
  }
  // Invokes the handler directly with typed parameters, so values that a front end might stop,
  // such as a negative limit, reach the handler's own checks. An empty actor is not tied to an
  // account; "user:web1" acts as that account.
  template <class P>
  base::Result<base::Any> call(const std::string& op, P p, std::string actor = "") {
    opreg::Ctx ctx;
    ctx.Actor = std::move(actor);
    return opreg::Lookup(op)->Invoke(ctx, base::Any::Of(std::move(p)));
  }
  // The failure of a refused call; a test failure (and an empty one) otherwise.
  static const opreg::Failure* failure(const base::Result<base::Any>& r) {
    // Returning an empty failure instead of null lets callers write failure(...)->Code directly: a
    // call that wrongly succeeds gives a failed comparison, not a crash. The pointer refers to the
    // error inside the result, so a result that is inspected over several statements is kept in a
    // variable.
    static const opreg::Failure none;
    const opreg::Failure* f = r ? nullptr : base::As<opreg::Failure>(r.error());
    EXPECT_NE(f, nullptr) << (r ? std::string("no failure") : r.error().Message());
    return f ? f : &none;
  }
  // Loads the record afresh on each call, so the tests compare what was saved and not a copy from
  // before the operation.
  state::NodeState node() { return *state::LoadNode(); }
  // The firewall's pieces count as installed from here on: waf.set installs
  // what its settings need before it keeps them.
  void installWAF() { installed = std::make_unique<InstalledWAF>(root.path(), std::vector<std::string>{"4.25.1", "4.3.0"}); }
  testing::ScopedRoot root;
  std::unique_ptr<InstalledWAF> installed;
};

// Goes through waf.set from refused values, over saved ones, to the note for each change of mode.
TEST_F(Ops, SetValidatesAndNotes) {
  installWAF();
  // The fields are named after the command line flags, "anomaly-threshold" and not
  // "anomaly_threshold". Zero is missing from the table because it means "not given" and is
  // accepted.
  struct Refusal {
    WAFSetParams p;
    std::string code, field, message;
  } refusals[] = {
      {{.Paranoia = 5}, "invalid_parameter", "paranoia", "the OWASP paranoia levels are 1 to 4; 5 is not one of them"},
      {{.Paranoia = -1}, "invalid_parameter", "paranoia", "the OWASP paranoia levels are 1 to 4; -1 is not one of them"},
      {{.Anomaly = -2}, "invalid_parameter", "anomaly-threshold",
       "the anomaly threshold is a score of 1 or more; below that every request is refused"},
  };
  // A refusal must come before anything is written. Comparing the bytes of the file also catches a
  // save that would only have rewritten the same settings.
  const std::string before = testing::ReadFile(paths::Etc() + "/node.yaml");
  for (const Refusal& c : refusals) {
    auto r = call("waf.set", c.p);
    const opreg::Failure* f = failure(r);
    ASSERT_NE(f, nullptr) << c.message;
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Field, c.field);
    EXPECT_EQ(f->Message, c.message);
    EXPECT_EQ(testing::ReadFile(paths::Etc() + "/node.yaml"), before);
  }

  // The blanks around the release show that it is trimmed before it is looked up and saved. No
  // mode is given, so the machine stays in detect and the note is empty.
  auto r = call("waf.set", WAFSetParams{.Paranoia = 3, .Anomaly = 7, .CRS = " 4.3.0 ", .AppExclusions = "off"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Get<WAFChanged>()->Note, "");
  state::NodeState n = node();
  EXPECT_EQ(n.WAF.ParanoiaLevel, 3);
  EXPECT_EQ(n.WAF.AnomalyThreshold, 7);
  EXPECT_EQ(n.WAF.CRSVersion, "4.3.0");
  // Stored as an explicit false, which differs from an absent value: absent means the default, and
  // that is on.
  EXPECT_EQ(n.WAF.AppExclusions, std::optional<bool>(false));
  r = call("waf.set", WAFSetParams{});  // nothing given: kept
  ASSERT_TRUE(r);
  EXPECT_EQ(node().WAF.ParanoiaLevel, 3);

  // Here starts is the beginning of the expected note, and an empty one means that there must be
  // no note at all. Raising protection or switching it off is explained; going down from block to
  // detect or staying at block is not.
  struct NoteCase {
    std::string from, to, starts;
  } notes[] = {
      {"detect", "block", "Requests that trip the rules are now refused with 403."},
      {"off", "block", "Requests that trip the rules are now refused with 403."},
      {"off", "detect", "Nothing is refused yet."},
      {"block", "off", "The rule includes are removed"},
      {"detect", "off", "The rule includes are removed"},
      {"block", "detect", ""},
      {"block", "block", ""},
  };
  for (const NoteCase& c : notes) {
    // Writes the starting mode anew for each case, since the call before has just saved its own
    // target mode.
    writeNode("nginx", "waf:\n  mode: " + c.from + "\n");
    auto changed = call("waf.set", WAFSetParams{.Mode = c.to});
    ASSERT_TRUE(changed) << changed.error().Message();
    const std::string& note = changed->Get<WAFChanged>()->Note;
    // With an empty starts this compares two empty strings and always passes, which is why the
    // next check on note.empty() is needed.
    EXPECT_EQ(note.substr(0, c.starts.size()), c.starts) << c.from << " to " << c.to;
    EXPECT_EQ(note.empty(), c.starts.empty()) << c.from << " to " << c.to;
  }
}

// Settings the node cannot apply are not kept: the rule set's package that
// cannot be installed fails the change and leaves node.yaml as it was, so
// status tells the truth and later reconciles do not meet the same failure.
TEST_F(Ops, SettingsThatCannotBeInstalledAreNotKept) {
  installWAF();
  writeNode("nginx", "waf:\n  mode: \"off\"\n");
  const std::string before = testing::ReadFile(paths::Etc() + "/node.yaml");
  // 4.99.0 is not among the installed releases, so the operation has to fetch a package, and that
  // fails here. The mode in the same call is valid, which shows that one failing setting holds
  // back the whole change.
  auto r = call("waf.set", WAFSetParams{.Mode = "detect", .CRS = "4.99.0"});
  ASSERT_FALSE(r);
  const std::string why = r.error().Message();
  // The start and the end of the message are fixed, while the installer's own words in between are
  // left open.
  EXPECT_TRUE(why.starts_with("installing kelvra-crs=4.99.0-kelvra2: ")) << why;
  EXPECT_TRUE(why.ends_with("; the firewall settings are left as they were")) << why;
  EXPECT_EQ(testing::ReadFile(paths::Etc() + "/node.yaml"), before);
  EXPECT_EQ(node().WAF.WAFMode(), "off");
  // Shows that an installation was really attempted and that the failure did not come from an
  // earlier check of the parameters.
  EXPECT_NE(installed->standIns.Calls().find("apt-get"), std::string::npos);

  // No release is named, so the default 4.25.1 applies. It counts as installed, nothing has to be
  // fetched, and the mode is saved.
  auto back = call("waf.set", WAFSetParams{.Mode = "detect"});  // an installed release is kept
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(node().WAF.WAFMode(), "detect");
}

// Two servers without firewall support: LiteSpeed in the ols edition and caddy. They give
// different codes, because in the first case the edition is the obstacle and in the second the
// provider itself.
TEST_F(Ops, UnsupportedWebServers) {
  installWAF();
  writeNode("litespeed", "litespeed:\n  edition: ols\n");
  EXPECT_EQ(failure(call("waf.set", WAFSetParams{.Mode = "detect"}))->Code, "waf_unsupported_edition");
  // Switching off is accepted even where the firewall cannot run, so the support check must not
  // refuse every waf.set on such a node.
  EXPECT_TRUE(call("waf.set", WAFSetParams{.Mode = "off"}));
  writeNode("caddy", "");
  EXPECT_EQ(failure(call("waf.set", WAFSetParams{.Mode = "block"}))->Code, "waf_unsupported_provider");
  // The scope is absent, which would list every domain; the list is empty here because of the
  // missing support and not because of a filter.
  auto status = wafStatusOf(node(), std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Supported);
  EXPECT_EQ(status->Mode, "off");
  EXPECT_FALSE(status->AppExclusions);
  EXPECT_TRUE(status->Domains.empty());
  EXPECT_EQ(status->Text(),
            "node       node1.a.test\n"
            "firewall   not available \u2014 the web application firewall runs on the apache, nginx_apache and nginx "
            "providers and on LiteSpeed Enterprise, and this node serves with caddy.\n"
            "Switch the provider first: kelvctl webserver set nginx_apache");
}

// Runs on the machine mode detect from SetUp. It covers a website asking for more than that, for
// less, and for the machine's own mode.
TEST_F(Ops, DomainModesCappedByTheMachine) {
  auto r = call("waf.domain.set", WAFDomainSetParams{.Domain = "a.test", .Mode = "block"});
  ASSERT_TRUE(r) << r.error().Message();
  const WAFChanged* c = r->Get<WAFChanged>();
  EXPECT_EQ(c->Note,
            "a.test is recorded as \"block\" and runs as \"detect\": a website cannot ask for more protection\nthan "
            "the machine is set to. Raise the machine first: kelvctl waf set --mode block");
  // The record keeps what was asked for, not the capped mode. Raising the machine to block later
  // therefore lets the website reach block without being set again.
  EXPECT_EQ(state::LoadDomain("a.test")->WAF.Mode, "block");
  ASSERT_EQ(c->Status.Domains.size(), 3u);
  EXPECT_TRUE(c->Status.Domains[1].CappedByNode);  // sorted: B.test, a.test, c.test
  // The asterisk belongs to the capped mode and the "-" says that the website excludes no rules.
  // The footnote explaining the asterisk is checked next.
  EXPECT_NE(c->Text().find("a.test                           detect*   -\n"), std::string::npos) << c->Text();
  EXPECT_NE(c->Text().find("\n* asked for more than the machine runs, so the machine's setting applies.\n"),
            std::string::npos);

  // Going below the machine is allowed and takes effect as asked, so there is nothing to explain.
  r = call("waf.domain.set", WAFDomainSetParams{.Domain = "a.test", .Mode = "off"});
  EXPECT_EQ(r->Get<WAFChanged>()->Note, "");
  // "node" is a word for the caller; the record stores it as an empty mode, the same as a website
  // that was never set.
  r = call("waf.domain.set", WAFDomainSetParams{.Domain = "a.test", .Mode = "node"});
  EXPECT_EQ(state::LoadDomain("a.test")->WAF.Mode, "");
  // An unknown website comes back as the state layer's not-found error, so it is tested with
  // base::Is and not through failure().
  auto missing = call("waf.domain.set", WAFDomainSetParams{.Domain = "nope.test"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound)) << missing.error().Message();
}

// First the ids and targets that are refused, then a sequence of changes to the lists of one
// website and of the machine.
TEST_F(Ops, RuleExcludeAndInclude) {
  // An empty message leaves the wording unchecked; the code and the field are still compared. The
  // last two rows fail on where the rule applies: one names no target, the other names both.
  struct Refusal {
    WAFRuleParams p;
    std::string field, message;
  } refusals[] = {
      {{.ID = -3, .Node = true}, "rule_id", "name the rule by the id the hits list reports, e.g. 942100"},
      {{.ID = 200001, .Domain = "a.test"}, "rule_id",
       "rule 200001 is not a rule against an attack: it is how the firewall reads a JSON request body. Switching it "
       "off would let every request past that step. Set the website's mode instead: kelvctl waf domain set "
       "<website> --mode detect|off"},
      {{.ID = 1000199, .Node = true}, "rule_id", ""},
      {{.ID = 941100}, "domain",
       "say where, and say it once: --domain <website> for one site, or --node for every site on this machine"},
      {{.ID = 941100, .Domain = "a.test", .Node = true}, "domain", ""},
  };
  for (const Refusal& c : refusals) {
    auto r = call("waf.rule.exclude", c.p);
    const opreg::Failure* f = failure(r);
    ASSERT_NE(f, nullptr) << c.p.ID;
    EXPECT_EQ(f->Code, "invalid_parameter");
    EXPECT_EQ(f->Field, c.field);
    if (!c.message.empty()) { EXPECT_EQ(f->Message, c.message); }
  }
  // The same id was refused for exclusion above. Including it is accepted although it is on no
  // list, so the restriction covers switching off alone.
  EXPECT_TRUE(call("waf.rule.include", WAFRuleParams{.ID = 200001, .Node = true}));

  // Each step builds on the lists left by the one before, so the order matters. site and machine
  // are the complete lists expected afterwards. Excluding 942100 a second time adds no duplicate,
  // and including 942100 for the machine leaves a.test's own exclusion in place.
  struct Step {
    std::string op;
    WAFRuleParams p;
    std::string note;
    std::vector<int64_t> site, machine;
  } steps[] = {
      {"waf.rule.exclude", {.ID = 942100, .Domain = "a.test"},
       "Rule 942100 no longer fires on a.test. It still fires everywhere else, and the\nattack it looks for is no "
       "longer caught here.",
       {942100}, {}},
      {"waf.rule.exclude", {.ID = 941100, .Domain = "a.test"}, "", {941100, 942100}, {}},
      {"waf.rule.exclude", {.ID = 942100, .Domain = "a.test"}, "", {941100, 942100}, {}},
      {"waf.rule.exclude", {.ID = 949110, .Domain = "a.test"},
       "Rule 949110 is the inbound blocking evaluation: it is the rule that turns a score\ninto a refusal. With it "
       "excluded, a.test still scores every request and\nrefuses none of them \u2014 the firewall is in "
       "detection-only there in all but\nname. If that is what you meant, `kelvctl waf domain set` says it plainly.",
       {941100, 942100, 949110}, {}},
      {"waf.rule.exclude", {.ID = 959100, .Node = true}, "outbound", {941100, 942100, 949110}, {959100}},
      {"waf.rule.include", {.ID = 942100, .Node = true}, "Rule 942100 fires on every website on this machine again.",
       {941100, 942100, 949110}, {959100}},
      {"waf.rule.include", {.ID = 949110, .Domain = "a.test"}, "Rule 949110 fires on a.test again.",
       {941100, 942100}, {959100}},
  };
  for (const Step& s : steps) {
    auto r = call(s.op, s.p);
    ASSERT_TRUE(r) << r.error().Message();
    const std::string& note = r->Get<WAFChanged>()->Note;
    // "outbound" is a marker and not the expected note: for that step a phrase inside the note is
    // enough. An empty note in this table means that the text is not compared, unlike in the
    // waf.set cases, where it means no note.
    if (s.note == "outbound")
      EXPECT_NE(note.find("the outbound blocking evaluation"), std::string::npos) << note;
    else if (!s.note.empty()) { EXPECT_EQ(note, s.note); }
    EXPECT_EQ(state::LoadDomain("a.test")->WAF.RemovedRules, s.site) << s.op << " " << s.p.ID;
    EXPECT_EQ(node().WAF.RemovedRules, s.machine) << s.op << " " << s.p.ID;
    // The answer has to be built after the save; a status taken from the record loaded at the
    // start would show the list from one step earlier.
    EXPECT_EQ(r->Get<WAFChanged>()->Status.RemovedRules, s.machine);
  }
  auto missing = call("waf.rule.exclude", WAFRuleParams{.ID = 1, .Domain = "nope.test"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound)) << missing.error().Message();
}

// Checks which websites a caller gets to see, then the full text for one apache node and parts of
// it for LiteSpeed.
TEST_F(Ops, StatusScopesAndText) {
  writeNode("apache", "waf:\n  mode: detect\n  paranoia_level: 7\n  removed_rules: [942100]\n");
  // Names match without regard to case but come back as recorded: "b.TEST" finds B.test. An actor
  // bound to an account gets its own websites without asking, as web2 gets c.test.
  struct Case {
    WAFStatusParams p;
    std::string actor;
    std::vector<std::string> domains;
  } cases[] = {
      {{}, "", {"B.test", "a.test", "c.test"}},
      {{.Account = "web1"}, "", {"B.test", "a.test"}},
      {{.Domain = "b.TEST"}, "", {"B.test"}},
      {{.Domain = "gone.test"}, "", {}},
      {{}, "user:web2", {"c.test"}},
      {{.Account = "web1", .Domain = "A.test"}, "user:web1", {"a.test"}},
  };
  for (const Case& c : cases) {
    auto r = call("waf.status", c.p, c.actor);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> names;
    for (const WAFDomainView& d : r->Get<WAFStatus>()->Domains) names.push_back(d.Domain);
    EXPECT_EQ(names, c.domains) << c.p.Account << "/" << c.p.Domain << "/" << c.actor;
  }
  // Naming a foreign account is an error and is not quietly answered with an empty list.
  EXPECT_EQ(failure(call("waf.status", WAFStatusParams{.Account = "web2"}, "user:web1"))->Code, "forbidden");

  // Calls the function behind the operation directly, with the lower-case names it expects as
  // scope.
  auto status = wafStatusOf(node(), std::vector<std::string>{"a.test"});
  ASSERT_TRUE(status);
  // The node records paranoia level 7, outside 1 to 4, and it is reported as 1. No threshold is
  // recorded, so 5 applies.
  EXPECT_EQ(status->Paranoia, 1);
  EXPECT_EQ(status->AnomalyThreshold, 5);
  EXPECT_EQ(status->Engine, "modsecurity2");
  EXPECT_EQ(status->EngineVersion, "2.9.14");
  // This test does not call installWAF, hence the two "not installed yet" lines in the text below.
  EXPECT_FALSE(status->EngineInstalled);
  // The wording of the exception and of the notes is taken from the status itself, so rewording
  // them does not break this test. Their number is still fixed: one exception and two notes.
  // 942100 appears as switched off for every website, while a.test's own column shows "-".
  EXPECT_EQ(status->Text(),
            "node       node1.a.test\n"
            "firewall   detect \u2014 rules run and hits are logged, nothing is refused\n"
            "engine     ModSecurity 2.9.14 on Apache\n"
            "rules      OWASP CRS 4.25.1, paranoia level 1, refuses at score 5\n"
            "           the rule set is not installed yet; the next reconcile installs it\n"
            "           the engine is not installed yet; the next reconcile installs it\n"
            "switched off  942100 (every website)\n"
            "exception  " +
                status->AppExclusionGroups[0] +
                "\n"
                "audit log  /var/log/kelvra/waf/modsec_audit.log\n"
                "note       " +
                status->EngineNotes[0] + "\nnote       " + status->EngineNotes[1] +
                "\n"
                "\n"
                "DOMAIN                           MODE      RULES OFF\n"
                "a.test                           detect    -");

  writeNode("litespeed", "waf:\n  mode: block\nlitespeed:\n  edition: lsws\n  lscache: true\n");
  // An empty scope selects no website at all, unlike an absent one, which selects them all.
  status = wafStatusOf(node(), std::vector<std::string>{});
  EXPECT_EQ(status->Engine, "litespeed");
  // True without installWAF, in contrast to the apache node above: here the engine is reported as
  // present together with the web server.
  EXPECT_TRUE(status->EngineInstalled);
  EXPECT_EQ(status->UnsupportedRules.size(), 9u);
  EXPECT_EQ(status->NoCachePaths.size(), 4u);
  EXPECT_NE(status->Text().find("not loaded    901340 901410 920240 920539 922100 922120 922130 922140 922150 (this "
                                "engine has no such request variable)\n"),
            std::string::npos);
  EXPECT_NE(status->Text().find("\nnote       a response served from the page cache is not scanned again"),
            std::string::npos);
}

// Builds an audit log by hand and reads it back through waf.hits, first with no log, then with
// four transactions, and at the end with enough of them to reach the limits.
TEST_F(Ops, HitsFromTheAuditLog) {
  writeNode("nginx", "waf:\n  mode: block\n  removed_rules: [941100]\n");
  // Gives B.test a weaker mode than the machine's block and an exclusion of its own, so that its
  // hit must differ from a.test's in both action and excluded rules.
  state::Domain b = *state::LoadDomain("B.test");
  b.WAF.Mode = "detect";
  b.WAF.RemovedRules = {920350};
  ASSERT_TRUE(b.Save());

  // No audit log has been written at this point, and that counts as "no hits" and not as a
  // failure.
  auto none = call("waf.hits", WAFHitsParams{});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Get<WAFHits>()->Hits.empty());
  // The list must be written as [] and not left out or null, so that a client can loop over it
  // without a special case.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(*none->Get<WAFHits>())).find("\"hits\":[]") != std::string::npos, true);
  EXPECT_EQ(none->Get<WAFHits>()->Text(), "no firewall hits in /var/log/kelvra/waf/modsec_audit.log");

  std::string log;
  // Appends one transaction in ModSecurity's serial audit format: part A with time and addresses,
  // B with the request, F with the response, H with the rule messages, Z as the end. n serves as
  // the second of the timestamp, the path and the part boundary, so it has to stay below 60.
  auto txn = [&](int n, const std::string& host, const std::string& rules, bool intercepted) {
    std::string id = "b" + std::to_string(n);
    log += "--" + id + "-A--\n[15/Dec/2026:10:00:" + (n < 10 ? "0" : "") + std::to_string(n) + " +0000] U" +
           std::to_string(n) + " 192.0.2.1 1 127.0.0.1 80\n--" + id + "-B--\nGET /p" + std::to_string(n) +
           " HTTP/1.1\nHost: " + host + "\n--" + id + "-F--\nHTTP/1.1 " + (intercepted ? "403" : "200") + " x\n--" +
           id + "-H--\n";
    size_t pos = 0;
    // Writes one Message line per id of the comma-separated list; "941100,949110" gives two lines,
    // in that order.
    while (pos < rules.size()) {
      size_t comma = rules.find(',', pos);
      if (comma == std::string::npos) comma = rules.size();
      log += "Message: Warning. [id \"" + rules.substr(pos, comma - pos) + "\"] [msg \"m" +
             rules.substr(pos, comma - pos) + "\"] [severity \"CRITICAL\"]\n";
      pos = comma + 1;
    }
    // The Action line is what marks a transaction as refused. Engine-Mode is the same in all of
    // them, so it does not separate the cases.
    log += std::string(intercepted ? "Action: Intercepted (phase 2)\n" : "") + "Engine-Mode: \"ENABLED\"\n--" + id +
           "-Z--\n";
  };
  txn(1, "a.test", "941100,949110", true);
  txn(2, "b.test", "920350,949110", true);
  txn(3, "www.a.test", "941100,949110", true);
  txn(4, "c.test", "942100", false);
  testing::WriteFile(paths::At(kAuditLog), log);

  auto r = call("waf.hits", WAFHitsParams{});
  ASSERT_TRUE(r) << r.error().Message();
  const WAFHits* h = r->Get<WAFHits>();
  ASSERT_EQ(h->Hits.size(), 4u);
  EXPECT_FALSE(h->Truncated);
  // Newest first, so the rows run against the order of the txn calls. b.test was logged as
  // intercepted but its website is in detect mode, hence "would-block". c.test was not intercepted
  // and is merely "logged", although the machine is in block mode. 941100 is excluded for the
  // machine and so shows up at a.test.
  struct Want {
    std::string domain, action;
    std::vector<int64_t> excluded;
  } want[] = {
      {"c.test", "logged", {}},
      {"www.a.test", "blocked", {}},  // no domain record: block, and no exclusions shown
      {"b.test", "would-block", {920350}},
      {"a.test", "blocked", {941100}},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(h->Hits[i].Domain, want[i].domain);
    EXPECT_EQ(h->Hits[i].Action, want[i].action) << want[i].domain;
    EXPECT_EQ(h->Hits[i].Blocked, want[i].action == "blocked");
    EXPECT_EQ(h->Hits[i].Excluded, want[i].excluded) << want[i].domain;
  }
  // The log's "15/Dec/2026:10:00:01 +0000" turned into RFC3339 in UTC.
  EXPECT_EQ(h->Hits[3].At, "2026-12-15T10:00:01Z");
  EXPECT_EQ(h->Hits[3].Status, 403);
  EXPECT_EQ(h->Hits[3].Severity, "crit");
  // Two rules fired, and the hit carries the message of 949110, the second one, while Rules keeps
  // both ids in log order.
  EXPECT_EQ(h->Hits[3].Message, "m949110");
  EXPECT_EQ(h->Hits[3].Rules, (std::vector<int64_t>{941100, 949110}));

  // Keeps the two blocked hits and the would-block one, and drops c.test, which was only logged.
  r = call("waf.hits", WAFHitsParams{.Denied = true});
  EXPECT_EQ(r->Get<WAFHits>()->Hits.size(), 3u);
  r = call("waf.hits", WAFHitsParams{.Limit = 4, .Denied = true});
  EXPECT_TRUE(r->Get<WAFHits>()->Truncated);  // counted before the denied filter
  EXPECT_EQ(r->Get<WAFHits>()->Hits.size(), 3u);
  r = call("waf.hits", WAFHitsParams{.Limit = 2});
  EXPECT_EQ(r->Get<WAFHits>()->Hits.size(), 2u);
  EXPECT_TRUE(r->Get<WAFHits>()->Text().ends_with("\n\n(more hits than the limit; ask for a smaller window)"));
  // Hits two minutes and a day apart would not show the boundary; the ones at seconds 03 and 04
  // remain, so a hit at the given moment itself is included.
  r = call("waf.hits", WAFHitsParams{.Since = "2026-12-15T10:00:03Z"});
  EXPECT_EQ(r->Get<WAFHits>()->Hits.size(), 2u);
  auto refused = call("waf.hits", WAFHitsParams{.Since = "yesterday"});
  const opreg::Failure* f = failure(refused);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Field, "since");
  EXPECT_EQ(f->Message, "since is an RFC3339 moment, e.g. 2026-08-26T00:00:00Z");

  // The host in the log is "b.test" and the record says "B.test"; the two are matched without
  // case, and the answer names the domain in lower case.
  r = call("waf.hits", WAFHitsParams{.Domain = "B.test"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Get<WAFHits>()->Hits.size(), 1u);
  EXPECT_EQ(r->Get<WAFHits>()->Domain, "b.test");
  r = call("waf.hits", WAFHitsParams{.Domain = "a.test"});
  ASSERT_EQ(r->Get<WAFHits>()->Hits.size(), 1u);  // not the www name
  // Each hit takes three lines: the columns, then the request, then the message, with the last two
  // indented to the domain column.
  EXPECT_EQ(r->Get<WAFHits>()->Text(),
            "WHEN                 DOMAIN                     WHAT         RULES\n"
            "2026-12-15T10:00:01Z a.test                     blocked      941100 949110\n"
            "                     GET /p1\n"
            "                     m949110");
  // An account alone is not enough, whether it is passed as a parameter or comes from the actor as
  // in the next call.
  EXPECT_EQ(failure(call("waf.hits", WAFHitsParams{.Account = "web1"}))->Code, "parameter_required");
  EXPECT_EQ(failure(call("waf.hits", WAFHitsParams{}, "user:web1"))->Code, "parameter_required");
  // c.test exists but belongs to web2. The answer is not_found and not forbidden, so it does not
  // tell web1 that the website exists.
  EXPECT_EQ(failure(call("waf.hits", WAFHitsParams{.Domain = "c.test"}, "user:web1"))->Code, "not_found");

  // Each case writes more entries than it may get back: 0 and -5 fall back to 100 out of 150, and
  // 5000 is cut to 1000 out of 1200. That is why Truncated is expected in all three.
  struct LimitCase {
    int64_t limit;
    size_t entries, hits;
  } limits[] = {{0, 150, 100}, {-5, 150, 100}, {5000, 1200, 1000}};
  for (const LimitCase& c : limits) {
    log.clear();
    // The remainder keeps n a valid second. Times and boundaries therefore repeat, 20 times each
    // with 1200 entries, and the repeated transactions still count as separate hits.
    for (size_t i = 0; i < c.entries; ++i) txn(static_cast<int>(i % 60), "a.test", "941100", true);
    testing::WriteFile(paths::At(kAuditLog), log);
    r = call("waf.hits", WAFHitsParams{.Limit = c.limit});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Get<WAFHits>()->Hits.size(), c.hits) << c.limit;
    EXPECT_TRUE(r->Get<WAFHits>()->Truncated);
  }
}

// The command line and the API check enumerations exactly and refuse a
// missing positional parameter before a handler runs; these are the fields
// they check.
TEST(OpsRegistration, FieldsAndMarks) {
  opreg::ResetRegistryForTesting();
  registerWAFOperations();
  std::vector<std::string> names;
  for (const opreg::Op* op : opreg::Registered()) names.push_back(op->Name);
  // The order is compared too, so registering the operations in a different sequence fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"waf.status", "waf.set", "waf.domain.set", "waf.rule.exclude",
                                             "waf.rule.include", "waf.hits"}));
  // Fields are looked up by their JSON name, "app_exclusions", and not by the command line flag.
  // The required ones are the positional parameters.
  struct Case {
    std::string op, field;
    std::vector<std::string> enumeration;
    bool required;
  } cases[] = {
      {"waf.set", "mode", {"off", "detect", "block"}, false},
      {"waf.set", "app_exclusions", {"on", "off"}, false},
      {"waf.domain.set", "mode", {"node", "off", "detect", "block"}, false},
      {"waf.domain.set", "domain", {}, true},
      {"waf.rule.exclude", "rule_id", {}, true},
      {"waf.rule.include", "rule_id", {}, true},
  };
  for (const Case& c : cases) {
    auto fields = opreg::Lookup(c.op)->Fields();
    ASSERT_TRUE(fields);
    auto f = std::find_if(fields->begin(), fields->end(), [&](const opreg::Field& x) { return x.Name == c.field; });
    ASSERT_NE(f, fields->end()) << c.op << " " << c.field;
    EXPECT_EQ(f->Enum, c.enumeration) << c.op << " " << c.field;
    EXPECT_EQ(f->IsRequired(), c.required) << c.op << " " << c.field;
  }
  // Ties the two marks together for every operation: one that changes something has to be hidden
  // from the AI side, and one that only reads must not be.
  for (const opreg::Op* op : opreg::Registered()) EXPECT_EQ(op->AIHidden, op->Mutates) << op->Name;
  opreg::ResetRegistryForTesting();
}

// The pure helpers, checked without records or a registry.
TEST(OpsHelpers, RuleListsAndNotes) {
  // Removing takes out every copy of the id, so a list with a duplicate does not keep the rule
  // switched off.
  EXPECT_EQ(applyRuleID({942100, 941100, 942100}, 942100, false), (std::vector<int64_t>{941100}));
  EXPECT_EQ(applyRuleID({942100}, 942100, true), (std::vector<int64_t>{942100}));
  // The result is sorted and not just extended: 5, 3 with 4 added gives 3, 4, 5. Stored lists
  // therefore do not depend on the order in which rules were excluded.
  EXPECT_EQ(applyRuleID({5, 3}, 4, true), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(spaceInts({}), "-");
  EXPECT_EQ(spaceInts({1, 22}), "1 22");
  // An unchanged mode gives no note, even for "off", whose note would otherwise announce a removal
  // that did not happen.
  EXPECT_EQ(wafSetNote("off", "off"), "");
}

}  // namespace
}  // namespace kelvra::waf
