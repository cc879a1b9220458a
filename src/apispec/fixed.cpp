/*
 * Turns one table of route entries into operations of a Spec and into a plain list of route names.
 * The table is built on first use and then only read, so the description and the list always name
 * the same routes. addTaskPaths and addStreamPaths each walk the whole table and convert the
 * entries whose stream flag fits, copying from it because later calls read it again.
 * addStreamPaths also adds a tag and re-sorts the tag list, so tags added to the Spec after it are
 * not put in order.
 */
#include "apispec/fixed.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "task/task.hpp"

namespace kelvra::apispec {

namespace {

// One route in compact form; add() expands it into an Op. Members an entry leaves out keep their
// defaults, so an entry has no request body, changes nothing and is not exposed to AI unless it
// says otherwise.
struct Entry {
  // Decides which of the two writers picks the entry up: addStreamPaths takes true, addTaskPaths
  // false. fixedRoutes ignores it.
  bool stream;  // a stream route (else a task route)
  // The method is upper case here, as fixedRoutes prints it; add() lowers it for the Spec. The
  // path keeps its {placeholders}, and each of them needs a matching "path" parameter in params.
  std::string method, path, id, tag, summary, description;
  std::vector<Parameter> params;  // in this order, never sorted
  bool binary_body = false;       // a required octet-stream body
  Response ok;                    // the "200"
  // Copied by add() into the operation's Extension as Mutates and AIExposed.
  bool mutates = false, ai = false;
  // Copied unchanged into the Extension; an entry that names no roles hands over an empty list.
  std::vector<std::string> roles;
};

// The type becomes a bare schema; a caller that needs an enum sets it on the returned Parameter's
// Schema, as state and source do below.
Parameter param(std::string name, std::string in, bool required, std::string type, std::string description = "") {
  return Parameter{.Name = std::move(name), .In = std::move(in), .Required = required,
                   .Description = std::move(description), .Schema = typed(std::move(type))};
}

// Raw bytes, in the OpenAPI way: a string with format "binary". Used for octet-stream request
// bodies and for streamed responses alike.
Schema binary() {
  Schema s = typed("string");
  s.Format = "binary";
  return s;
}

// Builds a flat object from name and type pairs. Required stays empty, so the schema promises none
// of the properties; cancelled below is built by hand because it does need Required.
Schema object(std::vector<std::pair<std::string, std::string>> props) {
  Schema s = typed("object");
  for (auto& [name, type] : props) s.Properties[name] = typed(type);
  return s;
}

Response json(std::string description, Schema schema) {
  return Response{.Description = std::move(description), .Content = jsonContent(std::move(schema))};
}

// The media type is the only thing that tells a file download from a taken-over connection here,
// since both get the same binary schema.
Response streamed(std::string description, std::string media) {
  return Response{.Description = std::move(description), .Content = {{std::move(media), MediaType{binary()}}}};
}

// The static local is initialised once, on the first call, and C++ guarantees this even with
// concurrent callers. Callers get a reference to the shared table and must copy what they want to
// change. The task entries stand before the stream entries, and fixedRoutes relies on that for its
// order.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = [] {
    // The parameters and schemas up to the return are shared pieces, copied into each entry that
    // uses them. Changing one changes every route that lists it: file, for example, appears in
    // download, upload and the upload offset query.
    const Parameter id = param("id", "path", true, "string");
    const Parameter account = param("account", "path", true, "string", "Hosting account whose home the file is in");
    const Parameter file = param("path", "query", true, "string", "File, relative to the account's home directory");
    // Listed by the download and the upload itself, but not by the GET that asks for the upload
    // offset.
    const Parameter move = param(
        "move", "query", false, "boolean",
        "This transfer is the platform carrying a move archive, not somebody reaching into the account's files. It "
        "is the only way to read or write while the account is suspended for its own migration, and it is honoured "
        "only for a path inside the account's `.kelvra-move` staging directory.");
    const Parameter cols = param("cols", "query", false, "integer", "Terminal width");
    const Parameter rows = param("rows", "query", false, "integer", "Terminal height");
    const Response shell = streamed(
        "The connection is taken over for the session. Frames are 1 byte kind, 4 bytes big-endian length, then the "
        "payload; kind 0 is terminal data, 1 a window size, 2 the session's last word.",
        "application/vnd.kelvra.shell");

    Parameter state = param("state", "query", false, "string", "Only tasks in this state");
    // Taken from the task module rather than spelled out, so the documented filter values follow
    // the list kept there.
    state.Schema.Enum = task::States;
    Schema outcome = typed("string", "stopped: it never ran. requested: it is running and was asked to stop. "
                                     "too_late: already finished.");
    outcome.Enum = {"stopped", "requested", "too_late"};
    Schema cancelled = typed("object");
    // Both properties are promised: the outcome says what the cancel did, and the task shows its
    // state afterwards.
    cancelled.Required = {"outcome", "task"};
    // outcome is moved from here and must not be used below this line.
    cancelled.Properties = {{"task", refTo("Task")}, {"outcome", std::move(outcome)}};

    Parameter source = param("source", "query", true, "string", "Which log to read");
    source.Schema.Enum = {"web-access", "web-error", "php", "mail", "security", "db-slow", "cron", "journald", "task"};

    // Shared by the file routes, the account shell and the log stream. The task routes, the import
    // upload and the node shell leave roles empty.
    const std::vector<std::string> user = {"user"};
    // Designated initialisers must follow the order in which Entry declares its members, or the
    // entry does not compile. A new route needs its entry here, with method and path spelled
    // exactly as mounted, because a test compares the two sets in both directions.
    return std::vector<Entry>{
        {.stream = false, .method = "GET", .path = "/v1/tasks", .id = "task.list", .tag = "tasks",
         .summary = "List tasks, newest first",
         .params = {param("limit", "query", false, "integer", "Maximum number of tasks"), state},
         .ok = json("The tasks.", arrayOf(refTo("Task"))), .ai = true},
        {.stream = false, .method = "GET", .path = "/v1/tasks/{id}", .id = "task.get", .tag = "tasks",
         .summary = "Show one task", .params = {id}, .ok = json("The task.", refTo("Task")), .ai = true},
        {.stream = false, .method = "POST", .path = "/v1/tasks/{id}/cancel", .id = "task.cancel", .tag = "tasks",
         .summary = "Ask a task to stop",
         .description = "A task that has not started is stopped outright and nothing on the node is\n"
                        "touched (outcome `stopped`). A task that is running is asked to stop at its next\n"
                        "safe point and may still finish (outcome `requested`). One that is already over is\n"
                        "left alone (outcome `too_late`). Cancelling is never a rollback: what the operation\n"
                        "had already done stays done.",
         .params = {id}, .ok = json("What the cancel did, and the task as it now stands.", cancelled),
         .mutates = true},
        {.stream = false, .method = "GET", .path = "/v1/tasks/{id}/log", .id = "task.log", .tag = "tasks",
         .summary = "Read a task's log from an offset",
         .params = {id, param("since", "query", false, "integer", "First line to return")},
         .ok = json("The log lines.", refTo("TaskLog")), .ai = true},

        {.stream = true, .method = "GET", .path = "/v1/files/{account}/download", .id = "files.download",
         .tag = "files", .summary = "Stream one file out of a hosting account's home", .params = {account, file, move},
         .ok = streamed("The file, always as an attachment and always as octet-stream.", "application/octet-stream"),
         .roles = user},
        {.stream = true, .method = "POST", .path = "/v1/files/{account}/upload", .id = "files.upload",
         .tag = "files", .summary = "Stream one file into a hosting account's home",
         .description = "Absent `offset` the body is the whole file. With `offset` it is one piece of a resumable "
                        "upload: the piece is accepted only when the offset it names is exactly what the node "
                        "already holds, and the pieces become the file when one of them carries `final=true`. GET "
                        "this path to ask how much landed.",
         .params = {account, file, param("overwrite", "query", false, "boolean", "Replace the file when it already exists"),
                    param("offset", "query", false, "integer",
                          "Byte this piece belongs at, for a resumable upload. Omit to send the whole file."),
                    param("final", "query", false, "boolean", "This is the last piece; assemble the file"), move},
         .binary_body = true,
         .ok = json("What was written. The size limit is the account's disk quota, enforced by the kernel.",
                    object({{"account", "string"}, {"path", "string"}, {"size", "integer"}, {"mode", "string"},
                            {"offset", "integer"}, {"complete", "boolean"}})),
         .mutates = true, .roles = user},
        {.stream = true, .method = "GET", .path = "/v1/files/{account}/upload", .id = "files.upload.offset",
         .tag = "files", .summary = "How much of a resumable upload to this path the node holds",
         .description = "The one question a resumed transfer asks. `offset` is where the next piece belongs; "
                        "`complete` says the file is already in place and nothing is left to send.",
         .params = {account, file},
         .ok = json("Where to continue from.", object({{"account", "string"}, {"path", "string"}, {"offset", "integer"},
                                                      {"size", "integer"}, {"complete", "boolean"}})),
         .roles = user},
        {.stream = true, .method = "POST", .path = "/v1/import/uploads", .id = "import.upload", .tag = "import",
         .summary = "Stream a migration backup to this node and stage it encrypted",
         .params = {param("name", "query", false, "string",
                          "File name to record for the staged backup; only ever displayed")},
         .binary_body = true,
         .ok = json("The handle an import names with `upload`, plus the digest of what arrived. The bytes are written "
                    "encrypted; the plaintext never touches this node's disk.",
                    object({{"id", "string"}, {"name", "string"}, {"size", "integer"}, {"sha256", "string"}})),
         .mutates = true},
        {.stream = true, .method = "POST", .path = "/v1/shell/{account}", .id = "shell.account", .tag = "shell",
         .summary = "Open an interactive shell as a hosting account, inside its cage",
         .params = {param("account", "path", true, "string", "Hosting account whose shell to open"), cols, rows},
         .ok = shell, .mutates = true, .roles = user},
        {.stream = true, .method = "POST", .path = "/v1/shell", .id = "shell.node", .tag = "shell",
         .summary = "Open a root shell on the node itself", .params = {cols, rows}, .ok = shell, .mutates = true},
        {.stream = true, .method = "GET", .path = "/v1/logs/follow", .id = "logs.follow", .tag = "logs",
         .summary = "Follow one log as it is written",
         .params = {source, param("domain", "query", false, "string", "The website, for the web sources"),
                    param("account", "query", false, "string", "The hosting account, for the account-scoped sources"),
                    param("unit", "query", false, "string", "The systemd unit, for the journald source"),
                    param("task", "query", false, "string", "The task id, for the task source"),
                    param("lines", "query", false, "integer", "How much history to send before following"),
                    param("since", "query", false, "string", "Only lines after this moment"),
                    param("until", "query", false, "string", "Only lines up to this moment"),
                    param("level", "query", false, "string", "Only this level and worse"),
                    param("grep", "query", false, "string", "Only lines containing this text")},
         .ok = streamed("The connection is taken over for the stream. It uses the shell framing: kind 0 carries one "
                        "JSON log entry (an empty payload is a keep-alive), kind 2 says why the stream ended.",
                        "application/vnd.kelvra.shell"),
         .roles = user},
    };
  }();
  return table;
}

// Each entry becomes one Op stored under its path and lower-case method. Routes that share a path
// therefore sit side by side: the upload path ends up with "post" for files.upload and "get" for
// files.upload.offset. An operation already stored under the same path and method is replaced.
void add(Spec& s, bool stream) {
  for (const Entry& e : entries()) {
    if (e.stream != stream) continue;
    Op op;
    op.OperationID = e.id;
    op.Summary = e.summary;
    op.Description = e.description;
    op.Tags = {e.tag};
    op.Parameters = e.params;
    // Without the flag the operation gets no RequestBody at all, as with the POST that cancels a
    // task, which takes its input from the path alone.
    if (e.binary_body)
      op.RequestBody = RequestBody{.Required = true, .Content = {{"application/octet-stream", MediaType{binary()}}}};
    op.Responses["200"] = e.ok;
    // The OpenAPI range key covers every client error with one shared response, so entries
    // describe only their success case.
    op.Responses["4XX"] = refused();
    op.Kelvra = Extension{.Mutates = e.mutates, .AIExposed = e.ai, .Roles = e.roles};
    // OpenAPI names the methods of a path in lower case, so "GET" is stored as "get". op is moved
    // from and rebuilt in the next round.
    s.Paths[e.path][base::ascii::ToLower(e.method)] = std::move(op);
  }
}

}  // namespace

void addTaskPaths(Spec& s) { add(s, false); }

// Call it once per Spec: the paths would merely be overwritten by a second call, but the tag would
// be appended again.
void addStreamPaths(Spec& s) {
  add(s, true);
  s.Tags.push_back(Tag{.Name = "shell", .Description = "Interactive sessions: a hosting account's own shell, and the node's"});
  // Sorts the whole list, including tags that were there before the call; the stable sort keeps
  // tags of equal name in the order they were added.
  std::stable_sort(s.Tags.begin(), s.Tags.end(), [](const Tag& a, const Tag& b) { return a.Name < b.Name; });
}

// Gives strings such as "GET /v1/tasks" in table order. Duplicates are kept on purpose of the
// comparison: the test detects a route listed twice by the list being longer than its set.
std::vector<std::string> fixedRoutes() {
  std::vector<std::string> routes;
  for (const Entry& e : entries()) routes.push_back(e.method + " " + e.path);
  return routes;
}

}  // namespace kelvra::apispec
