/*
 * Walks the spool directory, checks every request file by its open descriptor, and posts the
 * accepted messages to Rspamd's controller over HTTP. The drain decides from a file's name which
 * endpoint it goes to, applies the caps, has the reader parse the file, then compares the file's
 * unix owner with the owner table before anything is sent. The owner table and the controller's
 * address sit behind functions returning references to process-wide values, so an assignment
 * through them holds for later drains. A refused or answered file is unlinked; one that got no
 * answer stays.
 */
#include "mail/learn_spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "dns/httpc.hpp"
#include "mail/mail_filter.hpp"
#include "mailbox/maildb.hpp"

namespace kelvra::mail {

namespace {

// The name's prefix alone picks the endpoint; null marks an entry the drain leaves untouched, "."
// and ".." among them.
const char* endpointOf(const std::string& name) {
  if (name.starts_with("spam.")) return "/learnspam";
  if (name.starts_with("ham.")) return "/learnham";
  return nullptr;
}

// An address as the mailbox line may name one: what Dovecot's IMAP user is.
bool plainAddress(std::string_view a) {
  // The accepted address later becomes the value of the Deliver-To header, so the narrow alphabet
  // also keeps spaces, line breaks and other control characters out of the request. "a b@c" fails
  // on its space.
  if (a.empty() || a.size() > 320 || a.find('@') == std::string_view::npos) return false;
  for (char c : a) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("@._-+=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

base::Result<SpooledMessage> readSpooled(int dirfd, const std::string& name, int64_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which the regular-file check
  // then refuses. O_NOFOLLOW makes a symbolic link fail here.
  const base::Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return base::Fail(base::Errorf("open %s: %w", name, base::Errno(errno)));
  struct stat st {};
  // Taken from the open descriptor, so the checks and the owner returned concern the very file
  // that is read, even if the name is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0) return base::Fail(base::Errorf("stat %s: %w", name, base::Errno(errno)));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s is not a regular file", name));
  // A hard link carries the owner of the file it points to, so a second link could pass somebody
  // else's file off as that user's request.
  if (st.st_nlink != 1) return base::Fail(base::Errorf("%s has %d links", name, static_cast<int64_t>(st.st_nlink)));
  if (st.st_size > maxBytes)
    return base::Fail(
        base::Errorf("%s holds %d bytes, more than %d", name, static_cast<int64_t>(st.st_size), maxBytes));
  // st_blocks counts units of 512 bytes. A file only truncated to 60 bytes has 0 blocks, and 0 <
  // 60 refuses it.
  if (static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size))
    return base::Fail(base::Errorf("%s holds fewer blocks than its %d bytes (a sparse file)", name,
                                   static_cast<int64_t>(st.st_size)));
  // The one byte beyond the size detects growth: for a 60-byte file the buffer is 61, and filling
  // it means the file grew. The cap check above has already bounded this allocation.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(f.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read %s: %w", name, base::Errno(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(st.st_size)) return base::Fail(base::Errorf("%s grew while it was read", name));
  text.resize(got);
  const size_t nl = text.find('\n');
  // Without a newline the first line counts as empty and fails the header check, so nl is a real
  // position by the time the message is cut at nl + 1.
  std::string_view first = std::string_view(text).substr(0, nl == std::string::npos ? 0 : nl);
  if (!first.starts_with(kLearnForHeader)) return base::Fail(base::Errorf("%s names no mailbox", name));
  std::string mailbox =
      base::ascii::ToLower(base::ascii::TrimSpace(first.substr(std::string_view(kLearnForHeader).size())));
  if (!plainAddress(mailbox)) return base::Fail(base::Errorf("%s names no mailbox", name));
  return SpooledMessage{std::move(mailbox), text.substr(nl + 1), st.st_uid, static_cast<int64_t>(got)};
}

std::string& learnControllerAddress() {
  static std::string address{sys::kRspamdController};
  return address;
}

std::function<base::Result<MailboxOwners>()>& learnMailboxOwners() {
  static std::function<base::Result<MailboxOwners>()> fn = []() -> base::Result<MailboxOwners> {
    auto rows = mailbox::mailRows("SELECT email, uid FROM mailboxes WHERE active = 1;");
    if (!rows) return base::Fail(rows.error());
    MailboxOwners out;
    for (const auto& row : *rows) {
      // At most nine digits keeps the value within 999999999, which std::stoul and a 32-bit uid_t
      // both hold. A mailbox whose row is skipped here is unknown to the drain, and its requests
      // are refused.
      if (row.size() < 2 || row[1].empty() || row[1].size() > 9) continue;
      bool digits = true;
      for (char c : row[1]) digits = digits && c >= '0' && c <= '9';
      // Lower case matches the form readSpooled gives the mailbox, since the lookup is exact.
      if (digits) out[base::ascii::ToLower(row[0])] = static_cast<uid_t>(std::stoul(row[1]));
    }
    return out;
  };
  return fn;
}

base::Result<DrainResult> drainSpamLearning(const opreg::Ctx& ctx, const SpoolLimits& limits) {
  DrainResult out;
  const std::string dir = learnSpoolDir();
  const base::Fd spool(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!spool) {
    // No spool directory means nothing was ever queued, which is an empty result and no error.
    if (errno == ENOENT) return out;
    return base::Fail(base::Errorf("open %s: %w", dir, base::Errno(errno)));
  }
  // closedir also closes the descriptor its stream was made from, so the listing gets a duplicate
  // and spool stays usable for the calls relative to the directory.
  int listFd = ::dup(spool.get());
  if (listFd < 0) return base::Fail(base::Errorf("dup: %w", base::Errno(errno)));
  struct closeDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, closeDir> list(::fdopendir(listFd));
  // A failed fdopendir has not taken over listFd, so it is closed by hand.
  if (!list) {
    ::close(listFd);
    return base::Fail(base::Errorf("open %s: %w", dir, base::Errno(errno)));
  }

  MailboxOwners owners;
  std::string password;
  bool ready = false;
  std::map<uid_t, int> perOwner;
  std::map<std::string, int> refusals;  // reason to count, warned once each
  int64_t bytes = 0;
  int handled = 0;
  base::Error stop;
  while (struct dirent* e = ::readdir(list.get())) {
    const std::string name = e->d_name;
    const char* endpoint = endpointOf(name);
    if (!endpoint) continue;
    struct stat st {};
    if (::fstatat(spool.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The caps are tested before the file is counted, so the file that crosses runBytes is still
    // handled and the total can pass it by less than maxBytes. Files over a cap are only tallied,
    // and the loop goes on because other owners may still have a share.
    if (handled >= limits.perRun || bytes >= limits.runBytes ||
        perOwner[st.st_uid] >= limits.perOwner) {
      out.left++;
      continue;
    }
    // Owners and password are loaded once, at the first file within the caps, so an idle run needs
    // neither. If either fails, no file has been touched yet.
    if (!ready) {
      auto got = learnMailboxOwners()();
      if (!got) return base::Fail(got.error());
      owners = std::move(*got);
      auto pw = rspamdPassword();
      if (!pw) return base::Fail(pw.error());
      password = *pw;
      ready = true;
    }
    // Every file read counts towards its owner's share and the run's, the
    // ones then refused too.
    perOwner[st.st_uid]++;
    handled++;
    // A file larger than maxBytes is refused unread and weighs only maxBytes here, so one huge
    // size cannot use up the whole run's bytes.
    bytes += std::min<int64_t>(st.st_size, limits.maxBytes);
    auto got = readSpooled(spool.get(), name, limits.maxBytes);
    std::string reason;
    if (!got) {
      reason = got.error().Message();
      // Drops the first word, usually the file's name, so equal causes share one count: "spam.fifo
      // is not a regular file" becomes "is not a regular file".
      reason = reason.substr(reason.find(' ') + 1);
    } else if (auto it = owners.find(got->mailbox); it == owners.end()) {
      reason = "names no active mailbox";
    } else if (it->second != got->owner) {
      reason = "was written by another user than the mailbox's";
    }
    if (!reason.empty()) {
      refusals[reason]++;
      out.refused++;
      ::unlinkat(spool.get(), name.c_str(), 0);
      continue;
    }
    dns::HTTPRequest req;
    req.method = "POST";
    const http::LocalServer controller = http::localServer(learnControllerAddress());
    req.url = controller.base + endpoint;
    req.unix_socket = controller.unix_socket;
    req.headers = {{"Password", password}, {"Deliver-To", got->mailbox}};
    // The request points at the message instead of holding it, so got must live until httpDo
    // returns.
    req.body = &got->message;
    req.timeout = std::chrono::milliseconds(15000);
    auto resp = dns::httpDo(req);
    if (!resp) {
      // Leaving before the unlink below keeps this file and those not yet visited for another run.
      stop = base::Errorf("rspamd controller: %w (is rspamd running? systemctl status rspamd)", resp.error());
      break;
    }
    ::unlinkat(spool.get(), name.c_str(), 0);
    // A refused message (already learned, too small for the classifier) is
    // not offered again.
    if (resp->status >= 400) {
      ctx.Warnf("warning: rspamd refused to learn %s for %s: %s: %s", name, got->mailbox, resp->status_line,
                base::ascii::TrimSpace(resp->body));
      out.failed++;
      continue;
    }
    out.learned++;
  }
  for (const auto& [reason, n] : refusals)
    ctx.Warnf("warning: %d spooled file(s) dropped unlearned: %s", static_cast<int64_t>(n), reason);
  // Checked after the warnings, so refusals already carried out are reported even when the drain
  // fails and its counts are not returned.
  if (stop) return base::Fail(stop);
  return out;
}

}  // namespace kelvra::mail
