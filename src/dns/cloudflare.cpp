#include "dns/cloudflare.hpp"

#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"

namespace kelvra::dns {

namespace {

constexpr const char* kDefaultRoot = "https://api.cloudflare.com/client/v4";

const char* kRateLimited =
    "cloudflare api: rate limited (429) — the limit is 1200 requests per five minutes per account, counted across the "
    "dashboard, keys and tokens together, and exceeding it blocks all calls for five minutes";

std::string zoneKey(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  return base::ascii::ToLower(zone);
}

std::string queryEscape(std::string_view s) {
  std::string out = escapePathSegment(s);
  return out;
}

const base::Node* member(const base::Node& n, std::string_view key) {
  return n.kind == base::Node::Kind::Map ? n.Find(key) : nullptr;
}

struct cfAccount {
  std::string ID;
  std::string Name;
};
KV_RECORD(cfAccount, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"));

struct cfTokenStatus {
  std::string Status;
};
KV_RECORD(cfTokenStatus, KV_FIELD(Status, R"(json:"status")"));

}  // namespace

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

struct cloudflare::Envelope {
  bool success = false;
  std::vector<std::pair<int64_t, std::string>> errors;
  base::Node result;
  bool has_info = false;
  int64_t total_pages = 0;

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
  if (const base::Node* r = member(*node, "result")) env.result = *r;
  if (const base::Node* info = member(*node, "result_info"); info && info->kind == base::Node::Kind::Map) {
    env.has_info = true;
    if (const base::Node* tp = member(*info, "total_pages"); tp && tp->kind == base::Node::Kind::Number)
      env.total_pages = base::ParseInt(tp->text, 64).value_or(0);
  }
  return true;
}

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

int64_t retryAfter(std::string_view value) {
  std::string_view v = base::ascii::TrimSpace(value);
  if (v.empty()) return 0;
  for (char c : v)
    if (c < '0' || c > '9') return 0;
  auto n = base::ParseInt(v, 64);
  return n ? *n : 0;
}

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
  if (base.empty()) base = kDefaultRoot;
  if (interval.count() == 0) interval = std::chrono::milliseconds(300);
  return std::make_unique<cloudflare>(std::move(token), std::move(accountID), std::move(base), std::move(transport),
                                      interval);
}

void cloudflare::sleep(std::chrono::milliseconds d) {
  if (transport_.sleep)
    transport_.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

void cloudflare::pace() {
  auto now = transport_.now ? transport_.now() : std::chrono::steady_clock::now();
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mu_);
    if (started_) wait = std::chrono::duration_cast<std::chrono::milliseconds>(interval_ - (now - last_));
    last_ = wait.count() > 0 ? now + wait : now;
    started_ = true;
  }
  if (wait.count() > 0) sleep(wait);
}

base::Error cloudflare::call(std::string_view method, std::string_view path, const std::string* body, Envelope& env) {
  base::Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    pace();
    HTTPRequest req;
    req.method = std::string(method);
    req.url = base_ + std::string(path);
    req.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    req.ca_file = transport_.ca_file;
    auto resp = transport_.send ? transport_.send(req) : httpDo(req);
    if (!resp) {
      last = base::Errorf("cloudflare api: %w", resp.error());
    } else if (resp->status == 429) {
      if (attempt > 1) return base::New(kRateLimited);
      int64_t delay = retryAfter(resp->Header("retry-after"));
      if (delay <= 0 || delay > 60) return base::New(kRateLimited);
      sleep(std::chrono::seconds(delay));
      continue;
    } else if (resp->status >= 500) {
      last = base::Errorf("cloudflare api: %s", resp->status_line);
    } else {
      env = Envelope{};
      if (!resp->body.empty() && !decodeEnvelope(resp->body, env))
        return base::Errorf("cloudflare api: %s: %s", resp->status_line, base::ascii::TrimSpace(resp->body));
      if (resp->status < 400 && env.success) return nullptr;
      return env.err();
    }
    if (attempt < 3) sleep(std::chrono::seconds(attempt));
  }
  return last;
}

base::Error cloudflare::do_(std::string_view method, std::string_view path, const std::string* body, void* out,
                            const base::TypeDesc* type) {
  Envelope env;
  if (base::Error err = call(method, path, body, env)) return err;
  if (out && resultPresent(env.result)) {
    if (auto r = base::DecodeJSON(env.result, out, type); !r) return r.error();
  }
  return nullptr;
}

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
    if (!env.has_info || page >= env.total_pages) return nullptr;
  }
}

base::Result<std::vector<Zone>> cloudflare::ListZones() {
  std::vector<Zone> out;
  if (base::Error err = doPagedZones("/zones", [&](const cfZone& z) { out.push_back(toZone(z)); }))
    return base::Fail(err);
  return out;
}

base::Result<std::optional<cfZone>> cloudflare::findZone(std::string_view zone) {
  std::string key = zoneKey(zone);
  std::vector<cfZone> zones;
  if (base::Error err = do_("GET", "/zones?name=" + queryEscape(key), nullptr, &zones,
                            base::TypeOf<std::vector<cfZone>>()))
    return base::Fail(err);
  for (const cfZone& z : zones) {
    if (!base::ascii::EqualFold(z.Name, key)) continue;
    {
      std::lock_guard lock(mu_);
      zoneID_[key] = z.ID;
    }
    return std::optional<cfZone>(z);
  }
  return std::optional<cfZone>();
}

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
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  zoneID_[zoneKey(zone)] = std::string(id);
}

base::Result<bool> cloudflare::ZoneExists(std::string_view zone) {
  auto found = findZone(zone);
  if (!found) return base::Fail(found.error());
  return found->has_value();
}

base::Result<void> cloudflare::DeleteZone(std::string_view zone) {
  auto id = zoneRef(zone);
  if (!id) return base::Fail(id.error());
  if (base::Error err = do_("DELETE", "/zones/" + *id, nullptr, nullptr, nullptr)) return base::Fail(err);
  std::lock_guard lock(mu_);
  zoneID_.erase(zoneKey(zone));
  return base::Ok();
}

base::Result<void> cloudflare::VerifyToken() {
  cfTokenStatus st;
  if (base::Error err = do_("GET", "/user/tokens/verify", nullptr, &st, base::TypeOf<cfTokenStatus>()))
    return base::Fail(err);
  if (!st.Status.empty() && st.Status != "active") return base::Fail(base::Errorf("cloudflare: the API token is %s", st.Status));
  return base::Ok();
}

// ---- records, zone creation and signing: not built yet -----------------------------

namespace {
base::Error notYet(std::string_view what) {
  return base::Errorf("cloudflare: %s is not available on this node yet", what);
}
}  // namespace

base::Result<void> cloudflare::Apply(std::string_view, const std::vector<RRSet>& sets) {
  if (sets.empty()) return base::Ok();
  return base::Fail(notYet("writing records"));
}
base::Result<Zone> cloudflare::CreateZone(const NewZone&) { return base::Fail(notYet("creating zones")); }
base::Result<DNSSECState> cloudflare::DNSSEC(std::string_view) { return base::Fail(notYet("reading DNSSEC")); }
base::Result<std::string> cloudflare::Export(std::string_view) { return base::Fail(notYet("zone export")); }
base::Result<Zone> cloudflare::GetZone(std::string_view) { return base::Fail(notYet("reading zones")); }
base::Result<DNSSECState> cloudflare::SetDNSSEC(std::string_view, bool, bool) {
  return base::Fail(notYet("signing zones"));
}

}  // namespace kelvra::dns
