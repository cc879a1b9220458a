// The firewall provider contract: the interface every backend (the node's own
// nftables ruleset, cPGuard's firewall) implements, its optional face for
// entries with a lifetime, the line sink providers write to, the table of
// providers by name, and the port tokens, the one text form in which
// providers, views and refusals name the port openings.
//
// A provider is bound to one node record and used from one thread. The port
// token functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "firewall/model.hpp"

namespace kelvra::opreg {
struct Ctx;
}
namespace kelvra::state {
struct NodeState;
}

namespace kelvra::firewall {

// Where a provider writes its progress lines and the problems it survives.
class Log {
 public:
  virtual ~Log() = default;
  virtual void Line(const std::string& text) = 0;
  virtual void Warning(const std::string& text) = 0;

  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    Line(base::Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Warning(base::Sprintf(format, args...));
  }
};

// The log that drops everything, for work outside an operation.
Log& Discard();

// The operation context as a firewall log: lines go to its log, warnings to
// its warnings. A null context drops both.
class CtxLog final : public Log {
 public:
  explicit CtxLog(const opreg::Ctx* ctx) : ctx_(ctx) {}
  void Line(const std::string& text) override;
  void Warning(const std::string& text) override;

 private:
  const opreg::Ctx* ctx_;
};

// The face of a provider that holds entries with a lifetime.
class TempWriter {
 public:
  virtual ~TempWriter() = default;
  // Adds one address for t.Seconds; gives the lifetime the firewall holds.
  virtual base::Result<int64_t> AddTemp(const Temp& t) = 0;
  // Takes the address out of both temporary lists.
  virtual base::Result<void> RemoveTemp(std::string_view address) = 0;
};

// A firewall backend bound to one node record.
class Provider {
 public:
  virtual ~Provider() = default;
  // Makes the machine's firewall carry the model, as far as Caps allow.
  // Entries with a lifetime already in the firewall survive it.
  virtual base::Result<void> Apply(Log& log, const Desired& want) = 0;
  virtual firewall::Caps Caps() const = 0;
  // The word of the node record's `firewall.provider` key.
  virtual std::string Name() const = 0;
  // The firewall as the machine runs it now.
  virtual base::Result<Live> Read() = 0;
  // Takes this provider's rules and watchers off the machine.
  virtual base::Result<void> Withdraw(Log& log) = 0;
  // The lifetime face, or null when the provider cannot hold such entries.
  virtual TempWriter* temp() { return nullptr; }
};

using ProviderFactory = std::unique_ptr<Provider> (*)(const state::NodeState& node);

struct ProviderRow {
  std::string_view Name;
  ProviderFactory Make;  // null while the provider is not built into this program
};

// The providers by name, in a fixed order: "nftables", "cpguard".
std::span<const ProviderRow> firewallProviders();
// Puts the constructor of a known provider in its row (start-up, tests);
// gives back the one it replaced.
ProviderFactory setProviderFactory(std::string_view name, ProviderFactory make);

// Port tokens: "22/tcp" for everyone, "22/tcp from 192.0.2.1" for one source.

// The port list cut at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> SplitSpec(std::string_view spec);
// The token's leading decimal number; 1073741824 when there is none or it
// does not fit, so such tokens sort last.
int64_t firstPort(std::string_view token);
// By firstPort, then byte-wise; stable.
std::vector<std::string> SortPortTokens(const std::vector<std::string>& tokens);
// Every opening of the ports as tokens, repeats dropped, sorted.
std::vector<std::string> PortTokens(const std::vector<Port>& ports);
// "no openings", up to six tokens, or six and "%s and %d more".
std::string PortSummary(const std::vector<Port>& ports);

}  // namespace kelvra::firewall
