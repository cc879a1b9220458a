// Join tokens on arbitrary input against a real authority in a temporary
// directory: never a crash, never a node for a token it did not issue. The
// text "@PIN@" in an input stands for the authority's pin and "@SECRET@" for
// the secret of an outstanding token for node "web1", so the corpus reaches
// past the pin check and into the token table.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ca/ca.hpp"

namespace {

using namespace kelvra;

struct Authority {
  std::unique_ptr<ca::CA> ca;
  std::string secret;
  std::string issued;
};

Authority& authority() {
  static Authority* a = [] {
    char dir[] = "/tmp/join-token-fuzz.XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    auto opened = ca::CA::Init(dir, "Fuzz Root");
    if (!opened) std::abort();
    auto* out = new Authority{std::move(*opened), "", ""};
    out->ca->applyFragment = [](const std::string&) -> base::Result<void> { return base::Ok(); };
    return out;
  }();
  return *a;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Authority& a = authority();
  if (a.issued.empty()) {
    // A fresh outstanding token whenever the last one may have been spent.
    auto t = a.ca->NewToken("web1", base::Duration(base::Duration::Hour));
    if (!t) std::abort();
    a.issued = *t;
    size_t x = a.issued.find('.'), y = a.issued.rfind('.');
    a.secret = a.issued.substr(x + 1, y - x - 1);
  }
  std::string token(reinterpret_cast<const char*>(data), size);
  replace_all(token, "@PIN@", a.ca->Pin());
  replace_all(token, "@SECRET@", a.secret);
  auto node = a.ca->UseToken(token);
  if (node) {
    if (token != a.issued || *node != "web1") std::abort();  // a token it never issued
    a.issued.clear();
  }
  (void)ca::validNodeLabel(token);
  return 0;
}
