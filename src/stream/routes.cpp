#include "stream/routes.hpp"

#include <unistd.h>

#include <map>

#include "api/failures.hpp"
#include "base/fmt.hpp"
#include "base/record.hpp"
#include "base/strconv.hpp"
#include "http/client.hpp"
#include "opreg/failure.hpp"

namespace kelvra::stream {

namespace {

void say(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

// A switch is on only for the exact text "true".
bool on(const http::Request& r, std::string_view key) { return r.Query.Get(key) == "true"; }

using Route = void (*)(const api::Handler&, const Streams&, http::Request&, http::ResponseWriter&);

// The common start of every route: the service is there and the agent is
// not draining; false when the request was answered.
bool admit(const api::Handler& h, bool present, std::string_view absent, http::ResponseWriter& w) {
  if (!present) {
    api::WriteError(w, opreg::Fail("not_implemented", "", std::string(absent)));
    return false;
  }
  if (h.shuttingDown()) {
    api::WriteError(w, opreg::Fail("shutting_down", "", "the agent is shutting down"));
    return false;
  }
  return true;
}

constexpr std::string_view kNoFiles = "this node serves no file transfers";

// Takes the connection over and sends the stream head; null when the
// request was answered or the connection is gone.
std::shared_ptr<http::Stream> takeOver(const Streams& s, http::Request& r, http::ResponseWriter& w,
                                       std::string_view kind) {
  std::shared_ptr<http::Stream> conn;
  if (r.Major == 1) conn = w.Hijack();
  if (!conn) {
    api::WriteError(w, opreg::Fail("stream_unsupported", "",
                                   base::Sprintf("a %s needs an HTTP/1.1 connection this one cannot provide", kind)));
    return nullptr;
  }
  conn->SetReadTimeout(base::Duration(0));
  if (s.TakeOver) s.TakeOver(r, *conn);
  if (conn->Write(StreamHead)) {
    conn->Close();
    return nullptr;
  }
  return conn;
}

void download(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w) {
  if (!admit(h, s.Transfer != nullptr, kNoFiles, w)) return;
  TransferRequest req{.Account = r.PathValue("account"),
                      .Path = r.Query.Get("path"),
                      .Actor = h.actor(r),
                      .MoveStaging = on(r, "move")};
  bool started = false;
  auto start = [&](const TransferMeta& m) {
    if (started) return;
    started = true;
    auto& hd = w.Header();
    hd.Set("Content-Type", "application/octet-stream");
    hd.Set("X-Kelvra-Content-Type", m.ContentType);
    hd.Set("Content-Disposition", "attachment; filename*=UTF-8''" + urlEscapeFilename(m.Name));
    if (m.Size > 0) hd.Set("Content-Length", std::to_string(m.Size));
    hd.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
  };
  auto sink = [&](std::string_view data) { return w.Write(data); };
  base::Error err = s.Transfer->Download(s.Ctx, req, start, sink);
  if (!err) return;
  if (!started) {
    api::WriteError(w, err);
    return;
  }
  say(base::Sprintf("kelvctl: download of %s for %s failed mid-stream: %v\n", req.Path, req.Account, err));
  w.Cut();
}

void upload(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w) {
  if (!admit(h, s.Transfer != nullptr, kNoFiles, w)) return;
  TransferRequest req{.Account = r.PathValue("account"),
                      .Path = r.Query.Get("path"),
                      .Overwrite = on(r, "overwrite"),
                      .Actor = h.actor(r),
                      .Final = on(r, "final"),
                      .MoveStaging = on(r, "move")};
  if (std::string off = r.Query.Get("offset"); !off.empty()) {
    auto n = base::ParseInt(off, 64);
    if (!n || *n < 0) {
      api::WriteError(w, opreg::Fail("invalid_parameter", "offset", base::Sprintf("offset is a byte count, not %q", off)));
      return;
    }
    req.Offset = *n;
  }
  auto meta = s.Transfer->Upload(s.Ctx, req, [&r](char* b, size_t n) { return r.ReadBody(b, n); });
  if (!meta) {
    api::WriteError(w, meta.error());
    return;
  }
  if (!req.Offset || meta->Complete)
    say(base::Sprintf("kelvctl: %s uploaded %s to %s (%d bytes)\n", req.Actor, req.Path, req.Account, meta->Size));
  else
    say(base::Sprintf("kelvctl: %s sent a piece of %s to %s (%d bytes so far)\n", req.Actor, req.Path, req.Account,
                      meta->Offset));
  std::map<std::string, base::Any> body{
      {"account", base::Any::Of(req.Account)}, {"complete", base::Any::Of(meta->Complete)},
      {"mode", base::Any::Of(meta->Mode)},     {"offset", base::Any::Of(meta->Offset)},
      {"path", base::Any::Of(req.Path)},       {"size", base::Any::Of(meta->Size)}};
  api::WriteJSONOf(w, 200, body);
}

void uploadOffset(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w) {
  if (!admit(h, s.Transfer != nullptr, kNoFiles, w)) return;
  TransferRequest req{.Account = r.PathValue("account"), .Path = r.Query.Get("path"), .Actor = h.actor(r)};
  auto meta = s.Transfer->UploadOffset(s.Ctx, req);
  if (!meta) {
    api::WriteError(w, meta.error());
    return;
  }
  std::map<std::string, base::Any> body{{"account", base::Any::Of(req.Account)},
                                        {"complete", base::Any::Of(meta->Complete)},
                                        {"offset", base::Any::Of(meta->Offset)},
                                        {"path", base::Any::Of(req.Path)},
                                        {"size", base::Any::Of(meta->Size)}};
  api::WriteJSONOf(w, 200, body);
}

void stageMigrationUpload(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w) {
  if (!admit(h, s.Migration != nullptr, "this node stages no migration backups", w)) return;
  std::string name = r.Query.Get("name"), actor = h.actor(r);
  auto up = s.Migration->StageUpload(s.Ctx, name, actor, [&r](char* b, size_t n) { return r.ReadBody(b, n); });
  if (!up) {
    api::WriteError(w, up.error());
    return;
  }
  say(base::Sprintf("kelvctl: %s staged migration backup %s (%s, %d bytes)\n", actor, up->ID, up->Name, up->Size));
  std::map<std::string, base::Any> body{{"id", base::Any::Of(up->ID)},
                                        {"name", base::Any::Of(up->Name)},
                                        {"sha256", base::Any::Of(up->SHA256)},
                                        {"size", base::Any::Of(up->Size)}};
  api::WriteJSONOf(w, 200, body);
}

void shell(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w, bool of_account) {
  if (!admit(h, s.Shell != nullptr, "this node serves no shell sessions", w)) return;
  ShellRequest req{.Account = of_account ? r.PathValue("account") : "",
                   .Actor = h.actor(r),
                   .Cols = countParam(r.Query.Get("cols"), 80),
                   .Rows = countParam(r.Query.Get("rows"), 24)};
  auto conn = takeOver(s, r, w, "shell session");
  if (!conn) return;
  std::string place = of_account ? "account " + req.Account : "the node";
  say(base::Sprintf("kelvctl: shell session on %s opened by %s\n", place, req.Actor));
  base::Error err = s.Shell->Attach(s.Ctx, req, *conn);
  say(base::Sprintf("kelvctl: shell session on %s by %s closed (%v)\n", place, req.Actor, err));
  conn->Close();
}

void nodeShell(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w) {
  shell(h, s, r, w, false);
}
void accountShell(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w) {
  shell(h, s, r, w, true);
}

void followLog(const api::Handler& h, const Streams& s, http::Request& r, http::ResponseWriter& w) {
  if (!admit(h, s.Logs != nullptr, "this node serves no log streams", w)) return;
  const auto& q = r.Query;
  LogRequest req{.Source = q.Get("source"),
                 .Domain = q.Get("domain"),
                 .Account = q.Get("account"),
                 .Unit = q.Get("unit"),
                 .Task = q.Get("task"),
                 .Level = q.Get("level"),
                 .Grep = q.Get("grep"),
                 .Since = q.Get("since"),
                 .Until = q.Get("until"),
                 .Lines = countParam(q.Get("lines"), 0),
                 .Actor = h.actor(r)};
  auto conn = takeOver(s, r, w, "log stream");
  if (!conn) return;
  std::string what = "node";
  for (const std::string* v : {&req.Domain, &req.Account, &req.Unit, &req.Task})
    if (!v->empty()) {
      what = *v;
      break;
    }
  say(base::Sprintf("kelvctl: %s follows the %s log (%s)\n", req.Actor, req.Source, what));
  base::Error err = s.Logs->Follow(s.Ctx, req, *conn);
  say(base::Sprintf("kelvctl: %s stopped following the %s log (%v)\n", req.Actor, req.Source, err));
  conn->Close();
}

struct Entry {
  const char* method;
  const char* path;
  Route route;
};
constexpr Entry kRoutes[] = {
    {"GET", "/v1/files/{account}/download", download},
    {"POST", "/v1/files/{account}/upload", upload},
    {"GET", "/v1/files/{account}/upload", uploadOffset},
    {"POST", "/v1/import/uploads", stageMigrationUpload},
    {"POST", "/v1/shell", nodeShell},
    {"POST", "/v1/shell/{account}", accountShell},
    {"GET", "/v1/logs/follow", followLog},
};

}  // namespace

base::Error mountStreams(const api::Handler* h, std::shared_ptr<const Streams> s, http::Router& router,
                         api::Claims& claims) {
  for (const Entry& e : kRoutes) {
    std::string key = std::string(e.method) + " " + e.path;
    if (auto it = claims.find(key); it != claims.end())
      return base::Errorf("route %q is claimed by both %s and the stream endpoints", key, it->second);
    claims[key] = "streams";
    Route route = e.route;
    if (auto err = router.Handle(e.method, e.path,
                                 [h, s, route](http::Request& r, http::ResponseWriter& w) { route(*h, *s, r, w); }))
      return err;
  }
  return nullptr;
}

std::function<base::Error(http::Router&, api::Claims&)> Mount(const api::Handler* h, Streams s) {
  auto shared = std::make_shared<const Streams>(std::move(s));
  return [h, shared](http::Router& router, api::Claims& claims) { return mountStreams(h, shared, router, claims); };
}

std::string urlEscapeFilename(std::string_view name) {
  std::string out = http::EscapePathSegment(name);
  return out.empty() ? "download" : out;
}

int countParam(std::string_view v, int def) {
  if (v.empty()) return def;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return def;
    n = n * 10 + (c - '0');
    if (n > 10000) return def;
  }
  return n > 0 ? n : def;
}

}  // namespace kelvra::stream
