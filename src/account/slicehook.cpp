#include "account/slicehook.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/paths.hpp"
#include "sys/account.hpp"

namespace kelvra::account {

base::Error reconcileCronSliceHook(bool on) {
  const std::string path = paths::At(kCronStack);
  return on ? pamBlockEnsure(path, kSliceHookBlock) : pamBlockRemove(path, kSliceHookBlock);
}

base::Error RunPAMSlice() {
  const char* type = std::getenv("PAM_TYPE");
  const char* user = std::getenv("PAM_USER");
  if (::geteuid() != 0 || !type || std::string_view(type) != "open_session" || !user) return nullptr;
  (void)sys::placeInAccountSlice(::getppid(), user);
  return nullptr;
}

}  // namespace kelvra::account
