// The three generators of the built program with the whole registry: the
// document `agent spec` writes must satisfy a real OpenAPI 3.1 validator
// (@seriousme/openapi-schema-validator, installed into <build>/tools by
// scripts/install-deps.sh) and its check must refuse a frozen contract that
// the registry breaks; the manifest checks right after it is written; the
// linter (@redocly/cli, installed the same way) finds nothing beyond a short
// allow-list; the generated client compiles with Go beside a stand-in of the
// panel's transport; and the files kept in the tree hold the registry.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "apispec/diff.hpp"
#include "apispec/files.hpp"
#include "apispec/spec_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apispec {
namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a command line of test-made paths with its output in files of `tmp`.
Ran sh(const testing::TempDir& tmp, const std::string& command) {
  const std::string out = tmp.path() + "/.out", err = tmp.path() + "/.err";
  int st = std::system((command + " >" + out + " 2>" + err).c_str());
  Ran r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = testing::ReadFile(out);
  r.err = testing::ReadFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

std::string kelvctl() { return testing::BuildDir() + "/src/app/kelvctl"; }

TEST(Program, WritesADocumentTheValidatorAccepts) {
  const std::string validator = testing::BuildDir() + "/tools/node_modules/.bin/validate-api";
  ASSERT_TRUE(std::filesystem::exists(validator)) << validator << " is missing: run scripts/install-deps.sh";
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/api";
  Ran w = sh(tmp, kelvctl() + " agent spec --write --dir " + dir);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "[kelvra] wrote " + dir + "/openapi.yaml\n[kelvra] wrote " + dir + "/openapi.v1.yaml\n");
  EXPECT_EQ(testing::ReadFile(dir + "/openapi.yaml"), testing::ReadFile(dir + "/openapi.v1.yaml"));

  Ran v = sh(tmp, validator + " " + dir + "/openapi.yaml");
  EXPECT_NE(v.out.find("\"valid\": true"), std::string::npos) << v.out << v.err;

  auto doc = Read(dir + "/openapi.yaml");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_GT(opsByID(*doc).size(), 100u);
  int shell = 0;
  for (const auto& t : doc->Tags) {
    shell += t.Name == "shell";
    EXPECT_NE(t.Name, "tasks");
  }
  EXPECT_EQ(shell, 1);
  EXPECT_TRUE(std::is_sorted(doc->Tags.begin(), doc->Tags.end(),
                             [](const Tag& a, const Tag& b) { return a.Name < b.Name; }));

  Ran c = sh(tmp, kelvctl() + " agent spec --check --dir " + dir);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "[kelvra] spec check: openapi.yaml is compatible with openapi.v1.yaml\n");
}

// Redocly's linter with its recommended rules: every finding is mended, or
// named here with the reason it stands.
TEST(Program, TheLinterFindsOnlyWhatIsAllowed) {
  const std::string redocly = testing::BuildDir() + "/tools/node_modules/.bin/redocly";
  ASSERT_TRUE(std::filesystem::exists(redocly)) << redocly << " is missing: run scripts/install-deps.sh";
  struct Allowed {
    const char* rule;
    const char* pointer;
    const char* reason;
  } allowed[] = {
      {"info-license", "#/info", "each node serves the API to its own panel; it is published under no licence"},
      // The router tries the literal segment first and the placeholder when the literal's routes take other
      // methods only; these routes take DELETE and the branch route POST, and info.description says so.
      {"no-ambiguous-paths", "#/paths/~1v1~1accounts~1{account}~1git~1keys~1{label}", "literal first, by method"},
      {"no-ambiguous-paths", "#/paths/~1v1~1accounts~1{account}~1git~1tokens~1{label}", "literal first, by method"},
  };
  testing::TempDir tmp;
  ASSERT_EQ(sh(tmp, kelvctl() + " agent spec --write --dir " + tmp.path()).status, 0);
  Ran lint = sh(tmp, "env REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true " + redocly +
                         " lint --extends=recommended --format=json --max-problems=100000 " + tmp.path() +
                         "/openapi.yaml");
  auto report = nlohmann::json::parse(lint.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << lint.out << lint.err;
  std::set<std::pair<std::string, std::string>> want, found;
  for (const Allowed& a : allowed) want.emplace(a.rule, a.pointer);
  for (const auto& p : report.at("problems")) {
    std::pair<std::string, std::string> at{p.at("ruleId").get<std::string>(),
                                           p.at("location").at(0).at("pointer").get<std::string>()};
    EXPECT_TRUE(want.count(at)) << at.first << " at " << at.second << ": " << p.at("message").get<std::string>();
    found.insert(at);
  }
  for (const auto& w : want) EXPECT_TRUE(found.count(w)) << "no longer found, drop it: " << w.first << " " << w.second;
}

// The files kept in the tree under docs/api: the registry must not break the frozen contract, the manifest
// must match the registry, and the current document must be what `agent spec --write` writes, so an additive
// change passes only with the files rewritten in the same commit.
TEST(Program, TheTreesDescriptionFilesHoldTheRegistry) {
  testing::TempDir tmp;
  const std::string tree = std::string(KELVRA_SOURCE_DIR) + "/docs/api";
  const char* rewrite = "; rewrite them: kelvctl agent spec --write --dir docs/api && "
                        "kelvctl agent manifest --write --dir docs/api";
  Ran spec = sh(tmp, kelvctl() + " agent spec --check --dir " + tree);
  EXPECT_EQ(spec.status, 0) << spec.out << spec.err;
  Ran manifest = sh(tmp, kelvctl() + " agent manifest --check --dir " + tree);
  EXPECT_EQ(manifest.status, 0) << manifest.out << manifest.err << rewrite;
  ASSERT_EQ(sh(tmp, kelvctl() + " agent spec --write --dir " + tmp.path()).status, 0);
  EXPECT_TRUE(testing::ReadFile(tree + "/openapi.yaml") == testing::ReadFile(tmp.path() + "/openapi.yaml"))
      << tree << "/openapi.yaml is not the registry's document" << rewrite;
}

TEST(Program, CheckFailsOnAnOperationTheRegistryLacks) {
  testing::TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_EQ(sh(tmp, kelvctl() + " agent spec --write --dir " + dir).status, 0);
  auto frozen = Read(dir + "/openapi.v1.yaml");
  ASSERT_TRUE(frozen);
  Op gone;
  gone.OperationID = "zz.retired";
  gone.Summary = "An operation of an older build";
  frozen->Paths["/v1/zz/retired"]["get"] = gone;
  ASSERT_FALSE(Write(dir + "/openapi.v1.yaml", *frozen));
  Ran c = sh(tmp, kelvctl() + " agent spec --check --dir " + dir);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "kelvctl: the code breaks the frozen /v1 contract:\n"
            "  - operation zz.retired was removed\n"
            "\n"
            "Additive changes (a new operation, a new optional field, a new enum value)\n"
            "need only `kelvctl agent spec --write`. A real break goes through /v2:\n"
            "declare the second path and serve both from the same handler.\n"
            "kelvctl: 1 breaking change(s)\n");
  Ran usage = sh(tmp, kelvctl() + " agent spec");
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err.rfind("kelvctl: usage:\n  kelvctl agent spec --write", 0), 0u) << usage.err;
}

TEST(Program, ManifestWriteThenCheck) {
  testing::TempDir tmp;
  Ran w = sh(tmp, kelvctl() + " agent manifest --write --dir " + tmp.path());
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out.rfind("[kelvra] wrote " + tmp.path() + "/tools.v1.json (", 0), 0u) << w.out;
  const std::string count = w.out.substr(w.out.find('(') + 1, w.out.find(' ', w.out.find('(')) - w.out.find('(') - 1);
  EXPECT_GT(std::stoi(count), 100);
  Ran c = sh(tmp, kelvctl() + " agent manifest --check --dir " + tmp.path());
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "[kelvra] manifest check: tools.v1.json matches the operation register (" + count +
                       " operations)\n");
}

TEST(Program, GeneratedClientCompiles) {
  testing::TempDir tmp;
  const std::string module = tmp.path() + "/panel", dir = module + "/internal/agent";
  Ran w = sh(tmp, kelvctl() + " agent client --write --dir " + dir);
  ASSERT_EQ(w.status, 0) << w.err;
  const std::filesystem::path fixture = std::filesystem::path(KELVRA_SOURCE_DIR) / "src/apispec/testdata/panel";
  std::filesystem::copy_file(fixture / "go.mod", module + "/go.mod");
  std::filesystem::copy_file(fixture / "client.go", dir + "/client.go");
  std::filesystem::copy_file(fixture / "types.go", dir + "/types.go");
  EXPECT_EQ(goCheck(module), "");
  Ran c = sh(tmp, kelvctl() + " agent client --check --dir " + dir);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "[kelvra] agent client: 3 generated file(s) match the registry\n");
}

}  // namespace
}  // namespace kelvra::apispec
