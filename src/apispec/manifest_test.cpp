// The tool manifest on the edge-case registry, against its golden bytes
// (testdata/tools.v1.json; KELVRA_UPDATE_GOLDEN=1 writes it instead).
#include "apispec/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "apispec/spec_testing.hpp"
#include "base/json.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apispec {
namespace {

class ManifestTest : public EdgeRegistry {
 protected:
  // Both pointers may be left null when a test does not look at the output.
  base::Error run(const std::vector<std::string>& words, std::string* out = nullptr, std::string* err = nullptr) {
    return EdgeRegistry::run(cmdManifest, words, out, err);
  }
  // The manifest's path when tmp_ itself is passed as --dir.
  std::string file() const { return tmp_.path() + "/tools.v1.json"; }
  // GoogleTest builds a new fixture for each test, so tests do not see each other's files.
  testing::TempDir tmp_;
};

const Tool& tool(const Manifest& m, const std::string& name) {
  for (const auto& t : m.Tools)
    if (t.Name == name) return t;
  static const Tool none;
  return none;
}

TEST_F(ManifestTest, GoldenBytes) {
  auto bytes = EncodeManifest(BuildManifest());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  expectGolden("tools.v1.json", *bytes);
  EXPECT_NE(bytes->find("\"Add a site for \\u003caccount\\u003e\""), std::string::npos);
  EXPECT_NE(bytes->find("\"Say \\u003cwhy\\u003e \\u0026 how\""), std::string::npos);
  EXPECT_EQ(bytes->back(), '\n');
}

TEST_F(ManifestTest, Tools) {
  const Manifest m = BuildManifest();
  EXPECT_EQ(m.Version, "1");
  ASSERT_EQ(m.Tools.size(), 8u);
  // BuildManifest does not sort the tools itself but relies on the order Ops() gives, which is
  // checked here.
  EXPECT_TRUE(std::is_sorted(m.Tools.begin(), m.Tools.end(),
                             [](const Tool& a, const Tool& b) { return a.Name < b.Name; }));
  const Tool& ping = tool(m, "ping.check");
  EXPECT_TRUE(ping.Input.Properties.empty());
  EXPECT_TRUE(ping.Input.Required.empty());
  // The operation has no roles of its own, so this is the fallback.
  EXPECT_EQ(ping.Roles, (std::vector<std::string>{"admin"}));
  EXPECT_FALSE(ping.Exposed);
  EXPECT_TRUE(ping.Deprecated);
  const std::string ping_json = base::ToJSON(ping.Input, {.indent = 2});
  // The empty "required" list is dropped by omitempty, while "properties" has no such option and
  // stays as an empty object.
  EXPECT_EQ(ping_json, "{\n  \"type\": \"object\",\n  \"properties\": {}\n}");

  const Tool& add = tool(m, "site.add");
  EXPECT_EQ(add.Roles, (std::vector<std::string>{"user"}));
  EXPECT_FALSE(add.Input.Properties.contains("token")) << "withheld from the assistant";
  // In name order, and without the withheld token.
  EXPECT_EQ(add.Input.Required, (std::vector<std::string>{"count", "site"}));
  EXPECT_TRUE(add.Input.Properties.contains("alias"));
  EXPECT_EQ(add.Input.Properties.at("alias").Default, "") << "default:\"\" gives no default";
  EXPECT_EQ(add.Input.Properties.at("kind").Default, "web");
  EXPECT_TRUE(add.Input.Properties.at("password").Secret);

  const Tool& remove = tool(m, "site.remove");
  EXPECT_TRUE(remove.Destructive);
  EXPECT_FALSE(remove.Exposed);
  // Being destructive and being required are separate: the flags describe the operation, this list
  // only its input.
  EXPECT_EQ(remove.Input.Required, (std::vector<std::string>{"keep", "name"}));
}

TEST_F(ManifestTest, WriteThenCheck) {
  std::string out, err;
  // Neither docs nor api exists yet, so the write has to create both.
  const std::string dir = tmp_.path() + "/docs/api";
  // An Error converts to true on failure, so ASSERT_FALSE means the command succeeded.
  ASSERT_FALSE(run({"--write", "--dir", dir}, &out));
  EXPECT_EQ(out, "[kelvra] wrote " + dir + "/tools.v1.json (8 operations, 6 exposed to AI)\n");
  ASSERT_FALSE(run({"--check", "--dir", dir}, &out));
  EXPECT_EQ(out, "[kelvra] manifest check: tools.v1.json matches the operation register (8 operations)\n");

  // The registry changes one summary: the file is stale.
  const std::string before = testing::ReadFile(dir + "/tools.v1.json");
  // The register is emptied first, so the operations are replaced rather than registered a second
  // time under the same names.
  opreg::ResetRegistryForTesting();
  edge::registerEdgeOps("Answer back");
  base::Error e = run({"--check", "--dir", dir}, &out, &err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "tools.v1.json is out of date");
  // The string still held the text of the passing check; the run replaces it, and a stale file
  // prints nothing on standard output.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "kelvctl: " + dir +
                     "/tools.v1.json is out of date with the operation register.\n\n"
                     "Regenerate it, and the panel's tool registry with it:\n"
                     "  kelvctl agent manifest --write --dir " + dir + "\n"
                     "  kelvra-panel gen --write --root <repo>\n");
  EXPECT_EQ(testing::ReadFile(dir + "/tools.v1.json"), before) << "a check changes nothing";
}

TEST_F(ManifestTest, OnlyExactBytesPass) {
  auto bytes = EncodeManifest(BuildManifest());
  ASSERT_TRUE(bytes);
  std::string reindented = *bytes;
  // Adds two spaces to every indented line, so a depth of 2 becomes 4 and 4 becomes 6. The result
  // is the same JSON value in other bytes. Moving on by 4 passes the line feed just handled, so
  // the search cannot find it again.
  for (size_t at = 0; (at = reindented.find("\n  ", at)) != std::string::npos; at += 4) reindented.insert(at + 1, "  ");
  // In turn: the final line feed missing, the indentation changed, one line feed too many.
  for (const std::string& text : {bytes->substr(0, bytes->size() - 1), reindented, *bytes + "\n"}) {
    testing::WriteFile(file(), text);
    // The size tells which of the three texts was wrongly accepted.
    EXPECT_TRUE(run({"--check", "--dir", tmp_.path()})) << text.size();
  }
  // The counterpart: the unchanged bytes pass, so the failures above come from the edits alone.
  testing::WriteFile(file(), *bytes);
  EXPECT_FALSE(run({"--check", "--dir", tmp_.path()}));
}

TEST_F(ManifestTest, UsageAndFlags) {
  // A directory alone selects no action, and the answer is the usage text shared with `agent
  // spec`.
  base::Error e = run({"--dir", tmp_.path()});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "usage:\n"
            "  kelvctl agent spec --write [--dir docs/api]     Generate openapi.yaml and openapi.v1.yaml\n"
            "  kelvctl agent spec --check [--dir docs/api]     Fail on any non-additive change\n"
            "  kelvctl agent manifest --write|--check [--dir docs/api] Generate the phase-8 tool manifest");
  // --check wins over --write: nothing is written.
  e = run({"--write", "--check", "--dir", tmp_.path()});
  ASSERT_TRUE(e);
  // The three escaped bytes are the UTF-8 form of U+2014, the dash in the command's message.
  EXPECT_EQ(e.Message(), file() + " does not exist \xE2\x80\x94 write it first: kelvctl agent manifest --write");
  EXPECT_FALSE(std::filesystem::exists(file()));
  std::string err;
  e = run({"--nope"}, nullptr, &err);
  ASSERT_TRUE(e);
  // An unknown flag fails in the parser, which lists the known flags on the error output.
  EXPECT_NE(err.find("-check"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvra::apispec
