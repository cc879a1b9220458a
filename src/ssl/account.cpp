/*
 * Loads or creates the key and registration of an ACME account and builds a client that is ready
 * to order certificates. acmeClient drives it: it checks the policy, loads the key and the saved
 * registration from the profile's directory, attaches the solver for the chosen challenge, and
 * registers last if no usable registration is left. The key file is never overwritten, while the
 * registration file is replaced as a whole through a temporary file. DNS-01 works only after
 * SetDNS01Factory has supplied a factory, which is held in one variable for the whole process.
 */
#include "ssl/account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "acme/http.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "ssl/testca.hpp"

namespace kelvra::ssl {

namespace {

// Null until SetDNS01Factory is called; acmeClient refuses DNS-01 while it is.
DNS01Factory gDNS01 = nullptr;

// A missing member and one of another type both read as "", so callers need a single emptiness
// test.
std::string Text(const base::Node* n) { return n && n->kind == base::Node::Kind::String ? n->text : ""; }
bool Flag(const base::Node* n) { return n && n->kind == base::Node::Kind::Bool && n->text == "true"; }

// The account object of a registration (current form or the older form's body).
acme::Account FromNode(const base::Node& n, const std::string& url) {
  acme::Account a;
  a.Status = Text(n.Find("status"));
  if (const base::Node* c = n.Find("contact"); c && c->kind == base::Node::Kind::List)
    for (const base::Node& item : c->items) a.Contact.push_back(Text(&item));
  a.TermsOfServiceAgreed = Flag(n.Find("termsOfServiceAgreed"));
  a.Orders = Text(n.Find("orders"));
  a.OnlyReturnExisting = Flag(n.Find("onlyReturnExisting"));
  // Kept as JSON text rather than taken apart; writeACMERegistration parses it again to put it
  // back as an object.
  if (const base::Node* e = n.Find("externalAccountBinding"); e && !e->IsNull()) a.ExternalAccountBinding = base::WriteJSON(*e);
  a.URL = url;
  return a;
}

// Sets err only when it returns false. The caller has to look at it, since false can also mean
// that the path could not be examined, for example for lack of permission.
bool Exists(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  err = errno;
  return false;
}

// The credentials service's answer. FetchEAB accepts it only when success is true and both strings
// are filled.
struct CredentialsJSON {
  bool Success = false;
  std::string EABKid;
  std::string EABHMACKey;
};
KV_RECORD(CredentialsJSON, KV_FIELD(Success, R"(json:"success")"), KV_FIELD(EABKid, R"(json:"eab_kid")"),
          KV_FIELD(EABHMACKey, R"(json:"eab_hmac_key")"));

std::string FormEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: '+' is 0x2B, which gives '2' and then 'B'.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// External account binding credentials for an e-mail address from the
// fallback CA's API. The MAC key never appears in an error.
base::Result<acme::EABCredentials> FetchEAB(std::string_view url, const std::string& email) {
  auto resp = acme::Do({.Method = "POST", .URL = std::string(url),
                        .Headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .Body = "email=" + FormEscape(email), .Timeout = acme::kRequestTimeout});
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200)
    return base::Fail(base::Errorf("requesting account credentials from %s: %s", url, resp->StatusText));
  CredentialsJSON c;
  // Unparsable JSON, a refusal and empty fields all end in one message that quotes nothing from
  // the body, as the body may hold the MAC key.
  if (!base::UnmarshalJSON(resp->Body, c) || !c.Success || c.EABKid.empty() || c.EABHMACKey.empty())
    return base::Fail(base::Errorf("requesting account credentials from %s: the answer holds no credentials", url));
  return acme::EABCredentials{c.EABKid, c.EABHMACKey};
}

}  // namespace

// The directory handed to the HTTP-01 webroot solver.
std::string ACMEWebroot() { return paths::VarLib() + "/acme"; }

void SetDNS01Factory(DNS01Factory f) { gDNS01 = f; }

void silenceACMEStdout() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

// Accepts the two PEM labels an EC key may carry: "EC PRIVATE KEY" holds the bare SEC1 structure,
// which is what loadOrCreateACMEUserIn writes, and "PRIVATE KEY" holds PKCS#8. Any other label is
// an error that names it.
base::Result<ca::PrivateKey> parseACMEAccountKey(std::string_view pem) {
  ca::PEMBlock block;
  if (!ca::DecodePEM(pem, block)) return base::Fail(base::New("no PEM block"));
  if (block.type == "EC PRIVATE KEY") return ca::PrivateKey::FromSEC1(block.der);
  if (block.type == "PRIVATE KEY") return ca::PrivateKey::FromPEM(pem);
  return base::Fail(base::Errorf("unsupported PEM block %q", block.type));
}

// The flag is true when the file has the older form and should be rewritten. A file that is
// missing, unreadable, not a JSON object or without an account URL gives no account rather than an
// error, and acmeClient then registers with the key it has.
std::pair<std::optional<acme::Account>, bool> readACMERegistration(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return {std::nullopt, false};
  auto doc = base::ParseJSON(*data);
  if (!doc || doc->kind != base::Node::Kind::Map) return {std::nullopt, false};
  const base::Node* body = doc->Find("body");
  // The older form wraps the account in "body" and keeps its URL beside it in "uri"; the current
  // form is flat and has the URL in "accountURL". Without a URL the account cannot be addressed,
  // so neither form counts without one.
  if (std::string uri = Text(doc->Find("uri")); !uri.empty() && body && body->kind == base::Node::Kind::Map)
    return {FromNode(*body, uri), true};
  if (std::string url = Text(doc->Find("accountURL")); !url.empty()) return {FromNode(*doc, url), false};
  return {std::nullopt, false};
}

// Writes the current form to a temporary file in the same directory and renames it over the
// target, so a reader sees the old registration or the new one, never half of one. The directory
// must already exist.
base::Error writeACMERegistration(const std::string& path, const acme::Account& reg) {
  // Keys in the account object's order, each left out when empty or false.
  base::Node r = base::Node::Map();
  if (!reg.Status.empty()) r.Add("status", base::Node::String(reg.Status));
  if (!reg.Contact.empty()) {
    base::Node& c = r.Add("contact", base::Node::List());
    for (const std::string& x : reg.Contact) c.items.push_back(base::Node::String(x));
  }
  if (reg.TermsOfServiceAgreed) r.Add("termsOfServiceAgreed", base::Node::Bool(true));
  if (!reg.Orders.empty()) r.Add("orders", base::Node::String(reg.Orders));
  if (reg.OnlyReturnExisting) r.Add("onlyReturnExisting", base::Node::Bool(true));
  if (!reg.ExternalAccountBinding.empty())
    if (auto eab = base::ParseJSON(reg.ExternalAccountBinding)) r.Add("externalAccountBinding", *eab);
  if (!reg.URL.empty()) r.Add("accountURL", base::Node::String(reg.URL));
  std::string text = base::WriteJSON(r);
  std::string dir = base::DirOf(path);
  std::string tmpl = dir + "/.registration-XXXXXX.json";
  // The 5 is the length of ".json", the suffix after the X's that mkostemps must leave alone. The
  // call writes the chosen name back into tmpl, which the later steps use.
  int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
  if (fd < 0) return base::PathError("open", dir + "/.registration-*.json", errno);
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::PathError("chmod", tmpl, errno);
  size_t off = 0;
  // write may take fewer bytes than asked, so off moves on by what was taken; an interrupted call
  // is repeated from the same offset. An earlier chmod error skips the loop.
  while (!err && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::PathError("write", tmpl, errno);
    else off += static_cast<size_t>(n);
  }
  // An error from close counts too, but does not hide an earlier one; the rename below runs only
  // when nothing has failed.
  if (::close(fd) != 0 && !err) err = base::PathError("close", tmpl, errno);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = base::PathError("rename", tmpl, errno);
  ::unlink(tmpl.c_str());  // gone already after a rename; removed in every other case
  return err;
}

// Returns the user and whether an older registration file was rewritten in the current form. The
// user's Reg stays empty when no usable registration is on file; registering is left to the
// caller.
base::Result<std::pair<acmeUser, bool>> loadOrCreateACMEUserIn(const std::string& email, const std::string& dir,
                                                               const std::string& keyPath, const std::string& regPath) {
  acmeUser user{.Email = email};
  int statErr = 0;
  if (!Exists(keyPath, statErr)) {
    // Only ENOENT proves that there is no key. After any other stat error a key may well be there,
    // so none is generated.
    if (statErr != ENOENT) return base::Fail(base::PathError("stat", keyPath, statErr));  // never overwritten
    auto key = ca::PrivateKey::GenerateP256();
    if (!key) return base::Fail(key.error());
    auto der = key->SEC1();
    if (!der) return base::Fail(der.error());
    // The directory is made only once a key has been generated and encoded, so a failure before
    // this leaves nothing on disk.
    if (base::Error e = base::MkdirAll(dir, 0700)) return base::Fail(e);
    // O_EXCL: a key that appeared meanwhile is never replaced.
    int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::PathError("open", keyPath, errno));
    std::string pem = ca::EncodePEM("EC PRIVATE KEY", *der);
    // The key must be on disk before an account is registered with it, as the account can be used
    // only with that key. A short write counts as a failure.
    bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink below may change errno.
    int werr = errno;
    ::close(fd);
    // A partial key file left behind would be taken for the account key on the next run and fail
    // to parse.
    if (!ok) {
      ::unlink(keyPath.c_str());
      return base::Fail(base::PathError("write", keyPath, werr));
    }
    user.key = *key;
  } else {
    auto data = base::ReadFile(keyPath);
    if (!data) return base::Fail(data.error());
    auto key = parseACMEAccountKey(*data);
    if (!key) return base::Fail(base::Errorf("%s: %w", keyPath, base::Errorf("invalid ACME account key: %w", key.error())));
    user.key = *key;
  }
  auto [reg, older] = readACMERegistration(regPath);
  user.Reg = reg;
  bool converted = false;
  // A null error means success, so converted is true only if the new file is in place. If the
  // write fails the account is still used, and the next load tries the conversion again.
  if (reg && older) converted = !writeACMERegistration(regPath, *reg);
  return std::pair{std::move(user), converted};
}

// ZeroSSL needs external account binding credentials, fetched for the e-mail address, before it
// accepts a registration; other profiles register directly.
base::Result<acme::Account> registerProfile(acme::Client& client, const std::string& email, const acmeProfile& profile,
                                            std::string_view credentialsURL) {
  if (profile.ZeroSSL) {
    std::string trimmed(base::ascii::TrimSpace(email));
    if (trimmed.empty())
      return base::Fail(opreg::Fail("acme_email_required", "acme_email",
                                    "ZeroSSL derives this node's account from its ACME address, and this node has "
                                    "none.\nSet one with `kelvctl node set --acme-email <address>`"));
    auto eab = FetchEAB(credentialsURL, trimmed);
    if (!eab) return base::Fail(eab.error());
    return client.Register(email, *eab);
  }
  return client.Register(email);
}

// Steps that can fail without leaving an account at the CA come first: a missing DNS setup or
// solver is reported before a new registration is made.
base::Result<std::unique_ptr<ACMEClient>> acmeClient(opreg::Ctx& ctx, const state::NodeState& node, challengeKind kind,
                                                     bool skipPropagation, const acmeProfile& profile) {
  silenceACMEStdout();
  if (base::Error e = validateACMEPolicy(node)) return base::Fail(e);
  if (profile.Internal) {
    // A failure here is a warning and does not stop the client from being built.
    if (base::Error e = syncTestCAAnchor(ctx, node))
      ctx.Warnf("[kelvra] warning: could not refresh the internal test CA's root: %v\n", e);
  }
  std::string keyPath = profile.AccountDir + "/key.pem";
  std::string regPath = profile.AccountDir + "/registration.json";
  // The fallback CA needs an address before anything is written for it.
  if (profile.ZeroSSL && base::ascii::TrimSpace(node.ACMEEmail).empty()) {
    auto [reg, older] = readACMERegistration(regPath);
    // With a registration already on file no address is needed, since nothing has to be derived
    // from it any more.
    if (!reg)
      return base::Fail(opreg::Fail("acme_email_required", "acme_email",
                                    "ZeroSSL derives this node's account from its ACME address, and this node has "
                                    "none.\nSet one with `kelvctl node set --acme-email <address>`"));
  }
  auto loaded = loadOrCreateACMEUserIn(node.ACMEEmail, profile.AccountDir, keyPath, regPath);
  if (!loaded) return base::Fail(loaded.error());
  auto out = std::make_unique<ACMEClient>();
  out->Profile = profile;
  out->User = std::move(loaded->first);
  if (loaded->second)
    ctx.Logf("%s was converted to the account format of the current ACME client; the account itself is unchanged",
             regPath);
  auto client = acme::Client::New(profile.DirURL, out->User.key);
  if (!client) return base::Fail(client.error());
  out->Client.emplace(std::move(*client));
  // Tells the client which account its key belongs to, so a saved registration is used instead of
  // a new one.
  if (out->User.Reg) out->Client->SetAccountURL(out->User.Reg->URL);
  // The internal CA can lose its accounts when it restarts, so a saved registration is checked
  // with it first. Other CAs are not asked here.
  if (profile.Internal && out->User.Reg) {
    if (!out->Client->QueryAccount()) {
      ctx.Logf("the internal test CA does not know this node's ACME account any more (it was restarted); registering again");
      out->User.Reg.reset();
      // The first client has the forgotten account's URL set; a new one with the same key starts
      // without it. Clearing Reg makes the registration step at the end run.
      auto again = acme::Client::New(profile.DirURL, out->User.key);
      if (!again) return base::Fail(again.error());
      out->Client.emplace(std::move(*again));
    }
  }
  switch (kind) {
    case challengeKind::HTTP01: {
      auto solver = acme::WebrootSolver::New(ACMEWebroot());
      if (!solver) return base::Fail(solver.error());
      // The solver is owned by the returned object and the client gets a plain pointer to it, so
      // the two must stay together.
      out->HTTP01 = std::move(*solver);
      out->Client->SetHTTP01(out->HTTP01.get());
      break;
    }
    case challengeKind::DNS01: {
      auto dns = state::LoadDNS(node);
      if (!dns) return base::Fail(dns.error());
      // The challenge is answered with a DNS record, which this node can publish only as a
      // primary.
      if (dns->Mode != "primary") return base::Fail(base::New("DNS-01 needs this node to be a dns primary"));
      if (!gDNS01) return base::Fail(base::New("DNS-01 challenges are not available in this build"));
      auto solver = gDNS01(*dns, skipPropagation);
      if (!solver) return base::Fail(solver.error());
      out->DNS01 = std::move(*solver);
      out->Client->SetDNS01(out->DNS01.get(), out->DNS01->Settings());
      break;
    }
    case challengeKind::None:
      break;
  }
  // Reached with no Reg on the first run, after an unusable registration file, or when the
  // internal CA has forgotten the account.
  if (!out->User.Reg) {
    std::string credentials = fallbackCredentialsForTesting();
    auto reg = registerProfile(*out->Client, node.ACMEEmail, profile,
                               credentials.empty() ? kZeroSSLCredentialsURL : std::string_view(credentials));
    if (!reg) return base::Fail(base::Errorf("ACME registration at %s: %w", profile.Label, reg.error()));
    out->User.Reg = *reg;
    // The account already exists at the CA, so a failed write is only a warning and the client
    // stays usable; the next run finds no saved registration and registers again with the same
    // key.
    if (base::Error e = writeACMERegistration(regPath, *reg))
      ctx.Warnf("[kelvra] warning: the new ACME account was not written to %s: %v\n", regPath, e);
  }
  return out;
}

}  // namespace kelvra::ssl
