// The operation registry: every operation of the program.
//
// Filled once at start-up on the start-up thread (Register) and only read
// afterwards, so lookups need no lock. A duplicate name or command-line form
// stops the program at registration; the tests and debug builds Validate it.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "opreg/op.hpp"

namespace kelvra::opreg {

namespace detail {
// Registration proper, shared by every Register<P, R>.
void AddOp(Op&& op, base::TypeFn params, base::TypeFn result, Handler handler);
base::Error WrongParams(std::string_view op, const base::Any& got, const base::TypeDesc* want);
// Keeps a handler's copy reachable for the life of the process.
const void* KeepHandler(const void* copy);

template <class H>
inline constexpr bool kStatelessHandler = std::is_empty_v<H> && std::is_default_constructible_v<H>;

template <class P, class R, class H>
base::Result<base::Any> CallHandler(Handler::Ref handler, const Op& self, Ctx& ctx, const base::Any& v) {
  const P* p = v.Get<P>();
  if (!p) return base::Fail(WrongParams(self.Name, v, base::TypeOf<P>()));
  base::Result<R> r = [&]() -> base::Result<R> {
    if constexpr (std::is_pointer_v<H>) {
      return reinterpret_cast<H>(handler.function)(ctx, *p);
    } else if constexpr (kStatelessHandler<H>) {
      const H h{};
      return h(ctx, *p);
    } else {
      return (*static_cast<const H*>(handler.object))(ctx, *p);
    }
  }();
  if (!r) return base::Fail(r.error());
  return base::Any::Of(std::move(*r));
}
}  // namespace detail

// Registers an operation whose handler takes (Ctx&, const P&) and returns
// base::Result<R>. Only a value of exactly P reaches the handler.
template <class P, class R, class F>
  requires std::is_invocable_r_v<base::Result<R>, const F&, Ctx&, const P&>
void Register(Op op, F handler) {
  detail::Handler h{.call = &detail::CallHandler<P, R, F>};
  if constexpr (std::is_pointer_v<F>)
    h.ref.function = reinterpret_cast<void (*)()>(handler);
  else if constexpr (!detail::kStatelessHandler<F>)
    h.ref.object = detail::KeepHandler(new F(std::move(handler)));
  detail::AddOp(std::move(op), &base::TypeOf<P>, &base::TypeOf<R>, h);
}

// Every operation, sorted by Name.
std::vector<const Op*> Ops();
// Every operation in registration order.
std::vector<const Op*> Registered();
// The operation of that name, or nullptr.
const Op* Lookup(std::string_view name);
// The operation of a command-line form (words joined by single blanks), or nullptr.
const Op* LookupCommand(std::string_view form);
// Nil, or the first violation of the registry's rules.
base::Error Validate();

}  // namespace kelvra::opreg
