// The profile and drop-in operations as the registry holds them: records,
// parameter tags and result keys, and how the router and the command line
// reach them.
#include <gtest/gtest.h>

#include "api/handler.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "cli/dispatch.hpp"
#include "cli/params.hpp"
#include "http/server.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "profile/dropin_ops.hpp"
#include "profile/profile_ops.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

using Names = std::vector<std::string>;

// Clears whatever an earlier test left in the registry, so a second call does not register an
// operation twice. Drop-ins go in ahead of profiles, the order in which
// TheElevenOperationsAsRegistered compares its rows by index.
void registerBoth() {
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
  registerDropins();
  registerProfiles();
}

// "name cli=.. arg=N default=.. doc=.." for every field.
Names fieldsOf(const opreg::Op& op) {
  Names out;
  auto fields = op.Fields();
  // EXPECT and a plain return stand here because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns Names. The caller then compares an empty list.
  EXPECT_TRUE(fields) << op.Name;
  if (!fields) return out;
  for (const opreg::Field& f : *fields) {
    std::string line = f.Name;
    // NoCLI wins over a flag name, and a field with neither gets no cli word at all: target prints
    // as "target arg=1 doc=...".
    if (f.NoCLI) line += " nocli";
    else if (!f.CLIFlag.empty()) line += " cli=" + f.CLIFlag;
    if (f.ArgPos) line += " arg=" + std::to_string(f.ArgPos);
    // HasDefault is tested and not the text, so an empty default would still show as "default=".
    // The version field gives "version cli=version default=1 doc=...".
    if (f.HasDefault) line += " default=" + f.Default;
    // No row below contains this word, so making one of these fields required fails the
    // comparison.
    if (f.Required) line += " required";
    line += " doc=" + f.Doc;
    out.push_back(line);
  }
  return out;
}

// Pins what callers see of the operations: changing a path, a command, a parameter or a help text
// needs its row changed too. The order of the rows and of the fields within a row both count.
TEST(ProfileRecords, TheElevenOperationsAsRegistered) {
  registerBoth();
  struct Row {
    const char *name, *summary, *method, *path, *cli;
    bool mutates;
    Names fields;
  } rows[] = {
      {"dropin.list", "List the config drop-ins on this node", "GET", "/v1/dropins", "dropin list", false, {}},
      {"dropin.targets", "List the services that accept a drop-in", "GET", "/v1/dropins/targets", "dropin targets",
       false, {}},
      {"dropin.show", "Show one service's drop-in", "GET", "/v1/dropins/{target}", "dropin show", false,
       {"target arg=1 doc=Service: nginx, apache, php, mariadb or valkey"}},
      {"dropin.set", "Write a service's drop-in, validate it and apply it", "PUT", "/v1/dropins/{target}",
       "dropin set", true,
       {"target arg=1 doc=Service: nginx, apache, php, mariadb or valkey", "content nocli doc=The drop-in text",
        "content_file cli=file doc=Read the drop-in from this file (default: stdin). Command line only",
        "note cli=note doc=Why this drop-in exists; kept with it"}},
      {"dropin.remove", "Remove a service's drop-in", "DELETE", "/v1/dropins/{target}", "dropin remove", true,
       {"target arg=1 doc=Service whose drop-in to remove"}},
      {"dropin.history", "List the kept previous versions of a drop-in", "GET", "/v1/dropins/{target}/history",
       "dropin history", false, {"target arg=1 doc=Service whose kept versions to list"}},
      {"dropin.rollback", "Put a kept version of a drop-in back", "POST", "/v1/dropins/{target}/rollback",
       "dropin rollback", true,
       {"target arg=1 doc=Service to roll back",
        "version cli=version default=1 doc=Which kept version to restore (1 = the most recent previous)"}},
      {"profile.list", "List the node profiles this node can apply", "GET", "/v1/profiles", "profile list", false, {}},
      {"profile.show", "Describe one node profile", "GET", "/v1/profiles/{profile}", "profile show", false,
       {"profile arg=1 doc=Profile to describe", "yaml cli=yaml doc=Print the preset's YAML instead of a summary",
        "rendered cli=rendered doc=Print the drop-ins as they would be written on this machine"}},
      {"profile.status", "Show this node's profile and how far it has drifted", "GET", "/v1/node/profile",
       "profile status", false, {}},
      {"profile.apply", "Apply a node profile, or show what it would change", "PUT", "/v1/node/profile",
       "profile apply", true,
       {"profile arg=1 doc=Profile to apply", "dry_run cli=dry-run doc=Show what would change and change nothing"}},
  };
  const std::vector<const opreg::Op*> ops = opreg::Registered();
  // Fatal, because the loop uses the position in ops as an index into rows and would run past the
  // end if the registry held more records.
  ASSERT_EQ(ops.size(), std::size(rows));
  for (size_t i = 0; i < ops.size(); i++) {
    const opreg::Op& op = *ops[i];
    const Row& r = rows[i];
    EXPECT_EQ(op.Name, r.name);
    EXPECT_EQ(op.Summary, r.summary) << r.name;
    EXPECT_EQ(op.Method, r.method) << r.name;
    EXPECT_EQ(op.Path, r.path) << r.name;
    EXPECT_EQ(op.CLI, r.cli) << r.name;
    EXPECT_EQ(op.Mutates, r.mutates) << r.name;
    // An operation that mutates must be AIHidden and one that does not must not be, so the one
    // column serves both checks. Here dropin.set, dropin.remove, dropin.rollback and profile.apply
    // are the hidden ones.
    EXPECT_EQ(op.AIHidden, r.mutates) << r.name;
    // The content field of dropin.set has no flag of its own, so on the command line the text has
    // to come from --file or stdin.
    EXPECT_EQ(static_cast<bool>(op.CLIInput), op.Name == "dropin.set") << r.name;
    // None of the records may carry any of these. One that gains, say, a role or a run time limit
    // needs a column of its own in the table.
    EXPECT_TRUE(op.Aliases.empty() && op.Roles.empty() && !op.Deprecated && !op.Unlocked && !op.Batch &&
                op.MaxRuntime == base::Duration() && !op.Destructive && !op.Billable && !op.ReturnsSecret)
        << r.name;
    EXPECT_EQ(fieldsOf(op), r.fields) << r.name;
  }
  EXPECT_FALSE(opreg::Validate());
  // Leaves the registry empty for the next test. An exit through the ASSERT above skips this line,
  // but registerBoth clears the registry as well.
  opreg::ResetRegistryForTesting();
}

// The keys of each result, and the ones left out when empty.
TEST(ProfileRecords, ResultKeysAndOmissions) {
  struct Case {
    // The whole text is compared, so key order, omitted keys and null against [] all count. An
    // empty ProfileList drops current but keeps profiles as []; an unset Roles prints as null
    // while empty tools vanish; in a DropinView lines and bytes vanish at zero, yet versions stays
    // as 0.
    std::string got, want;
  } cases[] = {
      {base::ToJSON(ProfileList{}), R"({"node":"","profiles":[]})"},
      {base::ToJSON(ProfileList{.Node = "n", .Current = "shared", .Profiles = {ProfileView{}}}),
       R"({"node":"n","current":"shared","profiles":[{"name":"","summary":"","origin":"","roles":null,"current":false}]})"},
      {base::ToJSON(ProfileView{.Name = "a", .Summary = "s", .Origin = "o", .Roles = Names{"web"}, .Webserver = "nginx",
                                .LSCache = "on", .Tools = {"git"}, .Dropins = {{"nginx", "profile", 3}},
                                .PHPPolicy = {{"memory_limit", state::PHPDirective{.Scope = "customer"}}},
                                .WordPress = WordPressDefaults{.ObjectCache = "valkey"},
                                .DBLimits = state::DBLimits{.MaxUserConnections = 5},
                                .Rendered = {{"nginx", "x"}}, .Notes = {"n"}, .Current = true, .Source = "y"}),
       R"({"name":"a","summary":"s","origin":"o","roles":["web"],"webserver":"nginx","lscache":"on","tools":["git"],)"
       R"("dropins":[{"target":"nginx","action":"profile","bytes":3}],"php_policy":{"memory_limit":{"scope":"customer"}},)"
       R"("wordpress":{"object_cache":"valkey"},"db_limits":{"max_user_connections":5,"max_queries_per_hour":0},)"
       R"("rendered":{"nginx":"x"},"notes":["n"],"current":true,"source":"y"})"},
      {base::ToJSON(ProfileStatus{}), R"({"node":"","drift":[]})"},
      {base::ToJSON(ProfilePlan{}),
       R"({"node":"","profile":"","summary":"","narrowing":false,"applied":false})"},
      {base::ToJSON(ProfilePlan{.Current = "c", .RolesAdd = {"a"}, .RolesRemove = {"b"}, .ToolsAdd = {"c"},
                                .ToolsRemove = {"d"}, .Webserver = "w", .LSCache = "off", .Dropins = {{"t", "new", 1}},
                                .Policy = {"p"}, .WordPress = "wp", .AppUpdates = "au", .DBLimits = "dl",
                                .Placement = {"pl"}, .Blocking = {ProfileBinding{"db", "database", "x", "", "r"}},
                                .Notes = {"n"}}),
       R"({"node":"","profile":"","summary":"","current":"c","roles_add":["a"],"roles_remove":["b"],"tools_add":["c"],)"
       R"("tools_remove":["d"],"webserver":"w","lscache":"off","dropins":[{"target":"t","action":"new","bytes":1}],)"
       R"("policy":["p"],"wordpress":"wp","app_updates":"au","db_limits":"dl","placement":["pl"],"narrowing":false,)"
       R"("blocking":[{"role":"db","kind":"database","name":"x","release":"r"}],"applied":false,"notes":["n"]})"},
      {base::ToJSON(DropinList{}), R"({"node":"","targets":[],"forbidden":[]})"},
      {base::ToJSON(DropinView{.View = {.Name = "nginx", .Paths = {"/p"}}, .Content = "c"}),
       R"({"name":"nginx","summary":"","paths":["/p"],"service":"","reload":false,"comment":"","present":false,)"
       R"("set":false,"versions":0,"content":"c"})"},
      {base::ToJSON(DropinView{.View = {.ConfigTest = "t", .HealthCheck = "h", .Note = "n",
                                        .SummaryMsg = opreg::Message{.Key = "k", .Text = "x"}, .Lines = 2, .Bytes = 9},
                               .Violations = {{.Line = 1, .Text = "a", .Class = "b", .Why = "c"}},
                               .Forbidden = {{"b", "c"}}}),
       R"({"name":"","summary":"","paths":[],"service":"","reload":false,"config_test":"t","health_check":"h",)"
       R"("comment":"","note":"n","summary_msg":{"key":"k","text":"x"},"present":false,"set":false,"lines":2,)"
       R"("bytes":9,"versions":0,"content":"","violations":[{"line":1,"text":"a","class":"b","why":"c"}],)"
       R"("forbidden":[{"class":"b","why":"c"}]})"},
      {base::ToJSON(DropinHistoryView{.Target = "php", .Versions = {{1, 2, 3, "x = 1"}}}),
       R"({"target":"php","current":"","versions":[{"version":1,"lines":2,"bytes":3,"first":"x = 1"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The agent's router and the command line in front of the records.
class ProfileRecordsReached : public ::testing::Test {
 protected:
  // Sets up a small node with one role. Both files go through paths::At, so they land under the
  // test's root and not in the machine's own /etc and /proc.
  void SetUp() override {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example\nroles: [web]\n");
    // 4194304 kB is 4 GiB; a fixed figure keeps results from depending on the memory of the
    // machine that runs the test.
    testing::WriteFile(paths::At("/proc/meminfo"), "MemTotal:        4194304 kB\n");
    registerBoth();
  }
  // gtest calls this even when an ASSERT ended the test body early.
  void TearDown() override { opreg::ResetRegistryForTesting(); }
  // Runs one command line through the dispatcher and returns what it printed, also after a
  // failure, so the caller can show it. Inside a member named cli the qualified cli:: still finds
  // the namespace, since lookup of a name before :: ignores functions.
  std::string cli(const Names& args) {
    std::string out;
    cli::Dispatched d = cli::DispatchCLI([&](std::string_view s) { out += s; }, args);
    EXPECT_TRUE(d.handled && !d.err) << (d.err ? d.err.Message() : "");
    return out;
  }
  // Built with the fixture, so it exists before SetUp writes files and goes only after TearDown.
  // gtest makes a new fixture for each test, which gives each one its own root.
  testing::ScopedRoot root;
};

// /v1/dropins/targets also fits the pattern /v1/dropins/{target}. The fixed path has to win, or
// the request would reach dropin.show with "targets" as the service name.
TEST_F(ProfileRecordsReached, TheTargetsPathIsNotATargetAndListAndTargetsAgree) {
  auto store = task::NewStore(paths::Tasks());
  ASSERT_TRUE(store) << store.error().Message();
  task::Runner runner(**store);
  api::Handler h;
  // The handler gets plain pointers, so the store and the runner are declared before it and
  // outlive it.
  h.Store = store->get();
  h.Runner = &runner;
  auto mux = h.Mux();
  ASSERT_TRUE(mux) << mux.error().Message();
  auto get = [&](const std::string& path) {
    return http::RoundTrip((*mux)->AsHandler(),
                           "GET " + path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n");
  };
  const std::string targets = get("/v1/dropins/targets"), list = get("/v1/dropins");
  ASSERT_TRUE(targets.starts_with("HTTP/1.1 200 ")) << targets;
  const std::string body = targets.substr(targets.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, list.substr(list.find("\r\n\r\n") + 4));
  // A DropinView has no targets key, so finding it shows that the list answered and not
  // dropin.show.
  EXPECT_NE(body.find("\"targets\""), std::string::npos) << body;
  EXPECT_TRUE(get("/v1/dropins/nginx").starts_with("HTTP/1.1 200 ")) << "a real target goes to dropin.show";
}

TEST_F(ProfileRecordsReached, TheCommandLineForms) {
  // Only parses, without running the rollback: what is checked is how the arguments land in the
  // parameters.
  auto rollback = cli::ParseCLI(*opreg::Lookup("dropin.rollback"), {"php"});
  ASSERT_TRUE(rollback) << rollback.error().Message();
  const auto* p = rollback->Get<DropinRollbackParams>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Target, "php");
  EXPECT_EQ(p->Version, 1) << "without --version the most recent previous version";

  // The command line prints JSON with a space after the colon, unlike base::ToJSON in the cases
  // above, so the searched text needs it. The fixture's node.yaml names no profile, and drift is
  // still printed as an empty list.
  const std::string status = cli({"profile", "status", "--json"});
  EXPECT_NE(status.find("\"drift\": []"), std::string::npos) << status;

  // Read before the command, so the comparison at the end shows that a dry run leaves node.yaml
  // byte for byte as it was.
  const std::string before = testing::ReadFile(paths::At("/etc/kelvra/node.yaml"));
  const std::string plan = cli({"profile", "apply", "shared", "--dry-run", "--json"});
  EXPECT_NE(plan.find("\"applied\": false"), std::string::npos) << plan;
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/node.yaml")), before);
}

}  // namespace
}  // namespace kelvra::profile
