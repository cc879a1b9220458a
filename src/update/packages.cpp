#include "update/packages.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::update {

base::Result<std::vector<std::string>> installedPackages(const std::vector<std::string>& namesOrPatterns) {
  sys::Command c{.program = "dpkg-query", .args = {"-W", "-f", "${Package}\t${Status}\n"}};
  c.args.insert(c.args.end(), namesOrPatterns.begin(), namesOrPatterns.end());
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(c);
  if (done.err && base::ascii::TrimSpace(done.out).empty()) return std::vector<std::string>{};
  std::vector<std::string> out;
  std::string_view text = done.out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (statusIsInstalled(line.substr(tab + 1))) out.emplace_back(base::ascii::TrimSpace(line.substr(0, tab)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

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

bool isDpkgLockError(std::string_view text) {
  std::string lower = base::ascii::ToLower(text);
  for (std::string_view mark :
       {"frontend lock", "could not get lock", "dpkg status database is locked", "dpkg frontend is locked"})
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

base::Error aptMarkHoldWith(const std::vector<std::string>& packages, const HoldRetry& how) {
  std::vector<std::string> args = {"hold"};
  args.insert(args.end(), packages.begin(), packages.end());
  base::Duration waited;
  while (true) {
    base::Error err = how.run(args);
    if (!err || !isDpkgLockError(err.Message())) return err;
    if (waited >= how.budget) return base::Errorf("%w (waited %s for the dpkg frontend lock)", err, how.budget);
    how.sleep(how.step);
    waited = waited + how.step;
  }
}

base::Error aptMarkHold(const std::vector<std::string>& packages) {
  return aptMarkHoldWith(packages, {.run = [](const std::vector<std::string>& args) { return sys::RunQ("apt-mark", args); },
                                    .sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.ns)); },
                                    .step = base::Duration(2 * base::Duration::Second),
                                    .budget = base::Duration(300 * base::Duration::Second)});
}

std::string installedPackageVersion(std::string_view package) {
  sys::Captured out = sys::Output("dpkg-query", {"-W", "-f", "${Status}	${Version}", std::string(package)});
  if (out.err) return "";
  std::string_view text = base::ascii::TrimSpace(out.text);
  size_t tab = text.find('	');
  if (tab == std::string_view::npos || !statusIsInstalled(text.substr(0, tab))) return "";
  return std::string(base::ascii::TrimSpace(text.substr(tab + 1)));
}

bool packageInstalled(std::string_view name) {
  auto names = installedPackages({std::string(name)});
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

bool statusIsInstalled(std::string_view status) {
  std::vector<std::string_view> words;
  while (true) {
    status = base::ascii::TrimSpace(status);
    if (status.empty()) break;
    size_t end = 0;
    while (end < status.size() && !base::ascii::IsSpace(status[end])) end++;
    words.push_back(status.substr(0, end));
    status.remove_prefix(end);
  }
  return words.size() == 3 && words[1] == "ok" && words[2] == "installed";
}

debVersion splitVersion(std::string_view v) {
  debVersion out;
  if (size_t colon = v.find(':'); colon != std::string_view::npos) {
    std::string_view e = v.substr(0, colon);
    bool digits = !e.empty() && std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      for (char c : e) out.epoch = out.epoch * 10 + (c - '0');
      v.remove_prefix(colon + 1);
    }
  }
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    out.revision = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  out.upstream = std::string(v);
  return out;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// dpkg's order of one character in the non-digit parts: "~" first, then the
// end of the part, then letters, then everything else.
int order(int c) {
  if (c == 0 || isDigit(static_cast<char>(c))) return 0;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
  if (c == '~') return -1;
  return c + 256;
}

// dpkg's verrevcmp.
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

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  debVersion x = splitVersion(a), y = splitVersion(b);
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  if (int c = compareParts(x.upstream, y.upstream)) return c;
  return compareParts(x.revision, y.revision);
}

}  // namespace kelvra::update
