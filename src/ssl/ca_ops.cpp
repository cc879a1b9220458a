/*
 * Carries out ssl.ca.show and ssl.ca.set, which both answer with a view built by sslCAViewOf from
 * the node record. A change runs in a fixed order: load the record, edit that copy in
 * applyCASettings, save it, then sync the test CA's trust anchor. A refused parameter stops the
 * run before the save, so the stored record stays as it was. registerCAOps has to run before
 * either operation can be looked up.
 */
#include "ssl/ca_ops.hpp"


#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "ssl/account.hpp"
#include "ssl/store.hpp"
#include "ssl/testca.hpp"
#include "sys/host.hpp"

namespace kelvra::ssl {

namespace {

// Showing takes no parameters, but Register needs a parameter type, so an empty record stands in.
struct SSLCAShowParams {};
KV_RECORD(SSLCAShowParams);

// The final false is Override, which sslCAViewOf sets afterwards for the primary alone. Registered
// comes from the account directory on each call.
SSLCAProfileView ProfileView(const acmeProfile& p) { return {p.ID, p.Label, p.DirURL, profileRegistered(p), false}; }

// %q puts the value in quotes, which makes a stray leading or trailing blank visible in the
// message.
base::Error NotADirectory(const std::string& field, const std::string& value) {
  return opreg::Fail("invalid_parameter", field, base::Sprintf("an ACME directory is a URL, and %q is not one", value));
}

base::Result<SSLCAView> sslCAShow(opreg::Ctx&, const SSLCAShowParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return sslCAViewOf(*node);
}

base::Result<SSLCAView> sslCASet(opreg::Ctx& ctx, const SSLCASetParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error e = applyCASettings(ctx, *node, p)) return base::Fail(e);
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  // The record is already saved at this point, so a failure here is a warning and the call still
  // succeeds; an error would suggest that nothing had changed.
  if (base::Error e = syncTestCAAnchor(ctx, *node))
    ctx.Warnf("[kelvra] warning: the test CA's trust anchor was not updated: %v\n", e);
  return sslCAViewOf(*node);
}

}  // namespace

bool profileRegistered(const acmeProfile& profile) {
  auto [reg, older] = readACMERegistration(profile.AccountDir + "/registration.json");
  return reg && !reg->URL.empty();
}

bool resolvesHere(const state::NodeState& node, const std::string& name) {
  return sys::ResolvesTo(name, node.IPv4, node.IPv6);
}

SSLCAView sslCAViewOf(const state::NodeState& node) {
  SSLCAView v;
  acmeProfile primary = primaryProfile(node, false);
  v.Primary = ProfileView(primary);
  // The internal profile ignores acme.Directory, so a value left there must not be shown as an
  // override. Trimming matches primaryProfile, which treats blanks as unset.
  v.Primary.Override = !primary.Internal && !base::ascii::TrimSpace(node.ACME.Directory).empty();
  if (auto fb = fallbackProfile(node, false)) v.Fallback = ProfileView(*fb);
  v.Email = node.ACMEEmail;
  v.TestFleet = node.TestFleet;
  v.Internal = primary.Internal;
  v.Hostname = node.Hostname;
  // An empty setting means on, which is why applyCASettings clears the field for "on".
  v.HostnameCert = node.ACME.HostnameCert != "off";
  // Without a certificate directory or a readable leaf the view keeps its defaults: not present,
  // and no expiry date.
  if (auto dir = certDir(node.Hostname)) {
    if (auto leaf = currentLeaf(*dir)) {
      v.HostnameCertPresent = true;
      v.HostnameCertExpires = expiryDate(*leaf);
    }
  }
  // The test for an empty hostname comes first, so no lookup is made for a node without a name.
  v.HostnameResolves = !node.Hostname.empty() && resolvesHere(node, node.Hostname);
  return v;
}

// Edits the record step by step, so a refusal can come after earlier fields have changed: Fallback
// "off" with Profile "internal" on an unmarked node sets the fallback and then fails. Callers may
// save only when this returns nullptr.
base::Error applyCASettings(opreg::Ctx& ctx, state::NodeState& node, const SSLCASetParams& p) {
  state::ACMEConfig& acme = node.ACME;
  if (!p.Directory.empty()) {
    if (p.DefaultDirectory)
      return opreg::Fail("invalid_parameter", "directory", "--directory and --default-directory contradict each other");
    if (!isACMEDirectoryURL(p.Directory)) return NotADirectory("directory", p.Directory);
    // Only a real change warns. The warning is needed because the account directory stays the same
    // when the URL changes.
    if (p.Directory != base::ascii::TrimSpace(acme.Directory))
      ctx.Warnf(
          "[kelvra] the primary directory now points at %s.\n"
          "         The account in %s belongs to whichever directory issued it; a URL that\n"
          "         is not Let's Encrypt needs that directory emptied first.\n",
          p.Directory, "/etc/kelvra/ssl/account");
    acme.Directory = p.Directory;
  }
  if (p.DefaultDirectory) acme.Directory.clear();
  // "on" is stored as an empty field, the default. Other text, including an empty parameter,
  // leaves the setting alone.
  if (std::string f = base::ascii::ToLower(p.Fallback); f == "on")
    acme.Fallback.clear();
  else if (f == "off")
    acme.Fallback = "off";
  if (std::string h = base::ascii::ToLower(p.HostnameCert); h == "on")
    acme.HostnameCert.clear();
  else if (h == "off")
    acme.HostnameCert = "off";
  // After trimming, blanks alone count as not given. "default" in any letter case clears the
  // field, so internalProfile derives the directory again.
  if (std::string d(base::ascii::TrimSpace(p.InternalDirectory)); !d.empty()) {
    if (base::ascii::EqualFold(d, "default")) {
      acme.InternalDirectory.clear();
    } else {
      if (!isACMEDirectoryURL(d)) return NotADirectory("internal_directory", d);
      acme.InternalDirectory = d;
    }
  }
  // The profile goes into the record before the check because validateACMEPolicy reads it from
  // there. "letsencrypt" is stored as an empty profile.
  if (std::string prof = base::ascii::ToLower(p.Profile); prof == "internal") {
    acme.Profile = "internal";
    if (base::Error e = validateACMEPolicy(node)) return e;
  } else if (prof == "letsencrypt") {
    acme.Profile.clear();
  }
  return nullptr;
}

std::string SSLCAView::Text() const {
  auto account = [](bool r) { return r ? "registered" : "not registered yet"; };
  std::string out = base::Sprintf("primary       %s\n              %s\n", Primary.Label, Primary.Directory);
  if (Primary.Override) out += "              (directory overridden on this node)\n";
  out += base::Sprintf("              account %s\n", account(Primary.Registered));
  if (Fallback)
    out += base::Sprintf("fallback      %s (rate limits and outages only)\n              %s\n              account %s\n",
                         Fallback->Label, Fallback->Directory, account(Fallback->Registered));
  else
    out += "fallback      off\n";
  if (!Email.empty()) out += base::Sprintf("account mail  %s\n", Email);
  if (TestFleet) out += "test fleet    yes \u2014 this machine may order from the internal test CA\n";
  if (Internal)
    out += "              certificates from here are trusted by the test fleet and by\n"
           "              nobody else (kelvctl ssl testca show)\n";
  // The leading line break makes the blank line between the CA part and the hostname part.
  out += base::Sprintf("\nhostname      %s\n", Hostname);
  out += base::Sprintf("  automatic   %s\n", HostnameCert ? "on" : "off");
  // A certificate that is present wins over name resolution, so its expiry is shown even when the
  // name no longer resolves to this node.
  if (HostnameCertPresent)
    out += base::Sprintf("  certificate present, expires %s\n", HostnameCertExpires);
  else if (HostnameResolves)
    out += "  certificate none yet \u2014 the next `kelvctl reconcile` orders one\n";
  else
    out += base::Sprintf(
        "  certificate none yet \u2014 %s does not resolve to this node, and that is\n"
        "              the precheck; nothing is ordered until it does\n",
        Hostname);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The loop has removed trailing line breaks, so the text ends the same way whichever branch
  // wrote last.
  return out;
}

// Both operations share one path, and the method, GET or PUT, tells them apart.
void registerCAOps() {
  opreg::Register<SSLCAShowParams, SSLCAView>(
      {.Name = "ssl.ca.show", .Summary = "Show which certificate authorities this node uses", .Method = "GET",
       .Path = "/v1/ssl/ca", .CLI = "ssl ca show"},
      sslCAShow);
  opreg::Register<SSLCASetParams, SSLCAView>(
      {.Name = "ssl.ca.set", .Summary = "Change the primary CA, the fallback, or the hostname certificate",
       .Method = "PUT", .Path = "/v1/ssl/ca", .CLI = "ssl ca set", .Mutates = true},
      sslCASet);
}

}  // namespace kelvra::ssl
