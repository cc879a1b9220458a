// The OpenAPI 3.1 description of the agent's HTTPS API, built from the
// operation registry.
//
// The document is a tree of plain records, written to YAML and read back
// with the same descriptors (files.hpp). `Build` makes a fresh document on
// every call from `opreg::Ops()`, each operation's fields and result type,
// the failure-code table and the task states, plus the fixed task and
// stream routes (fixed.hpp); it keeps nothing between calls, touches no file
// and cannot fail. Nothing here runs at start-up: the document exists only
// while `agent spec` or a generator asks for it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "opreg/op.hpp"

namespace kelvra::apispec {

// Every member is left out when empty, so a schema with nothing set is an
// empty mapping. A schema placed in two spots is two values.
struct Schema {
  std::string Type;
  std::string Format;
  std::string Description;
  std::vector<std::string> Enum;
  std::string Default;  // the text; a file writes it in the schema's own type (files.hpp)
  std::map<std::string, Schema> Properties;
  std::vector<std::string> Required;
  std::shared_ptr<Schema> Items;  // the element schema of an array
  std::string Ref;                // "#/components/schemas/<name>"
  bool WriteOnly = false;
};
KV_RECORD(Schema,
          KV_FIELD(Type, R"(yaml:"type,omitempty")"),
          KV_FIELD(Format, R"(yaml:"format,omitempty")"),
          KV_FIELD(Description, R"(yaml:"description,omitempty")"),
          KV_FIELD(Enum, R"(yaml:"enum,omitempty")"),
          KV_FIELD(Default, R"(yaml:"default,omitempty")"),
          KV_FIELD(Properties, R"(yaml:"properties,omitempty")"),
          KV_FIELD(Required, R"(yaml:"required,omitempty")"),
          KV_FIELD(Items, R"(yaml:"items,omitempty")"),
          KV_FIELD(Ref, R"(yaml:"$ref,omitempty")"),
          KV_FIELD(WriteOnly, R"(yaml:"writeOnly,omitempty")"));

struct Info {
  std::string Title, Version, Description;
};
KV_RECORD(Info, KV_FIELD(Title, R"(yaml:"title")"), KV_FIELD(Version, R"(yaml:"version")"),
          KV_FIELD(Description, R"(yaml:"description")"));

struct ServerVariable {
  std::string Default, Description;
};
KV_RECORD(ServerVariable, KV_FIELD(Default, R"(yaml:"default")"),
          KV_FIELD(Description, R"(yaml:"description,omitempty")"));

struct Server {
  std::string URL, Description;
  std::map<std::string, ServerVariable> Variables;
};
KV_RECORD(Server, KV_FIELD(URL, R"(yaml:"url")"), KV_FIELD(Description, R"(yaml:"description")"),
          KV_FIELD(Variables, R"(yaml:"variables,omitempty")"));

struct Tag {
  std::string Name, Description;
};
KV_RECORD(Tag, KV_FIELD(Name, R"(yaml:"name")"), KV_FIELD(Description, R"(yaml:"description")"));

struct MediaType {
  apispec::Schema Schema;
};
KV_RECORD(MediaType, KV_FIELD(Schema, R"(yaml:"schema")"));

using Content = std::map<std::string, MediaType>;

// Either a reference (only Ref) or a description with content.
struct Response {
  std::string Ref, Description;
  apispec::Content Content;
};
KV_RECORD(Response, KV_FIELD(Ref, R"(yaml:"$ref,omitempty")"),
          KV_FIELD(Description, R"(yaml:"description,omitempty")"),
          KV_FIELD(Content, R"(yaml:"content,omitempty")"));

struct Parameter {
  std::string Name, In;  // In: "path" or "query"
  bool Required = false;  // always written
  std::string Description;
  apispec::Schema Schema;
};
KV_RECORD(Parameter, KV_FIELD(Name, R"(yaml:"name")"), KV_FIELD(In, R"(yaml:"in")"),
          KV_FIELD(Required, R"(yaml:"required")"), KV_FIELD(Description, R"(yaml:"description,omitempty")"),
          KV_FIELD(Schema, R"(yaml:"schema")"));

struct RequestBody {
  bool Required = false;
  apispec::Content Content;
};
KV_RECORD(RequestBody, KV_FIELD(Required, R"(yaml:"required")"), KV_FIELD(Content, R"(yaml:"content")"));

// The x-kelvra extension of an operation.
struct Extension {
  std::string CLI;
  bool Mutates = false, Destructive = false, Billable = false, ReturnsSecret = false, AIExposed = false;
  std::vector<std::string> Roles;
};
KV_RECORD(Extension, KV_FIELD(CLI, R"(yaml:"cli,omitempty")"), KV_FIELD(Mutates, R"(yaml:"mutates")"),
          KV_FIELD(Destructive, R"(yaml:"destructive,omitempty")"),
          KV_FIELD(Billable, R"(yaml:"billable,omitempty")"),
          KV_FIELD(ReturnsSecret, R"(yaml:"returnsSecret,omitempty")"),
          KV_FIELD(AIExposed, R"(yaml:"aiExposed")"), KV_FIELD(Roles, R"(yaml:"roles,omitempty")"));

// One operation under a path and method.
struct Op {
  std::string OperationID, Summary, Description;
  std::vector<std::string> Tags;
  bool Deprecated = false;
  std::vector<Parameter> Parameters;
  std::optional<apispec::RequestBody> RequestBody;
  std::map<std::string, Response> Responses;  // "200", "202", "4XX", "5XX"
  std::optional<Extension> Kelvra;
};
KV_RECORD(Op, KV_FIELD(OperationID, R"(yaml:"operationId")"), KV_FIELD(Summary, R"(yaml:"summary")"),
          KV_FIELD(Description, R"(yaml:"description,omitempty")"), KV_FIELD(Tags, R"(yaml:"tags")"),
          KV_FIELD(Deprecated, R"(yaml:"deprecated,omitempty")"),
          KV_FIELD(Parameters, R"(yaml:"parameters,omitempty")"),
          KV_FIELD(RequestBody, R"(yaml:"requestBody,omitempty")"), KV_FIELD(Responses, R"(yaml:"responses")"),
          KV_FIELD(Kelvra, R"(yaml:"x-kelvra,omitempty")"));

// How a caller proves who it is: "mutualTLS", a client certificate.
struct SecurityScheme {
  std::string Type, Description;
};
KV_RECORD(SecurityScheme, KV_FIELD(Type, R"(yaml:"type")"), KV_FIELD(Description, R"(yaml:"description")"));

struct Components {
  std::map<std::string, Schema> Schemas;
  std::map<std::string, Response> Responses;
  std::map<std::string, SecurityScheme> SecuritySchemes;
};
KV_RECORD(Components, KV_FIELD(Schemas, R"(yaml:"schemas")"), KV_FIELD(Responses, R"(yaml:"responses")"),
          KV_FIELD(SecuritySchemes, R"(yaml:"securitySchemes,omitempty")"));

// One way to satisfy the document's security: scheme name to its scopes.
using SecurityRequirement = std::map<std::string, std::vector<std::string>>;

// Route path to lower-case method to operation.
using Paths = std::map<std::string, std::map<std::string, Op>>;

struct Spec {
  std::string OpenAPI;
  apispec::Info Info;
  std::vector<Server> Servers;
  std::vector<SecurityRequirement> Security;
  std::vector<Tag> Tags;
  apispec::Paths Paths;
  apispec::Components Components;
};
KV_RECORD(Spec, KV_FIELD(OpenAPI, R"(yaml:"openapi")"), KV_FIELD(Info, R"(yaml:"info")"),
          KV_FIELD(Servers, R"(yaml:"servers")"), KV_FIELD(Security, R"(yaml:"security,omitempty")"),
          KV_FIELD(Tags, R"(yaml:"tags")"),
          KV_FIELD(Paths, R"(yaml:"paths")"), KV_FIELD(Components, R"(yaml:"components")"));

// The whole document for the current registry.
Spec Build();
// The document's entry for one registered operation.
Op buildOp(const opreg::Op& op);
// The schema of a result type (Optional and Pointer followed). A record met
// again inside itself is written as a bare object.
Schema resultSchema(const base::TypeDesc* type);
// The placeholder names of a route path, in order.
std::vector<std::string> pathPlaceholders(std::string_view path);
// The shared component schemas: Error, Task, TaskAccepted, TaskLog, TaskProgress.
std::map<std::string, Schema> baseSchemas();

// Small constructors shared with the fixed routes.
Schema typed(std::string type, std::string description = "");
Schema refTo(std::string_view component);  // "#/components/schemas/<component>"
Schema arrayOf(Schema items);
Content jsonContent(Schema schema);
Response refused();  // "4XX"
// The list a record stands for on the wire: a record that encodes as its
// one list member alone (a list result with a text form of its own) gives
// that list's type (an optional or shared member followed); any other type
// gives nullptr.
const base::TypeDesc* listRecordMember(const base::TypeDesc* t);
// The JSON type of a parameter field: "boolean", "integer" or "string".
std::string fieldType(const opreg::Field& f);
// The group of an operation name: the text before the first dot.
std::string groupOf(std::string_view name);

}  // namespace kelvra::apispec
