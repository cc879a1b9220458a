// The layer through which the firewall code touches the machine: the node
// record, files, commands and systemd units. The program holds one machine,
// the real one; tests put another in its place. Paths are machine paths
// (paths::At of a system path).
//
// The machine is swapped only while no firewall work runs (tests, start-up).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::firewall {

class firewallMachine {
 public:
  virtual ~firewallMachine() = default;
  // Enables and starts the units that are not yet enabled and running.
  virtual base::Error EnableNow(const std::vector<std::string>& units) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual base::Result<state::NodeState> LoadNode() = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  virtual base::Error RequireRoot() = 0;
  // Runs the program quietly; the error names it, its arguments and its output.
  virtual base::Error Run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual base::Error SaveNode(const state::NodeState& node) = 0;
  virtual base::Error WriteFile(const std::string& path, std::string_view content, unsigned mode) = 0;
  // Writes only when the content differs; whether it wrote.
  virtual base::Result<bool> WriteFileIfChanged(const std::string& path, std::string_view content, unsigned mode) = 0;
};

// The machine the firewall code uses.
firewallMachine& Machine();
// Puts another machine in place (null restores the real one); gives back the
// one it replaced.
std::unique_ptr<firewallMachine> SetMachine(std::unique_ptr<firewallMachine> m);

// The machine of this host, forwarding to the system layer and state store.
class realFirewallMachine : public firewallMachine {
 public:
  base::Error EnableNow(const std::vector<std::string>& units) override;
  bool Exists(const std::string& path) override;
  base::Result<state::NodeState> LoadNode() override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  base::Error RequireRoot() override;
  base::Error Run(const std::string& program, const std::vector<std::string>& args) override;
  base::Error SaveNode(const state::NodeState& node) override;
  base::Error WriteFile(const std::string& path, std::string_view content, unsigned mode) override;
  base::Result<bool> WriteFileIfChanged(const std::string& path, std::string_view content, unsigned mode) override;
};

}  // namespace kelvra::firewall
