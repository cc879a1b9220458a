// Test-only: a hosted-provider stand-in behind the client's transport seam.
// It keeps zones and records in memory and answers the few routes the
// client uses (zone lookup and creation, record pages, the batch, DNSSEC,
// export) with the provider's envelope. Never included by shipped code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"
#include "dns/cloudflare.hpp"

namespace kelvra::dns::testing {

// Answers requests by method and path in serve and changes zones in place, so later reads show
// earlier writes. A test seeds it with addZone and addRecord, gives transport() to the client,
// then looks at requests and bodies, which gain one entry each per request and so share their
// indexes. Nothing is locked, so use it from one thread at a time.
class FakeCF {
 public:
  struct FakeZone {
    std::string id, name;
    std::vector<base::Node> records;  // as the provider lists them
    base::Node dnssec = base::Node::Map();
    // Set by a test to make both reading and changing DNSSEC answer 500 for this zone.
    bool dnssecFails = false;
  };

  std::map<std::string, FakeZone> zones;  // by id
  std::string tokenStatus = "active";     // what the token check reports
  std::vector<std::string> requests;      // "METHOD path"
  std::vector<std::string> bodies;
  // Shared by zones and records, so ids do not restart per kind: a first zone "z1" is followed by
  // a record "r2".
  int nextID = 1;

  // The reference stays valid while other zones are added, as std::map does not move its elements;
  // it ends when the zone is deleted.
  FakeZone& addZone(const std::string& name) {
    std::string id = base::Sprintf("z%d", nextID++);
    zones[id] = {id, name, {}};
    return zones[id];
  }
  // A record as listed: JSON text of one provider record (id filled in).
  void addRecord(FakeZone& z, std::string json) {
    base::Node n = *base::ParseJSON(json);
    // An id given in the JSON is kept, so a test can choose ids it wants to refer to later.
    if (!n.Find("id")) n.Add("id", base::Node::String(base::Sprintf("r%d", nextID++)));
    z.records.push_back(std::move(n));
  }
  // Matches by prefix, so "GET /zones" also counts "GET /zones/z1/dns_records"; pass a longer
  // prefix to tell them apart.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const std::string& r : requests) n += r.starts_with(prefix);
    return n;
  }

  CFTransport transport() {
    CFTransport t;
    // The lambda holds a pointer to this object, which must therefore outlive the transport and
    // stay where it is.
    t.send = [this](const HTTPRequest& r) { return serve(r); };
    // Pauses return at once, so client code that waits between requests does not slow the tests.
    t.sleep = [](std::chrono::milliseconds) {};
    return t;
  }

 private:
  // With total_pages left at 0 the envelope has no result_info, as for answers that are not paged.
  static HTTPResponse envelope(base::Node result, int total_pages = 0) {
    base::Node env = base::Node::Map();
    env.Add("success", base::Node::Bool(true));
    env.Add("errors", base::Node::List());
    env.Add("result", std::move(result));
    if (total_pages > 0) {
      base::Node info = base::Node::Map();
      info.Add("total_pages", base::Node::Number(std::to_string(total_pages)));
      env.Add("result_info", std::move(info));
    }
    return {200, "200 OK", {}, base::WriteJSON(env)};
  }
  static HTTPResponse fail(int status, std::string line, std::string msg) {
    // QuoteJSON supplies the quotes around the message, which is why the raw text has none there.
    std::string body = R"({"success":false,"errors":[{"code":7003,"message":)" + base::QuoteJSON(msg) + "}]}";
    return {status, std::move(line), {}, body};
  }
  static base::Node zoneNode(const FakeZone& z) {
    base::Node n = base::Node::Map();
    n.Add("id", base::Node::String(z.id));
    n.Add("name", base::Node::String(z.name));
    return n;
  }
  static std::string query(std::string_view path, std::string_view key) {
    size_t q = path.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view rest = path.substr(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      // The key is compared at the start of a pair and with its "=", so in "?per_page=50&page=2" a
      // search for "page" skips the first pair and gives "2". Values are returned without
      // percent-decoding, and a missing key gives an empty string.
      if (kv.starts_with(std::string(key) + "=")) return std::string(kv.substr(key.size() + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return "";
  }

  base::Result<HTTPResponse> serve(const HTTPRequest& r) {
    size_t root = r.url.find("/client/v4");
    // 10 is the length of "/client/v4", so the recorded paths start at "/zones" or "/user".
    std::string path = r.url.substr(root == std::string::npos ? 0 : root + 10);
    // Recorded before any route is chosen, so requests that end in a 404 are counted too.
    requests.push_back(r.method + " " + path);
    bodies.push_back(r.body ? *r.body : "");
    std::string bare = path.substr(0, path.find('?'));
    if (r.method == "GET" && bare == "/zones") {
      std::string name = query(path, "name");
      base::Node list = base::Node::List();
      // A name that matches no zone gives a successful answer with an empty list, not an error.
      for (auto& [id, z] : zones)
        if (name.empty() || z.name == name) list.items.push_back(zoneNode(z));
      return envelope(std::move(list), name.empty() ? 1 : 0);
    }
    if (r.method == "POST" && bare == "/zones") {
      base::Node b = *base::ParseJSON(*r.body);
      return envelope(zoneNode(addZone(b.Find("name")->text)));
    }
    if (r.method == "GET" && bare == "/user/tokens/verify") {
      base::Node st = base::Node::Map();
      st.Add("status", base::Node::String(tokenStatus));
      return envelope(std::move(st));
    }
    // /zones/<id>/...
    if (!bare.starts_with("/zones/")) return fail(404, "404 Not Found", "no route");
    // 7 is the length of "/zones/". "/zones/z1/dns_records" gives the id "z1" and the sub-path
    // "/dns_records"; "/zones/z1" gives an empty sub-path.
    std::string rest = bare.substr(7);
    std::string id = rest.substr(0, rest.find('/'));
    std::string sub = rest.size() > id.size() ? rest.substr(id.size()) : "";
    auto it = zones.find(id);
    if (it == zones.end()) return fail(404, "404 Not Found", "Invalid zone identifier");
    FakeZone& z = it->second;
    if (r.method == "DELETE" && sub.empty()) {
      base::Node gone = base::Node::Map();
      gone.Add("id", base::Node::String(id));
      // After this, it and z refer to nothing; the answer was built from the separate id string.
      zones.erase(it);
      return envelope(std::move(gone));
    }
    if (r.method == "GET" && sub == "/dns_records") {
      int64_t page = base::ParseInt(query(path, "page"), 64).value_or(1);
      int64_t per = base::ParseInt(query(path, "per_page"), 64).value_or(100);
      // Rounds up: 250 records at 100 per page make (250 + 99) / 100 = 3 pages, and page 3 lists
      // indexes 200 to 249. An empty zone still reports one page.
      int64_t total = std::max<int64_t>(1, (static_cast<int64_t>(z.records.size()) + per - 1) / per);
      base::Node list = base::Node::List();
      for (int64_t i = (page - 1) * per; i < page * per && i < static_cast<int64_t>(z.records.size()); ++i)
        list.items.push_back(z.records[i]);
      return envelope(std::move(list), static_cast<int>(total));
    }
    if (r.method == "POST" && sub == "/dns_records/batch") {
      base::Node b = *base::ParseJSON(*r.body);
      auto idOf = [](const base::Node& n) { return n.Find("id") ? n.Find("id")->text : ""; };
      // Deletes are applied before patches and posts, so one batch can remove a record and add its
      // replacement.
      if (const base::Node* d = b.Find("deletes"))
        for (const base::Node& del : d->items)
          std::erase_if(z.records, [&](const base::Node& n) { return idOf(n) == idOf(del); });
      // A patch replaces the stored record entirely instead of merging fields, so it must carry
      // each field a later read is to show, its id included.
      if (const base::Node* p = b.Find("patches"))
        for (const base::Node& patch : p->items)
          for (base::Node& n : z.records)
            if (idOf(n) == idOf(patch)) n = patch;
      if (const base::Node* p = b.Find("posts"))
        for (base::Node post : p->items) {
          post.Add("id", base::Node::String(base::Sprintf("r%d", nextID++)));
          z.records.push_back(std::move(post));
        }
      // The result is empty, so ids given to posted records are seen only by listing the records
      // again.
      return envelope(base::Node::Map());
    }
    if (sub == "/dnssec") {
      if (z.dnssecFails) return fail(500, "500 Internal Server Error", "dnssec unavailable");
      if (r.method == "PATCH") {
        base::Node b = *base::ParseJSON(*r.body);
        z.dnssec = base::Node::Map();
        // Switching on gives "pending" rather than "active", so the client sees a zone whose
        // activation is not finished; any other requested status gives "disabled". A later GET
        // returns the stored value.
        z.dnssec.Add("status", base::Node::String(b.Find("status")->text == "active" ? "pending" : "disabled"));
      }
      return envelope(z.dnssec);
    }
    // Like the real export, this is plain text without the JSON envelope.
    if (r.method == "GET" && sub == "/dns_records/export")
      return HTTPResponse{200, "200 OK", {}, "; zone file of " + z.name + "\n"};
    return fail(404, "404 Not Found", "no route");
  }
};

}  // namespace kelvra::dns::testing
