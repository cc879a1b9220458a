// Test-only: recording stand-ins for the programs the sshd code runs
// (systemctl, systemd-run and, unless the real one is wanted, sshd). Each
// call is logged as "<program> <args>"; a call answers with the output and
// exit status set for it (Out, Rc), or for its program as a whole, else
// nothing and 0. By default ssh.socket is neither active nor enabled.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssh {

// The clock the port and allow-list tests start from.
inline const base::Time kNow = base::Time::Unix(1'800'000'000);  // 2027-01-15T08:00:00Z

// An account key the tests authorise for root.
inline constexpr const char* kRootKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHZ2dnZ2dnZ2dnZ2dnZ2dnZ2dnZ2dnZ2dnZ2dnZ2 root@laptop\n";

// The lists run together, in order.
inline std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The code and field of a failure; "" for a plain error.
inline std::string failureCode(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code : "";
}
inline std::string failureField(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Field : "";
}
// Whether something (a link too) stands at the machine path of the system path.
inline bool present(std::string_view path) {
  struct stat st{};
  return ::lstat(paths::At(path).c_str(), &st) == 0;
}

class SSHDStandIns {
 public:
  explicit SSHDStandIns(bool standInSSHD = true) {
    const char* body =
        "call=\"$(basename \"$0\") $*\"\n"
        "echo \"$call\" >> \"$LOG\"\n"
        "D=$(dirname \"$0\")\n"
        "key=$(printf '%s' \"$call\" | tr ' /' '__')\n"
        "prog=$(basename \"$0\")\n"
        "[ -f \"$D/out.$key\" ] && cat \"$D/out.$key\"\n"
        "[ -f \"$D/rc.$key\" ] && exit \"$(cat \"$D/rc.$key\")\"\n"
        "[ -f \"$D/rc.$prog\" ] && exit \"$(cat \"$D/rc.$prog\")\"\n"
        "exit 0";
    for (const char* prog : {"systemctl", "systemd-run"}) s_.Add(prog, body);
    if (standInSSHD) {
      s_.Add("sshd", body);
      Out("sshd -T", "port 22\npasswordauthentication no\n");
    }
    SocketActivated(false);
  }

  // The output and exit status of one call, "<program> <args>" as logged.
  void Out(const std::string& call, const std::string& text) { testing::WriteFile(file("out.", call), text); }
  void Rc(const std::string& call, int rc) { testing::WriteFile(file("rc.", call), std::to_string(rc)); }
  // The exit status of every call of a program.
  void ProgramRc(const std::string& program, int rc) { Rc(program, rc); }

  void SocketActivated(bool on) {
    Rc("systemctl is-active --quiet ssh.socket", on ? 0 : 3);
    Out("systemctl is-enabled ssh.socket", on ? "enabled\n" : "disabled\n");
    Rc("systemctl is-enabled ssh.socket", on ? 0 : 1);
  }

  // The calls so far, one per line, and forgets them.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    std::string text = s_.Calls();
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    testing::WriteFile(s_.Log(), "");
    return out;
  }
  // The calls without the socket-activation questions.
  std::vector<std::string> TakeActions() {
    std::vector<std::string> out;
    for (auto& c : Take())
      if (c != "systemctl is-active --quiet ssh.socket" && c != "systemctl is-enabled ssh.socket") out.push_back(c);
    return out;
  }

 private:
  std::string file(const char* kind, const std::string& call) {
    std::string key = call;
    for (char& c : key)
      if (c == ' ' || c == '/') c = '_';
    return s_.dir() + "/" + kind + key;
  }
  sys::StandIns s_;
};

}  // namespace kelvra::ssh
