#include "account/passwd.hpp"

#include <charconv>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"

namespace kelvra::account {

PasswdShells PasswdShells::Parse(std::string_view text) {
  PasswdShells out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view user = line.substr(0, colon);
    if (out.shells_.count(user)) continue;  // the first line wins
    // Field seven: after the sixth colon, up to a seventh one.
    size_t at = colon;
    int field = 1;
    while (field < 6 && at != std::string_view::npos) {
      at = line.find(':', at + 1);
      field++;
    }
    std::string shell;
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + 1);
      shell = std::string(rest.substr(0, rest.find(':')));
    }
    out.shells_.emplace(std::string(user), std::move(shell));
  }
  return out;
}

UIDRange UIDRangeOf(std::string_view text) {
  UIDRange r;
  const UIDRange fallback;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    size_t gap = 0;
    while (gap < line.size() && !blank(line[gap])) gap++;
    const std::string_view key = line.substr(0, gap);
    std::string_view value = line.substr(gap);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    int64_t* field = key == "UID_MIN" ? &r.Min : key == "UID_MAX" ? &r.Max : nullptr;
    if (!field) continue;
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && n > 0) *field = n;
  }
  if (r.Min > r.Max) return fallback;
  return r;
}

UIDRange AccountUIDRange() {
  auto text = base::ReadFile(paths::At("/etc/login.defs"));
  return text ? UIDRangeOf(*text) : UIDRange{};
}

PasswdShells PasswdShells::Read() {
  auto text = base::ReadFile(paths::At("/etc/passwd"));
  return text ? Parse(*text) : PasswdShells{};
}

std::string PasswdShells::Of(std::string_view user) const {
  auto it = shells_.find(user);
  return it == shells_.end() ? std::string() : it->second;
}

std::string userShell(std::string_view user) { return PasswdShells::Read().Of(user); }

namespace {

// The first line of `text` that begins with "<user>:".
std::string_view lineOf(std::string_view text, std::string_view user) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() > user.size() && line.starts_with(user) && line[user.size()] == ':') return line;
  }
  return {};
}

}  // namespace

base::Result<std::string> passwdLine(std::string_view user) {
  auto text = base::ReadFile(paths::At("/etc/passwd"));
  if (!text) return base::Fail(text.error());
  std::string_view line = lineOf(*text, user);
  if (line.empty()) return base::Fail(base::Errorf("no passwd entry for %s", user));
  return std::string(line);
}

std::map<int64_t, std::string> passwdUsersByUID(std::string_view text) {
  std::map<int64_t, std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    const size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) continue;
    const std::string_view field = line.substr(c2 + 1, c3 - c2 - 1);
    int64_t uid = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), uid);
    if (ec != std::errc() || end != field.data() + field.size() || field.empty() || uid < 0) continue;
    out.try_emplace(uid, std::string(line.substr(0, c1)));
  }
  return out;
}

std::string shadowHash(std::string_view user) {
  auto text = base::ReadFile(paths::At("/etc/shadow"));
  if (!text) return "";
  std::string_view line = lineOf(*text, user);
  if (line.empty()) return "";
  line.remove_prefix(user.size() + 1);
  return std::string(line.substr(0, line.find(':')));
}

}  // namespace kelvra::account
