/*
 * Turns facts about the local machine into preflight rows, each with a status, a detail and,
 * unless it passes, a remedy. The operating system, memory and disk rows are split in two: a thin
 * reader fetches the facts and hands them to a check that decides on its arguments alone. Role
 * lists become figures through roleRequirements(), where the largest single need wins. The
 * functions share no mutable state, so they can run in any order.
 */
#include "lifecycle/preflight_machine.hpp"

#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

// Each pass takes one line, trims it and splits it at the first '=', so a value may itself contain
// '='. Lines without '=' are passed over. `VERSION_ID="26.04"` is stored as VERSION_ID with the
// value 26.04.
std::map<std::string, std::string> parseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // When no newline is left, end is text.size() and start becomes size + 1, which is what ends the
  // loop. Empty text therefore takes one harmless pass.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = textfmt::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    out[std::string(line.substr(0, eq))] = std::string(value);
  }
  return out;
}

PreflightCheck ubuntuCheck(const std::string& id, const std::string& version, const std::string& display) {
  PreflightCheck c{.Name = "operating system", .Status = "fail", .Detail = display};
  if (id == "ubuntu" && version == "26.04") {
    c.Status = "pass";
  } else if (id == "ubuntu" && version == "24.04") {
    c.Status = "warn";
    c.Detail = display + " — " + "outside Kelvra support";
    c.Remedy =
        "Ubuntu 24.04 is outside Kelvra support: it joins and it runs, but the packages are built for Ubuntu 26.04 "
        "LTS and nothing on this release is supported. Reinstall or upgrade this server to Ubuntu 26.04 LTS.";
  } else if (id == "ubuntu") {
    c.Remedy = "Kelvra supports Ubuntu 26.04 LTS. Ubuntu 24.04 still joins, outside Kelvra support; Ubuntu " +
               version + " does not. Reinstall this server with Ubuntu " + "26.04" + " LTS.";
  } else {
    c.Remedy = "Kelvra nodes run Ubuntu 26.04 LTS. Reinstall this server with it.";
  }
  return c;
}

PreflightCheck preflightOS() {
  auto text = base::ReadFile(paths::At("/etc/os-release"));
  if (!text)
    return {.Name = "operating system", .Status = "fail", .Detail = text.error().Message(),
            .Remedy = "this does not look like a Linux distribution Kelvra knows"};
  auto kv = parseOSRelease(*text);
  // Looking up a missing key with [] yields an empty string, so a file without ID or VERSION_ID
  // reaches ubuntuCheck as empty text and fails there.
  std::string display = kv["PRETTY_NAME"];
  if (display.empty()) display = kv["ID"] + " " + kv["VERSION_ID"];
  return ubuntuCheck(kv["ID"], kv["VERSION_ID"], display);
}

PreflightCheck preflightVirt() {
  PreflightCheck c{.Name = "virtualization"};
  // The container question comes first because a container may itself sit inside a virtual
  // machine, and that must still fail. The tool prints "none" when it finds nothing; the --vm
  // answer only words the detail of a passing row.
  auto container = sys::Output("systemd-detect-virt", {"--container"});
  std::string kind = container.text;
  if (container.err && kind.empty()) kind = "none";
  if (kind.empty() || kind == "none") {
    std::string vm = sys::Output("systemd-detect-virt", {"--vm"}).text;
    c.Status = "pass";
    c.Detail = (vm.empty() || vm == "none") ? "bare metal" : vm + " virtual machine";
    return c;
  }
  c.Status = "fail";
  for (const auto& k : containerKinds()) {
    if (k.Kind != kind) continue;
    c.Detail = k.Label;
    c.Remedy = "a Kelvra node loads its own firewall, sysctls and cgroups, which a " + k.Label +
               " cannot do without affecting its host. Use a KVM/Xen virtual machine or a dedicated server.";
    return c;
  }
  // A container kind that containerKinds() does not list still fails, with its raw name in the
  // detail.
  c.Detail = kind + " container";
  c.Remedy = "Kelvra nodes run on bare metal or a full virtual machine, not inside a container";
  return c;
}

PreflightCheck preflightSystemd() {
  struct stat st{};
  // systemd creates this directory early in boot when it runs as init, so having the package
  // installed is not enough to pass.
  if (::stat(paths::At("/run/systemd/system").c_str(), &st) == 0)
    return {.Name = "systemd", .Status = "pass", .Detail = "init system"};
  return {.Name = "systemd", .Status = "fail", .Detail = "not the init system",
          .Remedy = "every Kelvra service is a systemd unit; this machine boots something else"};
}

namespace {
// Returns a pointer into the table behind roleRequirements(), or null for a role it does not list.
const RoleRequirement* requirementOf(std::string_view role) {
  for (const auto& r : roleRequirements())
    if (r.Role == role) return &r;
  return nullptr;
}
}  // namespace

int64_t memNeedMB(const std::vector<std::string>& roles) {
  // The row with the empty role is the floor for every node. It must stay in roleRequirements(),
  // because its pointer is used here without a test. Needs are not added up: each role can only
  // raise the figure to its own, and unknown roles leave it as it is.
  int64_t need = requirementOf("")->MemMB;
  for (const auto& role : roles)
    if (const auto* r = role.empty() ? nullptr : requirementOf(role)) need = std::max(need, r->MemMB);
  return need;
}

int64_t diskNeedGB(const std::vector<std::string>& roles) {
  int64_t need = requirementOf("")->DiskGB;
  for (const auto& role : roles)
    if (const auto* r = role.empty() ? nullptr : requirementOf(role)) need = std::max(need, r->DiskGB);
  return need;
}

PreflightCheck memoryCheck(const std::vector<std::string>& roles, int64_t totalMB) {
  const int64_t need = memNeedMB(roles);
  PreflightCheck c{.Name = "memory"};
  c.Detail = base::Sprintf("%.1f GB (%s needs %.1f GB)", static_cast<double>(totalMB) / 1024,
                           textfmt::joinOr(roles, "node"), static_cast<double>(need) / 1024);
  // This case must be tested first: a total below 1 MB means the figure could not be read, which
  // warns, whereas the comparison below would report it as too little memory.
  if (totalMB < 1) {
    c.Status = "warn";
    c.Detail = "unknown";
    c.Remedy = "/proc/meminfo could not be read";
  } else if (totalMB >= need * 90 / 100) {
    c.Status = "pass";
  } else {
    c.Status = "fail";
    c.Remedy = base::Sprintf("resize this server to at least %.0f GB of RAM, or join it with fewer roles",
                             static_cast<double>(need) / 1024);
  }
  return c;
}

PreflightCheck preflightMemory(const std::vector<std::string>& roles) {
  return memoryCheck(roles, sys::MemTotalMB());
}

PreflightCheck diskCheck(const std::vector<std::string>& roles, double freeGB) {
  const int64_t need = diskNeedGB(roles);
  PreflightCheck c{.Name = "disk", .Detail = base::Sprintf("%.0f GB free on / (needs %d GB)", freeGB, need)};
  // Unlike memory there is no slack, and the unrounded figure is compared: 19.6 GB free fails a
  // need of 20.
  if (static_cast<double>(need) <= freeGB) {
    c.Status = "pass";
  } else {
    c.Status = "fail";
    c.Remedy = base::Sprintf("free up or attach at least %d GB on /", need);
  }
  return c;
}

PreflightCheck preflightDisk(const std::vector<std::string>& roles) {
  struct statvfs st{};
  if (::statvfs("/", &st) != 0)
    return {.Name = "disk", .Status = "warn", .Detail = "unknown",
            .Remedy = base::PathError("statfs", "/", errno).Message()};
  // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize. 5242880
  // blocks of 4096 bytes make 20 GB. Multiplying as doubles avoids integer overflow on large
  // disks.
  const double freeGB = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / (1024.0 * 1024 * 1024);
  return diskCheck(roles, freeGB);
}

PreflightCheck preflightHostname() {
  // One byte beyond the longest host name, all zeroed, keeps the text terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0)
    return {.Name = "hostname", .Status = "fail", .Detail = base::Errno(errno).Message(),
            .Remedy = "set a fully qualified hostname with hostnamectl"};
  std::string name(buf);
  if (name.find('.') != std::string::npos) return {.Name = "hostname", .Status = "pass", .Detail = name};
  return {.Name = "hostname", .Status = "fail", .Detail = name,
          .Remedy = "a node's certificate is issued for its hostname, so it must be fully qualified: "
                    "`hostnamectl set-hostname node1.example.com`"};
}

// The answer is fixed when the program is compiled, so it describes this binary and does not ask
// the running kernel.
std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "armhf";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64el";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace kelvra::lifecycle
