/*
 * Stores domains as one YAML file each and derives paths, name lists and mail or PHP choices from
 * their fields. Aliases have a codec of their own, which can write one as bare text in YAML and
 * reads both the text and the record form. Derived values are computed on each call, so changing a
 * field is enough to change them. Lookups hand out pointers into the caller's data, which hold
 * only while the list behind them is not modified.
 */
#include "state/domain.hpp"

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "state/list.hpp"
#include "state/php.hpp"
#include "state/store.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::state {
namespace {

std::string DomainsDir() { return paths::Etc() + "/domains"; }

// The long form of an alias: its members with the default record codecs.
struct AliasFields {
  std::string Name;
  bool Redirect = false;
  std::optional<bool> Mail;
  bool Zone = false;
  bool PendingDNS = false;
  std::string CreatedAt;
};
KV_RECORD(AliasFields, KV_FIELD(Name, R"(yaml:"name" json:"name")"),
          KV_FIELD(Redirect, R"(yaml:"redirect,omitempty" json:"redirect,omitempty")"),
          KV_FIELD(Mail, R"(yaml:"mail,omitempty" json:"mail,omitempty")"),
          KV_FIELD(Zone, R"(yaml:"zone,omitempty" json:"zone,omitempty")"),
          KV_FIELD(PendingDNS, R"(yaml:"pending_dns,omitempty" json:"pending_dns,omitempty")"),
          KV_FIELD(CreatedAt, R"(yaml:"created_at,omitempty" json:"created_at,omitempty")"));

// Both conversions go by position, so a new alias field needs the same place in DomainAlias and
// AliasFields, and an entry in the field lists of both descriptors.
AliasFields ToFields(const DomainAlias& a) { return {a.Name, a.Redirect, a.Mail, a.Zone, a.PendingDNS, a.CreatedAt}; }
DomainAlias FromFields(AliasFields f) {
  return {std::move(f.Name), f.Redirect, f.Mail, f.Zone, f.PendingDNS, std::move(f.CreatedAt)};
}

base::Node EncodeAlias(const void* p, base::Format f) {
  auto& a = *static_cast<const DomainAlias*>(p);
  if (f == base::Format::YAML) {
    // Only YAML has the bare-text form; JSON gets the full record even for an alias with nothing
    // but a name.
    if (a.Short()) return base::Node::String(a.Name);
    // Encoding goes through AliasFields because the descriptor of DomainAlias points back to this
    // function, and using it here would recurse without end.
    auto n = yaml::Encode(base::RefOf(ToFields(a)));
    return n ? std::move(*n) : base::Node::String(a.Name);  // a record of texts and bools always encodes
  }
  return base::EncodeJSON(base::RefOf(ToFields(a)));
}

base::Result<void> DecodeAlias(void* p, const base::Node& n, base::Format f) {
  auto& a = *static_cast<DomainAlias*>(p);
  if (n.kind == base::Node::Kind::String) {
    // Resetting first clears flags and times left from an earlier value, as bare text carries only
    // the name.
    a = DomainAlias{};
    a.Name = n.text;
    return base::Ok();
  }
  AliasFields fields;
  if (auto r = base::Decode(n, &fields, base::TypeOf<AliasFields>(), f); !r) return r;
  // Assigned only once decoding has succeeded, so a failure leaves the alias as it was.
  a = FromFields(std::move(fields));
  return base::Ok();
}

}  // namespace

const base::TypeDesc* kelvra_describe(const DomainAlias*) {
  using kv_self = DomainAlias;
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<DomainAlias>(
        "DomainAlias", {KV_FIELD(Name, R"(yaml:"name" json:"name")"),
                        KV_FIELD(Redirect, R"(yaml:"redirect,omitempty" json:"redirect,omitempty")"),
                        KV_FIELD(Mail, R"(yaml:"mail,omitempty" json:"mail,omitempty")"),
                        KV_FIELD(Zone, R"(yaml:"zone,omitempty" json:"zone,omitempty")"),
                        KV_FIELD(PendingDNS, R"(yaml:"pending_dns,omitempty" json:"pending_dns,omitempty")"),
                        KV_FIELD(CreatedAt, R"(yaml:"created_at,omitempty" json:"created_at,omitempty")")});
    // The field list above describes the record form; these hooks replace the default coding so
    // that the bare-text form works too.
    t.encode = &EncodeAlias;
    t.decode = &DecodeAlias;
    return t;
  }();
  return &desc;
}

std::vector<DomainAlias> AliasList(const std::vector<std::string>& names) {
  std::vector<DomainAlias> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(DomainAlias{.Name = n});
  return out;
}

std::string Domain::SubLabel() const {
  if (Parent.empty()) return "";
  std::string_view s = Name;
  // With Parent "example.com", "blog.example.com" becomes "blog." and then "blog". A name that
  // does not end in Parent comes back whole, apart from a final dot.
  if (s.ends_with(Parent)) s.remove_suffix(Parent.size());
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

std::string Domain::DefaultDocroot() const {
  // For account u1 and blog.example.com under example.com, the "da" style gives
  // /home/u1/domains/example.com/public_html/blog; otherwise the subdomain has its own tree,
  // /home/u1/domains/blog.example.com/public_html.
  if (!Parent.empty() && DocrootStyle == "da")
    return base::Sprintf("/home/%s/domains/%s/public_html/%s", Account, Parent, SubLabel());
  return base::Sprintf("/home/%s/domains/%s/public_html", Account, Name);
}

std::string Domain::Docroot() const {
  std::string home = Home();
  if (home.ends_with('/')) home.pop_back();
  // A custom path counts only below the home directory; the home itself or a path elsewhere gives
  // the default. The added slash keeps /home/u10/www from passing as a path under /home/u1, and it
  // is why a trailing slash was removed first.
  if (!DocrootPath.empty() && DocrootPath != Home() && DocrootPath.starts_with(home + "/")) return DocrootPath;
  return DefaultDocroot();
}

std::string Domain::PHPPoolName() const {
  // A domain with PHP settings of its own gets its own pool; the others share the account's.
  // PHPSocket asks by this name, so the first override or extension also changes what it asks for.
  if (!PHPOverrides.empty() || !PHPExtensions.empty()) return Account + "." + Name;
  return Account;
}

std::string Domain::PHPSocket() const { return PHPSocketFor(PHPPoolName(), PHP); }

std::string Domain::CertDir() const { return "/etc/kelvra/ssl/" + Name; }

std::vector<std::string> Domain::CertNames() const {
  std::vector<std::string> out{Name};
  // Redirecting aliases are included, unlike in ServerNames: over HTTPS the certificate is checked
  // before a redirect can be sent. The wildcard covers names under Name, not under the aliases.
  for (auto& a : Aliases) out.push_back(a.Name);
  if (Wildcard) out.push_back("*." + Name);
  return out;
}

std::vector<std::string> Domain::ServerNames() const {
  std::vector<std::string> out{Name};
  for (auto& a : Aliases)
    if (!a.Redirect) out.push_back(a.Name);
  if (Wildcard) out.push_back("*." + Name);
  return out;
}

std::vector<std::string> Domain::AliasNames() const {
  std::vector<std::string> out;
  for (auto& a : Aliases) out.push_back(a.Name);
  return out;
}

std::vector<std::string> Domain::ServeAliases() const {
  std::vector<std::string> out;
  for (auto& a : Aliases)
    if (!a.Redirect) out.push_back(a.Name);
  return out;
}

std::vector<std::string> Domain::RedirectAliases() const {
  std::vector<std::string> out;
  for (auto& a : Aliases)
    if (a.Redirect) out.push_back(a.Name);
  return out;
}

std::vector<std::string> Domain::MailAliasDomains() const {
  std::vector<std::string> out;
  // Without local mail for the domain itself, no alias takes mail, whatever its own setting.
  if (!MailLocal()) return out;
  for (auto& a : Aliases)
    if (a.MailEnabled()) out.push_back(a.Name);
  return out;
}

const DomainAlias* Domain::Alias(std::string_view name) const {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string want = base::ascii::ToLower(name);
  for (auto& a : Aliases)
    if (base::ascii::ToLower(a.Name) == want) return &a;
  return nullptr;
}

DomainAlias* Domain::Alias(std::string_view name) {
  // Casting const away is sound because this overload runs only on a Domain that is not const.
  return const_cast<DomainAlias*>(static_cast<const Domain*>(this)->Alias(name));
}

std::string Domain::MTASTSMode() const {
  if (MailSec.MTASTS == "off") return "off";
  if (MailSec.MTASTS == "enforce") return "enforce";
  // An empty or unknown setting ends up here, so enforcement needs the exact word "enforce".
  return "testing";
}

std::optional<std::string> Domain::PHPOverride(const std::string& setting) const {
  auto it = PHPOverrides.find(setting);
  // An absent setting gives nullopt, which keeps it apart from one overridden with an empty text.
  if (it == PHPOverrides.end()) return std::nullopt;
  return it->second;
}

bool Domain::WantsExtension(std::string_view ext) const {
  std::string want = base::ascii::ToLower(ext);
  for (auto& e : PHPExtensions)
    if (base::ascii::ToLower(e) == want) return true;
  return false;
}

const Domain* ParentOf(std::string_view name, const std::vector<Domain>& domains) {
  std::string n = base::ascii::ToLower(name);
  const Domain* best = nullptr;
  for (auto& d : domains) {
    std::string dn = base::ascii::ToLower(d.Name);
    // The dot in front makes the match fall on a label boundary: "notexample.com" is not under
    // "example.com". The domain itself is no parent of its own.
    if (dn == n || !n.ends_with("." + dn)) continue;
    // The longest match is the closest parent: for "a.b.example.com", "b.example.com" wins over
    // "example.com" in whichever order they are listed.
    if (!best || d.Name.size() > best->Name.size()) best = &d;
  }
  return best;
}

base::Result<void> Domain::Save() const {
  // Name becomes the file name, so an unusable one is turned away before anything is written.
  if (auto r = CheckName("domain", Name); !r) return r;
  return saveYAML(DomainsDir() + "/" + Name + ".yaml", *this);
}

base::Result<Domain> LoadDomain(std::string_view name) {
  return LoadNamed<Domain>(DomainsDir(), name, "domain %q does not exist");
}

base::Result<std::vector<Domain>> ListDomains() {
  return ListNamed<Domain>(DomainsDir(), &LoadDomain, [](const Domain& d) -> const std::string& { return d.Name; });
}

}  // namespace kelvra::state
