/*
 * Serves operation calls and task lookups to local accounts over a unix socket. userServe builds
 * the task store, the runner and a LocalServer, then blocks in Serve until a stop signal or an
 * error ends it. Accepted connections pass through identifyingListener, which leaves a peer in the
 * stream's Transport; call and taskState read it back with peerFrom and answer 403 when there is
 * none. A call is parsed, its operation looked up, the role checked, unknown parameters rejected,
 * then scoped, bound and finally run or submitted. Scoping has to come before binding, because
 * scopeParams edits the texts that Bind reads.
 */
#include "usersock/server.hpp"

#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <thread>

#include "api/failures.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "cli/params.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "state/scope.hpp"
#include "state/tables.hpp"
#include "sys/account.hpp"
#include "base/files.hpp"
#include "sys/host.hpp"
#include "base/oserror.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"

namespace kelvra::usersock {

namespace {

// 1 << 20 is 1048576, so call reads a body of up to 1 MiB.
constexpr size_t kMaxBody = 1 << 20;
// Connections at once, in all and per peer user id: enough for every
// account's tools, and far below the descriptors the process has.
constexpr int kMaxConns = 512;
// At 32 connections a user, it takes 16 users at their limit to fill the 512 allowed in all.
constexpr int kMaxConnsPerUser = 32;
const char* const kNoIdentity = "this socket is for hosting accounts on this node";
const char* const kUsage = "usage:\n  kelvctl user serve [--socket <path>]    Serve the account API (kelvra-userd.service)";

// Writes straight to descriptor 2 and drops the result, so a log line that cannot be written does
// not fail the request that caused it.
void say(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

// Builds the body for WriteErrorStatus, where the caller picks the HTTP status; errors sent
// through WriteError are made with opreg::Fail instead.
opreg::Failure failure(std::string code, std::string field, std::string message) {
  opreg::Failure f;
  f.Code = std::move(code);
  f.Field = std::move(field);
  f.Message = std::move(message);
  return f;
}

// A connection with its identity riding in the peer's Transport.
class identifiedStream : public http::Stream {
 public:
  identifiedStream(std::shared_ptr<http::Stream> s, std::optional<peer> who) : s_(std::move(s)), peer_(s_->Peer()) {
    // The copy keeps the wrapped stream's credentials, but its Transport is cleared first, so an
    // unidentified connection cannot carry over a value that was already there.
    peer_.Transport.reset();
    if (who) peer_.Transport = *who;
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  base::Error Write(std::string_view data) override { return s_->Write(data); }
  void CloseWrite() override { s_->CloseWrite(); }
  void Interrupt() override { s_->Interrupt(); }
  void Close() override { s_->Close(); }
  void Abort() override { s_->Abort(); }
  void SetReadTimeout(base::Duration d) override { s_->SetReadTimeout(d); }
  void SetWriteTimeout(base::Duration d) override { s_->SetWriteTimeout(d); }
  std::optional<size_t> Unsent() const override { return s_->Unsent(); }
  const http::Peer& Peer() const override { return peer_; }

 private:
  std::shared_ptr<http::Stream> s_;
  http::Peer peer_;
};

// Identifies every accepted connection once; a failure leaves it without
// identity and is shown to nobody.
class identifyingListener : public http::Listener {
 public:
  identifyingListener(http::Listener& ln, IdentifyFn identify) : ln_(ln), identify_(std::move(identify)) {}
  base::Result<std::shared_ptr<http::Stream>> Accept() override {
    auto c = ln_.Accept();
    if (!c) return c;
    auto who = peerOf(**c, identify_);
    // Accept still succeeds when identification fails. The empty peer travels with the connection
    // and the handlers refuse each of its requests, so the client gets a 403 it can read.
    std::optional<peer> p;
    if (who) p = *who;
    return std::shared_ptr<http::Stream>(std::make_shared<identifiedStream>(*c, std::move(p)));
  }
  void Close() override { ln_.Close(); }
  std::string Addr() const override { return ln_.Addr(); }

 private:
  // Held by reference: the wrapped listener must outlive this object. In Serve it is the server's
  // own ln_.
  http::Listener& ln_;
  IdentifyFn identify_;
};

// "/run/a.sock" gives "/run", "/a.sock" gives "/" and a bare "a.sock" gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes a socket left at `path` by an earlier run; anything else there is
// an error, never removed.
base::Error clearSocket(const std::string& path) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at the path is judged as a link and refused,
  // even when it points to a socket. A failing lstat counts as nothing to clear, and Serve goes on
  // to listen.
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  if (!S_ISSOCK(st.st_mode))
    return base::Errorf("%s exists and is not a socket; refusing to replace it", path);
  (void)::unlink(path.c_str());
  return nullptr;
}

}  // namespace

// ---- identity ----

base::Result<Identity> identifyAccountPeer(uid_t uid) {
  // The empty role is what marks root later: call skips the scope step for it and taskState lets
  // it read tasks of other actors.
  if (uid == 0) return Identity{"root", ""};
  auto name = sys::userName(uid);
  if (!name) return base::Fail(name.error());
  // The name keys a file and becomes the actor: check it before any load.
  if (name->empty() || !RE2::FullMatch(*name, state::Patterns().Username) || !state::LoadAccount(*name))
    return base::Fail(base::Errorf("%s is not a hosting account on this node", *name));
  // The "user:" prefix is what scopeParams tests and what ActorUser takes the name from, so both
  // ends must keep the same form: alice becomes "user:alice".
  return Identity{"user:" + *name, "user"};
}

base::Result<peer> peerOf(const http::Stream& conn, const IdentifyFn& identify) {
  const auto& cred = conn.Peer().Credentials;
  // Identification rests on the credentials attached to the connection, not on anything the client
  // sends in a request.
  if (!cred) return base::Fail(base::New("not a unix connection"));
  auto id = identify(cred->UID);
  if (!id) return base::Fail(id.error());
  return peer{cred->UID, id->Actor, id->Role};
}

const peer* peerFrom(const http::Request& r) {
  if (!r.peer) return nullptr;
  // The pointer form of any_cast yields null instead of throwing when Transport is empty or holds
  // another type. The result points into the request's peer, so it must not be kept longer than
  // that.
  return std::any_cast<peer>(&r.peer->Transport);
}

base::Error scopeParams(const std::string& actor, const opreg::Op& op, cli::Values& params, cli::Given& given) {
  // ActorUser is empty both for root and for a malformed account actor. This check separates them;
  // without it "user:" or "user:../x" would reach the next return and pass unscoped, like root.
  if (actor.starts_with("user:") && state::ActorUser(actor).empty())
    return opreg::Fail("forbidden", "", kNoIdentity);
  const std::string user = state::ActorUser(actor);
  if (user.empty()) return nullptr;
  auto fields = op.Fields();
  if (!fields) return fields.error();
  // The kind counts as well as the name: a field called account that is not a string gets no
  // account name filled in.
  bool takes_account = std::any_of(fields->begin(), fields->end(), [](const opreg::Field& f) {
    return f.Name == "account" && f.Kind == base::Kind::String;
  });
  auto it = params.find("account");
  // After trimming, " alice " is checked as "alice", and a blank text is the same as no name at
  // all.
  std::string named(it == params.end() ? "" : base::ascii::TrimSpace(it->second));
  if (!named.empty() && !RE2::FullMatch(named, state::Patterns().Username))
    return opreg::Fail("forbidden", "account", base::Sprintf("account %q is not yours", named));
  // This runs before takes_account is looked at, so a given name is checked even for an operation
  // without such a field.
  if (auto e = state::ScopeParams(actor, {{"account", named}})) return e;
  if (!takes_account) return nullptr;
  // Never "everyone": what the handler sees is the account it may act on.
  params["account"] = named.empty() ? user : named;
  // Bind takes the values together with the set of given names, so an account filled in here is
  // entered in both.
  given.insert("account");
  return nullptr;
}

// ---- the server ----

base::Result<std::unique_ptr<LocalServer>> NewLocalServer(LocalServerConfig cfg, api::Handler handler) {
  if (cfg.Path.empty()) return base::Fail(base::New("the account API needs a socket path"));
  if (!cfg.Identify) return base::Fail(base::New("the account API needs an identity resolver"));
  // The constructor is private and this function is its friend, so make_unique could not reach it.
  std::unique_ptr<LocalServer> s(new LocalServer());
  s->cfg_ = std::move(cfg);
  s->handler_ = std::move(handler);
  s->router_ = std::make_unique<http::Router>();
  // The routes keep this raw pointer. It stays valid while the unique_ptr changes hands, since the
  // object itself does not move, and the router is owned by the same object.
  LocalServer* self = s.get();
  if (auto e = s->router_->Handle("POST", "/call", [self](http::Request& r, http::ResponseWriter& w) { self->call(r, w); }))
    return base::Fail(e);
  if (auto e = s->router_->Handle("GET", "/task/{id}",
                                  [self](http::Request& r, http::ResponseWriter& w) { self->taskState(r, w); }))
    return base::Fail(e);
  http::ConnOptions opts;
  opts.ReadHeaderTimeout = base::Duration(10 * base::Duration::Second);
  opts.IdleTimeout = base::Duration(120 * base::Duration::Second);
  // A call is a small JSON body sent at once: the whole request is read
  // within 30 s.
  opts.RequestTimeout = base::Duration(30 * base::Duration::Second);
  s->http_ = std::make_unique<http::Server>(s->router_->AsHandler(), opts,
                                            http::Limits{.MaxConns = kMaxConns, .MaxPerPeer = kMaxConnsPerUser});
  return s;
}

LocalServer::~LocalServer() = default;

base::Error LocalServer::Serve() {
  const std::string& path = cfg_.Path;
  if (auto e = base::MkdirAll(dirOf(path), 0755)) return e;
  // Binding a unix socket to a path that already exists fails, so a leftover from an earlier run
  // must go before ListenUnix.
  if (auto e = clearSocket(path)) return e;
  auto ln = http::ListenUnix(path);
  if (!ln) return ln.error();
  // The mode is set explicitly because the umask applies to a newly created socket file. It lets
  // every local user connect; who may do what is decided by identity, request by request.
  if (::chmod(path.c_str(), 0666) != 0) {
    // Saved first, since Close may overwrite errno before the message is built.
    int err = errno;
    (*ln)->Close();
    return base::Errorf("chmod %s: %w", path, base::Errno(err));
  }
  ln_ = std::move(*ln);
  say(base::Sprintf("kelvctl: account API listening on %s\n", path));
  // A local is enough here: http_->Serve blocks, so the wrapper lives for as long as connections
  // are accepted through it.
  identifyingListener wrapped(*ln_, cfg_.Identify);
  return http_->Serve(wrapped);
}

base::Error LocalServer::Shutdown(const base::Context& ctx) {
  // The runner drains while the HTTP server is still up. This wait has its own 30 s limit and does
  // not look at ctx.
  if (handler_.Runner) handler_.Runner->Drain(base::Duration(30 * base::Duration::Second));
  base::Error e = http_->Shutdown(ctx);
  struct stat st{};
  // The type is checked again, so a file of another kind that has since taken the path is left
  // alone.
  if (::lstat(cfg_.Path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(cfg_.Path.c_str());
  return e;
}

void LocalServer::call(http::Request& r, http::ResponseWriter& w) const {
  const peer* who = peerFrom(r);
  if (!who) return api::WriteErrorStatus(w, 403, failure("forbidden", "", kNoIdentity));

  auto body = r.ReadBodyUpTo(kMaxBody);
  // A failed read and a failed parse both end up as the error of obj. A body that parses without
  // yielding an object is reported as "EOF" below.
  base::Result<std::optional<base::Node>> obj =
      body ? api::bodyObject(*body) : base::Result<std::optional<base::Node>>(base::Fail(body.error()));
  const base::Node* op_node = nullptr;
  const base::Node* params = nullptr;
  base::Error bad;
  if (!obj) bad = obj.error();
  else if (!*obj) bad = base::New("EOF");
  else {
    op_node = (*obj)->Find("op");
    params = (*obj)->Find("params");
    // An explicit null passes both kind checks, and {"params":null} is later handled like a call
    // without params.
    if (op_node && !op_node->IsNull() && op_node->kind != base::Node::Kind::String)
      bad = base::New("json: cannot unmarshal into Go struct field localCall.op of type string");
    else if (params && !params->IsNull() && params->kind != base::Node::Kind::Map)
      bad = base::New("json: cannot unmarshal into Go struct field localCall.params of type map[string]interface {}");
  }
  if (bad) return api::WriteError(w, opreg::Fail("malformed_request", "", base::Sprintf("cannot read the request: %v", bad)));

  std::string name = op_node ? op_node->text : "";
  const opreg::Op* op = opreg::Lookup(name);
  // The name comes from the body and may be almost as long as the body limit, so Clip shortens it
  // before it is echoed.
  if (!op) return api::WriteError(w, opreg::Fail("not_found", "op", base::Sprintf("no operation named %q", opreg::Clip(name))));
  if (!op->AllowsRole(who->Role))
    return api::WriteErrorStatus(
        w, 403, failure("role_forbidden", "", base::Sprintf("%s is not something a hosting account may do", op->Name)));

  cli::Values values;
  cli::Given given;
  if (params && !params->IsNull()) {
    for (auto& [key, value] : params->members) {
      // A null is skipped before it enters given, so {"account":null} counts as absent and
      // scopeParams fills in the caller's own account.
      if (value.IsNull()) continue;
      auto text = api::scalar(key, value);
      if (!text) return api::WriteError(w, text.error());
      values[key] = *text;
      given.insert(key);
    }
  }
  // Checks the names the caller sent, before scopeParams can add one of its own.
  if (auto e = api::rejectUnknown(*op, given)) return api::WriteError(w, e);
  if (who->Role == "user" && cfg_.Scope) {
    // The scope error supplies the body, but the status is 403 whatever StatusFor would have
    // chosen.
    if (auto e = cfg_.Scope(who->Actor, *op, values, given)) return api::WriteErrorStatus(w, 403, api::StatusFor(e).second);
  }
  auto bound = cli::Bind(*op, values, given);
  if (!bound) return api::WriteError(w, bound.error());

  if (op->Mutates) {
    if (auto e = handler_.checkCapability(*op)) return api::WriteErrorStatus(w, 403, api::StatusFor(e).second);
    if (!handler_.Runner)
      return api::WriteErrorStatus(w, 501, failure("not_implemented", "", "this server does not run tasks"));
    // The task is submitted under the caller's actor; taskState compares that actor with whoever
    // asks for the task later.
    auto sub = handler_.Runner->SubmitWith(*op, *bound, who->Actor, base::Duration(), "");
    if (!sub) return api::WriteError(w, sub.error());
    say(base::Sprintf("kelvctl: task %s: %s by %s\n", sub->task.ID, op->Name, who->Actor));
    std::map<std::string, base::Any> answer{{"state", base::Any::Of(std::string(task::Pending))},
                                            {"task", base::Any::Of(sub->task.ID)}};
    // 202 says the work is accepted, not done: the caller follows it with GET /task/{id}.
    return api::WriteJSONOf(w, 202, answer);
  }
  opreg::Ctx ctx;
  ctx.Actor = who->Actor;
  // A read runs right here on the connection's thread and leaves no task behind.
  auto result = op->Invoke(ctx, *bound);
  if (!result) return api::WriteError(w, result.error());
  std::map<std::string, base::Any> answer{{"result", *result}};
  api::WriteJSONOf(w, 200, answer);
}

void LocalServer::taskState(http::Request& r, http::ResponseWriter& w) const {
  const peer* who = peerFrom(r);
  if (!who) return api::WriteErrorStatus(w, 403, failure("forbidden", "", kNoIdentity));
  std::string id = r.PathValue("id");
  // Without a store the lookup ends as "not found", the same answer as for an unknown id.
  std::optional<task::Task> t = handler_.Store ? handler_.Store->Get(id) : std::nullopt;
  if (!t) return api::WriteError(w, opreg::Fail("not_found", "task", base::Sprintf("no task %q", id)));
  if (!who->Role.empty() && t->Actor != who->Actor)
    return api::WriteErrorStatus(w, 403, failure("forbidden", "", "that task belongs to somebody else"));
  if (auto since = base::ParseInt(r.Query.Get("since"))) {
    std::vector<task::LogLine> kept;
    for (auto& line : t->Log)
      if (line.N > *since) kept.push_back(line);
    t->Log = std::move(kept);
  }
  std::map<std::string, base::Any> answer{{"task", base::Any::Of(std::move(*t))}};
  api::WriteJSONOf(w, 200, answer);
}

// ---- the command ----

base::Error cmdUser(const std::vector<std::string>& args) {
  if (args.empty()) return base::New(kUsage);
  if (args[0] == "serve") return userServe({args.begin() + 1, args.end()});
  return base::Errorf("unknown subcommand: user %s\n\n%s", args[0], std::string(kUsage));
}

base::Error userServe(const std::vector<std::string>& args) {
  std::string path = paths::Run() + "/user.sock";
  // The bound keeps args[i + 1] in range. When the option is repeated the last value wins.
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--socket") path = args[i + 1];
  if (auto e = sys::RequireRoot()) return e;
  http::IgnoreSIGPIPE();
  http::BoundHeapArenas();

  // Block the stop signals before any thread starts, so one thread takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  task::StoreOptions so;
  so.PruneIdempotency = false;  // the agent's store prunes idempotency records
  auto store = task::NewStore(paths::Tasks(), so);
  if (!store) return store.error();
  // Declared after the store it refers to, so it is destroyed before it.
  task::Runner runner(**store, {.Party = state::ShareParty});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Detached because sigwait may never return, for instance when Serve fails without a signal, and
  // a join would then hang. It captures copies, so it needs nothing from this stack frame.
  std::thread([stop, cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  }).detach();
  runner.Start(ctx);

  api::Handler handler;
  handler.Store = store->get();
  handler.Runner = &runner;
  handler.NodeRoles = [] {
    auto node = state::LoadNode();
    // A node record that cannot be loaded counts as a node without roles.
    return node ? node->Roles : std::vector<std::string>{};
  };
  LocalServerConfig cfg{path, identifyAccountPeer, scopeParams};
  auto srv = NewLocalServer(std::move(cfg), std::move(handler));
  if (!srv) return srv.error();

  // Tells the stopper why it was woken. It must be set before cancel below; otherwise the stopper
  // could start a Shutdown for a server that never came up.
  std::atomic<bool> failed{false};
  LocalServer* s = srv->get();
  std::thread stopper([&, s, c = ctx] {
    (void)c.Wait();
    if (failed) return;
    // The deadline starts before Shutdown drains the runner, so a drain of 20 s leaves about 10 s
    // for stopping HTTP.
    auto [deadline, done] = base::WithTimeout(base::Context::Background(), base::Duration(30 * base::Duration::Second));
    (void)s->Shutdown(deadline);
    done();
  });
  base::Error e = s->Serve();
  if (e) {
    failed = true;
    cancel();
  }
  // Serve can return while Shutdown is still removing the socket file, so the server must stay
  // alive until the stopper is done. Destroying a thread that was not joined would also end the
  // process.
  stopper.join();
  return e;
}

}  // namespace kelvra::usersock
