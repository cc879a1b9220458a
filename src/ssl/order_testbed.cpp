// Test-bed operations: one certificate order through acmeClient and our ACME
// client, so tests in the daemon test bed order from a real pebble (the
// profile is the node's primary, or the fallback CA's with its directory and
// credentials API moved to the test's own); an order through
// obtainCertificate with the fallback CA moved likewise; and the renewal
// planner's decisions over certificate files. Registered only with
// KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "ssl/account.hpp"
#include "ssl/ca.hpp"
#include "ssl/order.hpp"
#include "ssl/renew.hpp"
#include "ssl/ssl.hpp"
#include "base/paths.hpp"
#include <unistd.h>
#include "ssl/store.hpp"
#include "textfmt/text.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

namespace {

// Names may be left empty, which stops order after the ACME account and requests no certificate.
// FallbackDir picks the profile, while CredentialsURL separately decides whether an account is
// registered beforehand, so the two can be given apart from each other.
struct OrderParams {
  std::string Names;
  std::string Kind;
  std::string FallbackDir;
  std::string CredentialsURL;
};
KV_RECORD(OrderParams, KV_FIELD(Names, R"(json:"names" cli:"names" doc:"Comma-separated names")"),
          KV_FIELD(Kind, R"(json:"kind,omitempty" cli:"kind" default:"http01" enum:"http01,dns01,none" doc:"Challenge")"),
          KV_FIELD(FallbackDir, R"(json:"fallback_dir,omitempty" cli:"fallback-dir" doc:"Order from the fallback CA's profile at this directory")"),
          KV_FIELD(CredentialsURL, R"(json:"credentials_url,omitempty" cli:"credentials-url" doc:"The fallback CA's credentials API")"));

// AccountURL is set on every success. Cert, Chain and Key stay empty when no names were asked for,
// and their omitempty tags cover that case.
struct OrderResult {
  std::string AccountURL;
  std::string Cert;
  std::string Chain;
  std::string Key;
};
KV_RECORD(OrderResult, KV_FIELD(AccountURL, R"(json:"account_url")"), KV_FIELD(Cert, R"(json:"cert,omitempty")"),
          KV_FIELD(Chain, R"(json:"chain,omitempty")"), KV_FIELD(Key, R"(json:"key,omitempty")"));

// Works in three stages: choose a profile, optionally register its account through the credentials
// API, then build the client with acmeClient and order. Any failing stage ends the operation with
// its error, unlike obtain, which returns a failed order as data.
base::Result<OrderResult> order(opreg::Ctx& c, const OrderParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  acmeProfile profile = primaryProfile(*node, false);
  if (!p.FallbackDir.empty()) {
    // The profile is built from a blank NodeState, so none of the loaded node's settings enter it.
    // Only the directory URL is replaced; AccountDir and Label remain those of the fallback
    // profile and are used further down.
    profile = *fallbackProfile(state::NodeState{}, false);
    profile.DirURL = p.FallbackDir;
  }
  // Anything other than "dns01" or "none", an empty Kind included, means HTTP-01.
  challengeKind kind = p.Kind == "dns01" ? challengeKind::DNS01 : p.Kind == "none" ? challengeKind::None
                                                                                  : challengeKind::HTTP01;
  if (!p.CredentialsURL.empty()) {
    // The fallback CA's registration against the test's credentials API.
    auto loaded = loadOrCreateACMEUserIn(node->ACMEEmail, profile.AccountDir, profile.AccountDir + "/key.pem",
                                         profile.AccountDir + "/registration.json");
    if (!loaded) return base::Fail(loaded.error());
    auto cl = acme::Client::New(profile.DirURL, loaded->first.key);
    if (!cl) return base::Fail(cl.error());
    // Registers with the same key that was loaded or created in AccountDir, so the registration
    // written below and key.pem next to it belong together. This has to be finished before
    // acmeClient is called for the same profile.
    auto reg = registerProfile(*cl, node->ACMEEmail, profile, p.CredentialsURL);
    if (!reg) return base::Fail(base::Errorf("ACME registration at %s: %w", profile.Label, reg.error()));
    if (base::Error e = writeACMERegistration(profile.AccountDir + "/registration.json", *reg)) return base::Fail(e);
  }
  auto client = acmeClient(c, *node, kind, false, profile);
  if (!client) return base::Fail(client.error());
  // The account URL is taken before the names are looked at, so a call without names still reports
  // which account the client uses.
  OrderResult out{(*client)->Client->AccountURL()};
  if (p.Names.empty()) return out;
  std::vector<std::string> names;
  // Splits at commas and drops empty pieces without trimming blanks. For "a.test,,b.test" (14
  // characters) pos goes 0, 7, 8: the piece at 7 is empty and is passed over, b.test ends at 14,
  // and pos 15 ends the loop. The <= lets a trailing comma end the loop through the same
  // empty-piece check.
  for (size_t pos = 0; pos <= p.Names.size();) {
    size_t comma = p.Names.find(',', pos);
    if (comma == std::string::npos) comma = p.Names.size();
    if (comma > pos) names.push_back(p.Names.substr(pos, comma - pos));
    pos = comma + 1;
  }
  auto issued = (*client)->Client->Obtain(names);
  if (!issued) return base::Fail(issued.error());
  out.Cert = issued->CertPEM;
  out.Chain = issued->ChainPEM;
  out.Key = issued->KeyPEM;
  return out;
}

// OnDisk is a path, read through certAt, and stands for the certificate the website already has.
// Name is only a label and falls back to the first of Names. There is no "none" challenge here, as
// this operation goes on to an order.
struct ObtainParams {
  std::string Names;
  std::string Kind;
  bool Staging = false;
  std::string OnDisk;
  std::string Name;
  std::string FallbackDir;
  std::string CredentialsURL;
};
KV_RECORD(ObtainParams, KV_FIELD(Names, R"(json:"names" cli:"names" doc:"Comma-separated names")"),
          KV_FIELD(Kind, R"(json:"kind,omitempty" cli:"kind" default:"http01" enum:"http01,dns01" doc:"Challenge")"),
          KV_FIELD(Staging, R"(json:"staging,omitempty" cli:"staging" doc:"Staging")"),
          KV_FIELD(OnDisk, R"(json:"on_disk,omitempty" cli:"on-disk" doc:"The certificate on disk")"),
          KV_FIELD(Name, R"(json:"name,omitempty" cli:"name" doc:"Name for messages")"),
          KV_FIELD(FallbackDir, R"(json:"fallback_dir,omitempty" cli:"fallback-dir" doc:"The fallback CA's directory")"),
          KV_FIELD(CredentialsURL, R"(json:"credentials_url,omitempty" cli:"credentials-url" doc:"The fallback CA's credentials API")"));

// Carries a failed order as well as a successful one: the operation itself succeeds and the test
// reads Error, ErrorType and ProblemType to see how the order ended.
struct ObtainResult {
  std::string Profile;
  std::string Error;
  std::string ErrorType;    // the top-level error's type
  std::string ProblemType;  // the first problem document on the error's chain
  std::string Certificate;
  std::string Key;
};
KV_RECORD(ObtainResult, KV_FIELD(Profile, R"(json:"profile")"), KV_FIELD(Error, R"(json:"error,omitempty")"),
          KV_FIELD(ErrorType, R"(json:"error_type,omitempty")"),
          KV_FIELD(ProblemType, R"(json:"problem_type,omitempty")"),
          KV_FIELD(Certificate, R"(json:"certificate,omitempty")"), KV_FIELD(Key, R"(json:"key,omitempty")"));

// An empty path and a file that yields no leaf certificate both come back as "no certificate", so
// callers cannot tell a mistyped path from a website that has none.
std::optional<ca::Certificate> certAt(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto c = leafCertificate(path);
  if (!c) return std::nullopt;
  return *c;
}

// Runs the production path obtainCertificate and flattens its outcome into text fields. Only a
// node that cannot be loaded makes the operation fail.
base::Result<ObtainResult> obtain(opreg::Ctx& c, const ObtainParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Has to come before obtainCertificate, which is not handed the directory or the credentials
  // URL. Without FallbackDir the call is left out and CredentialsURL has no effect.
  if (!p.FallbackDir.empty()) setFallbackCAForTesting(p.FallbackDir, p.CredentialsURL);
  std::vector<std::string> names = textfmt::splitList(p.Names);
  orderOutcome got = obtainCertificate(c, *node, p.Staging, names,
                                       p.Kind == "dns01" ? challengeKind::DNS01 : challengeKind::HTTP01, false,
                                       certAt(p.OnDisk), p.Name.empty() ? names.front() : p.Name);
  // Filled whether or not the order succeeded, so a test can also see which profile a failure is
  // reported for.
  ObtainResult out{.Profile = got.Profile.ID};
  if (got.Err) {
    out.Error = got.Err.Message();
    out.ErrorType = std::string(got.Err.get()->TypeName());
    // ErrorType above names only the outermost error; this looks for an ACME problem inside it.
    // ProblemType stays empty when the failure came from elsewhere, such as a connection that
    // never reached the CA.
    if (auto* prob = base::As<acme::ProblemError>(got.Err)) out.ProblemType = prob->Type;
  }
  if (got.Resource) {
    out.Certificate = got.Resource->Certificate;
    out.Key = got.Resource->PrivateKey;
  }
  return out;
}

struct DecideParams {
  std::string Certs;
  std::string Now;
};
KV_RECORD(DecideParams, KV_FIELD(Certs, R"(json:"certs" cli:"certs" doc:"Comma-separated certificate files; - for none")"),
          KV_FIELD(Now, R"(json:"now,omitempty" cli:"now" doc:"The time of the decisions, RFC 3339")"));

// Due and Reason are what planner.decide returns; Note is filled by the same call through a
// reference, and is the record sslRenewOp would store.
struct Decision {
  bool Due = false;
  std::string Reason;
  state::CertRenewalNote Note;
};
KV_RECORD(Decision, KV_FIELD(Due, R"(json:"due")"), KV_FIELD(Reason, R"(json:"reason")"), KV_FIELD(Note, R"(json:"note")"));

struct DecideResult {
  std::vector<Decision> Decisions;
  std::string Planner;
};
KV_RECORD(DecideResult, KV_FIELD(Decisions, R"(json:"decisions")"), KV_FIELD(Planner, R"(json:"planner")"));

// Asks the planner the question sslRenewOp asks with --all, but about arbitrary files and at a
// chosen time, and neither orders anything nor stores the notes.
base::Result<DecideResult> decideAll(opreg::Ctx& c, const DecideParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  base::Time now = base::Time::Now().UTC();
  if (!p.Now.empty()) {
    auto t = base::ParseRFC3339(p.Now);
    if (!t) return base::Fail(t.error());
    // One moment serves every decision of the call, so the results do not depend on how long the
    // earlier ones took.
    now = *t;
  }
  // One planner judges all the paths, as in a real renewal run, so whatever it keeps between calls
  // carries over from one certificate to the next.
  ariPlanner planner(c, *node);
  DecideResult out;
  for (const std::string& path : textfmt::splitList(p.Certs)) {
    Decision d;
    // "-" asks about a missing certificate on purpose; a path that cannot be read reaches the
    // planner in the same form. Decisions keep the order of the paths.
    auto [due, reason] = planner.decide(path == "-" ? std::nullopt : certAt(path), now, d.Note);
    d.Due = due;
    d.Reason = reason;
    out.Decisions.push_back(std::move(d));
  }
  // Read after the loop, as sslRenewOp does, so that it reflects the decisions just made.
  out.Planner = planner.Source();
  return out;
}

// Remove takes effect only in a real run: sslRenewOp leaves a dry run's website before it reaches
// the lock offer, so with DryRun nothing is removed.
struct RenewYieldParams {
  std::string Remove;
  bool DryRun = false;
};
KV_RECORD(RenewYieldParams,
          KV_FIELD(Remove, R"(json:"remove,omitempty" cli:"remove" doc:"The website a mutation removes at the first offer")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty" cli:"dry-run" doc:"Dry run")"));

// Run is the renewal's own result; Offers counts how often the run offered the lock.
struct RenewYieldResult {
  SSLRenewResult Run;
  int64_t Offers = 0;
};
KV_RECORD(RenewYieldResult, KV_FIELD(Run, R"(json:"run")"), KV_FIELD(Offers, R"(json:"offers")"));

// ssl renew --all whose lock offers let a mutation in that removes a website
// the run has not come to yet.
base::Result<RenewYieldResult> renewYield(opreg::Ctx& c, const RenewYieldParams& p) {
  RenewYieldResult out;
  // The callback is set on a copy, which leaves the caller's context as it was. The lambda holds
  // out and p by reference, which works because sslRenewOp runs to its end before this function
  // returns.
  opreg::Ctx ctx = c;
  ctx.Offer = [&]() -> base::Error {
    // The post-increment makes only the first offer see 0 and remove the record; later ones just
    // count. With y1, y2 and y3 and y2 to remove, the offer after y1 deletes y2, y2 is skipped
    // without an offer, and the offer after y3 brings the count to 2. The result of unlink is
    // ignored, and nullptr lets the run go on.
    if (out.Offers++ == 0 && !p.Remove.empty())
      ::unlink((paths::Etc() + "/domains/" + p.Remove + ".yaml").c_str());
    return nullptr;
  };
  auto r = sslRenewOp(ctx, {.All = true, .DryRun = p.DryRun});
  if (!r) return base::Fail(r.error());
  out.Run = *r;
  return out;
}

struct ReloadParams {
  std::string Roles;
  std::string Webserver;
};
KV_RECORD(ReloadParams, KV_FIELD(Roles, R"(json:"roles,omitempty" cli:"roles" doc:"Comma-separated roles")"),
          KV_FIELD(Webserver, R"(json:"webserver,omitempty" cli:"webserver" doc:"The web server")"));

// Shared by reload and forget. Done is a fixed "yes" that says the function ran to its end.
struct ReloadResult {
  std::string Done;
};
KV_RECORD(ReloadResult, KV_FIELD(Done, R"(json:"done")"));

// The reloads after a new certificate, for a node of the given roles.
base::Result<ReloadResult> reload(opreg::Ctx& c, const ReloadParams& p) {
  // Built from the parameters instead of loaded, so a test can try any mix of roles and web server
  // without touching the node's own file.
  state::NodeState node;
  node.Roles = textfmt::splitList(p.Roles);
  node.Webserver = p.Webserver;
  reloadCertificateHolders(c, node);
  return ReloadResult{"yes"};
}

struct ForgetParams {
  std::string Domain;
};
KV_RECORD(ForgetParams, KV_FIELD(Domain, R"(json:"domain" cli:"domain" doc:"The website whose record goes")"));

// A mutation that removes a website's record under the node write lock.
base::Result<ReloadResult> forget(opreg::Ctx&, const ForgetParams& p) {
  // A failed unlink is this operation's error, whereas renewYield passes over one.
  if (::unlink((paths::Etc() + "/domains/" + p.Domain + ".yaml").c_str()) != 0)
    return base::Fail(base::Errorf("no record for %s", p.Domain));
  return ReloadResult{"yes"};
}

// Does nothing when the variable is unset or empty, so these commands do not exist in an ordinary
// run.
void registerSSLTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<OrderParams, OrderResult>(
      {.Name = "testbed.ssl.order", .Summary = "Order one certificate through the ACME client", .Method = "POST",
       .Path = "/v1/testbed/ssl/order", .CLI = "testbed ssl-order", .Mutates = true},
      order);
  opreg::Register<ObtainParams, ObtainResult>(
      {.Name = "testbed.ssl.obtain", .Summary = "Order one certificate with the fallback CA", .Method = "POST",
       .Path = "/v1/testbed/ssl/obtain", .CLI = "testbed ssl-obtain", .Mutates = true},
      obtain);
  opreg::Register<DecideParams, DecideResult>(
      {.Name = "testbed.ssl.decide", .Summary = "Decide which certificates are due", .Method = "POST",
       .Path = "/v1/testbed/ssl/decide", .CLI = "testbed ssl-decide", .Mutates = true},
      decideAll);
  opreg::Register<RenewYieldParams, RenewYieldResult>(
      {.Name = "testbed.ssl.renew.yield", .Summary = "Renew with a mutation let in at the lock offers",
       .Method = "POST", .Path = "/v1/testbed/ssl/renew-yield", .CLI = "testbed ssl-renew-yield", .Mutates = true},
      renewYield);
  opreg::Register<ReloadParams, ReloadResult>(
      {.Name = "testbed.ssl.reload", .Summary = "Reload what holds certificates", .Method = "POST",
       .Path = "/v1/testbed/ssl/reload", .CLI = "testbed ssl-reload", .Mutates = true},
      reload);
  // The body of forget takes no lock itself. Mutates marks it as an operation for the node write
  // lock, which is what makes it queue behind a running renewal.
  opreg::Register<ForgetParams, ReloadResult>(
      {.Name = "testbed.ssl.forget", .Summary = "Remove a website's record", .Method = "POST",
       .Path = "/v1/testbed/ssl/forget", .CLI = "testbed ssl-forget", .Mutates = true},
      forget);
}

// Constructed during static initialisation, which hands the function over under "ssl"; nothing in
// this namespace calls it directly.
const opreg::TestbedRegistration orderReg("ssl", registerSSLTestOps);

}  // namespace

}  // namespace kelvra::ssl
