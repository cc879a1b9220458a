// The operation record.
//
// An operation is declared with the public members of `Op` and registered
// with its typed handler (registry.hpp); registration fills in the parameter
// and result types and the type-checked handler closure; the field list is
// derived on first use. Registered records are owned by the registry, never change, and live
// as long as the process, so references to them may be kept and shared
// between threads. Their text points at the literals they were declared with
// (text.hpp), so a record costs a start no copies of it.
//
//   opreg::Register<AccountAddParams, AccountView>(
//       {.Name = "account.add", .Summary = "Create a hosting account", .Method = "POST",
//        .Path = "/v1/accounts", .CLI = "account add", .Mutates = true},
//       accountAdd);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "opreg/field.hpp"
#include "opreg/text.hpp"

namespace kelvra::opreg {

struct Op;

// Completes or replaces the parsed parameters on the command line.
using CLIInputFn = base::Result<base::Any> (*)(const base::Any& params);

namespace detail {
// The type-checked call of a handler: parameters in, result out, both boxed.
// Two words and no closure object: `call` is instantiated per parameter,
// result and handler type, and `ref` is the handler (a function), nothing
// (a lambda without captures), or a copy of it kept for the life of the
// process (registry.hpp).
struct Handler {
  union Ref {
    const void* object;
    void (*function)();
  };
  base::Result<base::Any> (*call)(Ref handler, const Op& self, Ctx& ctx, const base::Any& params) = nullptr;
  Ref ref{nullptr};
};

// What registration fills in; not reachable by declarations.
class OpState {
  friend struct kelvra::opreg::Op;
  friend void AddOp(Op&& op, base::TypeFn params, base::TypeFn result, Handler handler);
  // The types' descriptors are built on first use, not at registration.
  base::TypeFn params = nullptr;
  base::TypeFn result = nullptr;
  Handler handler;
};
}  // namespace detail

struct Op {
  Text Name;     // dotted lowercase, e.g. "account.add"; the part before the first dot is the group
  Text Summary;  // one line, never empty
  Text Method;   // GET, POST, PUT, PATCH or DELETE
  Text Path;     // route under /v1 with {json_name} placeholders
  Text CLI;      // one to three words, e.g. "account add"; empty: no command-line form
  std::vector<std::string> Aliases;  // further command-line forms; only with CLI
  bool Mutates = false;
  std::vector<std::string> Roles;  // roles admitted besides the administrator, e.g. "user"
  bool Deprecated = false;
  bool Unlocked = false;  // a mutation run without the node write lock
  bool Batch = false;     // a mutation that yields the lock between units
  base::Duration MaxRuntime;  // 0: no limit of its own
  bool Destructive = false;
  bool AIHidden = false;
  bool Billable = false;
  bool ReturnsSecret = false;
  CLIInputFn CLIInput = nullptr;

  detail::OpState state_;  // filled by registration

  // True for "", "admin", or a role listed in Roles (case-sensitive).
  bool AllowsRole(std::string_view role) const;
  // The field list, derived on first use and kept; a failed one is derived again.
  base::Result<std::vector<Field>> Fields() const;
  // Neither Destructive nor AIHidden.
  bool AIExposed() const { return !Destructive && !AIHidden; }
  // Name before the first dot.
  std::string Group() const;
  const base::TypeDesc* Params() const { return state_.params ? state_.params() : nullptr; }
  const base::TypeDesc* Result() const { return state_.result ? state_.result() : nullptr; }
  // Calls the handler. Parameters of another type give an error without
  // calling it; an exception thrown by the handler comes back as an error.
  base::Result<base::Any> Invoke(Ctx& ctx, const base::Any& params) const;
};

}  // namespace kelvra::opreg
