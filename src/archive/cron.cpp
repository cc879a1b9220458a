#include "archive/cron.hpp"

#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::archive {

base::Error ensureCron(opreg::Ctx& ctx) {
  if (sys::LookPath("crontab")) return nullptr;
  ctx.Logf("installing cron: this node has no crontab binary and the account has scheduled jobs");
  if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "cron"})) return err;
  (void)sys::EnableNow({"cron"});
  if (!sys::LookPath("crontab")) return base::New("cron was installed but crontab is still not on PATH");
  return nullptr;
}

}  // namespace kelvra::archive
