#include "sys/dovecot.hpp"

#include <thread>

#include "sys/process.hpp"
#include "sys/systemd.hpp"

namespace kelvra::sys {

DovecotHooks& dovecotHooks() {
  static DovecotHooks hooks{
      .systemctl = [](const Args& args) { return Systemctl(args); },
      .serves = [] { return dovecotServes(); },
      .probe = [] { return dovecotProbe(); },
  };
  return hooks;
}

base::Error ReloadDovecot() {
  if (base::Error err = dovecotHooks().systemctl({"reload-or-restart", "dovecot"})) return err;
  return EnsureDovecotServes();
}

base::Error EnsureDovecotServes() {
  if (dovecotHooks().serves()) return nullptr;
  return dovecotHooks().systemctl({"restart", "dovecot"});
}

bool dovecotServes() {
  if (!dovecotHooks().probe()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return dovecotHooks().probe();
}

bool dovecotProbe() {
  if (!LookPath("doveadm")) return true;
  Command cmd{.program = "doveadm", .args = {"service", "status"}};
  cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  return !Execute(cmd).err;
}

}  // namespace kelvra::sys
