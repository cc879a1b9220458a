/*
 * Exercises the API from the status and role tables up to whole HTTP exchanges. The Routes fixture
 * registers a small set of operations, builds the router over a real task store and runner, and
 * sends raw request text through it; parse and field then take the raw answer apart. The
 * operations only echo or sleep, so what a test sees comes from routing, binding, role checks,
 * queueing and error mapping. The operation registry is shared by the whole process, so each test
 * that depends on its contents refills it before building a router.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "api/failures.hpp"
#include "api/handler.hpp"
#include "api/roles.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "nodelock/lock.hpp"
#include "opreg/missing.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "state/errors.hpp"
#include "state/node.hpp"
#include <fcntl.h>
#include "testsupport/testsupport.hpp"

namespace kelvra::api {
namespace {

using ::testing::HasSubstr;

// Amount is a string on purpose: a JSON number such as 1.50 then arrives with its own text, where
// a numeric field could not show whether the trailing zero survived.
struct AcctParams {
  std::string Account;
  std::string Name;
  std::string Amount;
  bool Force = false;
};
KV_RECORD(AcctParams, KV_FIELD(Account, R"(json:"account" arg:"1")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Amount, R"(json:"amount")"), KV_FIELD(Force, R"(json:"force")"));

struct NameParams {
  std::string Name;
  int64_t N = 0;
};
KV_RECORD(NameParams, KV_FIELD(Name, R"(json:"name" required:"true")"), KV_FIELD(N, R"(json:"n")"));

struct Echo {
  std::string Text;
};
KV_RECORD(Echo, KV_FIELD(Text, R"(json:"text")"));

// Puts every bound field and the actor into one string, so a single comparison covers the whole
// binding. Account "a" with nothing else, called by "panel", gives "a|||false|panel".
base::Result<Echo> echo(opreg::Ctx& c, const AcctParams& p) {
  return Echo{base::Sprintf("%s|%s|%s|%v|%s", p.Account, p.Name, p.Amount, p.Force, c.Actor)};
}
// Sleeps n times 10 ms, so n=30 takes about 0.3 s, and looks at the context before each nap so
// that a cancelled task ends early. The name "fail" gives a conflict error instead of a result,
// after the sleep.
base::Result<Echo> sleeper(opreg::Ctx& c, const NameParams& p) {
  for (int i = 0; i < p.N && !c.Err(); i++) usleep(10000);
  if (p.Name == "fail") return base::Fail(opreg::Fail("zone_exists", "name", "zone <x> exists"));
  return Echo{p.Name};
}

// Starts from an empty registry, since names and routes left by an earlier test would clash with
// these. Extra operations that should get a route must be registered after this call and before
// Mux.
void registerOps() {
  opreg::ResetRegistryForTesting();
  registerCapabilities();
  opreg::Register<AcctParams, Echo>({.Name = "acct.show", .Summary = "s", .Method = "GET", .Path = "/v1/accounts/{account}"}, echo);
  // Overlaps with acct.show on purpose: "/v1/accounts/all" also fits "/v1/accounts/{account}",
  // which lets the binding test see which of the two routes is taken.
  opreg::Register<AcctParams, Echo>({.Name = "acct.list", .Summary = "s", .Method = "GET", .Path = "/v1/accounts/all"}, echo);
  opreg::Register<AcctParams, Echo>(
      {.Name = "acct.remove", .Summary = "s", .Method = "DELETE", .Path = "/v1/accounts/{account}", .Mutates = true}, echo);
  opreg::Register<AcctParams, Echo>(
      {.Name = "acct.set", .Summary = "s", .Method = "POST", .Path = "/v1/accounts/{account}", .Mutates = true}, echo);
  opreg::Register<NameParams, Echo>({.Name = "slow.run", .Summary = "s", .Method = "POST", .Path = "/v1/slow", .Mutates = true}, sleeper);
  // Differs from slow.run in Unlocked alone, so the lock test can put any difference between the
  // two answers down to that flag.
  opreg::Register<NameParams, Echo>(
      {.Name = "free.run", .Summary = "s", .Method = "POST", .Path = "/v1/free", .Mutates = true, .Unlocked = true}, sleeper);
  opreg::Register<NameParams, Echo>({.Name = "dns.zone.add", .Summary = "s", .Method = "POST", .Path = "/v1/dns/zones", .Mutates = true}, sleeper);
  opreg::Register<NameParams, Echo>({.Name = "domain.add", .Summary = "s", .Method = "POST", .Path = "/v1/domains", .Mutates = true}, sleeper);
  opreg::Register<NameParams, Echo>({.Name = "mail.relayhost.set", .Summary = "s", .Method = "POST", .Path = "/v1/mail/relayhost", .Mutates = true}, sleeper);
  opreg::Register<NameParams, Echo>({.Name = "dns.zone.list", .Summary = "s", .Method = "GET", .Path = "/v1/dns/zones"}, sleeper);
}

struct Answer {
  int status = 0;
  std::string head, body;
  base::Node json;
};

// Splits a raw answer at the first blank line; without one, everything is head and the body stays
// empty. "HTTP/1.1 " is nine characters long, so the three from offset 9 are the status code. A
// body that is not JSON leaves the json member at its default, and the tests can still read the
// text.
Answer parse(const std::string& raw) {
  Answer a;
  size_t p = raw.find("\r\n\r\n");
  a.head = raw.substr(0, p);
  a.body = p == std::string::npos ? "" : raw.substr(p + 4);
  if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
  if (auto n = base::ParseJSON(a.body)) a.json = *n;
  return a;
}

// Follows the keys down from n and gives the text of the node it reaches. A missing key gives
// "<absent>" and not "", so a test can tell a key left out from one with an empty value.
std::string field(const base::Node& n, std::initializer_list<const char*> path) {
  const base::Node* cur = &n;
  for (auto k : path) {
    cur = cur->Find(k);
    if (!cur) return "<absent>";
  }
  return cur->text;
}

// One router over a fresh store and a started runner for each test. The registry is filled before
// Mux is called, and the hooks read the fixture's members at request time, so a test may change
// roles or draining between two calls without building the router again.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    registerOps();
    auto s = task::NewStore(paths::Tasks());
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    runner = std::make_unique<task::Runner>(*store);
    runner->Start(base::Context::Background());
    h.Store = store.get();
    h.Runner = runner.get();
    // Requests act as "panel" unless they bring an X-Actor header, which is how a test plays
    // several callers against one router.
    h.ActorOf = [](const http::Request& r) { return r.Header.Get("X-Actor").empty() ? "panel" : r.Header.Get("X-Actor"); };
    h.ShuttingDown = [this] { return draining.load(); };
    h.NodeRoles = [this] { return roles; };
    auto m = h.Mux();
    ASSERT_TRUE(m) << m.error().Message();
    mux = std::move(*m);
  }
  void TearDown() override {
    // The runner was built on a reference to the store, so it has to go first.
    runner.reset();
    store.reset();
  }
  // Sends one request and parses the answer. Each header in extra must end with its own CRLF,
  // because the text is pasted in as it is. A POST states its length even when the body is empty,
  // while a GET without a body sends none.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& extra = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: node\r\n" + extra;
    if (!body.empty() || method == "POST") raw += base::Sprintf("Content-Length: %d\r\n", body.size());
    raw += "Connection: close\r\n\r\n" + body;
    return parse(http::RoundTrip(mux->AsHandler(), raw));
  }

  // Declared first, so it is set up before the other members and destroyed after them; the store's
  // path is asked for only once it exists.
  kelvra::testing::ScopedRoot root;
  std::unique_ptr<task::Store> store;
  std::unique_ptr<task::Runner> runner;
  Handler h;
  std::unique_ptr<http::Router> mux;
  std::atomic<bool> draining{false};
  std::vector<std::string> roles;
};

TEST(Failures, StatusTableAndStatusFor) {
  // An exact count, so adding or dropping a row of the table fails here until the number is
  // changed with it. The pairs below sample the rows; "Node_Busy" falling to 500 while "node_busy"
  // gives 429 shows that codes are matched by exact case.
  EXPECT_EQ(statusTableSize(), 293u);
  for (auto [code, status] : std::vector<std::pair<std::string, int>>{
           {"node_busy", 429}, {"unknown_parameter", 400}, {"invalid_parameter", 422}, {"requires_root", 500},
           {"credentials_expired", 410}, {"stream_unsupported", 505}, {"timeout", 504}, {"role_not_installed", 500},
           {"Node_Busy", 500}, {"disk_full", 507}, {"git_missing", 503}, {"unchecked_statement", 422}}) {
    EXPECT_EQ(StatusFor(opreg::Fail(code, "", "m")).first, status) << code;
  }
  // The typed error sits under a wrapping message. The status and code come from the inner error,
  // while the message keeps the outer prefix, so the caller still reads which load failed.
  auto nf = StatusFor(base::Errorf("load account x: %w", state::NotFound("account %q", "x")));
  EXPECT_EQ(nf.first, 404);
  EXPECT_EQ(nf.second.Code, "not_found");
  EXPECT_EQ(nf.second.Message, "load account x: account \"x\"");
  opreg::Field f;
  f.Name = "name";
  auto miss = StatusFor(base::Errorf("bind: %w", opreg::Missing(f)));
  EXPECT_EQ(miss.first, 422);
  EXPECT_EQ(miss.second.Code, "parameter_required");
  EXPECT_EQ(miss.second.Field, "name");
  // An error with no code of its own becomes 500 "internal", with its text passed on unchanged.
  auto other = StatusFor(base::New("disk on fire"));
  EXPECT_EQ(other.first, 500);
  EXPECT_EQ(other.second.Code, "internal");
  EXPECT_EQ(other.second.Message, "disk on fire");
}

// Compares the whole body, so the two-space indent, the key order and the final newline are all
// pinned. The middle argument of Fail is the field name; it is empty here, and the answer has no
// "field" key at all.
TEST(Failures, EnvelopeIsIndentedLeavesOutEmptyKeysAndEscapesBrackets) {
  http::Handler hd = [](http::Request&, http::ResponseWriter& w) { WriteError(w, opreg::Fail("role_not_installed", "", "a <b> & c")); };
  Answer a = parse(http::RoundTrip(hd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.head, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(a.body, "{\n  \"error\": {\n    \"code\": \"role_not_installed\",\n    \"message\": \"a \\u003cb\\u003e \\u0026 c\"\n  }\n}\n");
}

TEST(Roles, TableRulesAndRefusalTexts) {
  auto surface = Surface();
  EXPECT_EQ(surface.size(), 145u);
  std::map<std::string, int> per_role;
  for (auto& e : surface) per_role[e.Role]++;
  // The five counts add up to the 145 above: 24 + 24 + 3 + 33 + 61. An operation moved from one
  // role to another keeps the total and is caught only here.
  EXPECT_EQ(per_role, (std::map<std::string, int>{{"db", 24}, {"dns", 24}, {"ftp", 3}, {"mail", 33}, {"web", 61}}));
  EXPECT_TRUE(std::is_sorted(surface.begin(), surface.end(),
                             [](auto& a, auto& b) { return a.Role != b.Role ? a.Role < b.Role : a.Op < b.Op; }));
  // The two names look alike but belong to different roles: mail.relayhost.set needs web although
  // it starts with "mail.", while mail.relay.add needs mail. A rule that went by the prefix alone
  // would fail the checks below.
  opreg::Op relay{.Name = "mail.relayhost.set", .Mutates = true}, relay2{.Name = "mail.relay.add", .Mutates = true};
  opreg::Op dom{.Name = "domain.add", .Mutates = true}, read{.Name = "dns.zone.list"};
  EXPECT_EQ(RoleFor(relay), "web");
  EXPECT_EQ(RoleFor(relay2), "mail");
  EXPECT_EQ(RoleFor(read), "");
  EXPECT_FALSE(Check(relay2, {"mail"}));
  EXPECT_TRUE(Check(relay, {"mail"}));
  // Check gives a value only for a refusal. An empty role list refuses nothing, which is not the
  // same as a list that lacks the needed role.
  EXPECT_FALSE(Check(dom, {}));
  EXPECT_EQ(Check(dom, {"mail"})->Why, "websites, certificates, PHP and web applications belong to a web node");
  // The text asked for by role is not the one domain.add is refused with just above, so one role
  // can stand behind more than one reason.
  EXPECT_EQ(Why("web"), "a relay through a mail server belongs to a web server without the mail role");
}

// The refusal is put together from the operation, the role it lacks, the roles the node has and
// the reason. The GET on the same path passes because dns.zone.list does not mutate, and the last
// call passes because a node with no roles at all is not gated.
TEST_F(Routes, RoleGateRefusesMutationsOnlyWithItsText) {
  roles = {"web", "db"};
  Answer a = call("POST", "/v1/dns/zones", R"({"name":"x"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(field(a.json, {"error", "code"}), "role_not_installed");
  EXPECT_EQ(field(a.json, {"error", "message"}),
            "this node cannot do dns.zone.add: it has no dns role (it has web, db). zones, records, DNSSEC and "
            "replication belong to a DNS node; a node without the role has no PowerDNS to change.");
  EXPECT_EQ(call("GET", "/v1/dns/zones?name=x").status, 200) << "reads are never gated";
  roles = {"mail"};
  a = call("POST", "/v1/domains", R"({"name":"x"})");
  EXPECT_EQ(field(a.json, {"error", "message"}),
            "this node cannot do domain.add: it has no web role (it has mail). websites, certificates, PHP and web "
            "applications belong to a web node.");
  // A node with only the mail role is refused here, since this operation belongs to web despite
  // its path.
  EXPECT_EQ(call("POST", "/v1/mail/relayhost", R"({"name":"x"})").status, 403);
  roles = {};
  EXPECT_EQ(call("POST", "/v1/dns/zones", R"({"name":"x"})").status, 202) << "a node without roles is not gated";
}

TEST_F(Routes, CapabilitiesShowsRefusedGroups) {
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1\nroles: [web, mail, dns]\n");
  // Register every table entry so the view sees them all.
  for (auto& e : Surface())
    if (!opreg::Lookup(e.Op))
      opreg::Register<NameParams, Echo>({.Name = e.Op, .Summary = "s", .Method = "POST", .Path = "/v1/x/" + e.Op, .Mutates = true}, sleeper);
  // The fixture's own role list is empty in this test and would refuse nothing, so the refusals
  // counted below can come only from node.yaml. With web, mail and dns present, db and ftp are
  // missing: 24 + 3 = 27 refused, and 145 - 27 = 118 allowed.
  Answer a = call("GET", "/v1/node/capabilities");
  ASSERT_EQ(a.status, 200) << a.body;
  auto* refused = a.json.Find("refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->items.size(), 27u);
  EXPECT_EQ(a.json.Find("allowed")->items.size(), 118u);
  auto node = state::LoadNode();
  // Builds the same view by hand from the table and Check, to test its text form apart from the
  // HTTP answer. Refused entries keep the table's order, by role and then by operation, which is
  // why the db group leads and ftp follows.
  CapabilityView v{node->Roles, {}, {}};
  for (auto& e : Surface()) {
    if (auto r = Check(*opreg::Lookup(e.Op), v.Roles)) v.Refused.push_back({r->Op, r->Role, r->Why});
    else v.Allowed.push_back(e.Op);
  }
  std::string t = v.Text();
  EXPECT_THAT(t, ::testing::StartsWith("roles      web, mail, dns\ngated ops  145, of which 27 refused on this node\n\n"
                                       "refused: db role not installed\n  databases, database users and phpMyAdmin "
                                       "belong to a database node\n    db.add\n"));
  EXPECT_THAT(t, HasSubstr("\n\nrefused: ftp role not installed\n  FTP accounts exist only where the FTP server does\n    ftp.add"));
  EXPECT_FALSE(t.ends_with("\n"));
}

// The view follows node.yaml from one request to the next, however quickly
// the file changes, and takes in operations registered since.
TEST_F(Routes, CapabilitiesFollowTheNodeFile) {
  const std::string file = paths::Etc() + "/node.yaml";
  // Counts the table entries that are registered at this moment. Allowed and refused together must
  // match it, as the view leaves out entries with no registered operation; the fixture alone
  // registers only some of them.
  auto registered = [] {
    size_t n = 0;
    for (auto& e : Surface()) n += opreg::Lookup(e.Op) != nullptr;
    return n;
  };
  struct Step {
    const char* yaml;  // nullptr: no file
    int status;
    const char* roles;  // the answer's roles, joined by blanks
  };
  // The web and dns texts have the same length, so a change noticed only by size or by a coarse
  // timestamp would serve the old roles. The broken and the missing file must each give 500 and
  // not the last good answer, and the step after them must recover.
  const Step steps[] = {
      {"hostname: n1\nroles: [web]\n", 200, "web"},
      {"hostname: n1\nroles: [dns]\n", 200, "dns"},  // same size, same moment
      {"hostname: n1\nroles: [web]\n", 200, "web"},
      {"hostname: n1\nroles: [web\n", 500, ""},
      {nullptr, 500, ""},
      {"hostname: n1\nroles: [web, db]\n", 200, "web db"},
      {"hostname: n1\nroles: [web]\n", 200, "web"},
  };
  std::map<std::string, std::string> first;  // the body each text got first
  for (int round = 0; round < 2; round++) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.yaml ? s.yaml : "no file");
      if (s.yaml) kelvra::testing::WriteFile(file, s.yaml);
      else ::unlink(file.c_str());
      Answer a = call("GET", "/v1/node/capabilities");
      ASSERT_EQ(a.status, s.status) << a.body;
      if (!s.yaml) {
        EXPECT_THAT(a.body, HasSubstr("node not set up")) << a.body;
      }
      // Failed steps carry no roles to compare, and their bodies must not enter the map of first
      // answers.
      if (s.status != 200) continue;
      std::string roles;
      for (auto& r : a.json.Find("roles")->items) roles += (roles.empty() ? "" : " ") + r.text;
      EXPECT_EQ(roles, s.roles);
      EXPECT_EQ(a.json.Find("allowed")->items.size() + a.json.Find("refused")->items.size(), registered());
      // emplace leaves an existing entry alone, so it->second is the body from the first time this
      // text was served. The plain web text comes up three times a round, which gives two
      // comparisons.
      auto [it, fresh] = first.emplace(s.yaml, a.body);
      if (!fresh) {
        EXPECT_EQ(a.body, it->second) << "the same text, the same answer";
      }
    }
    // Every table entry registered: the next round's answers count them all.
    for (auto& e : Surface())
      if (!opreg::Lookup(e.Op))
        opreg::Register<NameParams, Echo>(
            {.Name = e.Op, .Summary = "s", .Method = "POST", .Path = "/v1/x/" + e.Op, .Mutates = true}, sleeper);
    // Bodies from the first round list fewer operations than the second round's will, so keeping
    // them would make equal texts look like a mismatch.
    first.clear();
  }
}

// Walks the binding rules for path, query and body. On a GET, an unknown query name is refused,
// but wait and if_busy pass as controls and not as parameters. On a POST, the stray bogus=1 is let
// through, while an unknown name in the body is a 400. A null counts as not given: harmless for an
// optional name, parameter_required for a required one. A body of blanks is an empty set of
// parameters, and text after the closing brace is ignored.
TEST_F(Routes, BindingFromPathQueryAndBody) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // text of the result, or the error code and field
  } cases[] = {
      {"GET", "/v1/accounts/al%20ice?name=n&amount=", "", 200, "al ice|n||false|panel"},
      {"GET", "/v1/accounts/all", "", 422, "parameter_required account"},  // the literal route wins
      {"GET", "/v1/accounts/a?bogus=1", "", 400, "unknown_parameter bogus"},
      {"GET", "/v1/accounts/a?wait=5s&if_busy=refuse", "", 200, "a|||false|panel"},
      {"GET", "/v1/accounts/a?force=maybe", "", 422, "invalid_parameter force"},
      {"POST", "/v1/accounts/a?bogus=1", R"({"amount": 1.50, "force": true})", 202, ""},
      {"POST", "/v1/accounts/a", R"({"account": "b", "name": null})", 202, ""},
      {"POST", "/v1/accounts/a", " \n\t", 202, ""},
      {"POST", "/v1/accounts/a", R"({"name": ["x"]})", 422, "invalid_parameter name"},
      {"POST", "/v1/accounts/a", R"({"name": {}})", 422, "invalid_parameter name"},
      {"POST", "/v1/accounts/a", R"({"nope": 1})", 400, "unknown_parameter nope"},
      {"POST", "/v1/accounts/a", R"([1])", 400, "malformed_request "},
      {"POST", "/v1/accounts/a", R"({"name": "x"} trailing garbage)", 202, ""},
      {"POST", "/v1/accounts/a", R"({"name": )", 400, "malformed_request "},
      {"POST", "/v1/slow", R"({"name": null})", 422, "parameter_required name"},
  };
  for (auto& c : cases) {
    Answer a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << a.body;
    if (c.status == 200) EXPECT_EQ(field(a.json, {"text"}), c.want) << c.target;
    else if (c.status != 202) {
      // Joins code and field with a blank. When the answer has no field, the "<absent>" marker is
      // cut to nothing, so the expected text is "malformed_request " with its trailing blank.
      EXPECT_EQ(field(a.json, {"error", "code"}) + " " + field(a.json, {"error", "field"}).substr(0, field(a.json, {"error", "field"}) == "<absent>" ? 0 : 99),
                c.want)
          << c.target << " " << c.body;
    }
  }
  // Messages of the body failures and the exact number text.
  Answer a = call("POST", "/v1/accounts/a", R"({"name": ["x"]})");
  EXPECT_EQ(field(a.json, {"error", "message"}), "name: expected a string, number or boolean, got an array");
  a = call("POST", "/v1/accounts/a", "[1]");
  EXPECT_EQ(field(a.json, {"error", "message"}),
            "request body is not a JSON object: json: cannot unmarshal array into Go value of type map[string]interface {}");
  // The wait makes the answer carry the finished result, where the same POST without it would give
  // 202 and only a task.
  a = call("POST", "/v1/accounts/a?wait=10s", R"({"amount": 1.50, "account": "b"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(field(a.json, {"result", "text"}), "b||1.50|false|panel") << "body replaces the path value, number text kept";
}

// Names and values from the caller are quoted cut short: a huge query or
// body makes a small error.
TEST_F(Routes, HugeNamesAndValuesAreCutInErrors) {
  // Long for a name or value, short enough for any request line limit; the
  // bodies carry far more.
  const std::string huge(2000, 'n'), vast(200000, 'n');
  const std::string cut = std::string(opreg::kMaxQuoted, 'n') + "...";
  struct Case {
    std::string method, target, body, code, field, message;
  } cases[] = {
      {"GET", "/v1/accounts/a?" + huge + "=1", "", "unknown_parameter", cut, "unknown parameter \"" + cut + "\""},
      {"POST", "/v1/accounts/a", "{\"" + vast + "\": 1}", "unknown_parameter", cut, "unknown parameter \"" + cut + "\""},
      {"POST", "/v1/accounts/a", "{\"" + vast + "\": [1]}", "invalid_parameter", cut,
       cut + ": expected a string, number or boolean, got an array"},
      {"GET", "/v1/accounts/a?force=" + huge, "", "invalid_parameter", "force", "force: \"" + cut + "\" is not a boolean"},
      {"POST", "/v1/slow?wait=" + huge, R"({"name":"x"})", "malformed_request", "wait",
       "wait \"" + cut + "\" is not a duration (e.g. 30s)"},
      {"GET", "/v1/tasks/" + huge, "", "task_not_found", "id", "task \"" + cut + "\" does not exist"},
  };
  for (auto& c : cases) {
    Answer a = call(c.method, c.target, c.body);
    // The clipped name can appear in both the field and the message, and the answer must still
    // stay under 1000 bytes for a name of 200000.
    EXPECT_LT(a.body.size(), 1000u) << c.target.substr(0, 40);
    EXPECT_EQ(field(a.json, {"error", "code"}), c.code) << a.body.substr(0, 300);
    EXPECT_EQ(field(a.json, {"error", "field"}), c.field);
    EXPECT_EQ(field(a.json, {"error", "message"}), c.message);
  }
  // A cut never splits a character: 63 ASCII bytes, then a two-byte one.
  EXPECT_EQ(opreg::Clip(std::string(63, 'a') + "\xc3\xa9zz"), std::string(63, 'a') + "...");
  // Exactly 64 bytes pass whole, without dots. The string before it has 67 bytes, and cutting at
  // 64 would keep half of the two-byte character, so only 63 are kept.
  EXPECT_EQ(opreg::Clip(std::string(64, 'a')), std::string(64, 'a'));
}

// One key from two callers is two requests: each gets its own task, and
// each caller's repeat replays its own.
TEST_F(Routes, IdempotencyKeysBelongToTheirCaller) {
  Answer a = call("POST", "/v1/slow", R"({"name":"mine"})", "Idempotency-Key: k-2\r\nX-Actor: panel-a\r\n");
  Answer b = call("POST", "/v1/slow", R"({"name":"theirs"})", "Idempotency-Key: k-2\r\nX-Actor: panel-b\r\n");
  ASSERT_EQ(a.status, 202) << a.body;
  ASSERT_EQ(b.status, 202) << b.body;
  EXPECT_EQ(b.head.find("Idempotent-Replay"), std::string::npos);
  EXPECT_NE(field(a.json, {"task"}), field(b.json, {"task"}));
  // The same caller, key and body as the second request: the answer names that caller's task again
  // and is marked as a replay, which the first use of the key by panel-b was not.
  Answer again = call("POST", "/v1/slow", R"({"name":"theirs"})", "Idempotency-Key: k-2\r\nX-Actor: panel-b\r\n");
  EXPECT_EQ(field(again.json, {"task"}), field(b.json, {"task"}));
  EXPECT_NE(again.head.find("Idempotent-Replay: true"), std::string::npos);
  EXPECT_EQ(store->Get(field(b.json, {"task"}))->Actor, "panel-b");
}

// Bad controls answer 400 malformed_request, unlike bad operation parameters, which answer 422.
// Days are not a known unit, so "1d" fails as a duration just as "soon" does.
TEST_F(Routes, QueryControls) {
  struct Case {
    std::string query, field, message;
  } cases[] = {
      {"wait=-1s", "wait", "wait must not be negative"},
      {"wait=soon", "wait", "wait \"soon\" is not a duration (e.g. 30s)"},
      {"timeout=1d", "timeout", "timeout \"1d\" is not a duration (e.g. 30s)"},
      {"timeout=-2m", "timeout", "timeout must not be negative"},
      {"if_busy=later", "if_busy", "if_busy \"later\" is not one of queue, refuse"},
  };
  for (auto& c : cases) {
    Answer a = call("POST", "/v1/slow?" + c.query, R"({"name":"x"})");
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(field(a.json, {"error", "code"}), "malformed_request");
    EXPECT_EQ(field(a.json, {"error", "field"}), c.field);
    EXPECT_EQ(field(a.json, {"error", "message"}), c.message);
  }
  http::Request r;
  r.Query = http::Query::Parse("wait=5m");
  // A longer wait is cut and not refused: the 300 s asked for become 60 s.
  EXPECT_EQ(waitFor(r)->ns, 60 * base::Duration::Second);
}

TEST_F(Routes, MutationOutcomesWithinTheWait) {
  // A task that fails within the wait answers with the operation's own status, here 409, and still
  // names the task so that its log can be found.
  Answer a = call("POST", "/v1/slow?wait=10s", R"({"name":"fail"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(field(a.json, {"error", "code"}), "zone_exists");
  EXPECT_THAT(field(a.json, {"task"}), ::testing::StartsWith("t-"));
  a = call("POST", "/v1/slow?wait=10s", R"({"name":"ok"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(field(a.json, {"task", "state"}), "done");
  EXPECT_EQ(field(a.json, {"result", "text"}), "ok");
  // Without a wait, the answer comes back while the task is queued or running. At n=30 it lasts
  // about 0.3 s, which leaves time for the cancel; both outcomes are accepted because the runner
  // may or may not have started it. The quoted "30" also shows that a number may arrive as a
  // string.
  a = call("POST", "/v1/slow", R"({"name":"later","n":"30"})");
  EXPECT_EQ(a.status, 202);
  std::string id = field(a.json, {"task"});
  EXPECT_THAT(field(a.json, {"state"}), ::testing::AnyOf("pending", "running"));
  Answer c = call("POST", "/v1/tasks/" + id + "/cancel");
  EXPECT_EQ(c.status, 200);
  EXPECT_THAT(field(c.json, {"outcome"}), ::testing::AnyOf("stopped", "requested"));
  // From here on new work and cancels are refused with 503, even a plain read operation; only the
  // task reads stay open.
  draining = true;
  EXPECT_EQ(call("GET", "/v1/accounts/a").status, 503);
  EXPECT_EQ(call("POST", "/v1/tasks/" + id + "/cancel").status, 503);
  EXPECT_EQ(call("GET", "/v1/tasks/" + id).status, 200) << "reading tasks goes on while draining";
}

TEST_F(Routes, IdempotentReplayGivesOneTask) {
  std::vector<std::thread> ts;
  // Sized before the threads start, so each one writes its own element and nothing reallocates
  // under them; no lock is needed.
  std::vector<Answer> answers(32);
  for (int i = 0; i < 32; i++)
    ts.emplace_back([&, i] { answers[i] = call("POST", "/v1/slow", R"({"name":"once"})", "Idempotency-Key:  k-1 \r\n"); });
  for (auto& t : ts) t.join();
  std::set<std::string> ids;
  int replays = 0;
  for (auto& a : answers) {
    EXPECT_EQ(a.status, 202) << a.body;
    ids.insert(field(a.json, {"task"}));
    replays += a.head.find("Idempotent-Replay: true") != std::string::npos;
  }
  EXPECT_EQ(ids.size(), 1u);
  // Whichever request comes first creates the task and the other 31 are replays. The blanks around
  // the key in the header are there to be trimmed.
  EXPECT_EQ(replays, 31);
  EXPECT_EQ(store->List("", 0).size(), 1u);
}

TEST_F(Routes, TaskRoutes) {
  EXPECT_EQ(call("GET", "/v1/tasks?state=Pending").status, 422);
  Answer a = call("GET", "/v1/tasks?state=Pending");
  EXPECT_EQ(field(a.json, {"error", "message"}),
            "state \"Pending\" is not one of pending, running, done, failed, interrupted, cancelled");
  EXPECT_EQ(field(call("GET", "/v1/tasks?limit=-1").json, {"error", "message"}), "limit \"-1\" is not a number");
  a = call("GET", "/v1/tasks/t-9");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(field(a.json, {"error", "message"}), "task \"t-9\" does not exist");
  EXPECT_EQ(a.body.find("\"tasks\""), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/tasks").body, "{\n  \"tasks\": []\n}\n");

  // Created straight in the store and never handed to the runner, so it does not run; the cancel
  // further down relies on this for its 409.
  auto t = store->CreateWithDeadline("slow.run", "panel", {}, std::nullopt);
  for (int i = 1; i <= 5; i++) store->Append(t->ID, "info", base::Sprintf("line %d", i));
  a = call("GET", "/v1/tasks/" + t->ID + "/log?since=3");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json.Find("lines")->items.size(), 2u);
  EXPECT_EQ(field(a.json, {"last"}), "5");
  a = call("GET", "/v1/tasks/" + t->ID + "/log?since=5");
  EXPECT_EQ(a.json.Find("lines")->items.size(), 0u);
  EXPECT_EQ(field(call("GET", "/v1/tasks/" + t->ID + "/log?since=x").json, {"error", "field"}), "since");
  (void)call("POST", "/v1/slow?wait=5s", R"({"name":"fail"})");
  (void)call("POST", "/v1/slow?wait=5s", R"({"name":"fail"})");
  (void)call("POST", "/v1/slow?wait=5s", R"({"name":"fail"})");
  // The three failing calls above waited for their end, so all three are stored as failed by now
  // and the limit cuts them to two. With limit=0 nothing is cut: those three and the hand-made
  // task make four.
  EXPECT_EQ(call("GET", "/v1/tasks?state=failed&limit=2").json.Find("tasks")->items.size(), 2u);
  EXPECT_EQ(call("GET", "/v1/tasks?limit=0").json.Find("tasks")->items.size(), 4u);
  // The broken body does not turn the answer into a 400, so cancel does not depend on what is sent
  // with it.
  a = call("POST", "/v1/tasks/" + t->ID + "/cancel", "{junk", "");
  EXPECT_EQ(a.status, 409) << "a task this runner does not run: " << a.body;
  std::string done = field(call("GET", "/v1/tasks?state=failed&limit=1").json.Find("tasks")->items[0], {"id"});
  a = call("POST", "/v1/tasks/" + done + "/cancel");
  EXPECT_EQ(field(a.json, {"outcome"}), "too_late");
  EXPECT_EQ(field(a.json, {"task", "state"}), "failed");
}

// Gives a UTC time in the past, so that a lock can be described as long held without the test
// waiting. The text takes 20 characters and the terminator, within the 32 of the buffer.
std::string rfc3339_ago(int seconds) {
  char buf[32];
  time_t t = time(nullptr) - seconds;
  tm g{};
  gmtime_r(&t, &g);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
  return buf;
}

// Holds the node write lock in a child process, described as held for `ago` seconds.
pid_t holdLock(int ago) {
  // The pipe tells the parent when the child holds the lock and has described it; a request sent
  // earlier could find the node free.
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto h = nodelock::AcquireWait(paths::Tasks(), base::Duration(base::Duration::Second));
    // _exit skips the exit handlers and buffered output copied from the test process, which must
    // run once, in the parent.
    if (!h) _exit(2);
    (*h)->Describe({.Op = "ssl.renew", .Actor = "cli", .Since = rfc3339_ago(ago)});
    (void)!write(p[1], "x", 1);
    pause();
    _exit(0);
  }
  // The parent must drop its write end: if the child fails to get the lock and exits, the read
  // then sees end of file and the check fails, where it would otherwise hang.
  close(p[1]);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  close(p[0]);
  return pid;
}

// A lock said to be held for 20 s gets new work refused at once, while one held for 10 s lets it
// queue and names the holder in blocked_by. With if_busy=refuse the shorter hold is refused too.
TEST_F(Routes, BusyRefusalWithTheLockHeldByAnotherProcess) {
  pid_t pid = holdLock(20);
  Answer a = call("POST", "/v1/slow", R"({"name":"x"})");
  EXPECT_EQ(a.status, 429) << a.body;
  EXPECT_EQ(field(a.json, {"error", "code"}), "node_busy");
  EXPECT_THAT(field(a.json, {"error", "message"}), HasSubstr("ssl.renew"));
  EXPECT_EQ(call("POST", "/v1/free", R"({"name":"x"})").status, 202) << "an unlocked operation is accepted";
  kill(pid, SIGKILL);
  // Waits until the first child is gone, so the next holder does not compete with it for the lock.
  waitpid(pid, nullptr, 0);

  pid = holdLock(10);
  a = call("POST", "/v1/slow", R"({"name":"y"})");
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(field(a.json, {"blocked_by", "op"}), "ssl.renew");
  EXPECT_EQ(call("POST", "/v1/slow?if_busy=refuse", R"({"name":"z"})").status, 429);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Mux, RouteClaimedTwiceIsAnError) {
  registerOps();
  opreg::Register<NameParams, Echo>({.Name = "zz.tasks", .Summary = "s", .Method = "GET", .Path = "/v1/tasks"}, sleeper);
  Handler h;
  auto m = h.Mux();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "route \"GET /v1/tasks\" is claimed by both zz.tasks and the task endpoints");
  // Clears the clash made above, so that the second Mux can fail only over the new pair. The first
  // case sets an operation against a built-in route, the second sets two operations against each
  // other; Mux reports both before any request is served.
  registerOps();
  opreg::Register<NameParams, Echo>({.Name = "zz.dup", .Summary = "s", .Method = "GET", .Path = "/v1/dns/zones"}, sleeper);
  m = h.Mux();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "route \"GET /v1/dns/zones\" is claimed by both dns.zone.list and zz.dup");
}

}  // namespace
}  // namespace kelvra::api
