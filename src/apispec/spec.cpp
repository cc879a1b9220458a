/*
 * Builds the OpenAPI document in memory from the operation registry. Build sets up the frame, the
 * security scheme and the shared components, then runs each registered operation through buildOp
 * and last passes the document to addTaskPaths and addStreamPaths. buildOp spreads an operation's
 * fields over path, query and body, and resultSchema walks its result type descriptor. References
 * are plain strings, so a name given to refTo or used in a response Ref has to match a key that
 * baseSchemas or Build enters under Components.
 */
#include "apispec/spec.hpp"

#include <algorithm>
#include <set>

#include "api/failures.hpp"
#include "base/ascii.hpp"
#include "apispec/fixed.hpp"
#include "opreg/registry.hpp"
#include "opreg/version.hpp"
#include "task/task.hpp"

namespace kelvra::apispec {

namespace {

// The pieces join into one string of 14 lines with 13 line breaks, the last line having none. The
// ComponentsAndFrame test counts those breaks, so adding or removing a line means changing the
// count there.
constexpr std::string_view kDescription =
    "The REST surface of kelvctl, generated from the operation registry.\n"
    "Every operation is reachable from the CLI with the same parameters; see docs/api.md.\n"
    "Mutations are queued as tasks behind a node-wide write lock and answer 202 unless\n"
    "?wait=<duration> is given.\n"
    "Three further knobs apply to every mutation: ?timeout=<duration> caps how long the\n"
    "task may take, queue time included, and a task that runs out ends as `interrupted`;\n"
    "?if_busy=refuse answers 429 node_busy at once instead of queueing behind whoever is\n"
    "rendering the node; and an Idempotency-Key header makes a repeat of the same request\n"
    "return the first task rather than start a second one.\n"
    "Where a literal path segment and a placeholder both fit, the literal is tried first and\n"
    "the placeholder when the literal's routes take other methods only: DELETE\n"
    "/v1/accounts/{account}/git/keys/{label} and .../git/tokens/{label} remove a deploy key\n"
    "and an access token, while POST .../git/{name}/branch still saves a branch of a\n"
    "repository named keys or tokens.";

Response described(std::string description, Schema schema) {
  return Response{.Description = std::move(description), .Content = jsonContent(std::move(schema))};
}

Schema fieldSchema(const opreg::Field& f) {
  Schema s;
  s.Description = f.Doc;
  s.Type = fieldType(f);
  s.Enum = f.Enum;
  // Schema leaves empty members out, so a declared default of empty text reads the same as no
  // default at all.
  if (f.HasDefault && !f.Default.empty()) s.Default = f.Default;
  // A secret keeps its own type; only the write-only mark and the format are added.
  if (f.Secret) {
    s.WriteOnly = true;
    s.Format = "password";
  }
  return s;
}

// The records on the way from the result type down to the type at hand.
Schema schemaOf(const base::TypeDesc* t, std::vector<const base::TypeDesc*>& path) {
  while (t->kind == base::Kind::Optional || t->kind == base::Kind::Pointer) t = t->elem();
  // Optional and Pointer are peeled off by now, so the schema does not show that a value may be
  // absent: an optional integer looks like a plain one.
  switch (t->kind) {
    case base::Kind::Bool: return typed("boolean");
    // Only widths of 32 bits and up are named: a 64-bit member gives "integer", an 8-bit one the
    // empty schema, which accepts any value.
    case base::Kind::Int: return t->bits >= 32 ? typed("integer") : Schema{};
    case base::Kind::Float: return typed("number");
    case base::Kind::String: return typed("string");
    case base::Kind::List: {
      Schema s = typed("array");
      s.Items = std::make_shared<Schema>(schemaOf(t->elem(), path));
      return s;
    }
    // Neither the key type nor the value type is described.
    case base::Kind::Map: return typed("object");
    case base::Kind::Record: {
      // Tested before the record is treated as an object, because such a record appears on the
      // wire as a bare array. The walk goes on with the list itself, and this record is not put on
      // the path.
      if (const base::TypeDesc* list = listRecordMember(t)) return schemaOf(list, path);
      Schema s = typed("object");
      if (std::find(path.begin(), path.end(), t) != path.end()) return s;  // contains itself: cut off
      path.push_back(t);
      // Two members that end up with the same name share one property, and the later one replaces
      // the earlier.
      for (const auto& f : t->fields) {
        if (!f.Public()) continue;
        std::string name;
        // Options after the comma are dropped: "size,omitempty" gives "size". A tag such as
        // ",omitempty" gives an empty name and falls through to the lower-cased one below.
        if (auto json = f.Tag("json")) name = std::string(json->substr(0, json->find(',')));
        if (name.empty() || name == "-") {
          // An embedded record is not flattened into its parent. It becomes one property named
          // after its type, with wrappers followed first so that the name is the record's own.
          if (f.embedded) {
            const base::TypeDesc* e = f.type();
            while (e->kind == base::Kind::Optional || e->kind == base::Kind::Pointer) e = e->elem();
            name = base::ascii::ToLower(e->name);
          } else {
            name = base::ascii::ToLower(f.name);
          }
        }
        s.Properties[name] = schemaOf(f.type(), path);
      }
      // The path holds just the open ancestors. Without this pop, a second sibling of the same
      // type would be taken for a cycle and lose its properties.
      path.pop_back();
      return s;
    }
    default: return Schema{};  // small and unsigned integers, errors, any value
  }
}

Schema stateSchema() {
  Schema s = typed("string");
  s.Enum = task::States;
  return s;
}

Schema dateTime(std::string description = "") {
  Schema s = typed("string", std::move(description));
  s.Format = "date-time";
  return s;
}

}  // namespace

Schema typed(std::string type, std::string description) {
  Schema s;
  s.Type = std::move(type);
  s.Description = std::move(description);
  return s;
}

Schema refTo(std::string_view component) {
  Schema s;
  s.Ref = "#/components/schemas/" + std::string(component);
  return s;
}

// The element sits behind a shared pointer, so copies of the array schema share it, and a change
// made through one copy's Items shows in the others.
Schema arrayOf(Schema items) {
  Schema s = typed("array");
  s.Items = std::make_shared<Schema>(std::move(items));
  return s;
}

Content jsonContent(Schema schema) { return Content{{"application/json", MediaType{std::move(schema)}}}; }

Response refused() { return Response{.Ref = "#/components/responses/Refused"}; }

// The three tests go together: without an encoder of its own, a record with a single list member
// stays an object with one property.
const base::TypeDesc* listRecordMember(const base::TypeDesc* t) {
  if (t->kind != base::Kind::Record || !t->encode || t->fields.size() != 1) return nullptr;
  const base::TypeDesc* member = t->fields[0].type();
  while (member->kind == base::Kind::Optional || member->kind == base::Kind::Pointer) member = member->elem();
  return member->kind == base::Kind::List ? member : nullptr;
}

// Every kind other than Bool and Int falls to "string". Integer width plays no part here, unlike
// in schemaOf.
std::string fieldType(const opreg::Field& f) {
  return f.Kind == base::Kind::Bool ? "boolean" : f.Kind == base::Kind::Int ? "integer" : "string";
}

// Without a dot, find gives npos and substr then takes the whole name: "dns.zone.add" gives "dns",
// "ping" stays "ping".
std::string groupOf(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

std::vector<std::string> pathPlaceholders(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  // The last segment ends at path.size(), which moves start to size + 1 and ends the loop. A
  // trailing slash merely adds an empty segment, which the brace test skips.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    // The whole segment has to be in braces; a name with text around it is not a placeholder. All
    // outer braces are then stripped, so "{{id}}" gives "id".
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      while (!seg.empty() && (seg.front() == '{' || seg.front() == '}')) seg.remove_prefix(1);
      while (!seg.empty() && (seg.back() == '{' || seg.back() == '}')) seg.remove_suffix(1);
      names.emplace_back(seg);
    }
    start = slash + 1;
  }
  return names;
}

Schema resultSchema(const base::TypeDesc* type) {
  // An operation without a result type gets the empty schema rather than a dereferenced null.
  if (!type) return Schema{};
  std::vector<const base::TypeDesc*> path;
  return schemaOf(type, path);
}

Op buildOp(const opreg::Op& op) {
  Op out;
  out.OperationID = op.Name;
  out.Summary = op.Summary;
  out.Tags = {groupOf(op.Name)};
  out.Deprecated = op.Deprecated;
  out.Kelvra = Extension{.CLI = op.CLI,
                         .Mutates = op.Mutates,
                         .Destructive = op.Destructive,
                         .Billable = op.Billable,
                         .ReturnsSecret = op.ReturnsSecret,
                         .AIExposed = op.AIExposed(),
                         .Roles = op.Roles};
  auto fields = op.Fields();
  // When the fields cannot be had, the entry keeps its identity and extension but has no
  // parameters, body or responses.
  if (!fields) return out;

  const std::vector<std::string> placeholders = pathPlaceholders(op.Path);
  // Compared in upper case, as the registry is expected to spell methods; anything else, GET and
  // DELETE included, sends its fields to the query.
  const bool body_mode = op.Method == "POST" || op.Method == "PUT" || op.Method == "PATCH";
  Schema body = typed("object");
  for (const auto& f : *fields) {
    Schema s = fieldSchema(f);
    // The path wins over the method: a field named in the path is a path parameter even for POST,
    // and is required whatever IsRequired says.
    if (std::find(placeholders.begin(), placeholders.end(), f.Name) != placeholders.end()) {
      out.Parameters.push_back(
          Parameter{.Name = f.Name, .In = "path", .Required = true, .Description = f.Doc, .Schema = std::move(s)});
    } else if (body_mode) {
      if (f.IsRequired()) body.Required.push_back(f.Name);
      body.Properties[f.Name] = std::move(s);
    } else {
      out.Parameters.push_back(Parameter{
          .Name = f.Name, .In = "query", .Required = f.IsRequired(), .Description = f.Doc, .Schema = std::move(s)});
    }
  }
  std::sort(body.Required.begin(), body.Required.end());
  // Path and query parameters are sorted together by name, so a query "keep" comes before a path
  // "name".
  std::stable_sort(out.Parameters.begin(), out.Parameters.end(),
                   [](const Parameter& a, const Parameter& b) { return a.Name < b.Name; });
  if (body_mode && !body.Properties.empty()) {
    // Read before body is moved into the request body on the next line. An operation whose fields
    // are all placeholders never gets here and has no body.
    const bool required = !body.Required.empty();
    out.RequestBody = RequestBody{.Required = required, .Content = jsonContent(std::move(body))};
  }

  Schema result = resultSchema(op.Result());
  // A mutation answers 202 with the task id, or 200 once it finished in time, with its result
  // nested beside the task. A read returns the result directly.
  if (op.Mutates) {
    out.Responses["202"] = described("Queued as a task. Poll GET /v1/tasks/{id}, or pass ?wait= to block.",
                                     refTo("TaskAccepted"));
    Schema finished = typed("object");
    finished.Properties["task"] = refTo("Task");
    finished.Properties["result"] = std::move(result);
    out.Responses["200"] = described("The task finished within ?wait=.", std::move(finished));
  } else {
    out.Responses["200"] = described("The result.", std::move(result));
  }
  out.Responses["4XX"] = refused();
  out.Responses["5XX"] = Response{.Ref = "#/components/responses/Failed"};
  return out;
}

std::map<std::string, Schema> baseSchemas() {
  std::map<std::string, Schema> m;

  Schema code = typed("string", "Stable machine code; never match on the message");
  // The codes come from the failure table, so a code added there reaches the document by itself.
  code.Enum = api::FailureCodes();
  Schema inner = typed("object");
  inner.Required = {"code", "message"};
  inner.Properties = {{"code", std::move(code)},
                      {"message", typed("string")},
                      {"field", typed("string", "The offending parameter, when the failure is about one")}};
  Schema error = typed("object");
  error.Required = {"error"};
  error.Properties = {{"error", std::move(inner)},
                      {"task", typed("string", "The task that failed, when the caller was waiting for one")}};
  m["Error"] = std::move(error);

  Schema accepted = typed("object");
  accepted.Required = {"state", "task"};
  accepted.Properties = {{"task", typed("string", "Task id, e.g. t-1754400000-3f9a21")}, {"state", stateSchema()}};
  m["TaskAccepted"] = std::move(accepted);

  Schema task = typed("object");
  // Only what each task has from the start is required; progress, deadline, error and the later
  // time stamps may be missing.
  task.Required = {"created_at", "id", "op", "state"};
  task.Properties = {
      {"id", typed("string")},
      {"op", typed("string", "Operation id, e.g. account.add")},
      {"actor", typed("string", "Client certificate CN")},
      {"params", typed("object", "The parameters, with secret fields redacted")},
      {"error", refTo("Error")},
      {"progress", refTo("TaskProgress")},
      {"deadline", dateTime("When this task stops being allowed to run, when it was given a limit")},
      {"created_at", dateTime()},
      {"started_at", dateTime()},
      {"ended_at", dateTime()},
      {"state", stateSchema()},
  };
  m["Task"] = std::move(task);

  Schema progress = typed("object", "A real count, for the operations that keep one. Never derived or estimated.");
  progress.Required = {"done", "total"};
  progress.Properties = {{"done", typed("integer", "Units finished; never decreases")},
                         {"total", typed("integer", "Units in the list the operation enumerated")},
                         {"label", typed("string", "What the units are, e.g. accounts or sites")}};
  m["TaskProgress"] = std::move(progress);

  Schema log = typed("object");
  log.Required = {"lines", "next"};
  log.Properties = {{"next", typed("integer", "Offset to pass as ?since= on the next poll")},
                    {"lines", arrayOf(typed("string"))}};
  m["TaskLog"] = std::move(log);
  return m;
}

Spec Build() {
  Spec s;
  s.OpenAPI = "3.1.0";
  s.Info = Info{.Title = "Kelvra Agent API", .Version = std::string(opreg::Protocol), .Description = std::string(kDescription)};
  s.Servers = {Server{.URL = "https://{node}:9443",
                      .Description = "A Kelvra node. Client certificates are issued by the panel's mini-CA.",
                      .Variables = {{"node", ServerVariable{.Default = "node1.example.com",
                                                            .Description = "The node's fully qualified name"}}}}};
  // Every request, the task and stream routes too, carries a client certificate the node's CA issued.
  s.Components.SecuritySchemes["clientCertificate"] = SecurityScheme{
      .Type = "mutualTLS",
      .Description = "A client certificate issued by the panel's mini-CA."};
  s.Security = {SecurityRequirement{{"clientCertificate", {}}}};
  s.Components.Schemas = baseSchemas();
  // Assigning into the map copies, so the description can be changed for "Failed" without touching
  // the "Refused" entry already stored.
  Response failedLike = described("", refTo("Error"));
  failedLike.Description = "A refused request; code names the reason.";
  s.Components.Responses["Refused"] = failedLike;
  failedLike.Description = "The node failed to carry out the operation.";
  s.Components.Responses["Failed"] = failedLike;

  std::set<std::string> groups;
  for (const opreg::Op* op : opreg::Ops()) {
    groups.insert(groupOf(op->Name));
    // Keyed by path, then by lower-case method, so GET and POST share a path entry side by side. A
    // second operation with the same path and method would replace the first.
    s.Paths[op->Path][base::ascii::ToLower(op->Method)] = buildOp(*op);
  }
  for (const auto& g : groups) s.Tags.push_back(Tag{.Name = g, .Description = "Operations in the " + g + " group"});
  // std::set iterates in byte order already.
  addTaskPaths(s);
  addStreamPaths(s);
  return s;
}

}  // namespace kelvra::apispec
