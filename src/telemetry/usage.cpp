#include "telemetry/usage.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::telemetry {

std::string Sweeper::dir() const { return Dir.empty() ? paths::At("/var/cache/kelvra/usage") : Dir; }

std::string Sweeper::path(std::string_view account) const { return dir() + "/" + std::string(account) + ".json"; }

base::Error Sweeper::Forget(std::string_view account) const {
  if (auto ok = state::CheckName("account", account); !ok) return ok.error();
  const std::string p = path(account);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", p, errno);
  return nullptr;
}

}  // namespace kelvra::telemetry
