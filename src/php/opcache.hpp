// Measuring the opcode cache inside each PHP-FPM pool: the pools found by
// their sockets, and a probe that places a small script in the account's
// home and runs it through the pool's own FastCGI socket with a minimal
// FastCGI 1.0 client.
//
// Probes run one after another in the caller's thread; each opens and
// closes its own connection and uses a script name of its own process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "advisor/records.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "sys/fcgi.hpp"

namespace kelvra::php {

// One pool found by its socket /run/kelvra/php/<pool>-<php>.sock.
struct opcachePool {
  std::string Pool;
  std::string PHP;
  std::string Socket;
  std::string Account;
};

// The pools with a socket, in name order.
std::vector<opcachePool> listOpcachePools();

// Runs the probe in the pool and fills the result (Pool and PHP always,
// the figures on success).
base::Error probeOpcache(const std::string& pool, const std::string& php, const std::string& socket,
                         const std::string& account, advisor::AdvisorOpcachePool& result);

// The advisor's opcache pass: the pools of accounts with a home, in name
// order, at most 12 from the first one named after `nextAfter` on,
// wrapping round; a pool that cannot be probed carries its error and is
// warned about.
advisor::AdvisorOpcache measureOpcache(const opreg::Ctx& ctx, const std::string& nextAfter);
// The same over a given pool list and probe.
using opcacheProbe = base::Error (*)(const opcachePool& pool, advisor::AdvisorOpcachePool& result);
advisor::AdvisorOpcache measureOpcacheOf(const opreg::Ctx& ctx, std::vector<opcachePool> pools,
                                         const std::string& nextAfter, opcacheProbe probe);

// The FastCGI client the probe speaks.
using sys::fcgiBody;
using sys::fcgiExchange;
using sys::fcgiGet;
using sys::fcgiPairs;

// The probe script's text.
extern const std::string_view kOpcacheProbe;

}  // namespace kelvra::php
