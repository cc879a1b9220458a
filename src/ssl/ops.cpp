/*
 * Backs the three certificate operations: listing, issuing and installing one the user already
 * has. Each answers with the same view, built from the stored domain, the node's state and the
 * leaf certificate found on disk; the listing adds the record of past attempts. Issuing and
 * installing change the certificate first and build the view last, so that it shows the result. On
 * the command line, installing has an extra step that turns file paths into PEM text before the
 * operation sees them. The register functions at the end tie each operation to its route and
 * command.
 */
#include "ssl/ops.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "dns/api.hpp"
#include "homedoor/named.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "ssl/dns.hpp"
#include "ssl/hostname.hpp"
#include "ssl/ssl.hpp"
#include "ssl/store.hpp"
#include "state/certredact.hpp"
#include "state/dns.hpp"
#include "sys/dovecot.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssl {

namespace {

using base::ascii::ToLower;
using base::ascii::TrimSpace;

// Takes Unix seconds and keeps the calendar day alone, zero-padded: 7 March 2025 becomes
// 2025-03-07.
std::string dateOf(int64_t unix) {
  base::Time t = base::Time::Unix(unix);
  return base::Sprintf("%04d-%02d-%02d", t.Year(), t.Month(), t.Day());
}

// The first organisation of the issuer, else its common name.
std::string issuerOf(const ca::Certificate& leaf) {
  // The name belongs to the certificate and is only borrowed here, so it must not be freed or
  // outlive the leaf.
  X509_NAME* name = X509_get_issuer_name(leaf.get());
  for (int nid : {NID_organizationName, NID_commonName}) {
    // Starting from -1 searches from the first entry; a negative answer means the issuer has no
    // such field.
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) continue;
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // On success OpenSSL allocates the UTF-8 buffer, so it is copied by length and then released.
    // A field that fails to convert, or converts to nothing, lets the loop go on to the common
    // name.
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) continue;
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    if (!out.empty()) return out;
  }
  return {};
}

// The leaf's DNS names as written, or its common name alone.
std::vector<std::string> namesAsWritten(const ca::Certificate& leaf) {
  ca::Names n = leaf.GetNames();
  if (!n.dns.empty()) return n.dns;
  if (!n.common_name.empty()) return {n.common_name};
  return {};
}

// Sets only what can be read from the certificate itself; the caller fills in everything that
// comes from state.
void fillFromLeaf(SSLView& v, const ca::Certificate& leaf) {
  v.Expires = dateOf(leaf.NotAfter());
  v.Names = namesAsWritten(leaf);
  v.Issuer = issuerOf(leaf);
}

// PEM blocks are joined end to end, and without a line break the END line of one would run into
// the BEGIN line of the next. Empty input stays empty.
std::string ensureNewline(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

}  // namespace

std::string viewTime(const base::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z07:00"); }

// Node may be null, in which case the missing names and the mail hostname stay empty. A
// certificate that can't be read doesn't fail the view either: the expiry, names and issuer are
// left blank, and the text table prints "?" for the date.
SSLView sslViewFor(const state::NodeState* node, const state::Domain& d) {
  SSLView v;
  v.Domain = d.Name;
  v.SSL = d.SSL;
  v.Wildcard = d.Wildcard;
  // ACME allows a wildcard name to be proven over DNS only, so the challenge follows from the
  // wildcard setting.
  v.Challenge = d.Wildcard ? "dns-01" : "http-01";
  for (const state::DomainAlias& a : d.Aliases)
    if (a.PendingDNS) v.Pending.push_back(a.Name);
  if (node) {
    v.Missing = certMissingNames(*node, d);
    if (node->HasRole("mail") && d.MailHostWanted()) v.MailHostname = "mail." + d.Name;
  }
  if (d.SSL) {
    // Any source other than "custom", an empty one included, is reported as ACME.
    v.Source = d.CertSource == "custom" ? "custom" : "acme";
    // The disk is read only while SSL is on, so files left behind by a domain with SSL off don't
    // show up as its certificate.
    if (auto dir = certDir(d.Name))
      if (auto leaf = currentLeaf(*dir)) fillFromLeaf(v, *leaf);
  }
  return v;
}

// Copies the ledger's record for this name into the view, and leaves the view as it was when there
// is none. The name is the key in the ledger: a domain's name, or the node's hostname for its own
// certificate.
void attemptFields(SSLView& v, const state::CertAttempts& ledger, const std::string& name) {
  const state::CertAttempt* rec = ledger.For(name);
  if (!rec) return;
  v.Attempts = rec->Failures;
  v.LastAttempt = viewTime(rec->LastAt);
  v.LastOutcome = rec->LastOutcome;
  // Error texts leave the ledger through the redaction helper; the history and the renewal reason
  // below do the same. A new free-text field taken from the ledger needs it too.
  v.LastError = state::RedactCertLog(rec->LastError);
  // With no failures counted there is no wait to report, and the empty string drops out of the
  // JSON.
  if (rec->Failures > 0) v.RetryAfter = viewTime(rec->RetryAfter());
  for (const state::CertAttemptEntry& h : rec->History)
    v.History.push_back({viewTime(h.At), h.Outcome, state::RedactCertLog(h.Error)});
  if (rec->Renewal) {
    const state::CertRenewalNote& n = *rec->Renewal;
    SSLRenewalNote out{viewTime(n.At), n.Source, n.Due, state::RedactCertLog(n.Reason)};
    // A decision made by the schedule has no CA window, so its zero times are skipped instead of
    // being shown as dates.
    if (!n.WindowStart.IsZero()) out.WindowStart = viewTime(n.WindowStart);
    if (!n.WindowEnd.IsZero()) out.WindowEnd = viewTime(n.WindowEnd);
    out.ExplanationURL = n.ExplanationURL;
    v.Renewal = out;
  }
}

// The node's own certificate as a list entry. It gives nothing when the node has no hostname, or
// when a domain of exactly that name exists, since that domain already has a view and would be
// listed twice.
std::optional<SSLView> hostnameCertView(const state::NodeState& node, const std::vector<state::Domain>& domains) {
  std::string host = node.Hostname;
  if (host.empty()) return std::nullopt;
  for (const state::Domain& d : domains)
    if (d.Name == host) return std::nullopt;
  SSLView v{.Domain = host, .Kind = "hostname", .Challenge = "http-01"};
  auto dir = certDir(host);
  std::optional<ca::Certificate> leaf = dir ? currentLeaf(*dir) : std::nullopt;
  // No stored flag is consulted here: a readable leaf on disk is what makes SSL true.
  if (leaf) {
    v.SSL = true;
    v.Source = "acme";
    fillFromLeaf(v, *leaf);
    // The entry can have SSL on and still list the host as missing, when the leaf on disk was
    // issued for another name. Without a leaf, the host counts as missing only if the node wants a
    // certificate for it.
    if (!leaf->VerifyHostname(host)) v.Missing = {host};
  } else if (node.ACME.HostnameCertWanted()) {
    v.Missing = {host};
  }
  return v;
}

// Rows are gathered first and the warnings kept aside, so the table stays unbroken and the notes
// follow after one blank line.
std::string SSLList::Text() const {
  std::vector<std::string> lines;
  // Padding leaves blanks at the end of a row whose last columns are empty, such as a domain
  // without SSL, and they are cut here.
  auto add = [&](std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  };
  add(base::Sprintf("%-32s %-8s %-12s %-8s %s", "DOMAIN", "SSL", "EXPIRES", "SOURCE", "ISSUER"));
  std::vector<std::string> notes;
  for (const SSLView& v : Views) {
    if (v.SSL)
      add(base::Sprintf("%-32s %-8s %-12s %-8s %s", v.Domain, "yes", v.Expires.empty() ? "?" : v.Expires, v.Source,
                        v.Issuer));
    else
      add(base::Sprintf("%-32s %-8s", v.Domain, "-"));
    if (!v.Missing.empty())
      notes.push_back(base::Sprintf("! %s: %s missing from the certificate (not pointing here yet)", v.Domain,
                                    textfmt::joinOr(v.Missing, "")));
    if (v.Attempts > 0) {
      // With Attempts at 1 this reads "! example.com: 1 failed attempt", with 2 "2 failed
      // attempts". The retry time goes on the same line and the last error on an indented one, all
      // within a single note.
      std::string note = base::Sprintf("! %s: %d failed %s", v.Domain, v.Attempts, v.Attempts == 1 ? "attempt" : "attempts");
      if (!v.RetryAfter.empty()) note += ", next " + v.RetryAfter;
      if (!v.LastError.empty()) note += "\n    " + v.LastError;
      notes.push_back(note);
    }
  }
  if (!notes.empty()) {
    add("");
    for (const std::string& n : notes) add(n);
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Replaces the usual record encoding so that the list travels as a bare JSON array, not as an
// object with a "views" key. The pointer only selects the overload and is not read; the
// description is built once, on first use.
const base::TypeDesc* kelvra_describe(const SSLList*) {
  using kv_self = SSLList;
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<SSLList>("SSLList", {KV_FIELD(Views, R"(json:"views")")});
    t.encode = [](const void* p, base::Format) {
      return base::EncodeJSON(base::RefOf(static_cast<const SSLList*>(p)->Views));
    };
    // Must mirror the encoder: both work on Views directly, so an encoded list can be decoded
    // again.
    t.decode = [](void* p, const base::Node& n, base::Format) {
      return base::DecodeJSON(n, &static_cast<SSLList*>(p)->Views, base::TypeOf<std::vector<SSLView>>());
    };
    return t;
  }();
  return &desc;
}

// A failure to read the domains fails the whole listing, while a failure to read the node does
// not: the views are then built without it, and the hostname entry is left out. Domains keep the
// order they were loaded in, with the hostname last.
base::Result<SSLList> sslList(opreg::Ctx&, const SSLListParams&) {
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  auto node = state::LoadNode();
  state::CertAttempts ledger{state::LoadCertAttempts()};
  SSLList out;
  for (const state::Domain& d : *domains) {
    SSLView v = sslViewFor(node ? &*node : nullptr, d);
    attemptFields(v, ledger, d.Name);
    out.Views.push_back(std::move(v));
  }
  if (node)
    if (auto host = hostnameCertView(*node, *domains)) {
      attemptFields(*host, ledger, host->Domain);
      out.Views.push_back(std::move(*host));
    }
  return out;
}

// Takes one of two routes. The node's hostname, when no website has that name, gets the node's own
// certificate; any other name must be a stored domain. The contradictory flags are refused before
// root is checked or state is read.
base::Result<SSLView> sslIssueOp(opreg::Ctx& ctx, const SSLIssueParams& p) {
  if (p.Wildcard && p.NoWildcard)
    return base::Fail(opreg::Fail("invalid_parameter", "wildcard", "--wildcard and --no-wildcard contradict each other"));
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Case is ignored here, and blanks around the stored hostname too, so "Node.Example.com" still
  // finds "node.example.com".
  if (!node->Hostname.empty() && ToLower(p.Domain) == ToLower(TrimSpace(node->Hostname))) {
    auto domains = state::ListDomains();
    if (!domains) return base::Fail(domains.error());
    bool site = false;
    // A website with the hostname's name takes the ordinary domain route below, where wildcard and
    // staging are allowed.
    for (const state::Domain& d : *domains) site = site || d.Name == node->Hostname;
    if (!site) {
      if (p.Wildcard)
        return base::Fail(opreg::Fail("invalid_parameter", "wildcard",
                                      "a node's own certificate covers its hostname and nothing else"));
      if (p.Staging)
        return base::Fail(opreg::Fail("invalid_parameter", "staging",
                                      "--staging would put an untrusted certificate on this node's mail and FTP "
                                      "services; test against a throwaway website instead"));
      if (base::Error e = issueHostnameCert(ctx, *node, hostnameOf(*node))) return base::Fail(e);
      // The view is empty only without a hostname or with a domain of that name, and both were
      // ruled out above.
      return *hostnameCertView(*node, *domains);
    }
  }
  auto d = state::LoadDomain(p.Domain);
  if (!d) return base::Fail(d.error());
  if (p.Wildcard) {
    if (!node->HasRole("dns"))
      return base::Fail(opreg::Fail("role_required", "wildcard",
                                    "--wildcard needs the dns role: the challenge is written into the zone"));
    auto st = state::LoadDNS(*node);
    if (!st) return base::Fail(st.error());
    auto api = dns::pdnsAPI(*st);
    if (!api) return base::Fail(api.error());
    pdnsChallenge c(*api, *st);
    // Only the success of the lookup matters here. A domain whose zone can't be found is turned
    // away before the wildcard is switched on and before an order is placed.
    if (auto zone = c.zoneFor("_acme-challenge." + d->Name); !zone) return base::Fail(zone.error());
    d->Wildcard = true;
  }
  // With neither flag given, the domain keeps the wildcard setting it was stored with.
  if (p.NoWildcard) d->Wildcard = false;
  if (base::Error e = sslIssueOpts(ctx, *node, *d, p.Staging, p.SkipProp)) return base::Fail(e);
  return sslViewFor(&*node, *d);
}

// Turns the command line's file flags into the PEM fields that the operation accepts. It works on
// a copy, so the caller's parameters stay as they were.
base::Result<SSLInstallParams> sslInstallCLIInput(const base::Any& params) {
  const SSLInstallParams* in = params.Get<SSLInstallParams>();
  if (!in)
    return base::Fail(base::Errorf("ssl install: unexpected parameters %s",
                                   params.Type() ? params.Type()->name : std::string("<nil>")));
  SSLInstallParams p = *in;
  // The references point into p, so filling a part's PEM fills the parameters themselves. The
  // field name says which flag to blame when a read fails.
  struct Part {
    std::string& pem;
    const std::string& file;
    const char* field;
  } parts[] = {{p.Cert, p.CertFile, "cert_file"}, {p.Key, p.KeyFile, "key_file"}, {p.Chain, p.ChainFile, "chain_file"}};
  for (Part& part : parts) {
    // PEM text that is already present wins over a file, which is then not read.
    if (part.file.empty() || !part.pem.empty()) continue;
    auto data = homedoor::ReadNamed(part.file, homedoor::kReadCap);
    if (!data) return base::Fail(opreg::Fail("not_found", part.field, data.error().Message()));
    part.pem = *data;
  }
  if (p.Cert.empty() || p.Key.empty())
    return base::Fail(opreg::Fail("parameter_required", "cert_file",
                                  "give the certificate and its key as files: kelvctl ssl install <domain> --cert-file "
                                  "cert.pem --key-file key.pem [--chain-file chain.pem]"));
  // The paths have to go: sslInstallOp refuses any request that still carries one.
  p.CertFile.clear();
  p.KeyFile.clear();
  p.ChainFile.clear();
  return p;
}

// Runs every check on the certificate before anything is written, so a refused one leaves the
// files and the domain's state untouched.
base::Result<SSLView> sslInstallOp(opreg::Ctx& ctx, const SSLInstallParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  if (!p.CertFile.empty() || !p.KeyFile.empty() || !p.ChainFile.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "cert_file",
                                  "cert_file, key_file and chain_file are command-line flags; send the PEM itself "
                                  "over the API"));
  if (TrimSpace(p.Cert).empty()) return base::Fail(opreg::Fail("parameter_required", "cert", "the certificate is empty"));
  if (TrimSpace(p.Key).empty()) return base::Fail(opreg::Fail("parameter_required", "key", "the private key is empty"));
  auto d = state::LoadDomain(p.Domain);
  if (!d) return base::Fail(d.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // The certificate goes first and the intermediates after it, which keeps the leaf at the head of
  // the file that gets written.
  std::string chain = ensureNewline(p.Cert);
  if (!TrimSpace(p.Chain).empty()) chain += ensureNewline(p.Chain);
  auto leaf = parseLeaf(chain, "the certificate");
  if (!leaf)
    return base::Fail(opreg::Fail("invalid_parameter", "cert",
                                  base::Sprintf("that is not a PEM certificate: %v", leaf.error())));
  std::string key = ensureNewline(p.Key);
  if (base::Error e = checkKeyPair(key, *leaf))
    return base::Fail(opreg::Fail("invalid_parameter", "key",
                                  base::Sprintf("the private key does not belong to this certificate: %v", e)));
  // Both ends of the validity period count as valid. With an expiry of 1000, a clock at 1000
  // passes and one at 1001 is refused.
  int64_t now = base::Time::Now().Unix();
  if (now > leaf->NotAfter())
    return base::Fail(opreg::Fail("certificate_expired", "cert",
                                  base::Sprintf("that certificate expired on %s", dateOf(leaf->NotAfter()))));
  if (now < leaf->NotBefore())
    return base::Fail(opreg::Fail("certificate_not_yet_valid", "cert",
                                  base::Sprintf("that certificate is not valid until %s", dateOf(leaf->NotBefore()))));
  if (base::Error e = certificateCovers(*leaf, *d)) return base::Fail(e);
  auto dir = certDir(d->Name);
  if (!dir) return base::Fail(dir.error());
  // The files come before the state: if writing them fails, the domain is not yet marked as having
  // a custom certificate. Reconciling comes last because it follows the saved state.
  if (base::Error e = writeCertFiles(*dir, chain, key)) return base::Fail(e);
  d->SSL = true;
  d->CertSource = "custom";
  d->Wildcard = false;
  if (auto saved = d->Save(); !saved) return base::Fail(saved.error());
  if (base::Error e = lifecycle::reconcile(ctx, *node)) return base::Fail(e);
  // The mail services are told to reload on a mail node. Their results are dropped on purpose, so
  // a failure there doesn't fail an install that is already saved.
  if (node->HasRole("mail")) {
    (void)sys::RunQ("systemctl", {"reload-or-restart", "postfix"});
    (void)sys::ReloadDovecot();
  }
  ctx.Logf("certificate installed for %s, valid until %s (renewal will not touch it)", d->Name,
           dateOf(leaf->NotAfter()));
  return sslViewFor(&*node, *d);
}

void registerSSLList() {
  opreg::Register<SSLListParams, SSLList>({.Name = "ssl.list", .Summary = "List certificates and their expiry",
                                           .Method = "GET", .Path = "/v1/ssl", .CLI = "ssl list"},
                                          sslList);
}

// Unlike the listing, this one is marked as changing state and as billable.
void registerSSLIssue() {
  opreg::Register<SSLIssueParams, SSLView>(
      {.Name = "ssl.issue", .Summary = "Issue a certificate for a domain", .Method = "POST",
       .Path = "/v1/ssl/{domain}/issue", .CLI = "ssl issue", .Mutates = true, .Billable = true},
      sslIssueOp);
}

// The input hook runs the file flags through sslInstallCLIInput, while the operation itself takes
// PEM text only.
void registerSSLInstall() {
  opreg::Register<SSLInstallParams, SSLView>(
      {.Name = "ssl.install", .Summary = "Install a certificate and key you already have", .Method = "POST",
       .Path = "/v1/ssl/{domain}/install", .CLI = "ssl install", .Mutates = true, .AIHidden = true,
       .CLIInput = [](const base::Any& in) -> base::Result<base::Any> {
         auto p = sslInstallCLIInput(in);
         if (!p) return base::Fail(p.error());
         return base::Any::Of(std::move(*p));
       }},
      sslInstallOp);
}

}  // namespace kelvra::ssl
