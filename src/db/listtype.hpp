// Named list types: a std::vector of records under a type name of its own,
// so a list result can carry its own text form (Text()) and still be
// written as a JSON array (never null: an empty list is []).
//
//   struct DBList : std::vector<DBView> { std::string Text() const; };
//   KV_LIST(kelvra::db::DBList)   // at global scope, after the type
#pragma once

#include <string>
#include <vector>

#include "base/record.hpp"

namespace kelvra::db {

template <class L>
base::TypeDesc namedListType(std::string name) {
  using E = typename L::value_type;
  base::TypeDesc t;
  t.kind = base::Kind::List;
  t.elem_fn = &base::TypeOf<E>;
  t.name = std::move(name);
  t.len = [](const void* p) { return static_cast<const L*>(p)->size(); };
  t.index = [](void* p, size_t i) { return static_cast<void*>(&(*static_cast<L*>(p))[i]); };
  t.resize = [](void* p, size_t n) { static_cast<L*>(p)->resize(n); };
  base::detail::FillLifecycle<L>(t);
  base::detail::FillMethods<L>(t);
  return t;
}

}  // namespace kelvra::db

#define KV_LIST(Type, Name)                                                             \
  template <>                                                                           \
  struct kelvra::base::Describe<Type> {                                                 \
    static const ::kelvra::base::TypeDesc* Get() {                                      \
      static const ::kelvra::base::TypeDesc d = ::kelvra::db::namedListType<Type>(Name); \
      return &d;                                                                        \
    }                                                                                   \
  };
