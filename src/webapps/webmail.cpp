/*
 * Shows and changes which webmail a mail domain is served. Both operations load the node and
 * domain records afresh and turn them into a view through the same function, so a listed row and
 * the answer to a change agree. A change is checked in full before the record is touched, then
 * saved, logged and followed by a reconcile. For an outside address, a small parser splits the
 * text and turns away malformed input, and a separate validator decides which well-formed
 * addresses are accepted.
 */
#include "webapps/webmail.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "webapps/settings.hpp"

namespace kelvra::webapps {

namespace {

// Gives each refusal about the address the same code and field, also when an address comes with a
// provider that takes none.
base::Error badURL(const std::string& message) { return opreg::Fail("invalid_parameter", "url", message); }

// The parts of an absolute URL that the checks look at.
struct urlParts {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUser = false;
  std::string host;  // without its port
  bool hasFragment = false;
};

// Each '%' must be followed by two hex digits; text without any '%' passes, the empty one
// included.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // The length test comes first so the two reads stay inside the text: in "a%2" the '%' is at 1,
    // and 1 + 2 reaches the size of 3. The casts matter because isxdigit is undefined for negative
    // values.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

// A strict reading of "scheme://[user@]host[:port][/path][?query][#fragment]":
// nothing when the text is no URL (a malformed scheme, escape, port or
// bracketed address).
std::optional<urlParts> parseURL(std::string_view url) {
  // The (?s) lets the dot match a newline. Without it an address holding one would be refused here
  // as no URL, before validateWebmailURL can name the bad character.
  static const RE2 scheme("(?s)([A-Za-z][A-Za-z0-9+.-]*):(.*)");
  urlParts out;
  if (!validEscapes(url)) return std::nullopt;
  // The fragment is cut off first, so that a '/', '@' or ':' behind the '#' is not read as part of
  // the host or port.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    url = url.substr(0, hash);
  }
  std::string rest;
  if (!RE2::FullMatch(url, scheme, &out.scheme, &rest)) {
    // No scheme: a path, unless its first segment holds a colon.
    std::string_view first = url.substr(0, url.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
    return out;
  }
  out.scheme = base::ascii::ToLower(out.scheme);
  if (!rest.starts_with("//")) return out;
  out.hasAuthority = true;
  std::string_view authority = std::string_view(rest).substr(2);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUser = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // A bracketed address has colons of its own, so the port is looked for only behind the ']'.
  // "[2001:db8::1]:8443" gives the host "[2001:db8::1]", brackets kept, and the port "8443".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // An absent or empty port passes, since all_of holds for an empty range.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return out;
}

}  // namespace

// Header and rows share one format, which keeps the columns aligned; a value wider than its
// column, such as a URL, pushes the rest of its row right instead of being cut.
std::string WebmailDomainList::Text() const {
  if (Domains.empty()) return "no mail domains";
  constexpr const char* kRow = "%-32s %-12s %-12s %s\n";
  std::string out = base::Sprintf(kRow, "DOMAIN", "CHOICE", "SERVES", "SIGN-ON");
  for (const WebmailDomainView& v : Domains) {
    const std::string serves = !v.Provider.empty() ? v.Provider : !v.URL.empty() ? v.URL : "-";
    out += base::Sprintf(kRow, v.Domain, v.Choice.empty() ? "default" : v.Choice, serves, v.SSO ? "yes" : "no");
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Choice is the stored value, while Provider and URL are what the node makes of it, so an empty
// Choice can stand beside a named client. Host and SSO are filled only when a client of the node
// serves the domain.
WebmailDomainView webmailDomainView(const state::NodeState& node, const state::Domain& domain) {
  WebmailDomainView v{.Domain = domain.Name, .Choice = domain.Webmail.Provider,
                      .Provider = node.WebmailFor(&domain), .URL = node.WebmailURLFor(&domain)};
  if (!v.Provider.empty()) {
    v.Host = "webmail." + domain.Name;
    v.SSO = webappsServed(node);
  }
  return v;
}

base::Error validateWebmailURL(const std::string& url) {
  if (url.empty()) return badURL("name the address of the external webmail (--url https://...)");
  // Counted in bytes: 512 still pass, 513 do not.
  if (url.size() > 512) return badURL("that address is too long");
  auto parts = parseURL(url);
  if (!parts) return badURL(base::Sprintf("%q is not a web address", url));
  if (parts->scheme != "https")
    return badURL("an external webmail must be https:// — mail credentials are typed there");
  if (!parts->hasAuthority || parts->host.empty() || parts->hasUser || parts->hasFragment)
    return badURL(base::Sprintf("%q is not a plain https address of a webmail", url));
  // The parser lets these characters through, so they need a check of their own.
  if (url.find_first_of(" \t\r\n\"'<>\\") != std::string::npos)
    return badURL("that address contains characters a link cannot carry");
  if (!base::validDomain(parts->host)) return badURL(base::Sprintf("%q has no host name", url));
  return nullptr;
}

base::Result<WebmailDomainList> webmailDomains(opreg::Ctx&, const WebmailDomainsParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  WebmailDomainList out;
  for (const state::Domain& d : *domains)
    if (d.Mail == "local") out.Domains.push_back(webmailDomainView(*node, d));
  // Sorting by name makes the answer independent of the order in which the records were listed.
  std::sort(out.Domains.begin(), out.Domains.end(),
            [](const WebmailDomainView& a, const WebmailDomainView& b) { return a.Domain < b.Domain; });
  return out;
}

base::Result<WebmailDomainView> webmailDomainSet(opreg::Ctx& ctx, const WebmailDomainParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(p.Domain));
  auto domain = state::LoadDomain(name);
  if (!domain)
    return base::Fail(opreg::Fail("not_found", "domain", base::Sprintf("no domain %s on this node", name)));
  if (domain->Mail != "local")
    return base::Fail(opreg::Fail(
        "mail_not_local", "domain",
        base::Sprintf("%s does not deliver mail here, so it has no webmail to choose (kelvctl mail local %s)", name,
                      name)));
  // The default is stored as an empty choice, so the domain follows whichever client the node
  // names.
  const std::string choice = p.Provider == "default" ? "" : p.Provider;
  const std::string url(base::ascii::TrimSpace(p.URL));
  if (choice == "external") {
    if (base::Error err = validateWebmailURL(url)) return base::Fail(err);
  } else if (!url.empty()) {
    // Refusing a stray address here means that an address is saved only together with "external".
    return base::Fail(badURL("--url belongs with --provider external"));
  }
  // The same choice again ends here, with no save, log line or reconcile.
  if (domain->Webmail.Provider == choice && domain->Webmail.URL == url) return webmailDomainView(*node, *domain);

  // The whole section is replaced, so moving from "external" to another client also drops the old
  // address.
  domain->Webmail = {.Provider = choice, .URL = url};
  if (auto saved = domain->Save(); !saved) return base::Fail(saved.error());
  const WebmailDomainView v = webmailDomainView(*node, *domain);
  if (!v.URL.empty()) ctx.Logf("webmail for %s: %s (no single sign-on)", v.Domain, v.URL);
  else if (!v.Provider.empty()) ctx.Logf("webmail for %s: %s on %s", v.Domain, v.Provider, v.Host);
  else ctx.Logf("webmail for %s: none", v.Domain);
  // The reconcile is handed the node but not the changed domain, so the record has to be saved
  // before this call.
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  return v;
}

}  // namespace kelvra::webapps
