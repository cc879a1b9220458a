// The maintenance switch of managed installations: app.maintenance takes one
// installation out of service ("on") or puts it back ("off") through its
// recipe's own switch and reads the switch back as proof; app.maintenance.list
// shows which installations of a scope are out of service and which cannot be
// switched from here. The switch lives in the application's own
// configuration alone: nothing of it is kept here. Both run without the node
// write lock and hold no lock of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/records.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::apps {

struct AppMaintenanceParams {
  std::string Instance, State = "on", Title, Message, Account;
};
KV_RECORD(AppMaintenanceParams,
          KV_FIELD(Instance, R"~(json:"instance" arg:"1" required:"true" doc:"Installation id, e.g. phpbb:example.com/forum")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Take the application out of service, or put it back")~"),
          KV_FIELD(Title, R"~(json:"title" cli:"title" default:"" doc:"Heading the visitor sees, where the application carries one")~"),
          KV_FIELD(Message, R"~(json:"message" cli:"message" default:"" doc:"Plain-text line under the heading, where the application carries one")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Refuse unless the installation belongs to this account")~"));

struct AppMaintenanceResult {
  std::string Instance, State;
  bool Changed = false;
  std::string How;
  std::vector<std::string> Ignored;
  std::string URL;
  std::string Text() const;
};
KV_RECORD(AppMaintenanceResult, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Changed, R"(json:"changed")"), KV_FIELD(How, R"(json:"how")"),
          KV_FIELD(Ignored, R"(json:"ignored,omitempty")"), KV_FIELD(URL, R"(json:"url,omitempty")"));

struct AppMaintenanceReadParams {
  std::string Instance, Account;
};
KV_RECORD(AppMaintenanceReadParams,
          KV_FIELD(Instance, R"~(json:"instance" cli:"instance" default:"" doc:"One installation by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Every managed installation of this account")~"));

struct AppMaintenanceRow {
  std::string Instance, App;
  bool Supported = false;
  std::string State, How;
  bool Title = false, Message = false;
  std::string Error;
};
KV_RECORD(AppMaintenanceRow, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(App, R"(json:"app")"),
          KV_FIELD(Supported, R"(json:"supported")"), KV_FIELD(State, R"(json:"state")"), KV_FIELD(How, R"(json:"how")"),
          KV_FIELD(Title, R"(json:"title,omitempty")"), KV_FIELD(Message, R"(json:"message,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

struct AppMaintenanceView {
  std::vector<AppMaintenanceRow> Rows;
  std::string Text() const;
};
KV_RECORD(AppMaintenanceView, KV_FIELD(Rows, R"(json:"rows")"));

// The recipe's How line when it says anything, else the sentence that says
// the recipe has not told.
std::string appMaintenanceHow(std::string_view how);

// One managed installation in the caller's scope (wpScopeAccount of
// `account`), its id matched without regard to case; invalid_parameter for
// a blank id, not_found when the scope has no such installation.
base::Result<AppRecord> appFindRecord(const opreg::Ctx& ctx, std::string_view id, std::string_view account);

base::Result<AppMaintenanceResult> appMaintenanceOp(opreg::Ctx& ctx, const AppMaintenanceParams& p);
base::Result<AppMaintenanceView> appMaintenanceListOp(opreg::Ctx& ctx, const AppMaintenanceReadParams& p);

}  // namespace kelvra::apps
