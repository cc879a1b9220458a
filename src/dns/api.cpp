/*
 * Turns typed calls on zones, TSIG keys and metadata into HTTP requests to PowerDNS and decodes
 * the JSON answers. pdnsAPI builds a client from the stored port and the key file; its methods
 * form an escaped path and go through do_, except exportZone, which sends its own request because
 * its answer is plain text. Some methods read the error text to tell a missing object from a real
 * failure. The setters for zone key lists and metadata read the current value first, write only on
 * a difference and return whether they wrote.
 */
#include "dns/api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dns/httpc.hpp"
#include "sys/secret.hpp"

namespace kelvra::dns {

namespace {

using base::ascii::EqualFold;
using base::ascii::ToLower;
using base::ascii::TrimSpace;

// The JSON body PowerDNS sends with an error status; do_ takes its message from here when it can
// be decoded.
struct pdnsError {
  std::string Error;
};
KV_RECORD(pdnsError, KV_FIELD(Error, R"(json:"error")"));

// A nil error contains nothing, so a result can be passed without testing it first.
bool contains(const base::Error& err, std::string_view what) {
  return err && err.Message().find(what) != std::string::npos;
}

template <class T>
std::string bodyOf(const T& v) {
  return base::ToJSON(v);
}

// Derives the type descriptor from the same T as the output object. do_ takes a void pointer, so
// the compiler could not catch a descriptor that does not match it.
template <class T>
base::Error doInto(const pdnsClient& c, std::string_view method, const std::string& path, const std::string* body,
                   T& out) {
  return c.do_(method, path, body, &out, base::TypeOf<T>());
}

std::string tsigPath(std::string_view id) { return "/tsigkeys/" + escapePathSegment(id); }

std::string metadataPath(std::string_view zone, std::string_view kind) {
  return "/zones/" + zoneID(zone) + "/metadata/" + escapePathSegment(kind);
}

}  // namespace

// ---- names -----------------------------------------------------------------------

std::string fqdn(std::string_view name) { return FQDN(name); }

// Removes one dot at most: "a.b." gives "a.b", and "." gives an empty string.
std::string unfqdn(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string zoneID(std::string_view zone) { return escapePathSegment(fqdn(zone)); }

std::string quoteTXT(std::string_view text) { return QuoteTXT(text); }

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Sorts copies, so the callers' lists keep their order.
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::string recordName(std::string_view zone, std::string_view name) {
  std::string_view n = TrimSpace(name);
  // The zone is held without its final dot, since users type names without one and the comparisons
  // below are made on that form.
  std::string z = unfqdn(fqdn(zone));
  if (n.empty() || n == "@") return fqdn(z);
  // A final dot marks the name as absolute already, so it is returned as it is, even when it lies
  // outside the zone: "host.other." in zone "z." stays "host.other.".
  if (n.back() == '.') return std::string(n);
  if (EqualFold(n, z)) return fqdn(z);
  std::string suffix = "." + z;
  if (n.size() > suffix.size() && EqualFold(n.substr(n.size() - suffix.size()), suffix)) return fqdn(n);
  return fqdn(std::string(n) + "." + z);
}

// The result points into this zone's RRsets, so it is valid only while the zone lives and that
// vector is not changed.
const RRSet* pdnsZone::findRRset(std::string_view name, std::string_view type) const {
  std::string want = fqdn(name);
  for (const RRSet& s : RRsets)
    if (EqualFold(s.Name, want) && s.Type == type) return &s;
  return nullptr;
}

// ---- the key file ----------------------------------------------------------------

base::Result<std::string> readOrCreateSecret(const std::string& path, base::Result<std::string> (*make)()) {
  return sys::ReadOrCreateSecret(path, make);
}

base::Result<std::string> pdnsAPIKey() {
  return readOrCreateSecret(paths::Secrets() + "/pdns-api.key", sys::RandPassword);
}

base::Result<pdnsClient> pdnsAPI(const state::DNSState& st) {
  int64_t port = st.APIPort == 0 ? state::kPDNSAPIPort : st.APIPort;
  auto key = pdnsAPIKey();
  if (!key) return base::Fail(key.error());
  return pdnsClient(base::Sprintf("http://127.0.0.1:%d/api/v1/servers/localhost", port), *key, {"pdns"});
}

// ---- requests --------------------------------------------------------------------

base::Error pdnsClient::do_(std::string_view method, std::string_view path, const std::string* body, void* out,
                            const base::TypeDesc* type) const {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers.emplace_back("X-API-Key", key_);
  req.peer_owners = owners_;
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  auto resp = httpDo(req);
  if (!resp) return base::Errorf("powerdns api: %w (is pdns running? systemctl status pdns)", resp.error());
  if (resp->status < 400) {
    // Requests that expect no data pass a null out, and an empty body leaves out as the caller set
    // it up.
    if (out && !resp->body.empty()) {
      auto node = base::ParseJSON(resp->body);
      if (!node) return node.error();
      if (auto r = base::DecodeJSON(*node, out, type); !r) return r.error();
    }
    return nullptr;
  }
  pdnsError e;
  if (base::UnmarshalJSON(resp->body, e) && !e.Error.empty()) return base::Errorf("powerdns api: %s", e.Error);
  // Used when the body holds no JSON error. The status line stays in the text, as in "powerdns
  // api: 404 Not Found: ...", and deleteTSIGKey and metadata depend on finding the 404 there.
  return base::Errorf("powerdns api: %s: %s", resp->status_line, TrimSpace(resp->body));
}

base::Result<std::vector<pdnsZone>> pdnsClient::listZones() const {
  std::vector<pdnsZone> zones;
  if (base::Error err = doInto(*this, "GET", "/zones", nullptr, zones)) return base::Fail(err);
  return zones;
}

base::Result<pdnsZone> pdnsClient::getZone(std::string_view zone) const {
  pdnsZone z;
  if (base::Error err = doInto(*this, "GET", "/zones/" + zoneID(zone), nullptr, z)) return base::Fail(err);
  return z;
}

// True only when the zone could be read. A refused connection gives false just as a missing zone
// does, so false does not prove that the zone is absent; getZone gives the error.
bool pdnsClient::zoneExists(std::string_view zone) const { return getZone(zone).has_value(); }

// Takes the zone by value, so the name can be made absolute without changing the caller's object.
base::Result<void> pdnsClient::createZone(pdnsZone z) const {
  z.Name = fqdn(z.Name);
  std::string body = bodyOf(z);
  if (base::Error err = do_("POST", "/zones", &body, nullptr, nullptr)) return base::Fail(err);
  return base::Ok();
}

base::Result<void> pdnsClient::deleteZone(std::string_view zone) const {
  if (base::Error err = do_("DELETE", "/zones/" + zoneID(zone), nullptr, nullptr, nullptr)) return base::Fail(err);
  return base::Ok();
}

base::Result<void> pdnsClient::putZone(std::string_view zone, const pdnsZone& z) const {
  std::string body = bodyOf(z);
  if (base::Error err = do_("PUT", "/zones/" + zoneID(zone), &body, nullptr, nullptr)) return base::Fail(err);
  return base::Ok();
}

// Takes the sets by value because names and change types are filled in before sending. An empty
// list succeeds without a request.
base::Result<void> pdnsClient::patchRRsets(std::string_view zone, std::vector<RRSet> sets) const {
  if (sets.empty()) return base::Ok();
  for (RRSet& s : sets) {
    s.Name = fqdn(s.Name);
    // A change type the caller set, such as DELETE, is kept. REPLACE swaps the whole set at that
    // name and type, so the entry must list every record that is to remain, not only the new ones.
    if (s.ChangeType.empty()) s.ChangeType = "REPLACE";
  }
  base::Node doc = base::Node::Map();
  doc.members.emplace_back("rrsets", base::EncodeJSON(base::RefOf(sets)));
  std::string body = base::WriteJSON(doc);
  if (base::Error err = do_("PATCH", "/zones/" + zoneID(zone), &body, nullptr, nullptr)) return base::Fail(err);
  return base::Ok();
}

base::Result<void> pdnsClient::notify(std::string_view zone) const {
  if (base::Error err = do_("PUT", "/zones/" + zoneID(zone) + "/notify", nullptr, nullptr, nullptr))
    return base::Fail(err);
  return base::Ok();
}

base::Result<std::string> pdnsClient::exportZone(std::string_view zone) const {
  HTTPRequest req;
  req.url = base_ + "/zones/" + zoneID(zone) + "/export";
  req.headers.emplace_back("X-API-Key", key_);
  auto resp = httpDo(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 400) return base::Fail(base::Errorf("powerdns api: %s", resp->status_line));
  // The answer is zone file text, which do_ would try to parse as JSON, so the body is handed back
  // as received.
  return resp->body;
}

base::Result<std::vector<pdnsCryptokey>> pdnsClient::cryptokeys(std::string_view zone) const {
  std::vector<pdnsCryptokey> keys;
  if (base::Error err = doInto(*this, "GET", "/zones/" + zoneID(zone) + "/cryptokeys", nullptr, keys))
    return base::Fail(err);
  return keys;
}

base::Result<std::vector<pdnsTSIGKey>> pdnsClient::tsigKeys() const {
  std::vector<pdnsTSIGKey> keys;
  if (base::Error err = doInto(*this, "GET", "/tsigkeys", nullptr, keys)) return base::Fail(err);
  return keys;
}

// Success with an empty string means that no key matches; an error means that the list could not
// be read. Callers must test for both.
base::Result<std::string> pdnsClient::findTSIGKey(std::string_view name, std::string_view algorithm) const {
  auto keys = tsigKeys();
  if (!keys) return base::Fail(keys.error());
  for (const pdnsTSIGKey& k : *keys) {
    // Name and algorithm must both match, so a key of the same name under another algorithm is
    // passed over.
    if (!EqualFold(k.Name, name) || !EqualFold(k.Algorithm, algorithm)) continue;
    if (!k.ID.empty()) return k.ID;
    // When the server lists no id, it is built from the name: "Xfer" gives "xfer.".
    return ToLower(name) + ".";
  }
  return std::string();
}

base::Result<std::string> pdnsClient::tsigKeyMaterial(std::string_view id) const {
  pdnsTSIGKey k;
  if (base::Error err = doInto(*this, "GET", tsigPath(id), nullptr, k)) return base::Fail(err);
  return k.Key;
}

base::Result<void> pdnsClient::putTSIGKey(std::string_view name, std::string_view id, std::string_view algorithm,
                                          std::string_view secret) const {
  auto found = findTSIGKey(name, algorithm);
  if (!found) return base::Fail(found.error());
  std::string body = bodyOf(pdnsTSIGKey{std::string(name), std::string(id), std::string(algorithm), std::string(secret)});
  // An existing key is updated under the id the server gave it, not under the id argument, which
  // travels only in the body. With no match the key is created.
  base::Error err = found->empty() ? do_("POST", "/tsigkeys", &body, nullptr, nullptr)
                                   : do_("PUT", tsigPath(*found), &body, nullptr, nullptr);
  if (err) return base::Fail(err);
  return base::Ok();
}

// Succeeds when the key is already absent, so it can be repeated. The same holds if the key
// disappears between the lookup and the DELETE, which is why the two not-found answers are
// accepted below.
base::Result<void> pdnsClient::deleteTSIGKey(std::string_view name, std::string_view algorithm) const {
  auto found = findTSIGKey(name, algorithm);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Ok();
  base::Error err = do_("DELETE", tsigPath(*found), nullptr, nullptr, nullptr);
  // 5.x says "Could not find"; 4.x answers a bare "404 Not Found".
  if (err && !contains(err, "Could not find") && !contains(err, ": 404 ")) return base::Fail(err);
  return base::Ok();
}

namespace {

// Shared by the two TSIG setters. field and have must stand for the same list: have is read to
// compare, field names what is written. Returns false without a write when the ids already match
// in any order.
base::Result<bool> setZoneKeys(const pdnsClient& c, std::string_view zone, const char* field,
                               std::vector<std::string> pdnsZone::*have, const std::vector<std::string>& ids) {
  auto z = c.getZone(zone);
  if (!z) return base::Fail(z.error());
  if (sameStrings((*z).*have, ids)) return false;
  // An empty list travels as [] so that the server clears the keys.
  base::Node doc = base::Node::Map();
  // Built by hand because encoding a pdnsZone would drop an empty list, its key fields being
  // omitempty. It also keeps the PUT to this one field.
  doc.members.emplace_back(field, base::EncodeJSON(base::RefOf(ids)));
  std::string body = base::WriteJSON(doc);
  if (base::Error err = c.do_("PUT", "/zones/" + zoneID(zone), &body, nullptr, nullptr)) return base::Fail(err);
  return true;
}

}  // namespace

base::Result<bool> pdnsClient::setSlaveTSIGKeys(std::string_view zone, const std::vector<std::string>& ids) const {
  return setZoneKeys(*this, zone, "slave_tsig_key_ids", &pdnsZone::SlaveTSIGKeyIDs, ids);
}

base::Result<bool> pdnsClient::setMasterTSIGKeys(std::string_view zone, const std::vector<std::string>& ids) const {
  return setZoneKeys(*this, zone, "master_tsig_key_ids", &pdnsZone::MasterTSIGKeyIDs, ids);
}

base::Result<std::vector<std::string>> pdnsClient::metadata(std::string_view zone, std::string_view kind) const {
  pdnsMetadata m;
  base::Error err = doInto(*this, "GET", metadataPath(zone, kind), nullptr, m);
  if (err) {
    // A kind that was never set is the same as one without values, so not-found becomes an empty
    // list and setMetadata can compare against it.
    if (contains(err, "Could not find") || contains(err, "404")) return std::vector<std::string>{};
    return base::Fail(err);
  }
  return m.Metadata;
}

base::Result<bool> pdnsClient::setMetadata(std::string_view zone, std::string_view kind,
                                           const std::vector<std::string>& values) const {
  auto cur = metadata(zone, kind);
  if (!cur) return base::Fail(cur.error());
  // Also covers clearing a kind that is not set: both lists are empty, so nothing is sent and
  // false is returned.
  if (sameStrings(*cur, values)) return false;
  if (!values.empty()) {
    std::string body = bodyOf(pdnsMetadata{std::string(kind), values});
    if (base::Error err = do_("PUT", metadataPath(zone, kind), &body, nullptr, nullptr)) return base::Fail(err);
    return true;
  }
  // Reached only when the values are to be cleared and the server had some; the kind is then
  // removed rather than written as an empty list. If it vanished meanwhile, the goal is met.
  base::Error err = do_("DELETE", metadataPath(zone, kind), nullptr, nullptr, nullptr);
  if (err && !contains(err, "Could not find")) return base::Fail(err);
  return true;
}

base::Result<void> pdnsClient::waitForAPI(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Reported when the limit is zero or negative, since the loop body then never runs.
  base::Error last = base::New("no attempt was made");
  // The deadline is tested only before an attempt, so the call can outlast the limit by one
  // attempt and one pause. With 1200 ms and connections refused at once, attempts start near 0,
  // 500 and 1000 ms and the call returns near 1500 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    auto zones = listZones();
    if (zones) return base::Ok();
    last = zones.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return base::Fail(base::Errorf("PowerDNS API did not come up: %w", last));
}

}  // namespace kelvra::dns
