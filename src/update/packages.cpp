#include "update/packages.hpp"

#include <set>

#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::update {

namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = textfmt::TrimSpace(text.substr(pos, nl - pos));
    if (!l.empty()) out.emplace_back(l);
    pos = nl + 1;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// dpkg's weight of a character in the non-digit part.
int order(int c) {
  if (isDigit(static_cast<char>(c))) return 0;
  if (isAlpha(static_cast<char>(c))) return c;
  if (c == '~') return -1;
  if (c) return c + 256;
  return 0;
}

// dpkg's verrevcmp of one part.
int compareParts(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    int firstDiff = 0;
    while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
      int ac = i < a.size() ? order(static_cast<unsigned char>(a[i])) : 0;
      int bc = j < b.size() ? order(static_cast<unsigned char>(b[j])) : 0;
      if (ac != bc) return ac < bc ? -1 : 1;
      i++;
      j++;
    }
    while (i < a.size() && a[i] == '0') i++;
    while (j < b.size() && b[j] == '0') j++;
    while (i < a.size() && isDigit(a[i]) && j < b.size() && isDigit(b[j])) {
      if (!firstDiff) firstDiff = a[i] - b[j];
      i++;
      j++;
    }
    if (i < a.size() && isDigit(a[i])) return 1;
    if (j < b.size() && isDigit(b[j])) return -1;
    if (firstDiff) return firstDiff < 0 ? -1 : 1;
  }
  return 0;
}

struct Version {
  long long epoch = 0;
  std::string_view upstream, revision;
};

Version parse(std::string_view v) {
  Version out;
  v = textfmt::TrimSpace(v);
  if (size_t colon = v.find(':'); colon != std::string_view::npos) {
    long long e = 0;
    for (char c : v.substr(0, colon))
      if (isDigit(c) && e < 1'000'000'000) e = e * 10 + (c - '0');
    out.epoch = e;
    v.remove_prefix(colon + 1);
  }
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    out.revision = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  out.upstream = v;
  return out;
}

}  // namespace

base::Error holdKelvraPackages(opreg::Ctx& ctx) {
  sys::Captured installed = sys::Output("dpkg-query", {"-W", "-f", "${db:Status-Status} ${Package}\\n", "kelvra-*"});
  std::vector<std::string> wanted;
  for (const std::string& l : lines(installed.text))
    if (l.starts_with("installed ")) wanted.push_back(l.substr(10));
  if (wanted.empty()) return nullptr;
  sys::Captured held = sys::Output("apt-mark", {"showhold"});
  std::set<std::string> already;
  for (const std::string& l : lines(held.text)) already.insert(l);
  sys::Args args = {"hold"};
  for (const std::string& p : wanted)
    if (!already.contains(p)) args.push_back(p);
  if (args.size() == 1) return nullptr;
  ctx.Logf("holding %d kelvra package(s) against OS upgrades", static_cast<int64_t>(args.size() - 1));
  return sys::RunQ("apt-mark", args);
}

bool packageInstalled(std::string_view package) {
  sys::Captured out = sys::Output("dpkg-query", {"-W", "-f", "${Status}", std::string(package)});
  return !out.err && out.text.ends_with(" installed");
}

base::Result<std::vector<std::string>> simulateRemoval(const std::vector<std::string>& args) {
  sys::Args argv = sys::aptLockArgs("apt-get");
  argv.push_back("-s");
  argv.push_back("-qq");
  argv.insert(argv.end(), args.begin(), args.end());
  sys::Captured out = sys::Output("apt-get", argv);
  if (out.err) return base::Fail(out.err);
  std::vector<std::string> names;
  for (const std::string& l : lines(out.text)) {
    if (!l.starts_with("Remv ") && !l.starts_with("Purg ")) continue;
    std::string_view rest = std::string_view(l).substr(5);
    names.emplace_back(rest.substr(0, rest.find(' ')));
  }
  return names;
}

int CompareVersions(std::string_view a, std::string_view b) {
  Version x = parse(a), y = parse(b);
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  if (int c = compareParts(x.upstream, y.upstream)) return c;
  return compareParts(x.revision, y.revision);
}

}  // namespace kelvra::update
