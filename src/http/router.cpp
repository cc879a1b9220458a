#include "http/router.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "base/fmt.hpp"

namespace kelvra::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> wilds;  // placeholders by name
  std::map<std::string, Handler> exact;    // by method; "" for every method
  std::map<std::string, Handler> subtree;  // pattern ended in "/"
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t s = path.find('/');
    out.push_back(path.substr(0, s));
    if (s == std::string_view::npos) break;
    path.remove_prefix(s + 1);
  }
  return out;
}

struct Match {
  const Handler* h = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
  std::set<std::string> allowed;
};

const Handler* pick(const std::map<std::string, Handler>& m, const std::string& method, std::set<std::string>& allowed) {
  auto try_ = [&](const std::string& k) -> const Handler* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  };
  if (auto h = try_(method)) return h;
  if (method == "HEAD")
    if (auto h = try_("GET")) return h;
  if (auto h = try_("")) return h;
  for (auto& [k, _] : m) {
    allowed.insert(k);
    if (k == "GET") allowed.insert("HEAD");
  }
  return nullptr;
}

}  // namespace

base::Error Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') return base::Errorf("http: pattern %q does not begin with /", std::string(pattern));
  bool sub = pattern.size() > 1 && pattern.back() == '/';
  if (sub) pattern.remove_suffix(1);
  Node* n = root_.get();
  if (pattern != "/" || !sub) {
    for (auto seg : split(pattern)) {
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        std::string name(seg.substr(1, seg.size() - 2));
        auto it = std::find_if(n->wilds.begin(), n->wilds.end(), [&](auto& w) { return w.first == name; });
        if (it == n->wilds.end()) {
          n->wilds.emplace_back(name, std::make_unique<Node>());
          it = n->wilds.end() - 1;
        }
        n = it->second.get();
      } else {
        auto& c = n->literal[std::string(seg)];
        if (!c) c = std::make_unique<Node>();
        n = c.get();
      }
    }
  }
  auto& table = sub ? n->subtree : n->exact;
  if (!table.emplace(std::string(method), std::move(h)).second)
    return base::Errorf("http: route %s %s registered twice", std::string(method), std::string(pattern));
  return nullptr;
}

namespace {

// Depth-first, literal before placeholder, exact before subtree.
bool walk(const auto* n, const std::vector<std::string>& segs, size_t i, const std::string& method, Match& m) {
  if (i == segs.size()) {
    if (auto h = pick(n->exact, method, m.allowed)) {
      m.h = h;
      return true;
    }
  } else {
    if (auto it = n->literal.find(segs[i]); it != n->literal.end())
      if (walk(it->second.get(), segs, i + 1, method, m)) return true;
    for (auto& [name, child] : n->wilds) {
      if (segs[i].empty()) break;
      m.values.emplace_back(name, segs[i]);
      if (walk(child.get(), segs, i + 1, method, m)) return true;
      m.values.pop_back();
    }
  }
  // A subtree route covers this node's own path with a trailing slash and
  // every path below it.
  if (!n->subtree.empty() && i < segs.size()) {
    if (auto h = pick(n->subtree, method, m.allowed)) {
      m.h = h;
      return true;
    }
  }
  return false;
}

}  // namespace

void Router::Serve(Request& r, ResponseWriter& w) const {
  std::vector<std::string> segs;
  for (auto s : split(r.RawPath)) {
    auto d = PercentDecode(s);
    segs.push_back(d ? *d : std::string(s));
  }
  Match m;
  if (walk(root_.get(), segs, 0, r.Method, m)) {
    for (auto& [k, v] : m.values) r.SetPathValue(k, v);
    (*m.h)(r, w);
    return;
  }
  if (!m.allowed.empty()) {
    std::string allow;
    for (auto& a : m.allowed) allow += (allow.empty() ? "" : ", ") + a;
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(r, w);
}

}  // namespace kelvra::http
