// Name-keyed record files: the shared load and list steps of accounts,
// domains and zone bindings (internal to the state module).
#pragma once

#include <algorithm>
#include <functional>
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

// Runs job(0) ... job(n-1), on a few threads when n is large (reading and
// decoding ten thousand records is a tenth of a second on one core), each
// job independent of the others: a thread for every `per_worker` jobs, 8 at
// most. Gives the failure of the lowest index that failed, after which no
// further index is started; an exception a job throws is thrown again here,
// as the lowest failure.
base::Result<void> LoadEach(size_t n, const std::function<base::Result<void>(size_t)>& job,
                            size_t per_worker = 512);

// Loads every *.yaml of `dir` with `load`, giving the failure of the first
// in file-name order that fails; sorts the records by `key`.
template <class T, class Load, class Key>
base::Result<std::vector<T>> ListNamed(const std::string& dir, Load load, Key key) {
  auto names = ListYAMLNames(dir);
  if (!names) return base::Fail(names.error());
  std::vector<T> out(names->size());
  auto loaded = LoadEach(out.size(), [&](size_t i) -> base::Result<void> {
    auto r = load((*names)[i]);
    if (!r) return base::Fail(r.error());
    out[i] = std::move(*r);
    return base::Ok();
  });
  if (!loaded) return base::Fail(loaded.error());
  std::sort(out.begin(), out.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return out;
}

}  // namespace kelvra::state
