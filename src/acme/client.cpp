/*
 * Drives a certificate order against an ACME CA, from fetching the directory to splitting the
 * downloaded chain. Signed requests go through PostWith and PostOnce, which share one cached
 * nonce: each answer can refill it and the next request uses it up. The account URL in kid_
 * decides how Post signs, so an account has to be registered, looked up or set before ordering.
 * Obtain places the order, has Authorize prove each name through a solver, and uses PollUntil to
 * wait for the CA between steps. Answers are decoded into small JSON records, and refusals become
 * ProblemError values that callers can tell apart by type.
 */
#include "acme/client.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "acme/http.hpp"
#include "acme/jws.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"

namespace kelvra::acme {

namespace {

// Counts the repeats after the first try, so one request is sent at most eleven times.
constexpr int kBadNonceRetries = 10;

// The JSON shapes of the CA's answers; unknown members are ignored.
struct IdentifierJSON {
  std::string Type, Value;
};
KV_RECORD(IdentifierJSON, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Value, R"(json:"value")"));

struct SubproblemJSON {
  std::string Type, Detail;
  IdentifierJSON Identifier;
};
KV_RECORD(SubproblemJSON, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Detail, R"(json:"detail")"),
          KV_FIELD(Identifier, R"(json:"identifier")"));

// The CA's error document. It arrives as the body of a failed request and also nested in orders
// and challenges, and ProblemOf turns both kinds into an error value.
struct ProblemJSON {
  std::string Type, Detail, Instance;
  // Stays zero when the document gives no status; ProblemOf then uses the status its caller
  // passes.
  int64_t Status = 0;
  IdentifierJSON Identifier;
  std::vector<SubproblemJSON> Subproblems;
};
KV_RECORD(ProblemJSON, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Detail, R"(json:"detail")"),
          KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Identifier, R"(json:"identifier")"), KV_FIELD(Subproblems, R"(json:"subproblems")"));

struct MetaJSON {
  std::string TermsOfService;
  bool ExternalAccountRequired = false;
};
KV_RECORD(MetaJSON, KV_FIELD(TermsOfService, R"(json:"termsOfService")"),
          KV_FIELD(ExternalAccountRequired, R"(json:"externalAccountRequired")"));

// Mirrors the directory as sent. New insists on the first three URLs, while the others may stay
// empty, which GetRenewalInfo checks for its own.
struct DirectoryJSON {
  std::string NewNonce, NewAccount, NewOrder, RevokeCert, KeyChange, RenewalInfo;
  MetaJSON Meta;
};
KV_RECORD(DirectoryJSON, KV_FIELD(NewNonce, R"(json:"newNonce")"), KV_FIELD(NewAccount, R"(json:"newAccount")"),
          KV_FIELD(NewOrder, R"(json:"newOrder")"), KV_FIELD(RevokeCert, R"(json:"revokeCert")"),
          KV_FIELD(KeyChange, R"(json:"keyChange")"), KV_FIELD(RenewalInfo, R"(json:"renewalInfo")"),
          KV_FIELD(Meta, R"(json:"meta")"));

struct AccountJSON {
  std::string Status;
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
};
KV_RECORD(AccountJSON, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Contact, R"(json:"contact")"),
          KV_FIELD(TermsOfServiceAgreed, R"(json:"termsOfServiceAgreed")"), KV_FIELD(Orders, R"(json:"orders")"));

// Read from the answer to newOrder and again after each poll, because Certificate is needed at the
// end and Status changes on the way.
struct OrderJSON {
  std::string Status, Finalize, Certificate;
  std::vector<std::string> Authorizations;
  // Optional, so that an order without an error differs from one whose error has empty fields.
  std::optional<ProblemJSON> Error;
};
KV_RECORD(OrderJSON, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Finalize, R"(json:"finalize")"),
          KV_FIELD(Certificate, R"(json:"certificate")"), KV_FIELD(Authorizations, R"(json:"authorizations")"),
          KV_FIELD(Error, R"(json:"error")"));

// URL is where Authorize reports that the answer is in place; Token is the first half of the key
// authorization.
struct ChallengeJSON {
  std::string Type, URL, Status, Token;
  std::optional<ProblemJSON> Error;
};
KV_RECORD(ChallengeJSON, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(URL, R"(json:"url")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Token, R"(json:"token")"), KV_FIELD(Error, R"(json:"error")"));

struct AuthzJSON {
  std::string Status;
  IdentifierJSON Identifier;
  std::vector<ChallengeJSON> Challenges;
  bool Wildcard = false;
};
KV_RECORD(AuthzJSON, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Identifier, R"(json:"identifier")"),
          KV_FIELD(Challenges, R"(json:"challenges")"), KV_FIELD(Wildcard, R"(json:"wildcard")"));

struct WindowJSON {
  std::string Start, End;
};
KV_RECORD(WindowJSON, KV_FIELD(Start, R"(json:"start")"), KV_FIELD(End, R"(json:"end")"));

// The window's times stay text here, and GetRenewalInfo parses them so that its error can quote
// what the CA sent.
struct RenewalInfoJSON {
  WindowJSON SuggestedWindow;
  std::string ExplanationURL;
};
KV_RECORD(RenewalInfoJSON, KV_FIELD(SuggestedWindow, R"(json:"suggestedWindow")"),
          KV_FIELD(ExplanationURL, R"(json:"explanationURL")"));

// The one member PollUntil needs, which lets it poll orders and authorizations alike.
struct StatusJSON {
  std::string Status;
};
KV_RECORD(StatusJSON, KV_FIELD(Status, R"(json:"status")"));

// Parses a body into T and names the document in the error: with what set to "order", a bad body
// reads "acme: reading the order: ...".
template <class T>
base::Result<T> Decode(std::string_view what, const std::string& body) {
  T out;
  if (auto r = base::UnmarshalJSON(body, out); !r) return base::Fail(base::Errorf("acme: reading the %s: %v", what, r.error()));
  return out;
}

// Builds the most specific error type for a problem, then fills in the shared fields through the
// base pointer. The object keeps its derived type, so callers can still look for RateLimitedError
// or AlreadyReplacedError.
base::Error ProblemOf(const ProblemJSON& p, int status, base::Duration retryAfter) {
  std::shared_ptr<ProblemError> e;
  // The status tested is the caller's, not p.Status, so a bare 429 without a known type still
  // counts as rate limiting.
  if (p.Type == kErrRateLimited || status == 429) {
    auto rl = std::make_shared<RateLimitedError>();
    rl->RetryAfter = retryAfter;
    e = rl;
  } else if (p.Type == kErrAlreadyReplaced) {
    e = std::make_shared<AlreadyReplacedError>();
  } else {
    e = std::make_shared<ProblemError>();
  }
  e->Type = p.Type;
  e->Detail = p.Detail;
  e->Instance = p.Instance;
  // The document's own status wins over the caller's: with 403 passed in and 400 in the document,
  // the error carries 400.
  e->Status = p.Status ? static_cast<int>(p.Status) : status;
  e->Ident = {p.Identifier.Type, p.Identifier.Value};
  for (const SubproblemJSON& s : p.Subproblems)
    e->Subproblems.push_back({s.Type, s.Detail, {s.Identifier.Type, s.Identifier.Value}});
  return base::Error(e);
}

// Reads a Retry-After given in whole seconds, so "120" becomes two minutes. An HTTP date or a
// negative number gives zero, the same as no header.
base::Duration RetryAfterOf(std::string_view v) {
  auto secs = base::ParseInt(v, 64);
  if (!secs || *secs < 0) return {};
  return base::Duration(*secs * base::Duration::Second);
}

std::string ContactList(const std::string& email) {
  if (email.empty()) return "[]";
  return "[" + base::QuoteJSON("mailto:" + email) + "]";
}

// Writes the key as unencrypted PKCS#8 PEM: the null cipher means no passphrase is applied, so the
// result is secret material.
base::Result<std::string> PKCS8PEM(const ca::PrivateKey& key) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail(base::New("acme: encoding the certificate key failed"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data belongs to the memory BIO, which is freed on return, so the text is copied out by its
  // length.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

base::Error ProblemFrom(int status, std::string_view body, std::string_view retryAfter) {
  ProblemJSON p;
  if (!base::UnmarshalJSON(body, p) || p.Type.empty()) {
    // Drops whatever was decoded, so that stray fields of a body without a type do not reach the
    // error. The HTTP status still picks the error: a 429 with an HTML body gives a
    // RateLimitedError.
    p = {};
    p.Detail = base::Sprintf("the CA answered %d without a problem document", status);
  }
  return ProblemOf(p, status, RetryAfterOf(retryAfter));
}

// Hashes the whole key authorization, token and thumbprint together. Authorize waits for this same
// value to appear in the zone.
std::string DNS01Value(std::string_view keyAuth) { return Base64URL(ca::SHA256(keyAuth)); }

// Spells out the ASCII ranges, so the locale plays no part. "x_9-" passes; an empty token, "a/b",
// ".." and padding with "=" do not, which keeps path separators and dots out of file names.
bool ValidToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

base::Result<std::unique_ptr<WebrootSolver>> WebrootSolver::New(const std::string& webroot) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted as the webroot.
  if (::stat(webroot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(base::Errorf("webroot path does not exist: %s", webroot));
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<WebrootSolver>(new WebrootSolver(webroot));
}

base::Error WebrootSolver::Present(const std::string&, const std::string& token, const std::string& keyAuth) {
  // The token comes from the CA and is about to become part of a path, so it is checked here too,
  // whoever the caller is.
  if (!ValidToken(token)) return base::Errorf("acme: refusing the challenge token %q: it is not base64url", token);
  std::string dir = dir_ + "/.well-known/acme-challenge";
  if (base::Error e = base::MkdirAll(dir, 0755)) return e;
  // The file holds the bare key authorization without a newline. Mode 0644 lets a web server
  // running as another user read it.
  if (auto r = base::WriteFileAtomic(dir + "/" + token, keyAuth, 0644, {.sync = false}); !r) return r.error();
  return nullptr;
}

base::Error WebrootSolver::CleanUp(const std::string&, const std::string& token, const std::string&) {
  // Present writes nothing for such a token, so there is nothing to remove and this counts as
  // success.
  if (!ValidToken(token)) return nullptr;
  std::string path = dir_ + "/.well-known/acme-challenge/" + token;
  // A file that is already gone is no error, so cleaning up works after a failed Present or a
  // second time. The directories stay in place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return nullptr;
}

void Client::Log(const std::string& line) const {
  if (opts_.Progress) {
    opts_.Progress(line);
    return;
  }
  // Joins the newline first so that the line goes out in one write. A failed write is ignored:
  // losing a progress line must not fail the order.
  std::string whole = line + "\n";
  (void)!::write(2, whole.data(), whole.size());
}

// Returns a client that has its directory but no account yet. This fetch is unsigned, so the
// account key is stored and not used here.
base::Result<Client> Client::New(const std::string& directoryURL, ca::PrivateKey accountKey, Options opts) {
  Client c;
  c.dirURL_ = directoryURL;
  c.key_ = std::move(accountKey);
  c.opts_ = std::move(opts);
  auto resp = Do({.URL = directoryURL, .Headers = {{"User-Agent", c.opts_.UserAgent}}, .Timeout = c.opts_.RequestTimeout});
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200)
    return base::Fail(base::Errorf("acme: unable to fetch the directory %s: %s", directoryURL, resp->StatusText));
  auto d = Decode<DirectoryJSON>("directory", resp->Body);
  if (!d) return base::Fail(d.error());
  // Nothing can be signed or ordered without these three, so their absence fails here and not
  // halfway through an order.
  if (d->NewNonce.empty() || d->NewAccount.empty() || d->NewOrder.empty())
    return base::Fail(base::Errorf("acme: unable to fetch the directory %s: it names no newNonce, newAccount or newOrder",
                                   directoryURL));
  // Filled by position: the order must match the fields of Directory, and since nearly all are
  // strings, a swap would still compile.
  c.dir_ = {d->NewNonce, d->NewAccount, d->NewOrder, d->RevokeCert, d->KeyChange, d->RenewalInfo,
            d->Meta.TermsOfService, d->Meta.ExternalAccountRequired};
  return c;
}

base::Result<std::string> Client::Nonce() {
  // Hands out the cached nonce and empties the cache in one step, because the CA accepts a nonce
  // once. With none cached, a HEAD request fetches one.
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto resp = Do({.Method = "HEAD", .URL = dir_.NewNonce, .Headers = {{"User-Agent", opts_.UserAgent}},
                  .Timeout = opts_.RequestTimeout});
  if (!resp) return base::Fail(resp.error());
  std::string n = resp->Header("replay-nonce");
  if (n.empty()) return base::Fail(base::Errorf("acme: %s gave no Replay-Nonce (status %s)", dir_.NewNonce, resp->StatusText));
  return n;
}

// Signs and sends a single request. Nonce and URL are part of what is signed, so a repeat needs a
// new signature and not just the same body again.
base::Result<Client::Answer> Client::PostOnce(const std::string& url, const std::string& payload,
                                              const std::string& accept, bool useJWK) {
  auto nonce = Nonce();
  if (!nonce) return base::Fail(nonce.error());
  auto jws = SignES256(key_, useJWK ? "" : kid_, *nonce, url, payload);
  if (!jws) return base::Fail(jws.error());
  HttpRequest req{.Method = "POST", .URL = url,
                  .Headers = {{"Content-Type", "application/jose+json"}, {"User-Agent", opts_.UserAgent}},
                  .Body = *jws, .Timeout = opts_.RequestTimeout, .MaxBody = 8 << 20};
  if (!accept.empty()) req.Headers.emplace_back("Accept", accept);
  auto resp = Do(req);
  if (!resp) return base::Fail(resp.error());
  // Stored before the status is looked at, because a refusal carries a nonce as well and the retry
  // in PostWith depends on it.
  if (std::string n = resp->Header("replay-nonce"); !n.empty()) nonce_ = n;
  if (resp->Status >= 400) return base::Fail(ProblemFrom(resp->Status, resp->Body, resp->Header("retry-after")));
  // Several Link headers are joined with ", " into one value, in the order they came.
  std::string link;
  for (const auto& [k, v] : resp->Headers)
    if (k == "link") link += (link.empty() ? "" : ", ") + v;
  return Answer{resp->Status, resp->Header("location"), resp->Header("retry-after"), resp->Body, link};
}

base::Result<Client::Answer> Client::PostWith(const std::string& url, const std::string& payload,
                                              const std::string& accept, bool useJWK) {
  // A refused nonce is retried with the fresh one the refusal carried, a
  // bounded number of times (a CA may refuse good nonces at random).
  auto a = PostOnce(url, payload, accept, useJWK);
  for (int i = 0; i < kBadNonceRetries && !a; i++) {
    auto* p = base::As<ProblemError>(a.error());
    // Other problems, and errors that are not a ProblemError, such as a transport failure, go back
    // at once. If the refusal carried no nonce, the repeat fetches one with HEAD.
    if (!p || p->Type != kErrBadNonce) break;
    a = PostOnce(url, payload, accept, useJWK);
  }
  return a;
}

base::Result<Client::Answer> Client::Post(const std::string& url, const std::string& payload, const std::string& accept) {
  // Before an account URL is known, the request is signed with the key itself; afterwards it names
  // the account.
  return PostWith(url, payload, accept, kid_.empty());
}

// Shared by Register and LookupAccount, which differ in payload. It signs with the key itself even
// when kid_ is set, because the CA finds the account by its key here.
base::Result<Account> Client::AccountRequest(const std::string& payload) {
  auto a = PostWith(dir_.NewAccount, payload, "", true);
  if (!a) return base::Fail(a.error());
  if (a->Location.empty()) return base::Fail(base::New("acme: the CA named no account URL"));
  auto body = Decode<AccountJSON>("account", a->Body);
  if (!body) return base::Fail(body.error());
  // Set once the answer has been read in full, so a failed call leaves the earlier account URL as
  // it was. From here on Post signs as this account.
  kid_ = a->Location;
  return Account{body->Status, body->Contact, body->TermsOfServiceAgreed, body->Orders, false, "", a->Location};
}

base::Result<Account> Client::Register(const std::string& email, const std::optional<EABCredentials>& eab) {
  std::string payload = "{\"termsOfServiceAgreed\":true,\"contact\":" + ContactList(email);
  std::string binding;
  if (eab) {
    auto jwk = JWK(key_);
    if (!jwk) return base::Fail(jwk.error());
    // The binding covers the account's public key and the newAccount URL, so it has to be made
    // from the same key that signs the request.
    auto b = SignEAB(*jwk, eab->KeyID, eab->MACKey, dir_.NewAccount);
    if (!b) return base::Fail(b.error());
    binding = *b;
    // Spliced in unquoted, since the binding is a JSON object and not a string.
    payload += ",\"externalAccountBinding\":" + binding;
  }
  payload += "}";
  Log("acme: registering an account at " + dirURL_);
  auto acct = AccountRequest(payload);
  if (acct) acct->ExternalAccountBinding = binding;
  return acct;
}

base::Result<Account> Client::LookupAccount() { return AccountRequest("{\"onlyReturnExisting\":true}"); }

base::Result<Account> Client::QueryAccount() {
  if (kid_.empty()) return base::Fail(base::New("acme: no account to ask for"));
  // The account URL serves both as the address and as the signer's name. The empty payload makes
  // this a read.
  auto a = PostWith(kid_, "", "", false);
  if (!a) return base::Fail(a.error());
  auto body = Decode<AccountJSON>("account", a->Body);
  if (!body) return base::Fail(body.error());
  return Account{body->Status, body->Contact, body->TermsOfServiceAgreed, body->Orders, false, "", kid_};
}

// Fetches url until its status is one of done, and leaves that last answer in body. Callers must
// list failure states too: a final state missing from done is polled until the limit.
base::Error Client::PollUntil(const std::string& url, const std::vector<std::string>& done, std::string& body) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto a = Post(url, "");
    if (!a) return a.error();
    body = a->Body;
    auto st = Decode<StatusJSON>("status", body);
    if (!st) return st.error();
    for (const std::string& s : done)
      if (st->Status == s) return nullptr;
    base::Duration wait = RetryAfterOf(a->RetryAfter);
    // The CA's wish is held between one and ten seconds: no Retry-After waits 1 s, "5" waits 5 s
    // and "60" waits 10 s.
    if (wait.ns < base::Duration::Second) wait = base::Duration(base::Duration::Second);
    if (wait.ns > 10 * base::Duration::Second) wait = base::Duration(10 * base::Duration::Second);
    base::Duration spent(std::chrono::steady_clock::now() - start);
    // Gives up before a sleep that would pass the limit. With a limit of 180 s, 175 s spent and a
    // wait of 10 s, it returns now and not after the sleep.
    if (spent + wait > opts_.PollLimit)
      return base::Errorf("acme: %s is still %s after %s", url, st->Status, opts_.PollLimit);
    std::this_thread::sleep_for(wait.Chrono());
  }
}

// Proves control of one name: publish the answer, tell the CA to look, wait for its verdict,
// remove the answer. thumb is the account key's thumbprint, computed once by Obtain for all the
// names.
base::Error Client::Authorize(const std::string& authzURL, const std::string& thumb) {
  auto a = Post(authzURL, "");
  if (!a) return a.error();
  auto authz = Decode<AuthzJSON>("authorization", a->Body);
  if (!authz) return authz.error();
  // The CA may still hold an earlier proof for this name; then no challenge has to be answered.
  if (authz->Status == "valid") return nullptr;
  // A reference into authz, as chosen is a pointer into it, so authz must stay unchanged until the
  // end of the method.
  const std::string& domain = authz->Identifier.Value;
  const ChallengeJSON* chosen = nullptr;
  bool dns = false;
  for (const ChallengeJSON& ch : authz->Challenges) {
    if (ch.Type == "http-01" && http01_ && !authz->Wildcard) chosen = &ch;
    if (ch.Type == "dns-01" && dns01_ && !chosen) {
      chosen = &ch;
      dns = true;
    }
  }
  if (!chosen) return base::Errorf("acme: no solver for the challenges the CA offers for %s", domain);
  // Checked before a solver sees the token, so this holds for solvers that do no check of their
  // own.
  if (!ValidToken(chosen->Token))
    return base::Errorf("acme: refusing the challenge token %q the CA sent for %s: it is not base64url", chosen->Token,
                        domain);
  std::string keyAuth = chosen->Token + "." + thumb;
  Log(base::Sprintf("acme: %s: answering %s", domain, chosen->Type));
  base::Error err = dns ? dns01_->Present(domain, chosen->Token, keyAuth) : http01_->Present(domain, chosen->Token, keyAuth);
  if (!err && dns) {
    // The CA asks the zone's servers itself: wait until they have the record.
    std::string fqdn = DNS01RecordName(domain, dnsSettings_);
    err = WaitForDNS01(fqdn, DNS01Value(keyAuth), dns01_->Timeout(), dns01_->Interval(), dnsSettings_);
  }
  // The empty object tells the CA to start checking. It has to come after the answer is published,
  // as an early check would fail the authorization.
  if (!err) {
    if (auto r = Post(chosen->URL, "{}"); !r) err = r.error();
  }
  std::string body;
  // Polls the authorization and not the challenge. All its final states are listed, so a refusal
  // ends the wait at once.
  if (!err) err = PollUntil(authzURL, {"valid", "invalid", "deactivated", "expired", "revoked"}, body);
  // Runs after failures as well, including a failed Present, so that no answer is left behind. Its
  // own error is just logged and does not replace the real outcome.
  base::Error cleanup = dns ? dns01_->CleanUp(domain, chosen->Token, keyAuth) : http01_->CleanUp(domain, chosen->Token, keyAuth);
  if (cleanup) Log(base::Sprintf("acme: %s: cleaning up the %s answer: %v", domain, chosen->Type, cleanup));
  if (err) return err;
  auto done = Decode<AuthzJSON>("authorization", body);
  if (!done) return done.error();
  if (done->Status == "valid") return nullptr;
  // The first challenge with an error explains the refusal best. Its own status is passed on, so a
  // 429 inside it becomes a RateLimitedError; without one, 403 stands in.
  for (const ChallengeJSON& ch : done->Challenges)
    if (ch.Error) return ProblemOf(*ch.Error, ch.Error->Status ? static_cast<int>(ch.Error->Status) : 403, {});
  // With no reason from the CA, a problem is made up from the final status, so callers still get a
  // ProblemError.
  ProblemJSON p{.Type = "urn:ietf:params:acme:error:unauthorized",
                .Detail = base::Sprintf("the authorization for %s is %s", domain, done->Status)};
  return ProblemOf(p, 403, {});
}

base::Result<RenewalInfo> Client::GetRenewalInfo(const std::string& certID) {
  if (dir_.RenewalInfo.empty()) return base::Fail(base::MakeError<NoRenewalInfoError>());
  std::string url = dir_.RenewalInfo;
  // Adds the slash when the directory's URL lacks it, so that the identifier becomes a path
  // segment of its own.
  if (!url.ends_with('/')) url += '/';
  url += certID;
  auto resp = Do({.URL = url, .Headers = {{"User-Agent", opts_.UserAgent}}, .Timeout = opts_.RequestTimeout});
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200) return base::Fail(ProblemFrom(resp->Status, resp->Body, resp->Header("retry-after")));
  auto info = Decode<RenewalInfoJSON>("renewal information", resp->Body);
  if (!info) return base::Fail(info.error());
  auto start = base::ParseRFC3339(info->SuggestedWindow.Start);
  auto end = base::ParseRFC3339(info->SuggestedWindow.End);
  if (!start || !end)
    return base::Fail(base::Errorf("acme: reading the renewal information: the suggested window %q to %q is not "
                                   "two RFC 3339 times",
                                   info->SuggestedWindow.Start, info->SuggestedWindow.End));
  return RenewalInfo{*start, *end, info->ExplanationURL, RetryAfterOf(resp->Header("retry-after"))};
}

base::Result<Issued> Client::Obtain(const std::vector<std::string>& names, const std::string& replaces) {
  if (names.empty()) return base::Fail(base::New("acme: an order needs at least one name"));
  auto thumb = Thumbprint(key_);
  if (!thumb) return base::Fail(thumb.error());
  std::string ids;
  // Each name becomes a dns identifier, so two names give two objects with a comma between them.
  for (const std::string& n : names)
    ids += (ids.empty() ? "" : ",") + std::string("{\"type\":\"dns\",\"value\":") + base::QuoteJSON(n) + "}";
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  Log("acme: ordering a certificate for " + joined);
  std::string payload = "{\"identifiers\":[" + ids + "]";
  if (!replaces.empty()) payload += ",\"replaces\":" + base::QuoteJSON(replaces);
  auto placed = Post(dir_.NewOrder, payload + "}");
  if (!placed) return base::Fail(placed.error());
  std::string orderURL = placed->Location;
  auto order = Decode<OrderJSON>("order", placed->Body);
  if (!order) return base::Fail(order.error());
  if (orderURL.empty()) return base::Fail(base::New("acme: the CA named no order URL"));
  // A failed authorization is about one name: it comes wrapped, so callers
  // tell it from the CA refusing the order as a whole.
  for (const std::string& authz : order->Authorizations)
    if (base::Error e = Authorize(authz, *thumb))
      return base::Fail(base::Errorf("acme: authorizing the order for %s: %w", joined, e));

  std::string body;
  // An order still pending or processing keeps the poll going. Its state has to be read again,
  // because the copy from newOrder predates the authorizations.
  if (base::Error e = PollUntil(orderURL, {"ready", "valid", "invalid"}, body)) return base::Fail(e);
  order = Decode<OrderJSON>("order", body);
  if (!order) return base::Fail(order.error());
  if (order->Status == "invalid") {
    if (order->Error) return base::Fail(ProblemOf(*order->Error, 403, {}));
    return base::Fail(base::Errorf("acme: the order %s is invalid", orderURL));
  }

  // A new key for this certificate, separate from the account key, made once the names are
  // authorized so that a failed order costs no key.
  auto certKey = ca::PrivateKey::GenerateP256();
  if (!certKey) return base::Fail(certKey.error());
  ca::Names subject{.common_name = names[0], .dns = names};
  auto csr = ca::CertRequest::Build(*certKey, subject);
  if (!csr) return base::Fail(csr.error());
  if (order->Status == "ready") {
    Log("acme: finalizing the order");
    // The CSR travels as base64url of its DER bytes, not as PEM.
    auto fin = Post(order->Finalize, "{\"csr\":\"" + Base64URL(csr->DER()) + "\"}");
    if (!fin) return base::Fail(fin.error());
    // Issuing can take a while after the finalize request is accepted, so the order is polled
    // again until it is final.
    if (base::Error e = PollUntil(orderURL, {"valid", "invalid"}, body)) return base::Fail(e);
    order = Decode<OrderJSON>("order", body);
    if (!order) return base::Fail(order.error());
    if (order->Status != "valid") {
      if (order->Error) return base::Fail(ProblemOf(*order->Error, 403, {}));
      return base::Fail(base::Errorf("acme: the order %s is %s", orderURL, order->Status));
    }
  }
  if (order->Certificate.empty()) return base::Fail(base::Errorf("acme: the order %s names no certificate", orderURL));
  auto cert = Post(order->Certificate, "", "application/pem-certificate-chain");
  if (!cert) return base::Fail(cert.error());
  std::vector<ca::PEMBlock> blocks = ca::DecodeAllPEM(cert->Body);
  // The first block is taken as the leaf, so it must be a certificate.
  if (blocks.empty() || blocks[0].type != "CERTIFICATE")
    return base::Fail(base::Errorf("acme: %s is not a PEM certificate chain", order->Certificate));
  Issued out;
  out.CertURL = order->Certificate;
  // Encoded afresh from the DER bytes, which leaves out any text the CA put around the blocks.
  out.CertPEM = ca::EncodePEM("CERTIFICATE", blocks[0].der);
  // Starts after the leaf and keeps the CA's order. Blocks of other types are skipped, and a lone
  // leaf leaves ChainPEM empty.
  for (size_t i = 1; i < blocks.size(); i++)
    if (blocks[i].type == "CERTIFICATE") out.ChainPEM += ca::EncodePEM("CERTIFICATE", blocks[i].der);
  auto keyPEM = PKCS8PEM(*certKey);
  if (!keyPEM) return base::Fail(keyPEM.error());
  out.KeyPEM = *keyPEM;
  Log("acme: the certificate for " + joined + " is issued");
  return out;
}

}  // namespace kelvra::acme
