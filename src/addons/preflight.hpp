// The preflight rows every addon driver combines (role, memory, disk, free
// ports), the measurements behind them, and the runner of vendors'
// installers. A measurement that cannot be taken counts as enough.
//
// Every function runs inside the calling operation and shares nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "addons/addon.hpp"
#include "sys/run.hpp"

namespace kelvra::addons {

// A row whose detail is also a translatable message of that key.
AddonCheck addonCheckRow(std::string name, bool ok, std::string detail, std::string key,
                         std::map<std::string, std::string> args = {});
AddonCheck addonCheckRole(const state::NodeState& node, std::string_view role);
AddonCheck addonCheckMemory(int64_t minMB);
// The free space of "/".
AddonCheck addonCheckDisk(int64_t minMB);
// The driver's own ports (not the record's): one that accepts connections
// while the addon has no record is taken.
AddonCheck addonCheckPortsFree(const state::NodeState& node, const addonDriver& driver);

// "9098/tcp, 53/udp"; "none" for no port.
std::string portsSummary(const std::vector<AddonPort>& ports);
// A TCP connection to 127.0.0.1 on the port opens within 2 seconds. Only
// the protocols "tcp" and "" are probed; any other is never listening.
bool portListening(const AddonPort& port);

// MemTotal of /proc/meminfo in MB (rounded down); 0 when unreadable.
int64_t totalMemoryMB();
// The available MB of the file system holding `path`, from `df -Pm`; 0 when
// it cannot be read.
int64_t freeDiskMB(const std::string& path);

// The text cut at every line feed: a final line feed gives a final empty
// piece, so joining the pieces with line feeds gives the text back. The
// pieces point into the text.
std::vector<std::string_view> splitLines(std::string_view s);
// Whether anything stands at the path (a dangling link counts as nothing);
// false for the empty path.
bool pathExists(const std::string& path);
// Deletes a file or a tree; one that is not there is no error.
base::Error removeTree(const std::string& path);

// A private directory in the system's temporary directory, named with the
// prefix (for instance "kelvra-releem-"), deleted with its contents when the
// object goes, on every path.
class VendorTempDir {
 public:
  static base::Result<VendorTempDir> Make(std::string_view prefix);
  VendorTempDir(VendorTempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  VendorTempDir(const VendorTempDir&) = delete;
  VendorTempDir& operator=(const VendorTempDir&) = delete;
  VendorTempDir& operator=(VendorTempDir&&) = delete;
  ~VendorTempDir();
  const std::string& path() const { return path_; }

 private:
  explicit VendorTempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A vendor installer or uninstaller: 30 minutes, the extra environment in
// name order, the last MiB of its output.
sys::Captured runWithEnv(const std::map<std::string, std::string>& env, std::string_view program,
                         const sys::Args& args);

}  // namespace kelvra::addons
