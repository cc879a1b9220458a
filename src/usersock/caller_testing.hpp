// Tests only: the account socket's server with a task runner, called as
// an actor ("root" or "user:<account>") the way the socket names its peers.
// A mutation is waited for and its task returned.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"
#include "usersock/server.hpp"

namespace kelvra::usersock::testing {

class SocketCaller {
 public:
  SocketCaller() {
    task::StoreOptions so;
    so.PruneIdempotency = false;
    store_ = std::move(*task::NewStore(paths::At("/var/lib/kelvra/tasks"), so));
    runner_ = std::make_unique<task::Runner>(*store_);
    runner_->Start(cc_.first);
    api::Handler h;
    h.Store = store_.get();
    h.Runner = runner_.get();
    srv_ = std::move(*usersock::NewLocalServer(
        {paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer, usersock::scopeParams}, h));
  }
  ~SocketCaller() {
    cc_.second();
    runner_.reset();
  }
  std::pair<int, std::string> call(const std::string& actor, const std::string& op, const std::string& params) {
    usersock::peer who{actor == "root" ? 0u : 1001u, actor, actor == "root" ? "" : "user"};
    auto [status, out] = ask("POST", "/call", R"({"op":")" + op + R"(","params":)" + params + R"(,"wait":true})", who);
    if (status != 202) return {status, out};
    const std::string id = base::ParseJSON(out)->Find("task")->text;
    store_->Wait(id, base::Duration(10 * base::Duration::Second));
    return ask("GET", "/task/" + id, "", who);
  }

 private:
  std::pair<int, std::string> ask(const std::string& method, const std::string& target, const std::string& body,
                                  const usersock::peer& who) {
    http::Peer p;
    p.Transport = who;
    const std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string out =
        http::RoundTrip([this](http::Request& r, http::ResponseWriter& w) { srv_->serve(r, w); }, raw, p);
    const size_t at = out.find("\r\n\r\n");
    return {std::atoi(out.substr(9, 3).c_str()), at == std::string::npos ? "" : out.substr(at + 4)};
  }
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  std::unique_ptr<task::Store> store_;
  std::unique_ptr<task::Runner> runner_;
  std::unique_ptr<usersock::LocalServer> srv_;
};

}  // namespace kelvra::usersock::testing
