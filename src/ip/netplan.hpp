// The node's extra addresses as a netplan file of its own, which only adds
// addresses to interfaces: netplan merges the addresses lists of all its
// files, so what the installer configured stays as it is.
//
// A changed file is applied under a safety net: netplan's try mode first
// (which reverts by itself), then a transient timer that restores the
// previous file after 90 seconds, then generate and apply, then a check that
// the management addresses, the default routes and every tracked address are
// still there. A failed check rolls back at once; a process that dies before
// it disarms the timer is rolled back by the timer.
//
// The apply runs inside the mutating operations, under the node write lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::ip {

inline constexpr std::string_view kNetplanTemplate = "netplan/kelvra-ips.yaml.tmpl";
inline constexpr std::string_view kNetplanRollbackUnit = "kelvra-netplan-rollback";
inline constexpr int64_t kNetplanRollbackSeconds = 90;
// Test-only: the rollback timer's delay, in place of kNetplanRollbackSeconds
// (0 puts it back), so a bed test sees the timer fire without waiting the
// full delay.
void SetNetplanRollbackSecondsForTesting(int64_t seconds);

// The files of the step (under the paths module's root).
std::string netplanLiveFile();      // /etc/netplan/60-kelvra-ips.yaml
std::string netplanRenderedFile();  // /etc/kelvra/rendered/netplan/60-kelvra-ips.yaml
std::string netplanWorkDir();       // /var/lib/kelvra/netplan
std::string netplanStagedFile();    // <work>/staged.yaml
std::string netplanPreviousFile();  // <work>/60-kelvra-ips.yaml.previous

// One interface of the file and its "address/prefix" texts.
struct netplanIface {
  std::string Name;
  std::vector<std::string> Addresses;
};
KV_RECORD(netplanIface, KV_FIELD(Name, ""), KV_FIELD(Addresses, ""));

struct netplanData {
  std::vector<netplanIface> Interfaces;
};
KV_RECORD(netplanData, KV_FIELD(Interfaces, ""));

// The file of the node's addresses that are not management addresses; empty
// when there is none. Interfaces sorted by name, addresses as plain strings.
base::Result<std::string> renderNetplan(const state::NodeState& node);

// The reconcile step: the primary marks brought up to date (and saved), the
// rendered copy kept, and the live file applied when it differs from the
// rendered text or a tracked address is on no interface. Does nothing for a
// user that is not root.
base::Error reconcileNetwork(opreg::Ctx& ctx, state::NodeState& node);

// Puts `text` in place as the live file (empty text removes it) under the
// safety net described above.
base::Error applyNetplan(opreg::Ctx& ctx, const state::NodeState& node, const std::string& text);

// A `netplan` program on PATH and /etc/netplan a directory.
bool netplanAvailable();
// Every entry of IPs (management ones included) is on an interface.
bool netplanAddressesLive(const state::NodeState& node);

// The timer that runs `command` (a shell line) and then "netplan apply"
// 90 seconds from now; a leftover timer is cleared first. A failure to arm
// is a warning on ctx (the apply goes on without the timer).
void armNetplanRollback(const opreg::Ctx* ctx, const std::string& command);
void disarmNetplanRollback();

struct DefaultRoutes {
  bool v4 = false;
  bool v6 = false;
};
// Whether the machine has an IPv4 and an IPv6 default route now.
DefaultRoutes defaultRoutes();

// The management addresses, the default routes that existed before and
// every tracked address, polled until present (8 s at most).
base::Error verifyNetwork(const state::NodeState& node, DefaultRoutes before);

// Test seam: the clock of verifyNetwork's polling.
struct VerifyClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
VerifyClock& verifyClock();

// `netplan try --config-file <file> --timeout <seconds>` with no input; the
// run error with the command's output.
base::Error netplanTry(const std::string& configFile, int timeoutSeconds);

}  // namespace kelvra::ip
