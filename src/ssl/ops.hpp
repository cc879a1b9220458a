// The certificate operations ssl.list, ssl.issue and ssl.install, and the
// certificate view they return.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/certattempt.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

// One entry of a view's history, already in display form: the time as text and the error redacted.
struct SSLAttempt {
  std::string At;
  std::string Outcome;
  std::string Error;
};
KV_RECORD(SSLAttempt, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Outcome, R"(json:"outcome")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

// The latest renewal decision on record for a certificate, with its times turned into text. The
// values come from the note that ariPlanner::decide fills in.
struct SSLRenewalNote {
  std::string At;
  // Holds "ari" when the CA's window decided and "schedule" when the local rule did.
  std::string Source;
  bool Due = false;
  std::string Reason;
  // The CA's suggested window; both ends stay empty, and so out of the JSON, when the schedule
  // decided.
  std::string WindowStart;
  std::string WindowEnd;
  std::string ExplanationURL;
};
KV_RECORD(SSLRenewalNote, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(Due, R"(json:"due")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"),
          KV_FIELD(WindowStart, R"(json:"window_start,omitempty")"),
          KV_FIELD(WindowEnd, R"(json:"window_end,omitempty")"),
          KV_FIELD(ExplanationURL, R"(json:"explanation_url,omitempty")"));

// The common answer of all three operations. The fields from Attempts to RetryAfter, along with
// History and Renewal, are filled by sslList alone; issuing and installing leave them empty.
struct SSLView {
  std::string Domain;
  bool SSL = false;
  // A day such as 2025-03-07, or empty when no leaf could be read.
  std::string Expires;
  bool Wildcard = false;
  // Either "custom" or "acme", and empty while SSL is off.
  std::string Source;
  std::string Issuer;
  // Three different sets: Names is what the leaf carries, Pending the aliases still waiting for
  // DNS, and Missing the names the certificate should cover but doesn't.
  std::vector<std::string> Names;
  std::vector<std::string> Pending;
  std::vector<std::string> Missing;
  std::string MailHostname;
  // Set to "hostname" for the node's own certificate and left empty for a domain.
  std::string Kind;
  // Counts failures, not every try.
  int64_t Attempts = 0;
  std::string LastAttempt;
  std::string LastOutcome;
  std::string LastError;
  std::string RetryAfter;
  std::string Challenge;
  std::vector<SSLAttempt> History;
  std::optional<SSLRenewalNote> Renewal;
};
// The first four fields have no omitempty, so a client finds them in each view, even with an empty
// expiry.
KV_RECORD(SSLView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(SSL, R"(json:"ssl")"),
          KV_FIELD(Expires, R"(json:"expires")"), KV_FIELD(Wildcard, R"(json:"wildcard")"),
          KV_FIELD(Source, R"(json:"source,omitempty")"), KV_FIELD(Issuer, R"(json:"issuer,omitempty")"),
          KV_FIELD(Names, R"(json:"names,omitempty")"), KV_FIELD(Pending, R"(json:"pending,omitempty")"),
          KV_FIELD(Missing, R"(json:"missing,omitempty")"), KV_FIELD(MailHostname, R"(json:"mail_hostname,omitempty")"),
          KV_FIELD(Kind, R"(json:"kind,omitempty")"), KV_FIELD(Attempts, R"(json:"attempts,omitempty")"),
          KV_FIELD(LastAttempt, R"(json:"last_attempt,omitempty")"),
          KV_FIELD(LastOutcome, R"(json:"last_outcome,omitempty")"),
          KV_FIELD(LastError, R"(json:"last_error,omitempty")"), KV_FIELD(RetryAfter, R"(json:"retry_after,omitempty")"),
          KV_FIELD(Challenge, R"(json:"challenge,omitempty")"), KV_FIELD(History, R"(json:"history,omitempty")"),
          KV_FIELD(Renewal, R"(json:"renewal,omitempty")"));

// ssl.list's result: a JSON array with a table as its text.
struct SSLList {
  std::vector<SSLView> Views;
  std::string Text() const;
};
// Written by hand where the other types use KV_RECORD, because the list encodes as an array.
const base::TypeDesc* kelvra_describe(const SSLList*);

struct SSLListParams {};
KV_RECORD(SSLListParams);

// Wildcard and NoWildcard together are refused, and leaving out both keeps the domain's stored
// setting. For the node's own certificate, Staging and Wildcard are refused as well.
struct SSLIssueParams {
  std::string Domain;
  bool Staging = false;
  bool Wildcard = false;
  bool NoWildcard = false;
  // Matters on the domain route only; the node's own certificate is issued without looking at it.
  bool SkipProp = false;
};
KV_RECORD(SSLIssueParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Domain to issue a certificate for")"),
          KV_FIELD(Staging, R"(json:"staging,omitempty" cli:"staging" doc:"Use the Let's Encrypt staging environment")"),
          KV_FIELD(Wildcard, R"x(json:"wildcard,omitempty" cli:"wildcard" doc:"Issue *.<domain> as well, over DNS-01 (needs the zone on this node)")x"),
          KV_FIELD(NoWildcard, R"(json:"no_wildcard,omitempty" cli:"no-wildcard" doc:"Drop the wildcard and go back to HTTP-01")"),
          KV_FIELD(SkipProp, R"x(json:"no_propagation_check,omitempty" cli:"no-propagation-check" doc:"Do not wait for the challenge record to appear on every nameserver (zone not delegated yet)")x"));

// Carries the same material in two forms. The PEM fields are what the operation reads; the file
// fields exist for the command line, are swapped for PEM by sslInstallCLIInput, and are refused if
// they reach the operation.
struct SSLInstallParams {
  std::string Domain;
  std::string Cert;
  std::string Key;
  // Optional, unlike the certificate and its key.
  std::string Chain;
  std::string CertFile;
  std::string KeyFile;
  std::string ChainFile;
};
KV_RECORD(SSLInstallParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Domain to install the certificate for")"),
          KV_FIELD(Cert, R"(json:"cert,omitempty" cli:"-" doc:"Certificate in PEM form, the leaf first")"),
          KV_FIELD(Key, R"(json:"key,omitempty" cli:"-" secret:"true" doc:"Private key in PEM form")"),
          KV_FIELD(Chain, R"(json:"chain,omitempty" cli:"-" doc:"Intermediates in PEM form, when the certificate does not already carry them")"),
          KV_FIELD(CertFile, R"(json:"cert_file,omitempty" cli:"cert-file" doc:"Read the certificate from this file. Command line only")"),
          KV_FIELD(KeyFile, R"(json:"key_file,omitempty" cli:"key-file" doc:"Read the private key from this file. Command line only")"),
          KV_FIELD(ChainFile, R"(json:"chain_file,omitempty" cli:"chain-file" doc:"Read the intermediates from this file. Command line only")"));

// A time as the views give it: RFC 3339 in UTC.
std::string viewTime(const base::Time& t);

// Accepts a null node and then leaves out what depends on it.
SSLView sslViewFor(const state::NodeState* node, const state::Domain& d);
void attemptFields(SSLView& v, const state::CertAttempts& ledger, const std::string& name);
// Empty when the node has no hostname or a domain already bears that name.
std::optional<SSLView> hostnameCertView(const state::NodeState& node, const std::vector<state::Domain>& domains);

base::Result<SSLList> sslList(opreg::Ctx& ctx, const SSLListParams& p);
base::Result<SSLView> sslIssueOp(opreg::Ctx& ctx, const SSLIssueParams& p);
// Fails unless the value inside is an SSLInstallParams.
base::Result<SSLInstallParams> sslInstallCLIInput(const base::Any& params);
base::Result<SSLView> sslInstallOp(opreg::Ctx& ctx, const SSLInstallParams& p);

void registerSSLList();
void registerSSLIssue();
void registerSSLInstall();

}  // namespace kelvra::ssl
