/*
 * Forwards the firewall code's calls to the system layer, the state store or plain POSIX calls.
 * Callers reach the current machine through Machine(), which dereferences one shared slot that
 * SetMachine swaps. Failures come back as error values, except that Exists folds them into false.
 */
#include "firewall/machine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/oserror.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::firewall {
namespace {

std::unique_ptr<firewallMachine>& Slot() {
  // Built on first use, so a call made during another file's static initialization still finds a
  // machine.
  static std::unique_ptr<firewallMachine> m = std::make_unique<realFirewallMachine>();
  return m;
}

}  // namespace

firewallMachine& Machine() { return *Slot(); }

std::unique_ptr<firewallMachine> SetMachine(std::unique_ptr<firewallMachine> m) {
  // The slot must never hold null, since Machine() dereferences it unchecked.
  if (!m) m = std::make_unique<realFirewallMachine>();
  std::swap(Slot(), m);
  return m;
}

base::Error realFirewallMachine::EnableNow(const std::vector<std::string>& units) { return sys::EnableNow(units); }

bool realFirewallMachine::Exists(const std::string& path) {
  struct stat st{};
  // stat follows symlinks, so a dangling link counts as absent, as does a path that cannot be
  // searched.
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<state::NodeState> realFirewallMachine::LoadNode() { return state::LoadNode(); }

base::Result<std::string> realFirewallMachine::ReadFile(const std::string& path) { return base::ReadFile(path); }

base::Error realFirewallMachine::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
  return {};
}

base::Error realFirewallMachine::RequireRoot() { return sys::RequireRoot(); }

base::Error realFirewallMachine::Run(const std::string& program, const std::vector<std::string>& args) {
  return sys::RunQ(program, args);
}

base::Error realFirewallMachine::SaveNode(const state::NodeState& node) {
  auto r = node.Save();
  return r ? base::Error() : r.error();
}

base::Error realFirewallMachine::WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("open", path, errno);
  base::Error err;
  // A write may be short: if 4 of 10 bytes go out, the next pass sends 6 from offset 4.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::PathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // open applies the mode only to a file it creates, and less the umask; this sets it exactly.
  if (!err && ::fchmod(fd, mode) != 0) err = base::PathError("chmod", path, errno);
  // Closes even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
  return err;
}

base::Result<bool> realFirewallMachine::WriteFileIfChanged(const std::string& path, std::string_view content,
                                                           unsigned mode) {
  auto r = sys::WriteFileIfChanged(path, content, mode);
  if (r.err) return base::Fail(r.err);
  return r.changed;
}

}  // namespace kelvra::firewall
