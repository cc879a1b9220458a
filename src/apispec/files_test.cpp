// Spec files, the breaking-change check and `agent spec` on the edge-case
// registry.
#include "apispec/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "apispec/diff.hpp"
#include "apispec/spec_testing.hpp"
#include "base/oserror.hpp"
#include "testsupport/testsupport.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::apispec {
namespace {

using Words = std::vector<std::string>;

// ---- the breaking-change check -------------------------------------------------

struct FieldDef {
  std::string name, type;
  bool required = false;
  std::vector<std::string> values;
  bool body = false;
};

Op entry(const std::string& id, const std::vector<FieldDef>& defs) {
  Op op;
  op.OperationID = id;
  Schema body = typed("object");
  for (const auto& d : defs) {
    Schema s = typed(d.type);
    s.Enum = d.values;
    if (d.body) {
      body.Properties[d.name] = s;
      if (d.required) body.Required.push_back(d.name);
    } else {
      op.Parameters.push_back(Parameter{.Name = d.name, .In = "query", .Required = d.required, .Schema = s});
    }
  }
  if (!body.Properties.empty()) op.RequestBody = RequestBody{.Required = true, .Content = jsonContent(body)};
  return op;
}

struct Placed {
  std::string method, path;
  Op op;
};

Spec doc(const std::vector<Placed>& ops) {
  Spec s;
  for (const auto& p : ops) s.Paths[p.path][p.method] = p.op;
  return s;
}

struct BreakCase {
  const char* what;
  Spec frozen, current;
  std::vector<std::string> want;
};

TEST(Breaking, Findings) {
  const FieldDef name{"name", "string", true};
  const std::vector<BreakCase> cases = {
      {"nothing changed", doc({{"get", "/v1/a", entry("a.show", {name})}}),
       doc({{"get", "/v1/a", entry("a.show", {name})}}), {}},
      {"an operation removed: only that finding",
       doc({{"get", "/v1/a", entry("a.show", {name, {"n", "integer", true}})}}), doc({}),
       {"operation a.show was removed"}},
      {"moved, then its field findings",
       doc({{"get", "/v1/a", entry("a.show", {name})}}),
       doc({{"post", "/v1/b", entry("a.show", {{"name", "string", true, {}, true}, {"x", "string", true}})}}),
       {"operation a.show moved from GET /v1/a to POST /v1/b", "a.show: new field \"x\" is required"}},
      {"a type change that also becomes required: type first",
       doc({{"get", "/v1/a", entry("a.show", {{"n", "string"}})}}),
       doc({{"get", "/v1/a", entry("a.show", {{"n", "integer", true}})}}),
       {"a.show: field \"n\" changed type from string to integer", "a.show: field \"n\" became required"}},
      {"two enum values dropped: one finding in frozen order",
       doc({{"get", "/v1/a", entry("a.show", {{"mode", "string", false, {"d", "a", "b", "c"}}})}}),
       doc({{"get", "/v1/a", entry("a.show", {{"mode", "string", false, {"a", "c", "e"}}})}}),
       {"a.show: field \"mode\" no longer accepts d, b"}},
      {"a field removed", doc({{"get", "/v1/a", entry("a.show", {name, {"old", "boolean"}})}}),
       doc({{"get", "/v1/a", entry("a.show", {name})}}), {"a.show: field \"old\" was removed"}},
      {"additive changes",
       doc({{"get", "/v1/a", entry("a.show", {name, {"mode", "string", true, {"a"}}})}}),
       doc({{"get", "/v1/a", entry("a.show", {name, {"mode", "string", false, {"a", "b"}}, {"opt", "boolean"}})},
            {"get", "/v1/b", entry("b.show", {name})}}),
       {}},
      {"findings sorted by id, old fields then new required ones by name",
       doc({{"get", "/v1/b", entry("b.show", {{"z", "string"}, {"y", "string"}})},
            {"get", "/v1/a", entry("a.show", {{"q", "string"}})}}),
       doc({{"get", "/v1/b", entry("b.show", {{"z", "integer"}, {"y", "integer"}, {"k", "string", true},
                                              {"j", "string", true}})},
            {"get", "/v1/a", entry("a.show", {})}}),
       {"a.show: field \"q\" was removed", "b.show: field \"y\" changed type from string to integer",
        "b.show: field \"z\" changed type from string to integer", "b.show: new field \"j\" is required",
        "b.show: new field \"k\" is required"}},
      {"a body property replaces a parameter of its name",
       doc({{"post", "/v1/a", entry("a.add", {{"n", "string"}, {"n", "integer", false, {}, true}})}}),
       doc({{"post", "/v1/a", entry("a.add", {{"n", "integer", false, {}, true}})}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Breaking(c.frozen, c.current), c.want) << c.what;
}

// ---- files -----------------------------------------------------------------

class SpecFiles : public EdgeRegistry {
 protected:
  std::string dir() const { return tmp_.path(); }
  std::string at(const std::string& name) const { return tmp_.path() + "/" + name; }
  base::Error run(const Words& words, std::string* out = nullptr, std::string* err = nullptr) {
    return EdgeRegistry::run(cmdSpec, words, out, err);
  }
  testing::TempDir tmp_;
};

TEST_F(SpecFiles, HeaderAndReadBack) {
  const Spec s = Build();
  auto bytes = Marshal(s);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(bytes->substr(0, kSpecHeader.size()), kSpecHeader);
  EXPECT_EQ(std::string(kSpecHeader),
            "# Generated by `kelvctl agent spec --write` \xE2\x80\x94 do not edit.\n"
            "# The source of truth is the operation registry in internal/core.\n");
  EXPECT_EQ(bytes->substr(kSpecHeader.size(), 16), "openapi: 3.1.0\ni");
  ASSERT_FALSE(Write(at("a.yaml"), s));
  struct stat st{};
  ASSERT_EQ(::stat(at("a.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = Read(at("a.yaml"));
  ASSERT_TRUE(back) << back.error().Message();
  auto again = Marshal(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes) << "read back and written again byte for byte";
  EXPECT_TRUE(Breaking(*back, s).empty());
}

TEST_F(SpecFiles, ScalarsThatWouldReadAsSomethingElseAreQuoted) {
  Spec s;
  s.OpenAPI = "3.1.0";
  for (std::string v : {"200", "yes", "null", "$ref", "8", "true", "1e3", "2026-01-02", "~", "0x1F", "", " x"}) {
    Schema field = typed("integer", v);
    field.Default = v.empty() ? "-" : v;
    s.Components.Schemas["k" + v] = field;
  }
  Schema flag = typed("boolean", "a flag");
  flag.Default = "true";
  s.Components.Schemas["flag"] = flag;
  auto bytes = Marshal(s);
  ASSERT_TRUE(bytes);
  // An integer schema's default is written as an integer; what is no integer stays quoted text.
  EXPECT_NE(bytes->find("default: 8\n"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("default: \"0x1F\"\n"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("default: \"true\"\n"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("default: true\n"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("description: \"yes\"\n"), std::string::npos) << *bytes;
  ASSERT_FALSE(writeFile(at("q.yaml"), *bytes));
  auto back = Read(at("q.yaml"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Marshal(*back).value_or(""), *bytes);
  EXPECT_EQ(back->Components.Schemas.at("k8").Default, "8");
  EXPECT_EQ(back->Components.Schemas.at("flag").Default, "true");
  EXPECT_EQ(back->Components.Schemas.at("knull").Description, "null");
  EXPECT_EQ(back->Components.Schemas.at("k$ref").Default, "$ref");
}

TEST_F(SpecFiles, ExtraKeysAndCommentsRead) {
  testing::WriteFile(at("openapi.v1.yaml"),
                     "# another header\n"
                     "openapi: 3.1.0\n"
                     "x-extra: {a: 1}\n"
                     "paths:\n"
                     "    /v1/sites/{name}:  # a comment\n"
                     "        get:\n"
                     "            operationId: site.show\n"
                     "            summary: Show\n"
                     "            x-other: [1, 2]\n"
                     "            parameters:\n"
                     "                - name: name\n"
                     "                  in: path\n"
                     "                  required: true\n"
                     "                  style: simple\n"
                     "                  schema: {type: string}\n");
  auto back = Read(at("openapi.v1.yaml"));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(opsByID(*back).count("site.show"), 1u);
  EXPECT_EQ(opsByID(*back).at("site.show").route, "GET /v1/sites/{name}");
  std::string out;
  EXPECT_FALSE(run({"--check", "--dir", dir()}, &out));
  EXPECT_EQ(out, "[kelvra] spec check: openapi.yaml is compatible with openapi.v1.yaml\n");
}

TEST_F(SpecFiles, ReadErrors) {
  auto missing = Read(at("none.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  testing::WriteFile(at("bad.yaml"), "paths: [\n");
  auto bad = Read(at("bad.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind(at("bad.yaml") + ": yaml: ", 0), 0u) << bad.error().Message();
  EXPECT_TRUE(bad.error().Unwrap()) << "the decoder's error stays reachable";
}

TEST_F(SpecFiles, WriteThenCheck) {
  const std::string sub = dir() + "/docs/api";
  std::string out;
  ASSERT_FALSE(run({"--write", "--dir", sub}, &out));
  EXPECT_EQ(out, "[kelvra] wrote " + sub + "/openapi.yaml\n[kelvra] wrote " + sub + "/openapi.v1.yaml\n");
  EXPECT_EQ(testing::ReadFile(sub + "/openapi.yaml"), testing::ReadFile(sub + "/openapi.v1.yaml"));
  EXPECT_EQ(testing::ReadFile(sub + "/openapi.yaml"), Marshal(Build()).value_or("?"));
  ASSERT_FALSE(run({"--check", "--dir", sub}, &out));
  EXPECT_EQ(out, "[kelvra] spec check: openapi.yaml is compatible with openapi.v1.yaml\n");
  // Words that are no flags are ignored.
  EXPECT_FALSE(run({"extra", "--check", "--dir", sub}));
}

TEST_F(SpecFiles, CheckReportsEveryBreak) {
  Spec frozen = Build();
  Op gone;
  gone.OperationID = "gone.op";
  gone.Summary = "Went away";
  frozen.Paths["/v1/gone"]["get"] = gone;
  frozen.Paths["/v1/sites/{name}"]["get"].Parameters.push_back(
      Parameter{.Name = "depth", .In = "query", .Schema = typed("integer")});
  ASSERT_FALSE(Write(at("openapi.v1.yaml"), frozen));
  std::string out, err;
  base::Error e = run({"--check", "--dir", dir()}, &out, &err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "2 breaking change(s)");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "kelvctl: the code breaks the frozen /v1 contract:\n"
            "  - operation gone.op was removed\n"
            "  - site.show: field \"depth\" was removed\n"
            "\n"
            "Additive changes (a new operation, a new optional field, a new enum value)\n"
            "need only `kelvctl agent spec --write`. A real break goes through /v2:\n"
            "declare the second path and serve both from the same handler.\n");
  EXPECT_FALSE(std::filesystem::exists(at("openapi.yaml"))) << "a check writes nothing";
}

TEST_F(SpecFiles, UsageAndMissingFrozenFile) {
  const std::string usage =
      "usage:\n"
      "  kelvctl agent spec --write [--dir docs/api]     Generate openapi.yaml and openapi.v1.yaml\n"
      "  kelvctl agent spec --check [--dir docs/api]     Fail on any non-additive change\n"
      "  kelvctl agent manifest --write|--check [--dir docs/api] Generate the phase-8 tool manifest";
  for (const Words& w : {Words{}, Words{"--write", "--check", "--dir", dir()}, Words{"--dir", dir()}}) {
    base::Error e = run(w);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), usage);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir())) << "the usage writes nothing";

  const std::string absent = dir() + "/no/such";
  base::Error e = run({"--check", "--dir", absent});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), absent + "/openapi.v1.yaml does not exist \xE2\x80\x94 freeze the contract first: "
                                  "kelvctl agent spec --write");
  std::string err;
  e = run({"--bogus"}, nullptr, &err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "flag provided but not defined: -bogus");
  EXPECT_NE(err.find("-dir string"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvra::apispec
