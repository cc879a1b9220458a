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
#include "homedoor/tree.hpp"
#include "webapps/converge.hpp"
#include "webapps/tree.hpp"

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

// Removes every entry of the directory open at fd older than the prune
// age, by descriptor (a link goes itself; a directory is left).
void pruneAt(int fd) {
  const int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return;
  }
  const int64_t cutoff = static_cast<int64_t>(::time(nullptr)) - kPruneSeconds;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (static_cast<int64_t>(st.st_mtim.tv_sec) < cutoff) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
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
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  // The directory is the user's: the ticket is made under a fresh name in
  // it, given to the user on its descriptor and then renamed into place.
  auto fd = homedoor::MakeTreeDir(dir, 0700);
  if (!fd) return fd.error();
  const std::string name = ticket.ID + ".json";
  if (auto w = homedoor::WriteFileAt(fd->get(), name, dir + "/" + name, body, 0600, ids->uid, ids->gid, false); !w)
    return w.error();
  pruneAt(fd->get());
  return nullptr;
}

void pruneTickets(const std::string& dir) {
  if (auto fd = homedoor::OpenTreeDir(dir)) pruneAt(fd->get());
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
  // The log's directory is the user's, so the log is reached by descriptor:
  // a link at its name is refused, never written through.
  auto fd = homedoor::MakeTreeDir(base::DirOf(log), 0750);
  if (!fd) return;
  auto ids = webappsIDs();
  (void)homedoor::AppendFileAt(fd->get(), log.substr(log.rfind('/') + 1), log, line, 0640, ids ? ids->uid : -1,
                               ids ? ids->gid : -1);
}

std::string phpQuote(std::string_view text) { return appengine::phpStringLiteral(text); }

std::string SignonTicket::Text() const {
  return base::Sprintf("[kelvra] one-time sign-on for %s\n  post %s=%s to %s\n  expires: %s", Subject, Field, Ticket,
                       URL, ExpiresAt);
}

}  // namespace kelvra::webapps
