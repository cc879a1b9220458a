#include "state/list.hpp"

namespace kelvra::state {

base::Result<void> LoadNamedInto(const std::string& dir, std::string_view name, std::string_view missing, void* record,
                                 const base::TypeDesc* type) {
  if (!CheckName("record", name)) return base::Fail(NotFound(missing, name));
  auto r = loadYAML(dir + "/" + std::string(name) + ".yaml", record, type);
  if (!r && IsMissing(r.error())) return base::Fail(NotFound(missing, name));
  return r;
}

}  // namespace kelvra::state
