// Name-keyed record files: the shared load and list steps of accounts,
// domains and zone bindings (internal to the state module).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.hpp"
#include "state/errors.hpp"
#include "state/store.hpp"

namespace kelvra::state {

// Loads <dir>/<name>.yaml. A missing file, or a name that cannot be a file
// name, is the not-found error made from `missing` and the name.
base::Result<void> LoadNamedInto(const std::string& dir, std::string_view name, std::string_view missing, void* record,
                                 const base::TypeDesc* type);

template <class T>
base::Result<T> LoadNamed(const std::string& dir, std::string_view name, std::string_view missing) {
  T record;
  if (auto r = LoadNamedInto(dir, name, missing, &record, base::TypeOf<T>()); !r) return base::Fail(r.error());
  return record;
}

// Loads every *.yaml of `dir` with `load`, in file-name order, stopping at the
// first failure; sorts the records by `key`.
template <class T, class Load, class Key>
base::Result<std::vector<T>> ListNamed(const std::string& dir, Load load, Key key) {
  auto names = ListYAMLNames(dir);
  if (!names) return base::Fail(names.error());
  std::vector<T> out;
  out.reserve(names->size());
  for (auto& n : *names) {
    auto r = load(n);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return out;
}

}  // namespace kelvra::state
