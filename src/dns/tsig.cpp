/*
 * Manages the node's TSIG keys in two places: the TSIGStore, which is the source, and PowerDNS,
 * which gets a copy. Set and remove change the store first and the server second, while
 * reconcileTSIGKeys copies from the store to the server whatever is missing or different there.
 * The DNS state refers to keys by name, and tsigUsers turns those references into the list of
 * peers that guards removal and warns on replacement.
 */
#include "dns/tsig.hpp"

#include <re2/re2.h>

#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "dns/credentials.hpp"
#include "dns/model.hpp"
#include "dns/status.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dns {

namespace {


// The conversion to UTC has to come before formatting, because the layout ends in Z and would
// otherwise mislabel local time.
std::string nowStamp() { return base::Time::Now().UTC().Format("2006-01-02T15:04:05Z"); }

}  // namespace

std::string DNSTSIGView::Text() const {
  std::string s = base::Sprintf("%s (%s) %s", Name, Algorithm, Fingerprint);
  if (!InUse.empty()) s += " — used by " + Join(InUse, ", ");
  return s;
}

std::string DNSTSIGList::Text() const {
  if (empty()) return "no TSIG keys — zone transfers on this node are authorised by address alone";
  // The row format below repeats these widths; change both together or the columns shift.
  std::string s = base::Sprintf("%-28s %-14s %-18s %s", "NAME", "ALGORITHM", "FINGERPRINT", "USED BY");
  for (const DNSTSIGView& v : *this)
    s += "\n" + base::Sprintf("%-28s %-14s %-18s %s", v.Name, v.Algorithm, v.Fingerprint,
                              textfmt::joinOr(v.InUse, "(nobody yet)"));
  return s;
}

// Names are compared without regard to case. A key k1 set on secondary ns2.example.test and
// primary ns1.example.test gives "secondary ns2.example.test", "primary ns1.example.test",
// secondaries first.
std::vector<std::string> tsigUsers(const state::DNSState& st, std::string_view name) {
  std::vector<std::string> out;
  for (const state::DNSSecondary& s : st.Secondaries)
    if (base::ascii::EqualFold(s.TSIGKey, name)) out.push_back("secondary " + s.Host);
  for (const state::DNSPrimary& p : st.Primaries)
    if (base::ascii::EqualFold(p.TSIGKey, name)) out.push_back("primary " + p.Host);
  return out;
}

// Works one way, from the store to the server: a key that only PowerDNS has is left alone. A
// repeated run writes nothing when the material already matches.
base::Error reconcileTSIGKeys(const opreg::Ctx& ctx, const pdnsClient& client) {
  TSIGStore store;
  auto keys = store.List();
  if (!keys) return keys.error();
  // With no stored keys the server is not asked at all, so an unreachable API cannot fail this
  // step.
  if (keys->empty()) return nullptr;
  auto have = client.tsigKeys();
  if (!have) return have.error();
  std::map<std::string, std::string> index;
  // Lower case on both sides makes the match ignore case: K1 with HMAC-SHA256 becomes
  // "k1|hmac-sha256". The algorithm is part of the index, so a key of the same name under another
  // algorithm counts as missing.
  for (const pdnsTSIGKey& k : *have)
    index[base::ascii::ToLower(unfqdn(k.Name)) + "|" + base::ascii::ToLower(k.Algorithm)] = k.ID;
  for (const TSIGKeyInfo& info : *keys) {
    // The listing marks a key it cannot decrypt with this word in place of the algorithm. Such a
    // key is skipped with a warning so that the others still get installed.
    if (info.Algorithm == "unreadable") {
      ctx.Warnf("[kelvra] warning: TSIG key %s cannot be decrypted; transfers that use it will fail", info.Name);
      continue;
    }
    auto k = store.Get(info.Name);
    if (!k) {
      ctx.Warnf("[kelvra] warning: TSIG key %s: %v", info.Name, k.error());
      continue;
    }
    auto it = index.find(base::ascii::ToLower(info.Name) + "|" + base::ascii::ToLower(k->Algorithm));
    if (it != index.end()) {
      auto material = client.tsigKeyMaterial(it->second);
      // Only material that was read and is equal skips the write. If reading it fails, the key is
      // simply written again.
      if (material && *material == k->Secret) continue;
    }
    // Unlike an unreadable key, a refused write ends the run, and the keys after it wait for the
    // next one.
    if (auto r = client.putTSIGKey(info.Name, "", k->Algorithm, k->Secret); !r)
      return base::Errorf("installing TSIG key %s: %w", info.Name, r.error());
    ctx.Logf("TSIG key %s installed in PowerDNS", info.Name);
  }
  return nullptr;
}

// All checks, and the making of a secret, come before the first write, so rejected input changes
// nothing. The secret itself is neither logged nor put in the result; the fingerprint stands for
// it.
base::Result<DNSTSIGView> dnsTSIGSet(opreg::Ctx& ctx, const DNSTSIGSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  // Normalised before the rule is applied, so " K1 " is stored as k1. The error quotes the name as
  // it was entered.
  std::string name = base::ascii::ToLower(base::ascii::TrimSpace(p.Name));
  if (!RE2::FullMatch(name, TSIGNameRule()))
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("%q is not a usable TSIG key name (a-z0-9.-_, max 63)", p.Name)));
  std::string algorithm = base::ascii::ToLower(base::ascii::TrimSpace(p.Algorithm));
  if (algorithm.empty()) algorithm = "hmac-sha256";
  if (!TSIGAlgorithmAllowed(algorithm))
    return base::Fail(opreg::Fail("invalid_parameter", "algorithm",
                                  base::Sprintf("unsupported TSIG algorithm %q (one of: %s)", algorithm,
                                                Join(TSIGAlgorithms(), ", "))));
  std::string secret(base::ascii::TrimSpace(p.Secret));
  // Exactly one source is accepted. The secret has been trimmed by now, so one made of blanks
  // counts as absent.
  if (!secret.empty() && p.Generate)
    return base::Fail(opreg::Fail("invalid_parameter", "generate", "pass the key material or --generate, not both"));
  if (secret.empty() && !p.Generate)
    return base::Fail(opreg::Fail("invalid_parameter", "secret",
                                  "no key material — pipe it in with --secret-stdin, pass it in the request body, or "
                                  "use --generate to make one here"));
  if (p.Generate) {
    auto made = GenerateTSIGSecret(algorithm);
    if (!made) return base::Fail(made.error());
    secret = *made;
  }
  TSIGStore store;
  std::vector<std::string> users = tsigUsers(role->dns, name);
  std::string created = nowStamp();
  // Replacing a key keeps its first creation time. If the old entry cannot be read, the
  // replacement still goes ahead, with a new time and no warning.
  if (store.Has(name)) {
    if (auto old = store.Get(name)) {
      // Storing the same secret again breaks no transfer, so only changed material of a key in use
      // is worth a warning.
      if (!users.empty() && old->Secret != secret)
        ctx.Warnf(
            "[kelvra] warning: %s is in use by %s — replacing its material stops those transfers until the other "
            "end holds the same key",
            name, Join(users, ", "));
      if (!old->CreatedAt.empty()) created = old->CreatedAt;
    }
  }
  // The store comes first: if the API then fails, the caller gets the error, but the key is kept
  // and reconcileTSIGKeys can install it later.
  if (auto r = store.Put(name, algorithm, secret, created, p.Peer); !r) return base::Fail(r.error());
  auto client = pdnsAPI(role->dns);
  if (!client) return base::Fail(client.error());
  if (auto r = client->putTSIGKey(name, "", algorithm, secret); !r) return base::Fail(r.error());
  std::string fp = TSIGFingerprint(secret);
  ctx.Logf("TSIG key %s (%s) stored, fingerprint %s", name, algorithm, fp);
  return DNSTSIGView{name, algorithm, fp, p.Peer, created, users};
}

// Reads only the store and the DNS state, so it answers without PowerDNS and, unlike set and
// remove, does not ask for root.
base::Result<DNSTSIGList> dnsTSIGList(opreg::Ctx&, const DNSTSIGListParams&) {
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  auto keys = TSIGStore().List();
  if (!keys) return base::Fail(keys.error());
  DNSTSIGList out;
  for (const TSIGKeyInfo& k : *keys)
    out.push_back({k.Name, k.Algorithm, k.Fingerprint, k.Peer, k.CreatedAt, tsigUsers(role->dns, k.Name)});
  return out;
}

// Refuses while any secondary or primary still names the key, so its peers must be moved to
// another key first.
base::Result<DNSTSIGView> dnsTSIGRemove(opreg::Ctx& ctx, const DNSTSIGRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string name = base::ascii::ToLower(base::ascii::TrimSpace(p.Name));
  std::vector<std::string> users = tsigUsers(role->dns, name);
  if (!users.empty())
    return base::Fail(opreg::Fail("in_use", "name",
                                  base::Sprintf("%s still authorises %s — point those at another key first (the "
                                                "transfer stops the moment the key goes)",
                                                name, Join(users, ", "))));
  TSIGStore store;
  // Read before the delete because deleteTSIGKey needs the algorithm, which is gone from the store
  // afterwards.
  auto k = store.Get(name);
  if (!k) return base::Fail(opreg::Fail("not_found", "name", k.error().Message()));
  if (auto r = store.Delete(name); !r) return base::Fail(r.error());
  auto client = pdnsAPI(role->dns);
  if (!client) return base::Fail(client.error());
  if (auto r = client->deleteTSIGKey(name, k->Algorithm); !r) return base::Fail(r.error());
  ctx.Logf("TSIG key %s removed", name);
  return DNSTSIGView{.Name = name, .Algorithm = k->Algorithm};
}

// Set and list share one path and differ by method; remove carries the key name in its path. Only
// set and remove are marked as mutating.
void registerDNSTSIG() {
  opreg::Register<DNSTSIGSetParams, DNSTSIGView>(
      {.Name = "dns.tsig.set", .Summary = "Store a TSIG key for zone transfers", .Method = "POST",
       .Path = "/v1/dns/tsig", .CLI = "dns tsig set", .Mutates = true, .AIHidden = true},
      dnsTSIGSet);
  opreg::Register<DNSTSIGListParams, DNSTSIGList>(
      {.Name = "dns.tsig.list", .Summary = "List the TSIG keys this node holds", .Method = "GET",
       .Path = "/v1/dns/tsig", .CLI = "dns tsig list", .AIHidden = true},
      dnsTSIGList);
  opreg::Register<DNSTSIGRemoveParams, DNSTSIGView>(
      {.Name = "dns.tsig.remove", .Summary = "Remove a TSIG key", .Method = "DELETE", .Path = "/v1/dns/tsig/{name}",
       .CLI = "dns tsig remove", .Mutates = true, .AIHidden = true},
      dnsTSIGRemove);
}

}  // namespace kelvra::dns
