#include "webapps/signon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "appengine/checks.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"
#include "sys/run.hpp"
#include "webapps/converge.hpp"

namespace kelvra::webapps {

namespace {

constexpr int64_t kPruneSeconds = 15 * 60;

// One JSON object of text members, plus the integer members given apart.
std::string jsonObject(const std::map<std::string, std::string>& texts, const std::map<std::string, int64_t>& ints = {}) {
  std::map<std::string, std::string> members;
  for (const auto& [k, v] : texts) members[k] = base::QuoteJSON(v);
  for (const auto& [k, v] : ints) members[k] = std::to_string(v);
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += base::QuoteJSON(k) + ":" + v;
  }
  return out + "}";
}

}  // namespace

std::string ticketVerifier(std::string_view secret) { return ca::HexLower(ca::SHA256(secret)); }

base::Result<NewTicket> newTicket() {
  auto id = ca::RandomBytes(16);
  if (!id) return base::Fail(id.error());
  auto secret = ca::RandomBytes(24);
  if (!secret) return base::Fail(secret.error());
  NewTicket t;
  t.ID = ca::HexLower(*id);
  std::string s = ca::HexLower(*secret);
  t.Text = t.ID + "." + s;
  t.Verifier = ticketVerifier(s);
  return t;
}

base::Error writeTicket(const std::string& dir, const NewTicket& ticket, const std::map<std::string, std::string>& fields,
                        std::string_view clientIP, int64_t now) {
  if (now == 0) now = static_cast<int64_t>(::time(nullptr));
  std::map<std::string, std::string> texts = fields;
  texts["verifier"] = ticket.Verifier;
  std::string_view ip = base::ascii::TrimSpace(clientIP);
  if (!ip.empty()) texts["ip"] = std::string(ip);
  std::string body = jsonObject(texts, {{"expires", now + kTicketSeconds}});
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  const std::string file = dir + "/" + ticket.ID + ".json";
  if (auto w = base::WriteFileAtomic(file, body, 0600); !w) return w.error();
  if (base::Error e = sys::RunQ("chown", {webappsOwner(), file})) return e;
  pruneTickets(dir);
  return nullptr;
}

void pruneTickets(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int64_t cutoff = static_cast<int64_t>(::time(nullptr)) - kPruneSeconds;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (static_cast<int64_t>(st.st_mtim.tv_sec) < cutoff) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::string validClientIP(std::string_view text) {
  std::string_view t = base::ascii::TrimSpace(text);
  if (t.empty()) return "";
  std::string raw;
  if (!ca::ParseIP(t, raw)) return "";
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (raw.size() == 16 && raw.compare(0, 12, std::string_view(kMapped, 12)) == 0) raw = raw.substr(12);
  return ca::IPText(raw);
}

void ssoAudit(std::map<std::string, std::string> fields) {
  fields["at"] = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z");
  std::string line = jsonObject(fields) + "\n";
  const std::string log = paths::At(kSSOAuditLog);
  if (base::MkdirAll(base::DirOf(log), 0750)) return;
  bool existed = ::access(log.c_str(), F_OK) == 0;
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return;
  if (!existed) (void)sys::RunQ("chown", {webappsOwner(), log});
}

std::string phpQuote(std::string_view text) { return appengine::phpStringLiteral(text); }

std::string SignonTicket::Text() const {
  return base::Sprintf("[kelvra] one-time sign-on for %s\n  post %s=%s to %s\n  expires: %s", Subject, Field, Ticket,
                       URL, ExpiresAt);
}

}  // namespace kelvra::webapps
