// Our ACME client (RFC 8555): the directory, nonces, accounts with optional
// external account binding, orders with their authorizations and challenges,
// finalisation with a CSR for a new P-256 key, and the download of the chain.
//
// One Client talks to one CA for one account key; it is not thread-safe.
// Every request has a time limit of its own (kRequestTimeout) and polling
// stops after Options::PollLimit. Progress lines go to Options::Progress,
// which defaults to standard error: never standard output, where the
// command's result goes. Errors of the CA come back as the ProblemError or
// RateLimitedError value itself (problem.hpp); requests that get no answer as
// TransportError. No error text or progress line carries a key.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acme/ari.hpp"
#include "acme/dns01.hpp"
#include "acme/problem.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "ca/openssl.hpp"

namespace kelvra::acme {

inline constexpr base::Duration kRequestTimeout = base::Duration(30 * base::Duration::Second);

struct Directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  std::string RevokeCert;
  std::string KeyChange;
  std::string RenewalInfo;
  std::string TermsOfService;
  bool EABRequired = false;
};

// The account object (RFC 8555 section 7.1.2) and the account's URL.
struct Account {
  std::string Status;
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
  bool OnlyReturnExisting = false;
  std::string ExternalAccountBinding;  // raw JSON, empty when none
  std::string URL;
};

// External account binding credentials from the CA.
struct EABCredentials {
  std::string KeyID;
  std::string MACKey;  // base64url
};

// Answers HTTP-01: puts the key authorisation where the CA will fetch it.
class HTTP01Solver {
 public:
  virtual ~HTTP01Solver() = default;
  virtual base::Error Present(const std::string& domain, const std::string& token, const std::string& keyAuth) = 0;
  virtual base::Error CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) = 0;
};

// Answers DNS-01: a TXT record "_acme-challenge.<domain>" with the value.
class DNS01Solver {
 public:
  virtual ~DNS01Solver() = default;
  virtual base::Error Present(const std::string& domain, const std::string& token, const std::string& keyAuth) = 0;
  virtual base::Error CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) = 0;
  // How long to wait for the record to be visible, and how often to look.
  virtual base::Duration Timeout() const = 0;
  virtual base::Duration Interval() const = 0;
  // How the client checks that the record is visible.
  virtual DNS01Settings Settings() const { return {}; }
};

// The value of a DNS-01 TXT record for a key authorisation.
std::string DNS01Value(std::string_view keyAuth);

// Whether a challenge token may become a file name: base64url only.
bool ValidToken(std::string_view token);

// Writes tokens to <webroot>/.well-known/acme-challenge/<token> and removes
// them afterwards. Fails to build when the webroot does not exist.
class WebrootSolver : public HTTP01Solver {
 public:
  static base::Result<std::unique_ptr<WebrootSolver>> New(const std::string& webroot);
  base::Error Present(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  base::Error CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) override;

 private:
  explicit WebrootSolver(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

struct Options {
  std::function<void(const std::string& line)> Progress;  // default: standard error
  base::Duration PollLimit = base::Duration(3 * base::Duration::Minute);
  base::Duration RequestTimeout = kRequestTimeout;
  std::string UserAgent = "kelvctl-acme/1";
};

// What an order gives back.
struct Issued {
  std::string CertPEM;   // the leaf
  std::string ChainPEM;  // the issuers, in order
  std::string KeyPEM;    // the certificate's new key, PKCS#8 "PRIVATE KEY"
  std::string CertURL;
};

class Client {
 public:
  // Fetches the directory once.
  static base::Result<Client> New(const std::string& directoryURL, ca::PrivateKey accountKey, Options opts = {});

  const Directory& Dir() const { return dir_; }
  // The account URL requests are signed with (kid); empty before registration.
  void SetAccountURL(std::string url) { kid_ = std::move(url); }
  const std::string& AccountURL() const { return kid_; }

  // newAccount with the terms agreed and a mailto: contact (none for an
  // empty e-mail), optionally bound to an external account.
  base::Result<Account> Register(const std::string& email, const std::optional<EABCredentials>& eab = std::nullopt);
  // The existing account of this key (onlyReturnExisting); sets the URL.
  base::Result<Account> LookupAccount();
  // POST-as-GET of the account URL.
  base::Result<Account> QueryAccount();

  void SetHTTP01(HTTP01Solver* s) { http01_ = s; }
  // The DNS-01 solver, and the settings of the propagation wait after it
  // published a record.
  void SetDNS01(DNS01Solver* s, DNS01Settings settings = {}) {
    dns01_ = s;
    dnsSettings_ = std::move(settings);
  }

  // Orders a certificate for the names (the first is the subject), solving
  // each pending authorization with the solver set for its challenge type.
  // `replaces` is the ARI identifier of the certificate this one succeeds,
  // sent as the order's "replaces" when not empty.
  base::Result<Issued> Obtain(const std::vector<std::string>& names, const std::string& replaces = "");

  // The CA's renewal information for an ARI identifier: an unauthenticated
  // GET. A CA whose directory names no renewalInfo gives NoRenewalInfoError
  // without a request; an answer other than 200 is its problem document.
  base::Result<RenewalInfo> GetRenewalInfo(const std::string& certID);

  // One signed POST; payload empty for POST-as-GET. A problem answer is the error.
  struct Answer {
    int Status = 0;
    std::string Location;
    std::string RetryAfter;
    std::string Body;
    std::string Link;
  };
  base::Result<Answer> Post(const std::string& url, const std::string& payload, const std::string& accept = "");

 private:
  Client() = default;
  base::Result<std::string> Nonce();
  base::Result<Answer> PostOnce(const std::string& url, const std::string& payload, const std::string& accept,
                                bool useJWK);
  base::Result<Answer> PostWith(const std::string& url, const std::string& payload, const std::string& accept,
                                bool useJWK);
  base::Result<Account> AccountRequest(const std::string& payload);
  base::Error Authorize(const std::string& authzURL, const std::string& thumb);
  base::Error PollUntil(const std::string& url, const std::vector<std::string>& done, std::string& body);
  void Log(const std::string& line) const;

  std::string dirURL_;
  Directory dir_;
  ca::PrivateKey key_;
  Options opts_;
  std::string kid_;
  std::string nonce_;
  HTTP01Solver* http01_ = nullptr;
  DNS01Solver* dns01_ = nullptr;
  DNS01Settings dnsSettings_;
};

// The answer of a failed request as the CA's problem document; a 429 or a
// rateLimited type gives a RateLimitedError.
base::Error ProblemFrom(int status, std::string_view body, std::string_view retryAfter);

}  // namespace kelvra::acme
