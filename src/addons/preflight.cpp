/*
 * Measures the node and turns the results into rows that say whether an addon can be installed.
 * The measuring functions return 0 when they cannot read a value, and the shared row builder lets
 * that 0 pass, so an unreadable figure does not block an install. The rest serves the drivers' own
 * work: cutting text into lines, deleting trees, temporary directories that clean up after
 * themselves, and running vendor programs with a time limit.
 */
#include "addons/preflight.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "sys/dial.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

constexpr std::string_view kUnreadable = "could not be read; assuming it is enough";

// The memory and disk rows share their shape: 0 is unreadable and passes.
AddonCheck measured(std::string name, int64_t have, int64_t min, std::string_view lowText, std::string_view lowKey,
                    std::string_view okText, std::string_view okKey, const char* haveArg) {
  // Has to come before the comparison with `min`, or an unreadable value would be refused as too
  // low.
  if (have == 0) return addonCheckRow(std::move(name), true, std::string(kUnreadable), "addon.check.unreadable");
  std::map<std::string, std::string> args = {{haveArg, std::to_string(have)}, {"min", std::to_string(min)}};
  // Exactly the minimum is enough: with min 2048, 2047 fails and 2048 passes.
  if (have < min) return addonCheckRow(std::move(name), false, Sprintf(lowText, have, min), std::string(lowKey), std::move(args));
  return addonCheckRow(std::move(name), true, Sprintf(okText, have, min), std::string(okKey), std::move(args));
}

std::string portText(const AddonPort& p) { return Sprintf("%d/%s", p.Port, p.Protocol()); }

}  // namespace

// Puts the same detail into the row as plain text and into its message, so the two cannot differ.
AddonCheck addonCheckRow(std::string name, bool ok, std::string detail, std::string key,
                         std::map<std::string, std::string> args) {
  // The message copies the detail, so it must be built before the detail is moved into the row
  // below.
  auto msg = std::make_shared<opreg::Message>(opreg::New(std::move(key), detail).With(std::move(args)));
  return {.Name = std::move(name), .OK = ok, .Detail = std::move(detail), .DetailMsg = std::move(msg)};
}

// Looks for an exact role name among the node's roles; a failed row tells the administrator the
// command that adds it.
AddonCheck addonCheckRole(const state::NodeState& node, std::string_view role) {
  std::string name = "role " + std::string(role);
  for (const std::string& r : node.Roles)
    if (r == role) return addonCheckRow(std::move(name), true, "present", "addon.check.rolePresent");
  return addonCheckRow(std::move(name), false, Sprintf("this addon needs the %s role \xE2\x80\x94 kelvctl role add %s", role, role),
             "addon.check.roleMissing", {{"role", std::string(role)}});
}

AddonCheck addonCheckMemory(int64_t minMB) {
  return measured("memory", totalMemoryMB(), minMB, "%d MB, this addon needs at least %d MB", "addon.check.memoryLow",
                  "%d MB (needs %d MB)", "addon.check.memoryOk", "total");
}

AddonCheck addonCheckDisk(int64_t minMB) {
  return measured("disk", freeDiskMB("/"), minMB, "%d MB free on /, this addon needs at least %d MB",
                  "addon.check.diskLow", "%d MB free (needs %d MB)", "addon.check.diskOk", "free");
}

// Probes the ports before an install, and names all the taken ones in a single row.
AddonCheck addonCheckPortsFree(const state::NodeState& node, const addonDriver& driver) {
  std::vector<AddonPort> ports = driver.Ports();
  std::vector<std::string> taken;
  // An addon with a record is not probed: its own service may be the one answering, and a forced
  // reinstall would then be refused.
  if (!node.HasAddon(driver.Name()))
    for (const AddonPort& p : ports)
      if (portListening(p)) taken.push_back(portText(p));
  if (taken.empty()) return {.Name = "ports", .OK = true, .Detail = portsSummary(ports)};
  std::string list = textfmt::Join(taken, ", ");
  return addonCheckRow("ports", false, Sprintf("something is already listening on %s", list), "addon.check.portsTaken",
             {{"ports", list}});
}

// Joins the ports in the order given.
std::string portsSummary(const std::vector<AddonPort>& ports) {
  std::vector<std::string> parts;
  for (const AddonPort& p : ports) parts.push_back(portText(p));
  return textfmt::joinOr(parts, "none");
}

bool portListening(const AddonPort& port) {
  if (!port.Proto.empty() && port.Proto != "tcp") return false;
  std::string p = std::to_string(port.Port);
  // The deadline is a point on the monotonic clock, now plus 2,000,000,000 ns, so a change of the
  // wall clock does not stretch the wait. Only the loopback address is tried, so a service bound
  // solely to another address is not noticed.
  auto fd = sys::DialTCP("127.0.0.1", p, "127.0.0.1:" + p, sys::MonotonicNs() + 2'000'000'000);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// Walks the text line by line and stops at MemTotal. A missing line, a missing number or one that
// does not parse gives 0, the value for unreadable.
int64_t totalMemoryMB() {
  auto text = base::ReadFile(paths::At("/proc/meminfo"));
  if (!text) return 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a line feed; the rest then becomes empty and the loop ends.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemTotal:")) continue;
    std::vector<std::string> f = textfmt::fields(line);
    if (f.size() < 2) return 0;
    auto kb = base::ParseInt(f[1]);
    // The kernel gives the figure in kB: 2048000 becomes 2000 MB, and 2048001 does too.
    return kb ? *kb / 1024 : 0;
  }
  return 0;
}

// The -P format keeps each file system on one line even when the device name is long, so the
// fields can be taken by position.
int64_t freeDiskMB(const std::string& path) {
  sys::Captured df = sys::Output("df", {"-Pm", path});
  if (df.err) return 0;
  std::string_view out = df.text;
  size_t lines = 0;
  for (std::string_view rest = out; !rest.empty(); ++lines) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // A header with no row under it holds no figure.
  if (lines < 2) return 0;
  size_t last = out.rfind('\n');
  std::vector<std::string> f = textfmt::fields(out.substr(last + 1));
  // The fourth field is the available space, after the device, the size and the used space.
  if (f.size() < 4) return 0;
  auto mb = base::ParseInt(f[3]);
  return mb ? *mb : 0;
}

// Works on views, so the text must outlive the pieces. "a\nb\n" gives "a", "b" and "", and an
// empty text gives one empty piece.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool pathExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// Uses the error code form, so a failed delete comes back as an error instead of an exception.
base::Error removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return base::PathError("remove", path, ec.value());
  return nullptr;
}

base::Result<VendorTempDir> VendorTempDir::Make(std::string_view prefix) {
  // mkdtemp needs the six X at the end and writes the chosen name over them, so `pattern` holds
  // the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return base::Fail(base::PathError("mkdtemp", pattern, errno));
  return VendorTempDir(std::move(pattern));
}

// The path is empty after a move, so only the last owner deletes the directory. A destructor
// cannot report a failure, so the error is dropped.
VendorTempDir::~VendorTempDir() {
  if (!path_.empty()) (void)removeTree(path_);
}

// Gives the program empty input, so an installer that asks a question reads end of file instead of
// waiting for an answer.
sys::Captured runWithEnv(const std::map<std::string, std::string>& env, std::string_view program,
                         const sys::Args& args) {
  return sys::runVendorInput(std::chrono::minutes(30), "", env, program, args);
}

}  // namespace kelvra::addons
