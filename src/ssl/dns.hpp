// DNS-01 answered from the node's own PowerDNS: the challenge's TXT record
// goes into the most specific Master or Native zone of the local server that
// holds the name, beside any other value at that name (a wildcard and its
// apex in one order each have one).
#pragma once

#include <string>
#include <vector>

#include "acme/client.hpp"
#include "acme/dns01.hpp"
#include "dns/api.hpp"
#include "state/dns.hpp"

namespace kelvra::ssl {

class pdnsChallenge : public acme::DNS01Solver {
 public:
  pdnsChallenge(dns::pdnsClient c, state::DNSState state, acme::DNS01Settings settings = {})
      : c(std::move(c)), state(std::move(state)), settings_(std::move(settings)) {}

  base::Error Present(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  base::Error CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  // 180 seconds for the record to show, checked every 5 seconds.
  base::Duration Timeout() const override { return base::Duration(180 * base::Duration::Second); }
  base::Duration Interval() const override { return base::Duration(5 * base::Duration::Second); }
  acme::DNS01Settings Settings() const override { return settings_; }

  // Publishes (add) or withdraws the value at the record name.
  base::Error update(const std::string& name, const std::string& value, bool add);
  // The local zone that holds name, lower-cased, without its trailing dot.
  base::Result<std::string> zoneFor(const std::string& name);

  dns::pdnsClient c;
  state::DNSState state;

 private:
  acme::DNS01Settings settings_;
};

// The settings of a DNS-01 client: the machine's resolver, 10 seconds per
// query, port 53 towards authoritative servers; with skipPropagation, neither
// wait. The DNS state is not consulted.
acme::DNS01Settings dns01Options(const state::DNSState& dns, bool skipPropagation);

// Installs the DNS-01 solver of acmeClient.
void registerDNS01();

}  // namespace kelvra::ssl
