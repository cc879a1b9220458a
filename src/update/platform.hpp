// What the machine runs on, and the two host-side settings a virtual
// machine needs: the QEMU guest agent (graceful shutdown and frozen
// snapshots from the host) and the fstrim timer (freed blocks returned to a
// thin-provisioned disk). node.platform shows them, node.platform.set
// changes them, and the node-wide reconcile keeps the machine in line with
// the node record's platform section through reconcilePlatform.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::update {

struct GuestAgentStatus {
  std::string Mode;
  bool Wanted = false, Installed = false, Enabled = false, Active = false, ChannelPresent = false;
};
KV_RECORD(GuestAgentStatus, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Wanted, R"(json:"wanted")"),
          KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(Active, R"(json:"active")"), KV_FIELD(ChannelPresent, R"(json:"channel_present")"));

struct FSTrimStatus {
  std::string Schedule;
  bool TimerPresent = false, TimerEnabled = false, TimerActive = false;
  std::string NextRun;
  bool DiscardSupported = false;
  std::vector<std::string> DiscardDevices;
};
KV_RECORD(FSTrimStatus, KV_FIELD(Schedule, R"(json:"schedule")"), KV_FIELD(TimerPresent, R"(json:"timer_present")"),
          KV_FIELD(TimerEnabled, R"(json:"timer_enabled")"), KV_FIELD(TimerActive, R"(json:"timer_active")"),
          KV_FIELD(NextRun, R"(json:"next_run,omitempty")"), KV_FIELD(DiscardSupported, R"(json:"discard_supported")"),
          KV_FIELD(DiscardDevices, R"(json:"discard_devices,omitempty")"));

struct PlatformNote {
  std::string Code, Text;
};
KV_RECORD(PlatformNote, KV_FIELD(Code, R"(json:"code")"), KV_FIELD(Text, R"(json:"text")"));

struct PlatformView {
  std::string Virtualisation, Detector;
  bool Virtualised = false;
  GuestAgentStatus GuestAgent;
  FSTrimStatus FSTrim;
  std::vector<PlatformNote> Notes;

  std::string Text() const;
};
KV_RECORD(PlatformView, KV_FIELD(Virtualisation, R"(json:"virtualisation")"), KV_FIELD(Detector, R"(json:"detector")"),
          KV_FIELD(Virtualised, R"(json:"virtualised")"), KV_FIELD(GuestAgent, R"(json:"guest_agent")"),
          KV_FIELD(FSTrim, R"(json:"fstrim")"), KV_FIELD(Notes, R"(json:"notes,omitempty")"));

struct PlatformShowParams {};
KV_RECORD(PlatformShowParams);

struct PlatformSetParams {
  std::string GuestAgent;
  std::string FSTrim;
};
KV_RECORD(PlatformSetParams,
          KV_FIELD(GuestAgent, R"~(json:"guest_agent" cli:"guest-agent" doc:"auto, on, off (or default)")~"),
          KV_FIELD(FSTrim, R"~(json:"fstrim" cli:"fstrim" doc:"weekly, daily, off (or default)")~"));

// The unit, its channel and the fstrim drop-in.
inline constexpr std::string_view kGuestAgentUnit = "qemu-guest-agent.service";
inline constexpr std::string_view kGuestAgentPackage = "qemu-guest-agent";
inline constexpr std::string_view kGuestAgentChannel = "/dev/virtio-ports/org.qemu.guest_agent.0";
inline constexpr std::string_view kFSTrimTimer = "fstrim.timer";
inline constexpr std::string_view kFSTrimDropinDir = "/etc/systemd/system/fstrim.timer.d";
inline constexpr std::string_view kFSTrimDropin = "/etc/systemd/system/fstrim.timer.d/10-kelvra.conf";
extern const std::string_view kFSTrimDropinText;

// A failed install of virt-what is remembered here until the next boot
// (/run starts empty), so a node that cannot reach its package source tries
// once per boot instead of in every reconcile, and reads its platform
// through systemd-detect-virt meanwhile.
inline constexpr std::string_view kVirtWhatInstallFailed = "/run/kelvra/virt-what-install-failed";

// The virtualisation text and the detector that gave it; with `install`,
// virt-what is installed first when it is missing, once per boot.
std::pair<std::string, std::string> detectVirtualisation(bool install);
// Whether the text names a QEMU or KVM guest that is not itself a container.
bool qemuGuest(std::string_view virtualisation);
// The block devices under /sys/block that offer discard, sorted.
std::vector<std::string> discardDevices();
bool haveBinary(std::string_view program);
PlatformView platformView(const state::NodeState& node);
base::Error reconcilePlatform(const opreg::Ctx& ctx, const state::NodeState& node);
base::Error reconcileGuestAgent(const opreg::Ctx& ctx, const state::NodeState& node, bool guest);
base::Error reconcileFSTrim(const opreg::Ctx& ctx, const state::NodeState& node);
// Trimmed, lower-cased, "default" as empty.
std::string normaliseDefault(std::string_view value);

base::Result<PlatformView> nodePlatform(opreg::Ctx& ctx, const PlatformShowParams& p);
base::Result<PlatformView> nodePlatformSet(opreg::Ctx& ctx, const PlatformSetParams& p);

}  // namespace kelvra::update
