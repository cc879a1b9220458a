// The document builder on a registry made here: placement of fields, the
// extension, responses, result schemas and the fixed routes, against a
// golden document (testdata/edge_paths.yaml; KELVRA_UPDATE_GOLDEN=1 writes
// it instead of comparing).
#include "apispec/spec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "apispec/fixed.hpp"
#include "apispec/spec_testing.hpp"
#include "api/failures.hpp"
#include "base/time.hpp"
#include "testsupport/testsupport.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::apispec {
namespace {

// Adds nothing to EdgeRegistry; it gives the tests below their suite name, while the base supplies
// the registry they build from.
class Builder : public EdgeRegistry {};

// A missing path or method yields a shared blank Op instead of inserting into the const maps.
// Otherwise the reference points into the Spec, which has to outlive it, so each test keeps its
// Spec in a local.
const Op& opAt(const Spec& s, const std::string& path, const std::string& method) {
  static const Op none;
  auto p = s.Paths.find(path);
  if (p == s.Paths.end()) return none;
  auto m = p->second.find(method);
  return m == p->second.end() ? none : m->second;
}

// Null when no parameter has the name, so callers assert the pointer before going through it. It
// points into op.Parameters and lasts only as long as that does.
const Parameter* param(const Op& op, const std::string& name) {
  for (const auto& p : op.Parameters)
    if (p.Name == name) return &p;
  return nullptr;
}

// Only the paths are compared with the golden file; components, tags and the frame are checked by
// the tests further down.
TEST_F(Builder, PathsMatchTheGoldenDocument) {
  const Spec s = Build();
  auto text = yaml::ToYAML(s.Paths);
  // A fatal check, because the next line dereferences the text, which exists only when writing
  // succeeded.
  ASSERT_TRUE(text) << text.error().Message();
  expectGolden("edge_paths.yaml", *text);
}

TEST_F(Builder, PlacesFieldsByMethodAndPath) {
  const Spec s = Build();
  // GET: the placeholder is a required path parameter, the flag a query one.
  const Op& show = opAt(s, "/v1/sites/{name}", "get");
  // Fatal as well, since the lines below index the list. Their order is fixed: buildOp sorts
  // parameters by name.
  ASSERT_EQ(show.Parameters.size(), 2u);
  EXPECT_EQ(show.Parameters[0].Name, "name");
  EXPECT_EQ(show.Parameters[0].In, "path");
  EXPECT_TRUE(show.Parameters[0].Required);
  EXPECT_EQ(show.Parameters[1].In, "query");
  EXPECT_FALSE(show.Parameters[1].Required);
  EXPECT_FALSE(show.RequestBody);
  // DELETE: everything but the placeholder in the query, never a body.
  const Op& drop = opAt(s, "/v1/sites/{name}", "delete");
  EXPECT_FALSE(drop.RequestBody);
  ASSERT_TRUE(param(drop, "keep"));
  EXPECT_EQ(param(drop, "keep")->In, "query");
  EXPECT_TRUE(param(drop, "keep")->Required) << "positional without a default";
  // POST whose only field is the placeholder: no body.
  EXPECT_FALSE(opAt(s, "/v1/sites/{name}/touch", "post").RequestBody);
  // PATCH with only optional fields: a body that is not required, no list.
  const Op& tune = opAt(s, "/v1/sites/{name}/tune", "patch");
  ASSERT_TRUE(tune.RequestBody);
  EXPECT_FALSE(tune.RequestBody->Required);
  EXPECT_TRUE(tune.RequestBody->Content.at("application/json").Schema.Required.empty());

  const Op& add = opAt(s, "/v1/sites", "post");
  ASSERT_TRUE(add.RequestBody);
  EXPECT_TRUE(add.RequestBody->Required);
  const Schema& body = add.RequestBody->Content.at("application/json").Schema;
  EXPECT_EQ(body.Required, (std::vector<std::string>{"count", "site", "token"})) << "sorted; a positional with a default is optional";
  EXPECT_EQ(body.Properties.at("password").Format, "password");
  EXPECT_TRUE(body.Properties.at("password").WriteOnly);
  // The lookup with at() throws when the property is missing, so this also shows that the field
  // itself is in the body.
  EXPECT_EQ(body.Properties.at("mode").Default, "") << "an empty default tag gives no default";
  // Enum values keep their declared order, b before a, whereas the required list above is sorted.
  EXPECT_EQ(body.Properties.at("mode").Enum, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(body.Properties.at("kind").Default, "web");
  EXPECT_EQ(body.Properties.at("count").Type, "integer");
}

TEST_F(Builder, ExtensionAndResponses) {
  const Spec s = Build();
  const Op& add = opAt(s, "/v1/sites", "post");
  ASSERT_TRUE(add.Kelvra);
  EXPECT_EQ(add.Kelvra->CLI, "site add");
  EXPECT_TRUE(add.Kelvra->AIExposed);
  EXPECT_EQ(add.Kelvra->Roles, (std::vector<std::string>{"user"}));
  // Responses is an ordered map, so the keys come out in byte order: "200", "202", "4XX", "5XX".
  std::vector<std::string> keys;
  for (auto& [k, v] : add.Responses) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"200", "202", "4XX", "5XX"}));
  EXPECT_EQ(add.Responses.at("202").Content.at("application/json").Schema.Ref, "#/components/schemas/TaskAccepted");
  // Neither task nor result is marked as required in the body of a finished mutation.
  EXPECT_TRUE(add.Responses.at("200").Content.at("application/json").Schema.Required.empty());

  const Op& ping = opAt(s, "/v1/ping", "get");
  EXPECT_TRUE(ping.Deprecated);
  EXPECT_EQ(ping.Tags, (std::vector<std::string>{"ping"}));
  ASSERT_TRUE(ping.Kelvra);
  EXPECT_FALSE(ping.Kelvra->AIExposed) << "hidden from the assistant";
  EXPECT_TRUE(ping.Kelvra->CLI.empty());
  EXPECT_TRUE(ping.Kelvra->Roles.empty());
  keys.clear();
  for (auto& [k, v] : ping.Responses) keys.push_back(k);
  // There is no 202 here, since buildOp adds it only for operations that mutate.
  EXPECT_EQ(keys, (std::vector<std::string>{"200", "4XX", "5XX"}));
  EXPECT_FALSE(opAt(s, "/v1/sites/{name}", "delete").Kelvra->AIExposed) << "destructive";
}

TEST_F(Builder, ResultSchemas) {
  const Spec s = Build();
  // A read has its result schema directly under 200. For a mutation the same schema would sit one
  // level down, in the "result" property.
  const Schema& r = opAt(s, "/v1/sites/{name}", "get").Responses.at("200").Content.at("application/json").Schema;
  ASSERT_EQ(r.Type, "object");
  auto prop = [&](const std::string& n) -> const Schema& { return r.Properties.at(n); };
  EXPECT_EQ(prop("sites").Type, "array");
  ASSERT_TRUE(prop("sites").Items);
  EXPECT_EQ(prop("sites").Items->Type, "object");
  EXPECT_EQ(prop("labels").Type, "object");
  EXPECT_TRUE(prop("labels").Properties.empty());
  EXPECT_EQ(prop("created").Type, "object");
  EXPECT_TRUE(prop("created").Properties.empty()) << "a time stamp has no public fields";
  // Writing the schema out checks all its members at once: each is omitted when empty, so "{}"
  // means that nothing was set. A failed write gives "?", which cannot match.
  EXPECT_EQ(yaml::ToYAML(prop("size")).value_or("?"), "{}\n") << "unsigned";
  EXPECT_EQ(yaml::ToYAML(prop("small")).value_or("?"), "{}\n") << "8-bit";
  EXPECT_EQ(yaml::ToYAML(prop("extra")).value_or("?"), "{}\n") << "any value";
  EXPECT_TRUE(r.Properties.contains("hidden")) << "json:\"-\" lists the lower-cased name";
  EXPECT_TRUE(r.Properties.contains("plain")) << "untagged: the lower-cased name";
  EXPECT_FALSE(r.Properties.contains("secret")) << "private members are not part of the shape";
  EXPECT_EQ(prop("ratio").Type, "number");
  EXPECT_EQ(prop("maybe").Type, "integer") << "optional followed";
  EXPECT_EQ(prop("owner").Type, "object") << "pointer followed";
  EXPECT_EQ(prop("owner").Properties.at("name").Type, "string");
  EXPECT_EQ(prop("baseinfo").Properties.at("zone").Type, "string") << "an embedded record is one property";
}

TEST_F(Builder, ASelfContainingResultIsCutOff) {
  // Tree is on the path while its members are walked. The elements of children, and parent after
  // its wrapper is followed, meet Tree again and come back as objects without properties.
  const Schema s = resultSchema(base::TypeOf<Tree>());
  ASSERT_EQ(s.Properties.count("children"), 1u);
  const Schema& children = s.Properties.at("children");
  ASSERT_TRUE(children.Items);
  EXPECT_EQ(children.Items->Type, "object");
  EXPECT_TRUE(children.Items->Properties.empty());
  EXPECT_EQ(s.Properties.at("parent").Type, "object");
  EXPECT_TRUE(s.Properties.at("parent").Properties.empty());
  // Two siblings of one type are not a cycle: both keep their shape.
  const Schema pair = resultSchema(base::TypeOf<Pair>());
  // This holds because schemaOf takes a record off the path once it is done: after left is
  // finished, right starts with its type no longer on the path.
  EXPECT_EQ(pair.Properties.at("left").Properties.size(), 1u);
  EXPECT_EQ(pair.Properties.at("right").Properties.size(), 1u);
}

TEST_F(Builder, TagsAndFixedRoutes) {
  const Spec s = Build();
  std::vector<std::string> names;
  for (auto& t : s.Tags) names.push_back(t.Name);
  // Each group appears once, in byte order. The "tasks" tag used by a fixed route below is not in
  // this list.
  EXPECT_EQ(names, (std::vector<std::string>{"files", "import", "ping", "shell", "site"}));
  EXPECT_EQ(s.Tags.back().Description, "Operations in the site group");
  // The registry's GET beside the fixed POST on one path.
  EXPECT_EQ(opAt(s, "/v1/import/uploads", "get").OperationID, "import.uploads");
  EXPECT_EQ(opAt(s, "/v1/import/uploads", "post").OperationID, "import.upload");
  EXPECT_EQ(opAt(s, "/v1/files/{account}/upload", "post").OperationID, "files.upload");
  EXPECT_EQ(opAt(s, "/v1/files/{account}/upload", "get").OperationID, "files.upload.offset");
  const Parameter* path = param(opAt(s, "/v1/files/{account}/download", "get"), "path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->In, "query");
  EXPECT_TRUE(path->Required);
  EXPECT_EQ(opAt(s, "/v1/tasks", "get").Tags, (std::vector<std::string>{"tasks"}));
  // Parameters of a fixed entry keep their listed order.
  const Op& follow = opAt(s, "/v1/logs/follow", "get");
  // Source comes first and grep last, which sorting by name would not give, so this shows that the
  // sort in buildOp does not reach fixed entries.
  ASSERT_EQ(follow.Parameters.size(), 10u);
  EXPECT_EQ(follow.Parameters[0].Name, "source");
  EXPECT_EQ(follow.Parameters[9].Name, "grep");
  // Each route is one string, method and path with a space between, such as "GET /v1/tasks"; both
  // halves are cut at the first space.
  for (const auto& route : fixedRoutes()) {
    const std::string method = route.substr(0, route.find(' '));
    std::string key = method;
    // Shifts a capital to its small letter, 'G' (71) to 'g' (103), to match the lower-case method
    // keys in Paths. It holds for the letters A to Z only.
    for (char& c : key) c = char(c - 'A' + 'a');
    const Op& op = opAt(s, route.substr(route.find(' ') + 1), key);
    // Fixed routes list no 5XX, unlike the entries from buildOp. A route missing from the document
    // would give the blank Op and fail the 4XX check, with its name in the message.
    EXPECT_FALSE(op.Responses.contains("5XX")) << route;
    EXPECT_TRUE(op.Responses.contains("4XX")) << route;
    // Fatal because the next line reads through the optional; a failure here also ends the loop,
    // leaving later routes unchecked.
    ASSERT_TRUE(op.Kelvra) << route;
    EXPECT_TRUE(op.Kelvra->CLI.empty()) << route;
  }
}

TEST_F(Builder, ComponentsAndFrame) {
  const Spec s = Build();
  EXPECT_EQ(s.OpenAPI, "3.1.0");
  EXPECT_EQ(s.Info.Version, "1.7.0");
  // Thirteen breaks make fourteen lines, so this number changes whenever a line of kDescription is
  // added or removed.
  EXPECT_EQ(std::count(s.Info.Description.begin(), s.Info.Description.end(), '\n'), 13);
  ASSERT_EQ(s.Servers.size(), 1u);
  // Every route asks for the client certificate.
  ASSERT_EQ(s.Components.SecuritySchemes.count("clientCertificate"), 1u);
  EXPECT_EQ(s.Components.SecuritySchemes.at("clientCertificate").Type, "mutualTLS");
  // One requirement naming one scheme, with an empty scope list.
  EXPECT_EQ(s.Security, (std::vector<SecurityRequirement>{{{"clientCertificate", {}}}}));
  std::vector<std::string> names;
  for (auto& [k, v] : s.Components.Schemas) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Error", "Task", "TaskAccepted", "TaskLog", "TaskProgress"}));
  // The outer "error" property is the envelope; the code sits inside it. The size check ties the
  // enum to the status table, so a code missing from either side shows up.
  const auto& codes = s.Components.Schemas.at("Error").Properties.at("error").Properties.at("code").Enum;
  EXPECT_EQ(codes.size(), api::statusTableSize());
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  // A bare count, so a property added to Task in baseSchemas needs a change here too.
  EXPECT_EQ(s.Components.Schemas.at("Task").Properties.size(), 11u);
  // Compared in order, and stateSchema copies task::States as it stands, so reordering or
  // extending the states fails here.
  EXPECT_EQ(s.Components.Schemas.at("TaskAccepted").Properties.at("state").Enum,
            (std::vector<std::string>{"pending", "running", "done", "failed", "interrupted", "cancelled"}));
}

TEST(Groups, TheNameBeforeTheFirstDot) {
  EXPECT_EQ(groupOf("dns.zone.add"), "dns");
  EXPECT_EQ(groupOf("ping"), "ping") << "a name without a dot is its own group";
}

// Covers two names in path order, a path with none, and doubled braces, where every outer brace is
// stripped and not just one pair.
TEST(PathPlaceholders, InOrder) {
  EXPECT_EQ(pathPlaceholders("/v1/domains/{domain}/aliases/{alias}"), (std::vector<std::string>{"domain", "alias"}));
  EXPECT_TRUE(pathPlaceholders("/v1/tasks").empty());
  EXPECT_EQ(pathPlaceholders("/v1/x/{{id}}/y"), (std::vector<std::string>{"id"}));
}

}  // namespace
}  // namespace kelvra::apispec
