// The certificate authority's HTTPS service: seven routes over the shared
// HTTP engine, served with the TLS layer (TLS 1.3, client certificate asked
// for but optional, verified against the CA when sent), and the background
// sweep that every 60 seconds keeps the admission firewall loaded and the
// service's own certificate fresh (a renewed pair is used for new
// handshakes; live connections keep theirs).
//
// The service keeps no state but the sweep's "previous run failed" flag and
// the TLS context: tokens, the ledger and admissions live in the CA
// directory, each store under its own flock. Log lines go to standard output,
// each written whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ca/ca.hpp"
#include "http/message.hpp"

namespace kelvra::caserve {

// Where log lines go (standard output unless a test replaces it).
using LogFn = std::function<void(std::string_view line)>;

// The router with the seven routes. `ca` must outlive it.
http::Handler Handler(ca::CA& ca, LogFn log = {});

// Serves on addr ("host:port", ":9443") as host until the listener fails.
base::Error Serve(ca::CA& ca, const std::string& addr, const std::string& host);

// Closes the CA firewall for each distinct full common name among the
// records; problems are printed, never returned.
void WithdrawRevoked(const ca::CA& ca, const std::vector<ca::Revocation>& revocations, LogFn log = {});

}  // namespace kelvra::caserve
