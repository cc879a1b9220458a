// The agent's routes: one per registered operation, the task routes, and
// (mounted by the stream module) the stream routes, all on one router.
//
// `Handler` is the state every route shares; the agent fills it before the
// router is built and it is only read afterwards, so requests need no lock.
// A read runs at once in the request's thread; a mutation passes the role
// gate, the query controls `wait`, `timeout` and `if_busy` and the busy check,
// then becomes a task of the runner (with `Idempotency-Key` replay).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/node.hpp"
#include "base/time.hpp"
#include "cli/stdin.hpp"
#include "http/router.hpp"
#include "nodelock/holder.hpp"
#include "opreg/op.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"

namespace kelvra::api {

// Route text ("METHOD PATH") to the owner that claimed it.
using Claims = std::map<std::string, std::string>;

struct Handler {
  task::Store* Store = nullptr;
  task::Runner* Runner = nullptr;
  std::function<std::string(const http::Request&)> ActorOf;  // absent: "unknown"
  std::function<bool()> ShuttingDown;                        // absent: never
  std::function<std::vector<std::string>()> NodeRoles;       // absent: no gate
  // Adds the stream routes (set by the stream module); absent: none.
  std::function<base::Error(http::Router&, Claims&)> MountStreams;
  // The clock of the busy check; absent: the system clock.
  std::function<base::Time()> Now;

  // The router with every operation route, the task routes and the stream
  // routes; or the first route claimed twice.
  base::Result<std::unique_ptr<http::Router>> Mux() const;

  std::string actor(const http::Request& r) const;
  bool shuttingDown() const;
  // The refusal of the role gate as a role_not_installed failure, or nil.
  base::Error checkCapability(const opreg::Op& op) const;
  // The lock holder that makes the node busy for `op`, or none.
  std::optional<nodelock::Holder> refuseIfBusy(const opreg::Op& op, bool refuse) const;

  void serveOp(const opreg::Op& op, http::Request& r, http::ResponseWriter& w) const;
  base::Error mountTasks(http::Router& router, Claims& claims) const;
  void listTasks(http::Request& r, http::ResponseWriter& w) const;
  void getTask(http::Request& r, http::ResponseWriter& w) const;
  void taskLog(http::Request& r, http::ResponseWriter& w) const;
  void cancelTask(http::Request& r, http::ResponseWriter& w) const;
};

// The typed parameters of `op` from the request, or a failure.
base::Result<base::Any> BindRequest(const opreg::Op& op, http::Request& r);
// Nil, or unknown_parameter for the first supplied name that is no parameter.
base::Error rejectUnknown(const opreg::Op& op, const cli::Given& given);
// The text of a JSON body member, or invalid_parameter.
base::Result<std::string> scalar(const std::string& name, const base::Node& value);
// The query controls.
base::Result<base::Duration> waitFor(const http::Request& r);
base::Result<base::Duration> timeoutFor(const http::Request& r);
base::Result<bool> refuseWhenBusy(const http::Request& r);
// The JSON object of a request body: decoded members with exact number
// texts; none for an empty or blank body.
base::Result<std::optional<base::Node>> bodyObject(std::string_view body);

}  // namespace kelvra::api
