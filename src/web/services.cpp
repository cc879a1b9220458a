/*
 * Passes ServiceManager calls on to systemd helpers, the web servers' tools and the Apache backend
 * checks, and decides which instance callers get: the replacement while one is set, otherwise one
 * shared real object.
 */
#include "web/services.hpp"

#include "sys/systemd.hpp"
#include "web/backend.hpp"

namespace kelvra::web {

namespace {

// Not owned: whoever sets it must keep the object alive until another, or nullptr, takes its
// place.
ServiceManager* replacement = nullptr;

}  // namespace

base::Error ServiceManager::Systemctl(const sys::Args& args) { return sys::Systemctl(args); }
// A failed run returns its error alone, so text captured before the failure is lost.
base::Result<std::string> ServiceManager::SystemctlOutput(const sys::Args& args) {
  sys::Captured out = sys::Output("systemctl", args);
  if (out.err) return base::Fail(out.err);
  return out.text;
}
base::Error ServiceManager::EnableNow(const sys::Args& units, sys::Args* started) {
  return sys::EnableNow(units, started);
}
bool ServiceManager::EnableReloads(const sys::Args& units) { return sys::EnableReloads(units); }
base::Error ServiceManager::DisableNow(const sys::Args& units) { return sys::DisableNow(units); }
bool ServiceManager::UnitExists(std::string_view unit) { return sys::UnitExists(unit); }
base::Error ServiceManager::Tool(std::string_view program, const sys::Args& args) { return sys::RunQ(program, args); }
base::Error ServiceManager::ApacheHoldsBackend() { return apacheHoldsBackend(); }
bool ServiceManager::BackendTrusted(const opreg::Ctx* ctx, const state::NodeState& node) {
  return apacheBackendTrusted(ctx, node);
}

ServiceManager& Services() {
  static ServiceManager real;
  return replacement ? *replacement : real;
}

void SetServicesForTesting(ServiceManager* m) { replacement = m; }

}  // namespace kelvra::web
