#include <charconv>
#include <unistd.h>

#include "api/failures.hpp"
#include "api/handler.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"

namespace kelvra::api {

namespace {

std::string stateList() {
  std::string out;
  for (auto& s : task::States) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// A decimal integer of at least 0 (Go's Atoi: an optional sign); none otherwise.
std::optional<int64_t> count(const std::string& v) {
  std::string_view s = v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

void invalid(http::ResponseWriter& w, const std::string& field, const std::string& message) {
  opreg::Failure f;
  f.Code = "invalid_parameter";
  f.Field = field;
  f.Message = message;
  WriteErrorStatus(w, 422, f);
}

void no_task(http::ResponseWriter& w, const std::string& id) {
  opreg::Failure f;
  f.Code = "task_not_found";
  f.Field = "id";
  f.Message = base::Sprintf("task %q does not exist", opreg::Clip(id));
  WriteErrorStatus(w, 404, f);
}

}  // namespace

base::Error Handler::mountTasks(http::Router& router, Claims& claims) const {
  struct Route {
    const char* method;
    const char* path;
    void (Handler::*fn)(http::Request&, http::ResponseWriter&) const;
  } routes[] = {
      {"GET", "/v1/tasks", &Handler::listTasks},
      {"GET", "/v1/tasks/{id}", &Handler::getTask},
      {"GET", "/v1/tasks/{id}/log", &Handler::taskLog},
      {"POST", "/v1/tasks/{id}/cancel", &Handler::cancelTask},
  };
  for (auto& rt : routes) {
    std::string text = std::string(rt.method) + " " + rt.path;
    if (auto it = claims.find(text); it != claims.end())
      return base::Errorf("route %q is claimed by both %s and the task endpoints", text, it->second);
    claims[text] = "tasks";
    auto fn = rt.fn;
    if (auto e = router.Handle(rt.method, rt.path, [this, fn](http::Request& r, http::ResponseWriter& w) { (this->*fn)(r, w); }))
      return e;
  }
  return nullptr;
}

void Handler::listTasks(http::Request& r, http::ResponseWriter& w) const {
  std::string state = r.Query.Get("state");
  if (!state.empty() && std::find(task::States.begin(), task::States.end(), state) == task::States.end())
    return invalid(w, "state", base::Sprintf("state %q is not one of %s", opreg::Clip(state), stateList()));
  std::string lim = r.Query.Get("limit");
  int64_t limit = 0;
  if (!lim.empty()) {
    auto n = count(lim);
    if (!n) return invalid(w, "limit", base::Sprintf("limit %q is not a number", opreg::Clip(lim)));
    limit = *n;
  }
  std::vector<task::Task> tasks;
  if (Store) tasks = Store->List(state, int(std::min<int64_t>(limit, INT32_MAX)));
  std::map<std::string, base::Any> body{{"tasks", base::Any::Of(std::move(tasks))}};
  WriteJSONOf(w, 200, body);
}

void Handler::getTask(http::Request& r, http::ResponseWriter& w) const {
  std::string id = r.PathValue("id");
  auto t = Store ? Store->Get(id) : std::nullopt;
  if (!t) return no_task(w, id);
  WriteJSONOf(w, 200, *t);
}

void Handler::taskLog(http::Request& r, http::ResponseWriter& w) const {
  std::string id = r.PathValue("id");
  auto t = Store ? Store->Get(id) : std::nullopt;
  if (!t) return no_task(w, id);
  std::string since_text = r.Query.Get("since");
  int64_t since = 0;
  if (!since_text.empty()) {
    auto n = count(since_text);
    if (!n) return invalid(w, "since", base::Sprintf("since %q is not a line number", opreg::Clip(since_text)));
    since = *n;
  }
  std::vector<task::LogLine> lines;
  for (auto& l : t->Log)
    if (l.N > since) lines.push_back(l);
  int64_t last = t->Log.empty() ? 0 : t->Log.back().N;
  std::map<std::string, base::Any> body{{"last", base::Any::Of(last)},
                                        {"lines", base::Any::Of(std::move(lines))},
                                        {"state", base::Any::Of(t->State)},
                                        {"task", base::Any::Of(id)}};
  WriteJSONOf(w, 200, body);
}

void Handler::cancelTask(http::Request& r, http::ResponseWriter& w) const {
  opreg::Failure f;
  if (shuttingDown()) {
    f.Code = "shutting_down";
    f.Message = "the agent is shutting down";
    return WriteErrorStatus(w, 503, f);
  }
  if (!Runner) {
    f.Code = "not_implemented";
    f.Message = "this agent does not run tasks, so there is nothing to cancel";
    return WriteErrorStatus(w, 501, f);
  }
  std::string id = r.PathValue("id");
  if (!Store || !Store->Get(id)) return no_task(w, id);
  std::string who = actor(r);
  auto outcome = Runner->Cancel(id, who);
  if (!outcome) return WriteError(w, outcome.error());
  auto t = Store->Get(id);
  std::string line = base::Sprintf("kelvctl: task %s: cancel %s by %s\n", id, *outcome, who);
  (void)!::write(2, line.data(), line.size());
  std::map<std::string, base::Any> body{{"outcome", base::Any::Of(*outcome)}};
  if (t) body["task"] = base::Any::Of(*t);
  WriteJSONOf(w, 200, body);
}

}  // namespace kelvra::api
