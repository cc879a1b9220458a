// State files: reading and atomically writing YAML records.
//
// `loadYAML` reads a whole file and decodes it into a record that starts as
// zero values; read errors and parse errors come back unchanged (a missing
// file satisfies IsMissing). `saveYAML` writes a record through a temporary
// file ".<name>.<digits>" in the target's directory (created 0755 with its
// parents): mode 0600, written, fsync'ed, closed, renamed over the target,
// and the directory fsync'ed so a save reported done survives a power cut.
// On failure the temporary file is removed and the target left as it was.
//
// Every record keyed by a name (account, domain, zone) checks the name with
// `CheckName` before it becomes a path. The store keeps nothing between
// calls and takes no lock: writers hold the node write lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::state {

base::Result<void> loadYAML(const std::string& path, void* record, const base::TypeDesc* type);
template <class T>
base::Result<void> loadYAML(const std::string& path, T& record) {
  return loadYAML(path, &record, base::TypeOf<T>());
}

base::Result<void> saveYAML(const std::string& path, base::Ref record);
template <class T>
base::Result<void> saveYAML(const std::string& path, const T& record) {
  return saveYAML(path, base::RefOf(record));
}

// Whether an error from loadYAML means the file does not exist.
bool IsMissing(const base::Error& err);

// Refuses a name that cannot safely be one file name: empty, ".", "..", or
// holding "/" or NUL. `what` names it in the error ("account", "domain").
base::Result<void> CheckName(std::string_view what, std::string_view name);

// The names (without ".yaml") of every entry ending in ".yaml" in `dir`, in
// file-name order; a missing directory gives none.
base::Result<std::vector<std::string>> ListYAMLNames(const std::string& dir);

}  // namespace kelvra::state
