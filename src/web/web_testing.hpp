// Test-only: a recording service manager and the small fixtures the web
// role's tests share. Never included by shipped code.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/addresses.hpp"
#include "web/services.hpp"

namespace kelvra::web {

// The path below the test's root.
inline std::string at(std::string_view p) { return paths::At(p); }

// Whether the path, below the test's root, names a file (following links).
inline bool exists(const std::string& path) { return ::access(paths::At(path).c_str(), F_OK) == 0; }

// A refusal's code; empty for any other error.
inline std::string failureCode(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Code : "";
}

// A node address of the given type ("shared", "dedicated", ...).
inline state::NodeIP nodeIP(std::string address, std::string type) {
  state::NodeIP n;
  n.Address = std::move(address);
  n.Type = std::move(type);
  return n;
}

// Records every call as one line ("systemctl reload-or-restart nginx",
// "enable-now nginx", "nginx -t"); a call listed in `fail` fails with that
// text. UnitExists answers true for every unit and is not recorded, nor is
// EnableReloads, which answers `enableReloads`. Every
// unit counts as running already, except those listed in `stopped`: the
// first EnableNow of one reports it started.
class RecordingServices : public ServiceManager {
 public:
  RecordingServices() { SetServicesForTesting(this); }
  ~RecordingServices() override { SetServicesForTesting(nullptr); }

  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;
  std::set<std::string> stopped;
  // Run after a call is recorded, to mimic its effect; a non-empty answer
  // is the call's failure.
  std::function<std::string(const std::string& call)> effect;
  // The standard output of a SystemctlOutput call (empty when unset).
  std::function<std::string(const std::string& call)> output;

  base::Error Systemctl(const sys::Args& args) override { return record("systemctl", args); }
  base::Result<std::string> SystemctlOutput(const sys::Args& args) override {
    if (base::Error err = record("systemctl", args)) return base::Fail(err);
    return output ? output(calls.back()) : std::string();
  }
  base::Error EnableNow(const sys::Args& units, sys::Args* started = nullptr) override {
    if (base::Error err = record("enable-now", units)) return err;
    for (const auto& unit : units) {
      if (stopped.erase(unit) && started) started->push_back(unit);
    }
    return nullptr;
  }
  base::Error DisableNow(const sys::Args& units) override { return record("disable-now", units); }
  // What EnableReloads answers (not recorded).
  bool enableReloads = false;
  bool EnableReloads(const sys::Args&) override { return enableReloads; }
  bool UnitExists(std::string_view) override { return true; }
  base::Error Tool(std::string_view program, const sys::Args& args) override { return record(program, args); }
  // Apache holds its backend port unless `holder` says who does instead
  // (not recorded), and the door in front of it stands unless `untrusted`.
  std::string holder;
  base::Error ApacheHoldsBackend() override { return holder.empty() ? nullptr : base::New(holder); }
  bool untrusted = false;
  bool BackendTrusted(const opreg::Ctx*, const state::NodeState&) override { return !untrusted; }

  std::vector<std::string> take() { return std::exchange(calls, {}); }

 private:
  base::Error record(std::string_view head, const sys::Args& args) {
    std::string line(head);
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (effect)
      if (std::string err = effect(line); !err.empty()) return base::New(err);
    if (auto it = fail.find(line); it != fail.end()) return base::New(it->second);
    return nullptr;
  }
};

// The effect of a2enmod and a2enconf on a Debian Apache: the enabled link of
// the module or conf, or a failure when the conf does not exist.
inline std::string enableApacheConf(const std::string& call) {
  if (call.starts_with("a2enmod -q ")) {
    std::filesystem::create_directories(paths::At("/etc/apache2/mods-enabled"));
    std::string link = paths::At("/etc/apache2/mods-enabled/" + call.substr(11) + ".load");
    (void)::symlink(("../mods-available/" + call.substr(11) + ".load").c_str(), link.c_str());
    return "";
  }
  if (call != "a2enconf kelvra") return "";
  std::string target = paths::At("/etc/apache2/conf-available/kelvra.conf");
  if (!std::filesystem::exists(target)) return "ERROR: Conf kelvra does not exist!";
  std::string link = paths::At("/etc/apache2/conf-enabled/kelvra.conf");
  std::filesystem::create_directories(paths::At("/etc/apache2/conf-enabled"));
  (void)::symlink("../conf-available/kelvra.conf", link.c_str());
  return "";
}

}  // namespace kelvra::web
