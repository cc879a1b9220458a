// The registration sequence: every subsystem's register step, in the one
// fixed order that decides the registration list.
//
// Each row names its step (or the operation it registers directly), the
// subsystem that owns the handlers and how many operations it registers. A
// row's function stays null until its subsystem's handlers exist, so the
// program never registers an operation that does not work.
#pragma once

#include <span>
#include <string_view>

namespace kelvra::app {

struct RegisterStep {
  int position;
  std::string_view entry;  // a register step, or the name of an operation registered directly
  int subsystem;
  int operations;     // how many operations the step registers
  void (*fn)();       // null until the subsystem lands
};

// The whole plan, in order.
std::span<const RegisterStep> RegistrationPlan();

// Runs every step whose function is set, in order, then RegisterHooks.
void RegisterAll();
// Fills the subsystems' hooks (reconcile steps, setup, doctor and advisor
// rows, ...): what registration does besides the operations.
void RegisterHooks();

// Fills lifecycle::setupHooks() with the role installs of the subsystems.
void registerSetupHooks();
// The setup plan's, the node operations' and the node doctor's hooks.
void registerNodeHooks();

}  // namespace kelvra::app
