#include <algorithm>
#include <cctype>
#include <cstring>
#include <unistd.h>

#include "api/failures.hpp"
#include "api/handler.hpp"
#include "api/roles.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "cli/dispatch.hpp"
#include "cli/params.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"

namespace kelvra::api {

namespace {

constexpr size_t kMaxBody = 1 << 20;
const base::Duration kMaxWait = base::Duration(60 * base::Duration::Second);
const base::Duration kBusyAfter = base::Duration(15 * base::Duration::Second);

bool reserved(std::string_view key) { return key == "wait" || key == "timeout" || key == "if_busy"; }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the first JSON value starting at s[i]; npos when the text ends first.
size_t value_end(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_str = false;
    for (size_t j = i; j < s.size(); j++) {
      char d = s[j];
      if (in_str) {
        if (d == '\\') j++;
        else if (d == '"') {
          in_str = false;
          if (depth == 0) return j + 1;
        }
      } else if (d == '"') {
        in_str = true;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth <= 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !json_space(s[j]) && !strchr(",]}:{[\"", s[j])) j++;
  return j == i ? i + 1 : j;
}

std::string_view kind_word(base::Node::Kind k) {
  switch (k) {
    case base::Node::Kind::List: return "array";
    case base::Node::Kind::String: return "string";
    case base::Node::Kind::Number: return "number";
    case base::Node::Kind::Bool: return "bool";
    default: return "object";
  }
}

base::Result<base::Duration> control_duration(const http::Request& r, const std::string& key) {
  std::string v = r.Query.Get(key);
  if (v.empty()) return base::Duration();
  auto d = base::ParseDuration(v);
  if (!d) return base::Fail(opreg::Fail("malformed_request", key, base::Sprintf("%s %q is not a duration (e.g. 30s)", key, opreg::Clip(v))));
  if (d->ns < 0) return base::Fail(opreg::Fail("malformed_request", key, base::Sprintf("%s must not be negative", key)));
  return *d;
}

void say(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

opreg::Failure failure_of(const base::Error& e) { return StatusFor(e).second; }

opreg::Failure make_failure(std::string code, std::string message) {
  opreg::Failure f;
  f.Code = std::move(code);
  f.Message = std::move(message);
  return f;
}

}  // namespace

// ---- binding ----

base::Result<std::optional<base::Node>> bodyObject(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && json_space(body[i])) i++;
  if (i == body.size()) return std::optional<base::Node>();
  size_t end = value_end(body, i);
  base::Result<base::Node> node;
  if (end == std::string_view::npos) {
    node = base::ParseJSON(body.substr(i));
    if (node || node.error().Message() == "unexpected end of JSON input") return base::Fail(base::New("unexpected EOF"));
  } else {
    node = base::ParseJSON(body.substr(i, end - i));
  }
  if (!node) return base::Fail(node.error());
  if (node->IsNull()) return std::optional<base::Node>();
  if (node->kind != base::Node::Kind::Map)
    return base::Fail(base::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}", std::string(kind_word(node->kind))));
  return std::optional<base::Node>(std::move(*node));
}

base::Result<std::string> scalar(const std::string& name, const base::Node& v) {
  switch (v.kind) {
    case base::Node::Kind::Bool:
    case base::Node::Kind::Number:
    case base::Node::Kind::String: return v.text;
    case base::Node::Kind::Map:
    case base::Node::Kind::List: break;
    default:
      return base::Fail(opreg::Fail("invalid_parameter", opreg::Clip(name),
                                    base::Sprintf("%s: expected a string, number or boolean, got %s", opreg::Clip(name),
                                                  "an unsupported value")));
  }
  return base::Fail(opreg::Fail("invalid_parameter", opreg::Clip(name),
                                base::Sprintf("%s: expected a string, number or boolean, got %s", opreg::Clip(name),
                                              v.kind == base::Node::Kind::Map ? "an object" : "an array")));
}

base::Error rejectUnknown(const opreg::Op& op, const cli::Given& given) {
  auto fields = op.Fields();
  if (!fields) return fields.error();
  for (auto& name : given) {
    bool known = std::any_of(fields->begin(), fields->end(), [&](auto& f) { return f.Name == name; });
    if (!known) {
      std::string quoted = opreg::Clip(name);
      return opreg::Fail("unknown_parameter", quoted, base::Sprintf("unknown parameter %q", quoted));
    }
  }
  return nullptr;
}

base::Result<base::Any> BindRequest(const opreg::Op& op, http::Request& r) {
  cli::Values values;
  cli::Given given;
  for (auto& name : cli::PathParams(op)) {
    std::string v = r.PathValue(name);
    if (v.empty()) continue;
    values[name] = v;
    given.insert(name);
  }
  if (r.Method == "GET" || r.Method == "DELETE") {
    for (auto& [key, vals] : r.Query.Entries()) {
      if (reserved(key) || vals.empty()) continue;
      values[key] = vals.front();
      given.insert(key);
    }
  } else {
    auto body = r.ReadBodyUpTo(kMaxBody);
    if (!body)
      return base::Fail(opreg::Fail("malformed_request", "", base::Sprintf("cannot read request body: %v", body.error())));
    auto obj = bodyObject(*body);
    if (!obj)
      return base::Fail(opreg::Fail("malformed_request", "", base::Sprintf("request body is not a JSON object: %v", obj.error())));
    if (*obj) {
      for (auto& [name, value] : (*obj)->members) {
        if (value.IsNull()) continue;
        auto text = scalar(name, value);
        if (!text) return base::Fail(text.error());
        values[name] = *text;
        given.insert(name);
      }
    }
  }
  if (auto e = rejectUnknown(op, given)) return base::Fail(e);
  return cli::Bind(op, values, given);
}

base::Result<base::Duration> waitFor(const http::Request& r) {
  auto d = control_duration(r, "wait");
  if (d && *d > kMaxWait) return kMaxWait;
  return d;
}

base::Result<base::Duration> timeoutFor(const http::Request& r) { return control_duration(r, "timeout"); }

base::Result<bool> refuseWhenBusy(const http::Request& r) {
  std::string v = r.Query.Get("if_busy");
  if (v.empty() || v == "queue") return false;
  if (v == "refuse") return true;
  return base::Fail(opreg::Fail("malformed_request", "if_busy", base::Sprintf("if_busy %q is not one of queue, refuse", opreg::Clip(v))));
}

// ---- the handler ----

std::string Handler::actor(const http::Request& r) const { return ActorOf ? ActorOf(r) : "unknown"; }
bool Handler::shuttingDown() const { return ShuttingDown && ShuttingDown(); }

base::Error Handler::checkCapability(const opreg::Op& op) const {
  if (!NodeRoles) return nullptr;
  auto roles = NodeRoles();
  auto refusal = Check(op, roles);
  if (!refusal) return nullptr;
  std::string have;
  for (auto& s : roles) have += (have.empty() ? "" : ", ") + s;
  say(base::Sprintf("kelvctl: refused %s: this node has no %s role (roles: %s)\n", op.Name, refusal->Role, have));
  return opreg::Fail("role_not_installed", "",
                     base::Sprintf("this node cannot do %s: it has no %s role (it has %s). %s.", op.Name, refusal->Role,
                                   have, refusal->Why));
}

std::optional<nodelock::Holder> Handler::refuseIfBusy(const opreg::Op& op, bool refuse) const {
  if (!Runner || op.Unlocked) return std::nullopt;
  if (refuse) return nodelock::Read(Store->Dir());
  auto h = Runner->Busy();
  if (!h || h->Yields) return std::nullopt;
  base::Time now = Now ? Now() : base::Time::Now();
  if (nodelock::Held(h, now) < kBusyAfter) return std::nullopt;
  return h;
}

void Handler::serveOp(const opreg::Op& op, http::Request& r, http::ResponseWriter& w) const {
  if (shuttingDown()) return WriteErrorStatus(w, 503, make_failure("shutting_down", "the agent is shutting down"));
  auto params = BindRequest(op, r);
  if (!params) return WriteError(w, params.error());
  if (!op.Mutates) {
    opreg::Ctx ctx;
    ctx.Actor = actor(r);
    auto result = op.Invoke(ctx, *params);
    if (!result) return WriteError(w, result.error());
    return WriteJSONOf(w, 200, *result);
  }
  if (auto refusal = checkCapability(op)) return WriteErrorStatus(w, 403, failure_of(refusal));
  auto wait = waitFor(r);
  if (!wait) return WriteError(w, wait.error());
  auto timeout = timeoutFor(r);
  if (!timeout) return WriteError(w, timeout.error());
  auto refuse = refuseWhenBusy(r);
  if (!refuse) return WriteError(w, refuse.error());
  std::string who = actor(r);
  if (auto holder = refuseIfBusy(op, *refuse)) return WriteError(w, cli::BusyFailure(holder, op.Name, {}));
  if (!Runner || !Store)
    return WriteErrorStatus(w, 501, make_failure("not_implemented", "this agent does not run tasks"));
  std::string key = r.Header.Get("Idempotency-Key");
  auto b = key.find_first_not_of(" \t\r\n"), e = key.find_last_not_of(" \t\r\n");
  key = b == std::string::npos ? "" : key.substr(b, e - b + 1);
  auto sub = Runner->SubmitWith(op, *params, who, *timeout, key);
  if (!sub) return WriteError(w, sub.error());
  const std::string id = sub->task.ID;
  if (sub->replayed) w.Header().Set("Idempotent-Replay", "true");
  say(base::Sprintf("kelvctl: task %s: %s by %s\n", id, op.Name, who));
  if (wait->ns > 0) {
    auto t = Store->Wait(id, *wait);
    if (t && t->Terminal()) {
      if (t->State == task::Failed) {
        opreg::Failure f = t->Error ? *t->Error : make_failure("internal", "task failed");
        return WriteErrorStatus(w, StatusOfCode(f.Code), f, id);
      }
      std::map<std::string, base::Any> body{{"result", t->Result}, {"task", base::Any::Of(*t)}};
      return WriteJSONOf(w, 200, body);
    }
  }
  auto now = Store->Get(id);
  std::string st = now ? now->State : task::Pending;
  std::map<std::string, base::Any> body{{"state", base::Any::Of(st)}, {"task", base::Any::Of(id)}};
  if (st == task::Pending)
    if (auto h = Runner->Holder(); h && h->Task != id) body["blocked_by"] = base::Any::Of(*h);
  WriteJSONOf(w, 202, body);
}

base::Result<std::unique_ptr<http::Router>> Handler::Mux() const {
  auto router = std::make_unique<http::Router>();
  Claims claims;
  for (const opreg::Op* op : opreg::Ops()) {
    std::string route = op->Method + " " + op->Path;
    if (auto it = claims.find(route); it != claims.end())
      return base::Fail(base::Errorf("route %q is claimed by both %s and %s", route, it->second, op->Name));
    claims[route] = op->Name;
    if (auto e = router->Handle(op->Method, op->Path,
                                [this, op](http::Request& r, http::ResponseWriter& w) { serveOp(*op, r, w); }))
      return base::Fail(e);
  }
  if (auto e = mountTasks(*router, claims)) return base::Fail(e);
  if (MountStreams)
    if (auto e = MountStreams(*router, claims)) return base::Fail(e);
  return router;
}

}  // namespace kelvra::api
