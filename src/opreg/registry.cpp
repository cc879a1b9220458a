#include "opreg/registry.hpp"

#include "opreg/panic.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>

#include "base/strconv.hpp"
#include "opreg/registry_testing.hpp"

namespace kelvra::opreg {

namespace {

struct Tables {
  std::vector<std::unique_ptr<Op>> list;  // registration order
  std::map<std::string, const Op*, std::less<>> by_name;
  std::map<std::string, const Op*, std::less<>> by_command;
};

Tables& tables() {
  static Tables t;
  return t;
}

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void ResetRegistryForTesting() { tables() = Tables{}; }

bool Op::AllowsRole(std::string_view role) const {
  if (role.empty() || role == "admin") return true;
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

base::Result<std::vector<Field>> Op::Fields() const {
  if (state_.fields_cached) return state_.fields;
  if (!state_.params) return base::Fail(base::Errorf("%s: operation is not registered", Name));
  return opreg::Fields(state_.params);
}

std::string Op::Group() const { return Name.substr(0, Name.find('.')); }

base::Result<base::Any> Op::Invoke(Ctx& ctx, const base::Any& params) const {
  if (!state_.handler) return base::Fail(base::Errorf("%s: operation is not registered", Name));
  try {
    return state_.handler(ctx, params);
  } catch (const std::exception& e) {
    return base::Fail(base::MakeError<Panic>(Name, e.what(), StackTrace()));
  } catch (...) {
    return base::Fail(base::MakeError<Panic>(Name, "unknown exception", StackTrace()));
  }
}

namespace detail {

base::Error WrongParams(const std::string& op, const base::Any& got, const base::TypeDesc* want) {
  // %T of the value given: its dynamic type, or <nil> for no value.
  std::string got_type = got.HasValue() && got.Type() ? got.Type()->name : "<nil>";
  return base::Errorf("%s: parameters are %s, want %s", op, got_type, want->name);
}

void AddOp(Op op, const base::TypeDesc* params, const base::TypeDesc* result, HandlerFn handler) {
  auto rec = std::make_unique<Op>(std::move(op));
  rec->state_.params = params;
  rec->state_.result = result;
  rec->state_.handler = std::move(handler);
  if (auto fields = opreg::Fields(params)) {
    rec->state_.fields = std::move(*fields);
    rec->state_.fields_cached = true;
  }

  Tables& t = tables();
  if (t.by_name.contains(rec->Name)) stop("opreg: duplicate operation name " + base::Quote(rec->Name));
  std::vector<std::string> forms;
  if (!rec->CLI.empty()) {
    forms.push_back(rec->CLI);
    forms.insert(forms.end(), rec->Aliases.begin(), rec->Aliases.end());
    for (const auto& form : forms)
      if (t.by_command.contains(form)) stop("opreg: duplicate CLI command " + base::Quote(form));
  }
  const Op* p = rec.get();
  t.list.push_back(std::move(rec));
  t.by_name.emplace(p->Name, p);
  for (const auto& form : forms) t.by_command.emplace(form, p);  // a repeat within one op keeps the first
}

}  // namespace detail

std::vector<const Op*> Registered() {
  std::vector<const Op*> out;
  out.reserve(tables().list.size());
  for (const auto& op : tables().list) out.push_back(op.get());
  return out;
}

std::vector<const Op*> Ops() {
  auto out = Registered();
  std::sort(out.begin(), out.end(), [](const Op* a, const Op* b) { return a->Name < b->Name; });
  return out;
}

const Op* Lookup(std::string_view name) {
  auto it = tables().by_name.find(name);
  return it == tables().by_name.end() ? nullptr : it->second;
}

const Op* LookupCommand(std::string_view form) {
  auto it = tables().by_command.find(form);
  return it == tables().by_command.end() ? nullptr : it->second;
}

}  // namespace kelvra::opreg
