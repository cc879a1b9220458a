/*
 * Manages DNS zones, records and DNSSEC through the Cloudflare HTTP API, translating between its
 * JSON and the program's Zone, RRSet and DNSSECState types. JSON requests run through call(),
 * which paces, retries and unwraps the reply envelope; Export() sends its own request because it
 * returns the body as it came. Methods that take a zone name mostly get its ID from zoneRef(),
 * which reads the zoneID_ cache and falls back to findZone(). Apply() compares current and wanted
 * records in one common text form and sends the differences as one batch. mu_ guards the cache and
 * the pacing state and is not held during a request or a sleep.
 */
#include "dns/cloudflare.hpp"

#include <map>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/urlredact.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"

namespace kelvra::dns {

namespace {

constexpr const char* kDefaultRoot = "https://api.cloudflare.com/client/v4";

const char* kRateLimited =
    "cloudflare api: rate limited (429) — the limit is 1200 requests per five minutes per account, counted across the "
    "dashboard, keys and tokens together, and exceeding it blocks all calls for five minutes";

// The form used as key in zoneID_ and in name lookups: one trailing dot removed, then lower case,
// so "Example.COM." and "example.com" both give "example.com".
std::string zoneKey(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  return base::ascii::ToLower(zone);
}

std::string queryEscape(std::string_view s) {
  std::string out = escapePathSegment(s);
  return out;
}

// Gives null for a node that is not a map as well as for a missing key, so callers need one null
// check before testing the kind.
const base::Node* member(const base::Node& n, std::string_view key) {
  return n.kind == base::Node::Kind::Map ? n.Find(key) : nullptr;
}

struct cfTokenStatus {
  std::string Status;
};
KV_RECORD(cfTokenStatus, KV_FIELD(Status, R"(json:"status")"));

}  // namespace

// The zone record names the header's cfZone, so neither it nor the account
// it holds can live in the anonymous namespace.
struct cfAccount {
  std::string ID;
  std::string Name;
};
KV_RECORD(cfAccount, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"));

// Holds cfAccount by value, so that struct has to be complete before this point.
struct cfZone {
  std::string ID;
  std::string Name;
  std::string Status;
  bool Paused = false;
  std::string Type;
  std::vector<std::string> NameServers;
  cfAccount Account;
};
KV_RECORD(cfZone, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Paused, R"(json:"paused")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(NameServers, R"(json:"name_servers")"), KV_FIELD(Account, R"(json:"account")"));

// A parsed API reply. has_info tells a reply without result_info from one whose total_pages is 0;
// both end a paged listing.
struct cloudflare::Envelope {
  bool success = false;
  std::vector<std::pair<int64_t, std::string>> errors;
  base::Node result;
  bool has_info = false;
  int64_t total_pages = 0;

  // Builds an error even when the list is empty, so it must be called only once a reply is known
  // to have failed. Two errors read as "cloudflare: first (code 1); second (code 2)".
  base::Error err() const {
    if (errors.empty()) return base::New("cloudflare: request failed without an error message");
    std::string joined;
    for (const auto& [code, msg] : errors) {
      if (!joined.empty()) joined += "; ";
      joined += base::Sprintf("%s (code %d)", msg, code);
    }
    return base::Errorf("cloudflare: %s", joined);
  }
};

namespace {

// The envelope of a body; false when it is not one.
bool decodeEnvelope(const std::string& body, cloudflare::Envelope& env) {
  auto node = base::ParseJSON(body);
  if (!node || node->kind != base::Node::Kind::Map) return false;
  // Only a JSON boolean counts: the string "true" or a missing key leaves the reply marked as
  // failed.
  if (const base::Node* s = member(*node, "success")) env.success = s->kind == base::Node::Kind::Bool && s->text == "true";
  if (const base::Node* errs = member(*node, "errors"); errs && errs->kind == base::Node::Kind::List) {
    for (const base::Node& e : errs->items) {
      int64_t code = 0;
      std::string msg;
      if (const base::Node* c = member(e, "code"); c && c->kind == base::Node::Kind::Number)
        code = base::ParseInt(c->text, 64).value_or(0);
      if (const base::Node* m = member(e, "message"); m && m->kind == base::Node::Kind::String) msg = m->text;
      env.errors.emplace_back(code, msg);
    }
  }
  // Copied, because node is destroyed when this function returns.
  if (const base::Node* r = member(*node, "result")) env.result = *r;
  if (const base::Node* info = member(*node, "result_info"); info && info->kind == base::Node::Kind::Map) {
    env.has_info = true;
    if (const base::Node* tp = member(*info, "total_pages"); tp && tp->kind == base::Node::Kind::Number)
      env.total_pages = base::ParseInt(tp->text, 64).value_or(0);
  }
  return true;
}

// Tells whether there is something to decode. An empty list or map counts as present, while null
// and a scalar with empty text do not.
bool resultPresent(const base::Node& r) {
  switch (r.kind) {
    case base::Node::Kind::Null:
      return false;
    case base::Node::Kind::List:
      return true;
    case base::Node::Kind::Map:
      return true;
    default:
      return !r.text.empty();
  }
}

// Fills only what the zone record itself carries; GetZone() adds the record sets and the signing
// state afterwards.
Zone toZone(const cfZone& z) {
  Zone out;
  out.Name = z.Name;
  out.Provider = "cloudflare";
  out.Kind = "Cloudflare";
  out.Account = z.Account.Name;
  out.Nameservers = z.NameServers;
  return out;
}

}  // namespace

// Accepts a whole number of seconds and nothing else. "30" gives 30, while an empty value, a sign,
// a date or a number ParseInt rejects gives 0, which call() takes as no usable delay.
int64_t retryAfter(std::string_view value) {
  std::string_view v = base::ascii::TrimSpace(value);
  if (v.empty()) return 0;
  for (char c : v)
    if (c < '0' || c > '9') return 0;
  auto n = base::ParseInt(v, 64);
  return n ? *n : 0;
}

// Stores its arguments as given; the defaults and the trimming of the base address happen in
// NewCloudflare().
cloudflare::cloudflare(std::string token, std::string accountID, std::string base, CFTransport transport,
                       std::chrono::milliseconds interval)
    : base_(std::move(base)),
      token_(std::move(token)),
      accountID_(std::move(accountID)),
      transport_(std::move(transport)),
      interval_(interval) {}

std::unique_ptr<cloudflare> NewCloudflare(std::string token, std::string accountID, std::string base,
                                          CFTransport transport, std::chrono::milliseconds interval) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Tested after the slashes are stripped, so a base of just "/" also falls back to the default
  // root.
  if (base.empty()) base = kDefaultRoot;
  // Zero stands for the default of 300 ms, so passing 0 does not turn pacing off.
  if (interval.count() == 0) interval = std::chrono::milliseconds(300);
  return std::make_unique<cloudflare>(std::move(token), std::move(accountID), std::move(base), std::move(transport),
                                      interval);
}

// Inserts the path before any query string the base carries and puts that query at the end. With a
// base of "root/v4/?k=v", the path "/zones?page=2" becomes "root/v4/zones?page=2&k=v", and
// "/zones" becomes "root/v4/zones?k=v".
std::string cloudflare::url(std::string_view path) const {
  const size_t q = base_.find('?');
  std::string root = base_.substr(0, q);
  while (root.ends_with('/')) root.pop_back();
  std::string out = root + std::string(path);
  // A base ending in a bare "?" has nothing to append, so the second test avoids a dangling
  // separator.
  if (q != std::string::npos && q + 1 < base_.size())
    out += (path.find('?') == std::string_view::npos ? "?" : "&") + base_.substr(q + 1);
  return out;
}

// Wraps transport failures. url() copies the base's query into each request, and a transport
// message may quote that URL, so the text goes through RedactURLs first.
base::Error cloudflare::apiError(const base::Error& err) {
  return base::Errorf("cloudflare api: %s", base::RedactURLs(err.Message()));
}

// A sleep function in the transport replaces the real wait, as its now does for the clock in
// pace(); the two should be supplied together so that waits and clock readings agree.
void cloudflare::sleep(std::chrono::milliseconds d) {
  if (transport_.sleep)
    transport_.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// Reserves the next send slot under the lock, then sleeps outside it, so concurrent callers queue
// up interval_ apart. With 300 ms and a first call at 0, two calls arriving at 100 get slots 300
// and 600 and sleep 200 and 500 ms.
void cloudflare::pace() {
  auto now = transport_.now ? transport_.now() : std::chrono::steady_clock::now();
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mu_);
    // last_ may lie in the future when another caller holds a later slot; now - last_ is then
    // negative and the wait exceeds interval_. The very first call does not wait.
    if (started_) wait = std::chrono::duration_cast<std::chrono::milliseconds>(interval_ - (now - last_));
    // Stores the reserved slot rather than the current time; storing now would let the next caller
    // pick the same slot as a caller still asleep.
    last_ = wait.count() > 0 ? now + wait : now;
    started_ = true;
  }
  if (wait.count() > 0) sleep(wait);
}

// Sends one request with up to three attempts and returns null on success. Transport failures and
// 5xx replies are retried, a 429 at most once, and other replies are final. env is filled only by
// a final reply and is reset first, so nothing from an earlier use remains.
base::Error cloudflare::call(std::string_view method, std::string_view path, const std::string* body, Envelope& env) {
  base::Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Inside the loop, so retries take a pacing slot like any other request.
    pace();
    HTTPRequest req;
    req.method = std::string(method);
    req.url = url(path);
    req.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      // Only the pointer is stored, so the caller's string has to outlive the call; the same text
      // is sent on each attempt.
      req.body = body;
    }
    req.ca_file = transport_.ca_file;
    auto resp = transport_.send ? transport_.send(req) : httpDo(req);
    if (!resp) {
      last = apiError(resp.error());
    } else if (resp->status == 429) {
      // attempt counts all kinds of failure, so a 429 that follows a 500 or a lost connection also
      // ends the call.
      if (attempt > 1) return base::New(kRateLimited);
      int64_t delay = retryAfter(resp->Header("retry-after"));
      // Waits only for a delay of 1 to 60 seconds: 60 is waited out, while 61 or a missing header
      // returns the error at once.
      if (delay <= 0 || delay > 60) return base::New(kRateLimited);
      sleep(std::chrono::seconds(delay));
      // Skips the backoff at the end of the loop, since the delay the server asked for has already
      // been slept.
      continue;
    } else if (resp->status >= 500) {
      last = base::Errorf("cloudflare api: %s", resp->status_line);
    } else {
      env = Envelope{};
      // An empty body is not a parse error: env keeps its defaults, success stays false and the
      // call ends in env.err(), even with a 200 status.
      if (!resp->body.empty() && !decodeEnvelope(resp->body, env))
        return base::Errorf("cloudflare api: %s: %s", resp->status_line, base::ascii::TrimSpace(resp->body));
      // Both the HTTP status and the envelope must report success; a 200 with success false is
      // still an error.
      if (resp->status < 400 && env.success) return nullptr;
      return env.err();
    }
    // Backs off 1 second after the first failure and 2 after the second, with no wait after the
    // last.
    if (attempt < 3) sleep(std::chrono::seconds(attempt));
  }
  // last is set here: only a 429 on the first attempt goes round without setting it, and the later
  // attempts either return or set it.
  return last;
}

// Runs call() and decodes the result into out, whose type must match the descriptor. If out is
// null the result is ignored, and if the reply has no result out stays untouched, so callers see
// their own initial values.
base::Error cloudflare::do_(std::string_view method, std::string_view path, const std::string* body, void* out,
                            const base::TypeDesc* type) {
  Envelope env;
  if (base::Error err = call(method, path, body, env)) return err;
  if (out && resultPresent(env.result)) {
    if (auto r = base::DecodeJSON(env.result, out, type); !r) return r.error();
  }
  return nullptr;
}

// Visits zones page by page, starting at 1. 120 zones at 50 per page take three requests. A
// failure on a later page comes after earlier zones were visited, so the visitor must tolerate a
// partial run.
base::Error cloudflare::doPagedZones(std::string_view path, const std::function<void(const cfZone&)>& visit) {
  for (int64_t page = 1;; ++page) {
    std::string p = base::Sprintf("%s%spage=%d&per_page=50", path,
                                  path.find('?') == std::string_view::npos ? "?" : "&", page);
    Envelope env;
    if (base::Error err = call("GET", p, nullptr, env)) return err;
    if (resultPresent(env.result)) {
      std::vector<cfZone> zones;
      if (auto r = base::DecodeJSON(env.result, &zones, base::TypeOf<std::vector<cfZone>>()); !r) return r.error();
      for (const cfZone& z : zones) visit(z);
    }
    // A missing total_pages reads as 0, so the loop stops after the current page instead of
    // running on.
    if (!env.has_info || page >= env.total_pages) return nullptr;
  }
}

base::Result<std::vector<Zone>> cloudflare::ListZones() {
  std::vector<Zone> out;
  if (base::Error err = doPagedZones("/zones", [&](const cfZone& z) { out.push_back(toZone(z)); }))
    return base::Fail(err);
  return out;
}

// Always asks the API and refreshes the cached ID on a hit. A failed request gives an error,
// whereas a zone that is not there gives an empty optional; callers have to check both levels.
base::Result<std::optional<cfZone>> cloudflare::findZone(std::string_view zone) {
  std::string key = zoneKey(zone);
  std::vector<cfZone> zones;
  if (base::Error err = do_("GET", "/zones?name=" + queryEscape(key), nullptr, &zones,
                            base::TypeOf<std::vector<cfZone>>()))
    return base::Fail(err);
  for (const cfZone& z : zones) {
    // The reply is matched by name again, so an entry for some other zone is neither returned nor
    // cached under this key.
    if (!base::ascii::EqualFold(z.Name, key)) continue;
    {
      std::lock_guard lock(mu_);
      zoneID_[key] = z.ID;
    }
    return std::optional<cfZone>(z);
  }
  return std::optional<cfZone>();
}

// Returns a cached ID without a request. The lock ends before findZone(), which takes mu_ itself;
// two callers that miss together each do a lookup and store under the same key.
base::Result<std::string> cloudflare::zoneRef(std::string_view zone) {
  std::string key = zoneKey(zone);
  {
    std::lock_guard lock(mu_);
    if (auto it = zoneID_.find(key); it != zoneID_.end()) return it->second;
  }
  auto found = findZone(key);
  if (!found) return base::Fail(found.error());
  if (!*found)
    return base::Fail(base::Errorf(
        "cloudflare: %s is not a zone in this account (add it in Cloudflare first, or run: kelvctl dns zone add %s "
        "--provider cloudflare)",
        key, key));
  return (*found)->ID;
}

base::Result<std::string> cloudflare::ZoneID(std::string_view zone) { return zoneRef(zone); }

void cloudflare::SetZoneID(std::string_view zone, std::string_view id) {
  // An empty ID is ignored, as zoneRef() would otherwise return it as a valid hit and build paths
  // without an ID.
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  zoneID_[zoneKey(zone)] = std::string(id);
}

// Uses findZone() rather than zoneRef(), so the answer comes from the API and not from a cached
// ID.
base::Result<bool> cloudflare::ZoneExists(std::string_view zone) {
  auto found = findZone(zone);
  if (!found) return base::Fail(found.error());
  return found->has_value();
}

base::Result<void> cloudflare::DeleteZone(std::string_view zone) {
  auto id = zoneRef(zone);
  if (!id) return base::Fail(id.error());
  if (base::Error err = do_("DELETE", "/zones/" + *id, nullptr, nullptr, nullptr)) return base::Fail(err);
  // The entry goes only after the deletion succeeded. Left in place, it would make zoneRef() hand
  // out the deleted zone's ID, even after a zone of the same name is created again.
  std::lock_guard lock(mu_);
  zoneID_.erase(zoneKey(zone));
  return base::Ok();
}

base::Result<void> cloudflare::VerifyToken() {
  cfTokenStatus st;
  if (base::Error err = do_("GET", "/user/tokens/verify", nullptr, &st, base::TypeOf<cfTokenStatus>()))
    return base::Fail(err);
  // An empty status passes, since call() has already required a successful envelope; any other
  // value than "active" is named in the error.
  if (!st.Status.empty() && st.Status != "active") return base::Fail(base::Errorf("cloudflare: the API token is %s", st.Status));
  return base::Ok();
}

// ---- records ----------------------------------------------------------------------

namespace {

// Groups records by name and type regardless of letter case. Apply() builds its lookup and
// searches it with this same key, so API names and wanted names have to go through FQDN alike.
std::string setKey(std::string_view name, std::string_view type) {
  return base::ascii::ToLower(FQDN(name)) + "|" + base::ascii::ToUpper(type);
}

std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto v = base::ParseInt(s, 64);
  if (!v) return std::nullopt;
  return *v;
}

std::string str(const base::Node* n) { return n && n->kind == base::Node::Kind::String ? n->text : ""; }

}  // namespace

// Reads a number as text for SRV content. A string is returned unchanged, 10 gives "10", 10.7 is
// cut to "10", and a missing or unusable value gives "0".
std::string numField(const base::Node* data, std::string_view key) {
  const base::Node* v = data ? member(*data, key) : nullptr;
  if (!v) return "0";
  if (v->kind == base::Node::Kind::String) return v->text;
  if (v->kind != base::Node::Kind::Number) return "0";
  if (auto i = base::ParseInt(v->text, 64)) return base::Sprintf("%d", *i);
  auto f = base::ParseFloat(v->text);
  if (!f) return "0";
  return base::Sprintf("%d", static_cast<int64_t>(*f));
}

// Reads fields by hand so that Proxied, Priority and Data stay unset when absent or of the wrong
// kind; toNode() then leaves them out.
cfRecord cfRecord::fromNode(const base::Node& n) {
  cfRecord r;
  r.ID = str(member(n, "id"));
  r.Type = str(member(n, "type"));
  r.Name = str(member(n, "name"));
  r.Content = str(member(n, "content"));
  r.Comment = str(member(n, "comment"));
  if (const base::Node* t = member(n, "ttl"); t && t->kind == base::Node::Kind::Number)
    r.TTL = base::ParseInt(t->text, 64).value_or(0);
  if (const base::Node* p = member(n, "proxied"); p && p->kind == base::Node::Kind::Bool)
    r.Proxied = p->text == "true";
  if (const base::Node* p = member(n, "priority"); p && p->kind == base::Node::Kind::Number)
    r.Priority = base::ParseInt(p->text, 64).value_or(0);
  if (const base::Node* d = member(n, "data"); d && d->kind == base::Node::Kind::Map) r.Data = *d;
  return r;
}

// Writes only what is set. Records to be created have no ID, and a TTL of 0 is omitted, but a
// Proxied that is set to false is written, which differs from leaving it unset.
base::Node cfRecord::toNode() const {
  base::Node n = base::Node::Map();
  if (!ID.empty()) n.Add("id", base::Node::String(ID));
  n.Add("type", base::Node::String(Type));
  n.Add("name", base::Node::String(Name));
  if (!Content.empty()) n.Add("content", base::Node::String(Content));
  if (TTL != 0) n.Add("ttl", base::Node::Number(base::Sprintf("%d", TTL)));
  if (Proxied) n.Add("proxied", base::Node::Bool(*Proxied));
  if (Priority) n.Add("priority", base::Node::Number(base::Sprintf("%d", *Priority)));
  if (Data) n.Add("data", *Data);
  if (!Comment.empty()) n.Add("comment", base::Node::String(Comment));
  return n;
}

// Turns a record into the common text form. Apply() uses it on API records and on toCFRecord()
// results alike, so differences in quoting or trailing dots do not show up as changes. An MX with
// priority 10 becomes "10 " followed by the host as FQDN gives it.
std::string fromCFContent(const cfRecord& r) {
  std::string type = base::ascii::ToUpper(r.Type);
  if (type == "MX") return base::Sprintf("%d %s", r.Priority.value_or(0), FQDN(r.Content));
  if (type == "NS" || type == "PTR" || type == "CNAME" || type == "DNAME" || type == "ALIAS") return FQDN(r.Content);
  if (type == "TXT" || type == "SPF") return r.Content.starts_with('"') ? r.Content : QuoteTXT(r.Content);
  if (type == "SRV") {
    std::vector<std::string> f = Fields(r.Content);
    // Four fields in the content are used directly; otherwise the text is built from Data. Records
    // made by toCFRecord() take the second way, since they carry no SRV content.
    if (f.size() == 4) {
      f[3] = FQDN(f[3]);
      return Join(f, " ");
    }
    if (r.Data) {
      const base::Node* d = &*r.Data;
      return base::Sprintf("%s %s %s %s", numField(d, "priority"), numField(d, "weight"), numField(d, "port"),
                           FQDN(str(member(*d, "target"))));
    }
  }
  return r.Content;
}

// Merges records of the same name and type into one set. The set takes its TTL from the first
// record and counts as proxied if one of its records is.
std::vector<RRSet> foldRecords(const std::vector<cfRecord>& recs) {
  std::vector<RRSet> sets;
  std::map<std::string, size_t> at;
  for (const cfRecord& r : recs) {
    std::string key = setKey(r.Name, r.Type);
    auto it = at.find(key);
    if (it == at.end()) {
      RRSet s;
      s.Name = FQDN(r.Name);
      s.Type = base::ascii::ToUpper(r.Type);
      s.TTL = r.TTL;
      s.Proxied = r.Proxied.value_or(false);
      s.Records.push_back({fromCFContent(r), false});
      // Indexes are kept rather than pointers because sets may reallocate as it grows. The index
      // is taken before the push, when size() is the position the new set will get.
      at.emplace(key, sets.size());
      sets.push_back(std::move(s));
      continue;
    }
    RRSet& s = sets[it->second];
    s.Records.push_back({fromCFContent(r), false});
    if (r.Proxied.value_or(false)) s.Proxied = true;
  }
  // Sorting moves the sets and makes the indexes in at stale, so it has to come last.
  SortSets(sets);
  return sets;
}

// Converts one wanted content line into API form, the reverse of fromCFContent(). Malformed MX or
// SRV content gives an error; the ID stays empty for Apply() to fill in when it patches.
base::Result<cfRecord> toCFRecord(std::string_view content, const RRSet& set) {
  cfRecord r;
  r.Type = base::ascii::ToUpper(set.Type);
  r.Name = DropDot(set.Name);
  // A TTL of 0 becomes 1, and a proxied set gets 1 whatever it asked for, so a proxied set with
  // 300 is sent and compared as 1.
  r.TTL = set.TTL == 0 ? 1 : set.TTL;
  if (set.Proxied) {
    r.TTL = 1;
    r.Proxied = true;
  } else if (r.Type == "A" || r.Type == "AAAA" || r.Type == "CNAME") {
    // Set explicitly so that a patch can switch proxying off; other types leave the field unset
    // and toNode() omits it.
    r.Proxied = false;
  }
  if (r.Type == "MX") {
    std::vector<std::string> f = Fields(content);
    if (f.size() < 2) return base::Fail(base::Errorf("MX content must be \"<priority> <host>\": %q", content));
    auto prio = decimal(f[0]);
    if (!prio) return base::Fail(base::Errorf("MX priority %q is not a number", f[0]));
    r.Priority = *prio;
    r.Content = DropDot(Join(std::vector<std::string>(f.begin() + 1, f.end()), " "));
  } else if (r.Type == "NS" || r.Type == "PTR" || r.Type == "CNAME" || r.Type == "DNAME") {
    r.Content = DropDot(content);
  } else if (r.Type == "TXT" || r.Type == "SPF") {
    r.Content = UnquoteTXT(content);
  } else if (r.Type == "SRV") {
    std::vector<std::string> f = Fields(content);
    if (f.size() != 4)
      return base::Fail(base::Errorf("SRV content must be \"<priority> <weight> <port> <target>\": %q", content));
    auto prio = decimal(f[0]), weight = decimal(f[1]), port = decimal(f[2]);
    if (!prio || !weight || !port)
      return base::Fail(base::Errorf("SRV priority, weight and port must be numbers: %q", content));
    // "10 5 443 host" gives priority 10 both here and in Data, with weight 5, port 443 and the
    // target in Data only. Content stays empty, so toNode() does not send it.
    r.Priority = *prio;
    base::Node d = base::Node::Map();
    d.Add("priority", base::Node::Number(base::Sprintf("%d", *prio)));
    d.Add("weight", base::Node::Number(base::Sprintf("%d", *weight)));
    d.Add("port", base::Node::Number(base::Sprintf("%d", *port)));
    d.Add("target", base::Node::String(DropDot(f[3])));
    r.Data = std::move(d);
  } else {
    r.Content = std::string(content);
  }
  return r;
}

// Decides whether a matched record needs a patch. An unset Proxied equals false, and ID and
// Comment are not compared, so a comment on the existing record does not cause an update.
bool sameCFRecord(const cfRecord& a, const cfRecord& b) {
  return a.TTL == b.TTL && a.Proxied.value_or(false) == b.Proxied.value_or(false) &&
         base::ascii::EqualFold(fromCFContent(a), fromCFContent(b));
}

// Drops SOA and NS sets at the zone's own name only; NS sets below it, which delegate subdomains,
// are kept.
std::vector<RRSet> withoutApexAuthority(std::string_view zone, const std::vector<RRSet>& sets) {
  std::string apex = FQDN(base::ascii::ToLower(zone));
  std::vector<RRSet> out;
  for (const RRSet& s : sets) {
    bool authority = base::ascii::EqualFold(s.Type, "SOA") || base::ascii::EqualFold(s.Type, "NS");
    if (authority && base::ascii::EqualFold(FQDN(s.Name), apex)) continue;
    out.push_back(s);
  }
  return out;
}

base::Error cloudflare::page(std::string_view path, Envelope& env) {
  env = Envelope{};
  return call("GET", path, nullptr, env);
}

// Collects all pages of the listing. 250 records at 100 per page take three requests, and a
// failure on one page discards what was read before.
base::Result<std::vector<cfRecord>> cloudflare::rawRecords(std::string_view zoneID) {
  std::vector<cfRecord> out;
  for (int64_t n = 1;; ++n) {
    Envelope env;
    if (base::Error err = page(base::Sprintf("/zones/%s/dns_records?page=%d&per_page=100", zoneID, n), env))
      return base::Fail(err);
    if (resultPresent(env.result)) {
      if (env.result.kind != base::Node::Kind::List)
        return base::Fail(base::New("cloudflare api: the record listing is not a list"));
      for (const base::Node& item : env.result.items) out.push_back(cfRecord::fromNode(item));
    }
    if (!env.has_info || n >= env.total_pages) return out;
  }
}

base::Result<std::vector<RRSet>> cloudflare::records(std::string_view zoneID) {
  auto raw = rawRecords(zoneID);
  if (!raw) return base::Fail(raw.error());
  return foldRecords(*raw);
}

// Makes the zone's records match the given sets. Name and type pairs not mentioned in sets are
// left alone, while a mentioned set is replaced as a whole.
base::Result<void> cloudflare::Apply(std::string_view zone, const std::vector<RRSet>& sets) {
  if (sets.empty()) return base::Ok();
  auto id = zoneRef(zone);
  if (!id) return base::Fail(id.error());
  auto current = rawRecords(*id);
  if (!current) return base::Fail(current.error());
  // Holds pointers into *current, which must stay alive and unchanged until the batch has been
  // built.
  std::map<std::string, std::vector<const cfRecord*>> byKey;
  for (const cfRecord& r : *current) byKey[setKey(r.Name, r.Type)].push_back(&r);

  base::Node deletes = base::Node::List(), patches = base::Node::List(), posts = base::Node::List();
  auto addDelete = [&](const cfRecord& r) {
    base::Node d = base::Node::Map();
    d.Add("id", base::Node::String(r.ID));
    deletes.items.push_back(std::move(d));
  };
  static const std::vector<const cfRecord*> kNone;
  for (const RRSet& set : sets) {
    auto it = byKey.find(setKey(set.Name, set.Type));
    const std::vector<const cfRecord*>& have = it == byKey.end() ? kNone : it->second;
    if (set.Deleted()) {
      for (const cfRecord* r : have) addDelete(*r);
      continue;
    }
    std::vector<std::string> haveContent;
    haveContent.reserve(have.size());
    for (const cfRecord* r : have) haveContent.push_back(fromCFContent(*r));
    // Marks existing records already claimed, so each satisfies at most one wanted record and
    // duplicates are paired one to one. With A and B present and B and C wanted, B is kept, C is
    // posted and A is deleted.
    std::vector<bool> matched(have.size(), false);
    for (const Record& rec : set.Records) {
      auto want = toCFRecord(rec.Content, set);
      // Conversion errors return before anything is sent, so one bad record leaves the whole zone
      // unchanged.
      if (!want) return base::Fail(want.error());
      std::string wantContent = fromCFContent(*want);
      size_t found = have.size();
      for (size_t i = 0; i < have.size(); ++i)
        if (!matched[i] && base::ascii::EqualFold(haveContent[i], wantContent)) {
          found = i;
          break;
        }
      if (found < have.size()) {
        matched[found] = true;
        if (sameCFRecord(*have[found], *want)) continue;
        // Same content but another TTL or proxy setting: the existing ID turns the wanted record
        // into a patch in place.
        want->ID = have[found]->ID;
        patches.items.push_back(want->toNode());
      } else {
        posts.items.push_back(want->toNode());
      }
    }
    for (size_t i = 0; i < have.size(); ++i)
      if (!matched[i]) addDelete(*have[i]);
  }
  // No request is sent when the zone already matches, so applying the same sets again costs only
  // the reads.
  if (deletes.items.empty() && patches.items.empty() && posts.items.empty()) return base::Ok();
  base::Node body = base::Node::Map();
  if (!deletes.items.empty()) body.Add("deletes", std::move(deletes));
  if (!patches.items.empty()) body.Add("patches", std::move(patches));
  if (!posts.items.empty()) body.Add("posts", std::move(posts));
  std::string text = base::WriteJSON(body);
  if (base::Error err = do_("POST", "/zones/" + *id + "/dns_records/batch", &text, nullptr, nullptr))
    return base::Fail(err);
  return base::Ok();
}

// ---- zones, export and signing ----------------------------------------------------

struct cfDNSSEC {
  std::string Status;
  std::string DS;
  std::string Algorithm;
  std::string Digest;
  std::string DigestType;
  std::string DigestAlgorithm;
  int64_t KeyTag = 0;
  std::string KeyType;
  int64_t Flags = 0;
  std::string PublicKey;
};
KV_RECORD(cfDNSSEC, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(DS, R"(json:"ds")"),
          KV_FIELD(Algorithm, R"(json:"algorithm")"), KV_FIELD(Digest, R"(json:"digest")"),
          KV_FIELD(DigestType, R"(json:"digest_type")"), KV_FIELD(DigestAlgorithm, R"(json:"digest_algorithm")"),
          KV_FIELD(KeyTag, R"(json:"key_tag")"), KV_FIELD(KeyType, R"(json:"key_type")"),
          KV_FIELD(Flags, R"(json:"flags")"), KV_FIELD(PublicKey, R"(json:"public_key")"));

// Treats both "active" and "pending" as signed. A DS text from the API is preferred; otherwise one
// is assembled from key tag, algorithm, digest type and digest, provided the tag is not 0 and the
// digest is not empty.
DNSSECState toDNSSECState(std::string_view zone, const cfDNSSEC& d) {
  DNSSECState st;
  st.Zone = DropDot(zone);
  st.Signed = d.Status == "active" || d.Status == "pending";
  st.Status = d.Status;
  st.KeyManager = "cloudflare";
  if (!d.DS.empty())
    st.DS.push_back(d.DS);
  else if (d.KeyTag != 0 && !d.Digest.empty())
    st.DS.push_back(base::Sprintf("%s IN DS %d %s %s %s", FQDN(zone), d.KeyTag, d.Algorithm, d.DigestType, d.Digest));
  if (!d.KeyType.empty()) st.Keys.push_back({0, "ksk", st.Signed, d.KeyType, 0});
  return st;
}

// Takes the ID directly so that GetZone(), which already has it, needs no further lookup.
base::Result<DNSSECState> cloudflare::dnssecAt(std::string_view zoneID, std::string_view zone) {
  cfDNSSEC d;
  if (base::Error err = do_("GET", "/zones/" + std::string(zoneID) + "/dnssec", nullptr, &d, base::TypeOf<cfDNSSEC>()))
    return base::Fail(err);
  return toDNSSECState(zone, d);
}

base::Result<DNSSECState> cloudflare::DNSSEC(std::string_view zone) {
  auto id = zoneRef(zone);
  if (!id) return base::Fail(id.error());
  return dnssecAt(*id, DropDot(zone));
}

// The last argument is ignored. The state returned is built from the reply to the change, so it
// may show "pending" and still count as signed.
base::Result<DNSSECState> cloudflare::SetDNSSEC(std::string_view zone, bool on, bool) {
  auto id = zoneRef(zone);
  if (!id) return base::Fail(id.error());
  base::Node body = base::Node::Map();
  body.Add("status", base::Node::String(on ? "active" : "disabled"));
  std::string text = base::WriteJSON(body);
  cfDNSSEC d;
  if (base::Error err = do_("PATCH", "/zones/" + *id + "/dnssec", &text, &d, base::TypeOf<cfDNSSEC>()))
    return base::Fail(err);
  return toDNSSECState(DropDot(zone), d);
}

base::Result<Zone> cloudflare::GetZone(std::string_view zone) {
  // The full zone record is needed here, not just the ID, so the zoneID_ cache cannot answer this.
  auto found = findZone(zone);
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(base::Errorf("cloudflare: no zone %s in this account", DropDot(zone)));
  Zone out = toZone(**found);
  auto sets = records((*found)->ID);
  if (!sets) return base::Fail(sets.error());
  out.RRsets = std::move(*sets);
  // The records are worth having even when the signing state cannot be read.
  if (auto st = dnssecAt((*found)->ID, (*found)->Name)) out.DNSSEC = st->Signed;
  return out;
}

// Reuses a zone that already exists, so a run that failed after creation can be repeated and goes
// on with the records and signing. The returned zone carries neither record sets nor signing
// state.
base::Result<Zone> cloudflare::CreateZone(const NewZone& z) {
  std::string key = zoneKey(z.Name);
  auto found = findZone(key);
  if (!found) return base::Fail(found.error());
  cfZone made;
  if (*found) {
    made = **found;
  } else {
    base::Node body = base::Node::Map();
    body.Add("name", base::Node::String(key));
    body.Add("type", base::Node::String("full"));
    if (!accountID_.empty()) {
      base::Node acct = base::Node::Map();
      acct.Add("id", base::Node::String(accountID_));
      body.Add("account", std::move(acct));
    }
    std::string text = base::WriteJSON(body);
    if (base::Error err = do_("POST", "/zones", &text, &made, base::TypeOf<cfZone>())) return base::Fail(err);
    // Held only to the end of this block. Apply() and SetDNSSEC() below lock mu_ again through
    // zoneRef() and pace(), so the guard must be gone by then.
    std::lock_guard lock(mu_);
    // Caching the new ID lets the steps below address the zone without looking it up again.
    zoneID_[key] = made.ID;
  }
  // The NS and SOA sets at the zone's own name are left out, so Apply() does not touch those the
  // new zone already has.
  std::vector<RRSet> rest = withoutApexAuthority(key, z.RRsets);
  if (!rest.empty())
    if (auto r = Apply(key, rest); !r) return base::Fail(r.error());
  if (z.Sign)
    if (auto r = SetDNSSEC(key, true, false); !r) return base::Fail(r.error());
  return toZone(made);
}

// Returns the response body as text, so it cannot use call(), which expects an envelope. It
// therefore paces itself and makes a single attempt: a 429 or 5xx is reported at once with its
// status line and body.
base::Result<std::string> cloudflare::Export(std::string_view zone) {
  auto id = zoneRef(zone);
  if (!id) return base::Fail(id.error());
  pace();
  HTTPRequest req;
  req.method = "GET";
  req.url = url("/zones/" + *id + "/dns_records/export");
  req.headers = {{"Authorization", "Bearer " + token_}};
  req.ca_file = transport_.ca_file;
  auto resp = transport_.send ? transport_.send(req) : httpDo(req);
  if (!resp) return base::Fail(apiError(resp.error()));
  if (resp->status < 400) return std::move(resp->body);
  return base::Fail(base::Errorf("cloudflare api: %s: %s", resp->status_line, base::ascii::TrimSpace(resp->body)));
}

}  // namespace kelvra::dns
