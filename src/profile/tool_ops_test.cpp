/*
 * Drives the tool commands as an administrator would, from words on a command line to the printed
 * text, and checks both that text and what is left in node.yaml. Each test writes a node.yaml and
 * perhaps some accounts, passes the words through the dispatcher and compares the output or the
 * flattened error. The reconcile's tool step is swapped for one that records the tool list it
 * receives, so a test can tell whether a command reached the reconcile and with which list.
 * Registry and step are process-wide, so they are set before each test and reset after it.
 */
#include "profile/tool_ops.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "cli/dispatch.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/errors.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

using Names = std::vector<std::string>;

// The reconcile's tool step records the node it was given and installs
// nothing: these tests are about the operations, not the machine.
std::vector<Names>* reconciled = nullptr;

class ToolOps : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerTools();
    // The step below captures nothing and finds the fixture's vector through this pointer, so it
    // must be set before a command can reach the reconcile.
    reconciled = &runs;
    lifecycle::SetStep(lifecycle::Step::Tools, [](lifecycle::ReconcileInput& in) {
      reconciled->push_back(in.node.Tools);
      return base::Error();
    });
    testing::FillReconcileSteps();
  }
  void TearDown() override {
    // The step goes before the pointer, because the recorder would dereference null if it ran
    // after the next line.
    lifecycle::SetStep(lifecycle::Step::Tools, nullptr);
    reconciled = nullptr;
    opreg::ResetRegistryForTesting();
  }
  void node(const std::string& yaml) { testing::WriteFile(nodePath(), "hostname: n1.example\n" + yaml); }
  std::string nodePath() { return paths::At("/etc/kelvra/node.yaml"); }
  void account(const std::string& name) {
    testing::WriteFile(paths::At("/etc/kelvra/accounts/" + name + ".yaml"), "username: " + name + "\n");
  }
  // Runs the words; the output, or "<code>@<field>: <message>" of the error.
  std::string run(const Names& args) {
    std::string out;
    // Log lines and the result arrive through the same callback, so a command that logs first
    // yields both in order.
    cli::Dispatched d = cli::DispatchCLI([&](std::string_view s) { out += s; }, args);
    EXPECT_TRUE(d.handled);
    // On failure the text gathered so far is dropped and only the error is returned.
    if (!d.err) return out;
    auto f = base::As<opreg::Failure>(d.err);
    if (f) return f->Code + "@" + f->Field + ": " + f->Message;
    // An error that is no Failure carries no field, hence the bare "not_found@: " when removing an
    // unlisted tool.
    return (base::Is(d.err, state::ErrNotFound) ? "not_found@: " : "error: ") + d.err.Message();
  }

  testing::ScopedRoot root;
  // GoogleTest builds a new fixture for each test, so the count starts at zero every time.
  std::vector<Names> runs;
};

TEST_F(ToolOps, RefusalsLeaveNodeYAMLAsItWas) {
  const std::string yaml = "roles: [web]\ntools:\n- git\n- node@24\n";
  node(yaml);
  account("ann");
  account("bob");
  // Read back rather than taken from yaml, because node() puts a hostname line in front.
  const std::string before = testing::ReadFile(nodePath());
  struct Case {
    Names args;
    std::string want;
  } cases[] = {
      {{"tool", "show", "perl"}, "not_found@tool: unknown tool \"perl\" — `kelvctl tool list` names the catalogue"},
      {{"tool", "show", "node@99"}, "not_found@tool: node 99 is not an active series — this node offers 22, 24 (two "
                                    "LTS lines stay active at a time; older ones leave with their upstream support)"},
      {{"tool", "add", "node@99"}, "invalid_value@tool: node 99 is not an active series — this node offers 22, 24 "
                                   "(two LTS lines stay active at a time; older ones leave with their upstream support)"},
      {{"tool", "remove", "git@2"}, "invalid_value@tool: tool git has no versions; drop the @2"},
      {{"tool", "add", "docker"},
       "invalid_state@tool: docker may only be installed on a node marked single-tenant. Mark it with `kelvctl tool "
       "single-tenant on` — and only if this machine carries one customer: the docker socket is a root shell for "
       "anyone who can open it, and no account on a shared node may be given it"},
      {{"tool", "remove", "composer"}, "not_found@: tool \"composer\" is not installed on this node"},
      {{"tool", "single-tenant", "on"},
       "invalid_state@state: this node carries 2 hosting accounts (ann, bob), so it is not single-tenant. Move them "
       "off, or run Docker on a node of its own"},
      {{"tool", "add", "git"}, "git already installed\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), c.want) << c.args[1] << " " << c.args[2];
  // Compares the whole text, so even a rewrite that only reorders or reformats the file would
  // fail.
  EXPECT_EQ(testing::ReadFile(nodePath()), before);
  EXPECT_TRUE(runs.empty()) << "no refusal and no repeated add runs the reconcile";

  // Without the file, reading and changing commands must fail with the same setup hint.
  std::remove(nodePath().c_str());
  for (Names args : {Names{"tool", "list"}, Names{"tool", "add", "git"}})
    EXPECT_EQ(run(args), "error: node not set up — run first: kelvctl setup --profile shared (kelvctl profile list "
                         "names them), or kelvctl setup --roles web,db");
}

// The cases build on each other and cannot be reordered: node@24 becomes node@22, git joins it, a
// bare "node" then removes the listed node@22, and python resolves to python@313. The binaries in
// the expected text are named although the recorder installs nothing.
TEST_F(ToolOps, AddAndRemoveChangeTheListAndRunTheReconcile) {
  node("tools:\n- node@24\n");
  struct Case {
    Names args;
    std::string want;
    Names listed;  // node.yaml's tools after it
  } cases[] = {
      {{"tool", "add", "Node:v22.x"},
       "node@22 installed — replaced node@24; /opt/kelvra/node/22/bin/node, /opt/kelvra/node/22/bin/npm",
       {"node@22"}},
      {{"tool", "add", " GIT "}, "git installed — /usr/bin/git", {"git", "node@22"}},
      {{"tool", "remove", "node"}, "node@22 removed", {"git"}},
      {{"tool", "add", "python"}, "python@313 installed — /opt/kelvra/python/313/bin/python3", {"git", "python@313"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), c.want + "\n") << c.args[2];
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back(), c.listed) << "the reconcile sees the saved list";
    auto saved = state::LoadNode();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Tools, c.listed);
  }
  // The loop looks only at the last run, so this total is what catches a command that reconciles
  // twice.
  EXPECT_EQ(runs.size(), 4u);

  // An entry written by hand in another form is removed by its key.
  node("tools:\n- Node:22\n- Git\n");
  EXPECT_EQ(run({"tool", "remove", "node"}), "node@22 removed\n");
  EXPECT_EQ(run({"tool", "remove", "git"}), "git removed\n");
  EXPECT_TRUE(state::LoadNode()->Tools.empty());
}

TEST_F(ToolOps, TheSingleTenantMarker) {
  node("tools:\n- docker\n- git\n");
  // One account still allows the marker; the refusal test above has two and is turned down.
  account("ann");
  EXPECT_EQ(run({"tool", "single-tenant", "on"}), "node single-tenant\n");
  EXPECT_TRUE(state::LoadNode()->Docker);
  EXPECT_EQ(run({"tool", "single-tenant", "on"}), "single-tenant unchanged\n");
  EXPECT_EQ(run({"tool", "add", "docker"}), "docker already installed\n");
  const std::string list = run({"tool", "list"});
  // Docker is listed but the recorder put no binary on disk, which gives the "!" mark.
  EXPECT_NE(list.find("\n   ! docker           Docker — containers, single-tenant nodes only  — listed but not on the "
                      "disk; run kelvctl reconcile\n"),
            std::string::npos)
      << list;
  EXPECT_TRUE(list.ends_with("\nThis node is marked single-tenant: docker may be installed here.\n")) << list;
  EXPECT_EQ(run({"tool", "single-tenant", "off"}),
            "[kelvra] tool docker is removed with the single-tenant marker\nnode shared\n");
  auto saved = state::LoadNode();
  EXPECT_FALSE(saved->Docker);
  EXPECT_EQ(saved->Tools, (Names{"git"}));
  // Searches the raw file, so neither the list entry nor a key containing that word may remain.
  EXPECT_EQ(testing::ReadFile(nodePath()).find("docker"), std::string::npos);
  EXPECT_EQ(run({"tool", "single-tenant", "off"}), "single-tenant unchanged\n");
  // Only the real changes, on and then off, reconcile; the repeated settings, the repeated add and
  // the list do not.
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_NE(run({"tool", "single-tenant", "maybe"}).find("maybe"), std::string::npos);
}

TEST_F(ToolOps, TheListAndItsText) {
  // Two node series are listed but only 24 gets files below, and the single node row still reads
  // "on".
  node("roles: [mail]\ntools:\n- node@22\n- node@24\n- git\n");
  testing::WriteFile(paths::At("/opt/kelvra/node/24/bin/node"), "");
  // toolEntry::present() wants every binary of a tool, so node needs npm beside it; empty files
  // do, as only existence counts.
  testing::WriteFile(paths::At("/opt/kelvra/node/24/bin/npm"), "");
  // Composer is on disk but not listed, the case marked "·".
  testing::WriteFile(paths::At("/usr/bin/composer"), "");
  const std::string text = run({"tool", "list"});
  EXPECT_EQ(text,
            "Tools:\n"
            "   · composer         Composer — PHP dependency manager  — on the machine, but not from node.yaml; "
            "kelvctl leaves it alone\n"
            "     docker           Docker — containers, single-tenant nodes only  — this node is not marked "
            "single-tenant\n"
            "   ! git              Git — clone and deploy from a repository  — listed but not on the disk; run "
            "kelvctl reconcile\n"
            "     imapsync         imapsync — the universal IMAP fallback for migrations  — comes with a role this "
            "node has\n"
            "  on node (22, 24)    Node.js — the two active LTS series\n"
            "     python (312, 313) Python — extra series beside the distribution's\n"
            "     valkey           Valkey — one shared instance for sessions and object caching\n"
            "     wp-cli           WP-CLI — manage a WordPress installation from the shell\n"
            "\n"
            "`on` is installed by Kelvra, `!` is listed in node.yaml but missing on\n"
            "disk, `·` is on the machine but not ours to remove.\n"
            "This node is shared: docker is refused (kelvctl tool single-tenant on).\n")
      << text;
}

}  // namespace
}  // namespace kelvra::profile
