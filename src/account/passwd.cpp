#include "account/passwd.hpp"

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

std::string shadowHash(std::string_view user) {
  auto text = base::ReadFile(paths::At("/etc/shadow"));
  if (!text) return "";
  std::string_view line = lineOf(*text, user);
  if (line.empty()) return "";
  line.remove_prefix(user.size() + 1);
  return std::string(line.substr(0, line.find(':')));
}

}  // namespace kelvra::account
