// How the web role reaches the service manager and the web servers' own
// tools. The shipped program uses systemctl and runs the tools directly; a
// test or benchmark puts a recorder in their place.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"

namespace kelvra::web {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // systemctl <args>, output captured (sys::Systemctl).
  virtual base::Error Systemctl(const sys::Args& args);
  // systemctl <args> and its standard output (systemctl show).
  virtual base::Result<std::string> SystemctlOutput(const sys::Args& args);
  // Enables with --now the units that are not enabled and starts the enabled
  // ones that are not running; `started`, when given, receives the units it
  // started, which run the configuration on disk (sys::EnableNow).
  virtual base::Error EnableNow(const sys::Args& units, sys::Args* started = nullptr);
  // Whether EnableNow of the units reloads systemd before it starts any
  // (sys::EnableReloads).
  virtual bool EnableReloads(const sys::Args& units);
  // Disables with --now the units that are enabled or running
  // (sys::DisableNow).
  virtual base::Error DisableNow(const sys::Args& units);
  // Whether systemd knows the unit (sys::UnitExists).
  virtual bool UnitExists(std::string_view unit);
  // A web server's own tool (nginx -t, apachectl, a2enmod, lswsctrl),
  // output captured (sys::RunQ).
  virtual base::Error Tool(std::string_view program, const sys::Args& args);
  // Behind nginx: whether Apache's own process holds its backend port
  // (apacheHoldsBackend), and whether Apache may believe the client address
  // nginx hands it (apacheBackendTrusted).
  virtual base::Error ApacheHoldsBackend();
  virtual bool BackendTrusted(const opreg::Ctx* ctx, const state::NodeState& node);
};

// The one in use: the real one unless a test set another.
ServiceManager& Services();
// Puts `m` in place (nullptr: the real one again). Tests and benchmarks only.
void SetServicesForTesting(ServiceManager* m);

}  // namespace kelvra::web
