// sshd through four files of our own, never sshd_config itself: the
// authentication drop-in (key-only login), the start-ups drop-in (how many
// connections before login sshd keeps, in all and per source), the port
// drop-in and, for machines where systemd's ssh.socket owns the listening
// socket, the socket drop-in. They follow the `sshd` section of the node
// record; applySSHD writes them, tests with `sshd -t`, reloads, and puts them
// back when the test or the reload fails. `node.ssh.harden` renders key-only login on demand.
//
// Commands run through sys::RunQ and sys::Output (by name on PATH). Every
// caller runs under the node write lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::ssh {

// System paths (paths::At gives the machine path).
inline constexpr std::string_view kSSHDConfig = "/etc/ssh/sshd_config";
inline constexpr std::string_view kSSHDAuthDropIn = "/etc/ssh/sshd_config.d/01-kelvra-auth.conf";
inline constexpr std::string_view kSSHDStartupsDropIn = "/etc/ssh/sshd_config.d/02-kelvra-startups.conf";
inline constexpr std::string_view kSSHDPortDropIn = "/etc/ssh/sshd_config.d/51-kelvra-port.conf";
inline constexpr std::string_view kSSHSocketDir = "/etc/systemd/system/ssh.socket.d";
inline constexpr std::string_view kSSHSocketDropIn = "/etc/systemd/system/ssh.socket.d/10-kelvra-port.conf";
inline constexpr std::string_view kSSHDPrivsepDir = "/run/sshd";
inline constexpr std::string_view kRootAuthorizedKeys = "/root/.ssh/authorized_keys";

struct NodeSSHHardenParams {};
KV_RECORD(NodeSSHHardenParams);

struct NodeSSHHardenView {
  std::string File;
  bool Changed = false;
  std::string PasswordAuth;  // what sshd -T reports; empty when unmeasured
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(NodeSSHHardenView, KV_FIELD(File, R"(json:"file")"), KV_FIELD(Changed, R"(json:"changed")"),
          KV_FIELD(PasswordAuth, R"(json:"password_auth")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// Whether the setting keeps password login ("on", trimmed, any case).
bool passwordAuthOn(std::string_view setting);
// "yes (asked for in the node file)" for "on", else "no".
std::string passwordAuthWord(std::string_view setting);
// The ports in decimal joined by ", "; "—" for none.
std::string joinPorts(const std::vector<int64_t>& ports);

std::string renderSSHDAuthConf();
std::string renderSSHDStartupsConf();
std::string renderSSHDConf(const std::vector<int64_t>& ports);
std::string renderSSHSocket(const std::vector<int64_t>& ports);

// Writes (key-only login wanted and root has a key line) or removes ("on")
// the authentication drop-in; whether it changed the file.
std::pair<bool, base::Error> renderSSHDAuth(std::string_view passwordAuth);
// Writes the port and socket drop-ins, or removes both for the single port 22.
std::pair<bool, base::Error> renderSSHDPort(const std::vector<int64_t>& ports);

// Writes the start-ups drop-in; whether it changed the file.
std::pair<bool, base::Error> renderSSHDStartups();

// Asked afresh every time: ssh.socket active, or enabled/enabled-runtime/static.
bool sshSocketActivated();
// The value `sshd -T` reports for a lower-case keyword, or the problem text.
std::pair<std::string, std::string> sshdEffective(std::string_view keyword);
// systemctl restart ssh.socket when socket-activated, else systemctl reload ssh.
base::Error reloadSSHD();

// Puts a saved content back: written when not empty, else the file removed.
// Results are ignored.
void writeOrRemove(const std::string& path, std::string_view content, unsigned mode);
// Removes the file: (true, nil), (false, nil) when it was not there, or the error.
std::pair<bool, base::Error> removeReporting(const std::string& path);

// Converges the four drop-ins with the node record, tests, reloads, and puts
// them back when the test or a reload fails. Silent success without sshd.
base::Error applySSHD(const opreg::Ctx* ctx, const state::NodeState& node);

base::Result<NodeSSHHardenView> nodeSSHHarden(opreg::Ctx& ctx, const NodeSSHHardenParams& p);

}  // namespace kelvra::ssh
