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
  // pam_exec hands on the PAM environment only, which has no PATH of its
  // own: the programs the move may start (systemctl, for a slice that has
  // not run yet) are looked up in the system's directories alone.
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  (void)sys::placeInAccountSlice(::getppid(), user);
  return nullptr;
}

}  // namespace kelvra::account
