/*
 * Runs an IMAP session over a non-blocking socket, in plain text or through OpenSSL. dialIMAP
 * builds the client by connecting, starting TLS if wanted, reading the greeting and logging in;
 * List, Status and Fetch then go through cmd, which writes one tagged line and passes to
 * readResponse. Replies climb from fill, which appends raw bytes to buf_, through readLine, which
 * joins literals, to readResponse, which parts untagged lines from the tagged answer. arm turns a
 * duration into the end time until_ns_ that the socket waits share, so it has to run before an
 * exchange starts. shut releases the TLS objects and the descriptor.
 */
#include "livemig/imap.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "sys/dial.hpp"
#include "sys/process.hpp"

namespace kelvra::livemig {

namespace {

// Empties OpenSSL's error queue, oldest entry first, so a second call in a row gives an empty
// text.
std::string sslErrors() {
  std::string out;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Copies each word out of s, so the result stays valid after the line it came from is gone.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : base::ascii::Fields(s)) out.emplace_back(w);
  return out;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii::EqualFold(s.substr(0, prefix.size()), prefix);
}

template <class T>
T parseDecimal(std::string_view s) {
  // The whole text must be a number that fits T. Empty text, "many", "12x" and, for uint32_t,
  // "4294967296" all give 0, so callers cannot tell a bad number from a real zero.
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// startTLS needs this to choose between a host name check and an address check. The buffer has the
// size of the larger IPv6 form and so holds IPv4 too.
bool isIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// ---- text ------------------------------------------------------------------------

std::pair<int64_t, bool> literalLength(std::string_view line) {
  // The marker must be the last thing on the line, so the caller strips CR and LF first. For "*
  // LIST () "/" {8+}" the text between the braces is "8+", the plus is dropped and the result is
  // {8, true}.
  if (!line.ends_with('}')) return {0, false};
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return {0, false};
  std::string_view n = line.substr(open + 1, line.size() - open - 2);
  if (n.ends_with('+')) n.remove_suffix(1);
  // from_chars alone would accept "-1" and would stop quietly at the letter in "1a"; the digit
  // test rejects both.
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return {0, false};
  int64_t v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // Digits too large for int64_t count as no marker, so readLine ends the line there instead of
  // waiting for a literal.
  if (ec != std::errc()) return {0, false};
  return {v, true};
}

// After a quoted string the rest keeps its leading space; after a bare word the one separating
// space is dropped.
std::pair<std::string, std::string> imapNextAtom(std::string_view text) {
  std::string_view t = base::ascii::TrimSpace(text);
  if (t.empty()) return {"", ""};
  if (t[0] == '"') {
    for (size_t i = 1; i < t.size(); i++) {
      // Steps over the escaped character, so the inner quote of "a\"b" does not end the string. A
      // backslash at the very end pushes i past the size and the string counts as unterminated.
      if (t[i] == '\\') {
        i++;
        continue;
      }
      if (t[i] == '"') return {std::string(t.substr(0, i + 1)), std::string(t.substr(i + 1))};
    }
    // Without a closing quote the whole text is the atom and nothing is left over.
    return {std::string(t), ""};
  }
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, sp)), std::string(t.substr(sp + 1))};
}

std::string imapUnquote(std::string_view text) {
  // The size test keeps a lone quote, which is both first and last character, from making size() -
  // 2 wrap around.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == '"' || in[i + 1] == '\\')) {
      out += in[++i];
      continue;
    }
    out += in[i];
  }
  return out;
}

// Escapes just the backslash and the quote. Line breaks and NUL pass through here, and cmd refuses
// them before anything is sent.
std::string imapQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

imapListLine parseListLine(std::string_view text) {
  imapListLine out;
  std::string_view t = base::ascii::TrimSpace(text);
  size_t close = t.find(')');
  if (!t.starts_with('(') || close == std::string_view::npos) return out;
  out.Attributes = fields(t.substr(1, close - 1));
  // With (\HasNoChildren) "/" "Old Mail" the atom is "/" with its quotes, and rest is the quoted
  // name with a space before it, which the next imapNextAtom call trims.
  auto [delim, rest] = imapNextAtom(base::ascii::TrimSpace(t.substr(close + 1)));
  // A quoted delimiter may be an escaped backslash ("\\"): unquote it.
  if (delim.size() >= 2 && delim.front() == '"' && delim.back() == '"') {
    // A quoted delimiter skips the NIL test below, since only the bare word NIL stands for no
    // delimiter.
    delim = imapUnquote(delim);
  } else {
    while (!delim.empty() && delim.front() == '"') delim.erase(0, 1);
    while (!delim.empty() && delim.back() == '"') delim.pop_back();
    if (base::ascii::EqualFold(delim, "NIL")) delim.clear();
  }
  out.Delimiter = delim;
  out.Name = imapUnquote(imapNextAtom(rest).first);
  // A line that ends after the delimiter gives Found false although Attributes and Delimiter are
  // already filled.
  out.Found = !out.Name.empty();
  return out;
}

// ---- the connection ----------------------------------------------------------------

imapClient::~imapClient() { shut(); }

// The client owns fd from here on. until_ns_ stays 0 until cmd arms it, so a direct readLine call
// before that has no time limit.
std::unique_ptr<imapClient> imapClient::fromFD(int fd, base::Duration deadline) {
  std::unique_ptr<imapClient> c(new imapClient());
  c->fd_ = fd;
  c->addr_ = "stream";
  c->deadline_ = deadline;
  return c;
}

// The SSL object goes before its context and the descriptor goes last, because SSL_set_fd leaves
// closing the socket to this code. Resetting each member lets Close and the destructor both call
// this.
void imapClient::shut() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void imapClient::Close() {
  if (fd_ < 0) return;
  // A dead server must not hold the caller for a whole deadline.
  const base::Duration bound(5 * base::Duration::Second);
  // A deadline of 0 means no limit, so it is replaced as well: 0 and 60 s both become 5 s, while
  // 300 ms stays. This must precede cmd, which arms from deadline_.
  if (deadline_.ns == 0 || deadline_ > bound) deadline_ = bound;
  (void)cmd("LOGOUT");
  shut();
}

// Stores an end time rather than a duration, so an exchange needing many waits still has one
// shared budget.
void imapClient::arm(base::Duration d) { until_ns_ = d.ns > 0 ? sys::MonotonicNs() + d.ns : 0; }

base::Error imapClient::waitIO(short events, const char* op) {
  return sys::PollUntil(fd_, events, until_ns_, base::Sprintf("%s tcp %s", op, addr_));
}

// Adds at least one byte to buf_ or returns an error. It reads before it polls, because OpenSSL
// may already hold decrypted bytes that poll on the socket would not report. It can also lower
// pos_, so callers must not keep offsets or views into buf_ across the call.
base::Error imapClient::fill(const char* op) {
  sys::PipeSignalGuard pipe;  // a TLS read may write (alerts); a gone peer must not raise SIGPIPE
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    // The consumed front is cut off only when it is over 64 KiB and more than half the buffer, so
    // few bytes move. With pos_ 70000 of 100000 bytes, 30000 move; of 200000 bytes, nothing does.
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    if (fd_ < 0) return base::New("use of closed network connection");
    short want = POLLIN;
    if (ssl_) {
      // SSL_get_error also looks at the error queue, so an old entry would make this read look
      // failed.
      ERR_clear_error();
      int r = SSL_read(ssl_, chunk, sizeof chunk);
      if (r > 0) {
        buf_.append(chunk, static_cast<size_t>(r));
        return {};
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return base::New("EOF");
      // A TLS read can need to write first, so the poll waits for the direction OpenSSL asked for.
      if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      else if (e != SSL_ERROR_WANT_READ) {
        // Peeking leaves the queue intact for sslErrors below. With an empty queue, errno is the
        // only detail, and an errno of 0 is reported as the end of the stream.
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::New(errno ? base::ErrnoText(errno) : "EOF");
        return base::Errorf("%s tcp %s: %s", op, addr_, sslErrors());
      }
    } else {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) return base::New("EOF");
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return base::Errorf("%s tcp %s: %v", op, addr_, base::Errno(errno));
    }
    if (base::Error w = waitIO(want, op)) return w;
  }
}

base::Error imapClient::writeAll(std::string_view data) {
  // MSG_NOSIGNAL covers only the send branch; the guard also covers the writes made inside
  // SSL_write.
  sys::PipeSignalGuard pipe;
  for (size_t off = 0; off < data.size();) {
    if (fd_ < 0) return base::New("use of closed network connection");
    short want = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      // The length parameter is an int, hence the cap. After a wait, off is unchanged and the same
      // pointer and length are passed again, as OpenSSL expects of a repeated write.
      int r = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 30)));
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) want = POLLIN;
      else if (e != SSL_ERROR_WANT_WRITE) return base::Errorf("write tcp %s: %s", addr_, sslErrors());
    } else {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return base::Errorf("write tcp %s: %v", addr_, base::Errno(errno));
    }
    if (base::Error w = waitIO(want, "write")) return w;
  }
  return {};
}

// The handshake spends whatever time the last arm call left. On failure the objects stay in ctx_
// and ssl_, and shut frees them.
base::Error imapClient::startTLS(const std::string& host, bool verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Errorf("tls: %s", sslErrors());
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (verify) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::Errorf("tls: system roots: %s", sslErrors());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  sys::PipeSignalGuard pipe;
  ssl_ = SSL_new(ctx);
  if (!ssl_) return base::Errorf("tls: %s", sslErrors());
  SSL_set_fd(ssl_, fd_);
  const bool ip = isIP(host);
  // The server name extension carries host names only, so it is left out for an address.
  if (!ip) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // A certificate for *.example.com can still match, but one for w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Chain verification only shows that a known authority signed the certificate; this ties it to
    // the host asked for. It must be set before SSL_connect.
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return base::Errorf("tls: cannot check the certificate for %q", host);
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    short want = 0;
    if (e == SSL_ERROR_WANT_READ) want = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    if (want == 0) {
      // The verify result names the exact cause, such as an expired certificate, so it is
      // preferred over the queue's more general text. Without verify it has no bearing on the
      // failure and is skipped.
      long vr = SSL_get_verify_result(ssl_);
      if (verify && vr != X509_V_OK)
        return base::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(vr));
      std::string q = sslErrors();
      if (q.empty()) q = e == SSL_ERROR_SYSCALL && errno ? base::ErrnoText(errno) : "handshake failed";
      return base::Errorf("tls: %s", q);
    }
    if (base::Error w = waitIO(want, "read")) return w;
  }
}

// ---- lines and responses ------------------------------------------------------------------

std::pair<std::string, base::Error> imapClient::readLine() {
  std::string logical;
  for (;;) {
    // One physical line, up to and including its line feed.
    size_t scanned = pos_;
    size_t lf;
    // scanned remembers how far the search got, so a long line is not searched from its start
    // after every fill.
    while ((lf = buf_.find('\n', scanned)) == std::string::npos) {
      scanned = buf_.size();
      if (buf_.size() - pos_ > kIMAPMaxLine) {
        logical.append(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return {logical, base::Errorf("refusing a response line longer than %d bytes", kIMAPMaxLine)};
      }
      // With 100000 bytes buffered and pos_ at 70000, fill drops the front and pos_ becomes 0, so
      // scanned goes from 100000 to 30000.
      const size_t before = pos_;
      if (base::Error e = fill("read")) {
        logical.append(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return {logical, e};
      }
      scanned -= before - pos_;  // fill may have moved the unread bytes to the front
    }
    std::string_view phys(buf_.data() + pos_, lf + 1 - pos_);
    pos_ = lf + 1;
    while (!phys.empty() && (phys.back() == '\n' || phys.back() == '\r')) phys.remove_suffix(1);
    // phys is a view into buf_, so it must be copied before the next fill can move the bytes.
    logical.append(phys);
    // Tests phys and not logical: literal content that itself ends in "{5}" must not be taken for
    // another marker.
    auto [n, found] = literalLength(phys);
    if (!found) return {logical, {}};
    if (n > kIMAPMaxLiteral) return {logical, base::Errorf("refusing a %d-byte literal in a response", n)};
    // n is at most kIMAPMaxLiteral here, so the sum cannot overflow.
    if (logical.size() + static_cast<size_t>(n) > kIMAPMaxLogicalLine)
      return {logical, base::Errorf("refusing a response line longer than %d bytes", kIMAPMaxLogicalLine)};
    while (buf_.size() - pos_ < static_cast<size_t>(n)) {
      if (base::Error e = fill("read")) {
        logical.append(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return {logical, e};
      }
    }
    // Literal bytes are copied as they are, line breaks included, and the loop then reads the rest
    // of the line. The marker stays: "{9}" followed by nine bytes becomes "{9}Long"Name".
    logical.append(buf_, pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
  }
}

imapAnswer imapClient::readResponse(std::string_view tag) {
  imapAnswer a;
  size_t held = 0;
  for (;;) {
    auto [line, err] = readLine();
    if (err) {
      a.Err = err;
      return a;
    }
    if (line.starts_with("* ")) {
      // Counts bytes over all untagged lines of this response, and checks the sum before the line
      // is stored.
      held += line.size();
      if (held > kIMAPMaxResponse) {
        a.Err = base::Errorf("refusing a response longer than %d bytes", kIMAPMaxResponse);
        return a;
      }
      a.Lines.emplace_back(base::ascii::TrimSpace(std::string_view(line).substr(2)));
      if (tag.empty()) return a;
      continue;
    }
    // No command sent here announces a literal, so there is nothing to continue with.
    if (line.starts_with("+ ")) {
      a.Err = base::Errorf("unexpected continuation request: %s", base::ascii::TrimSpace(std::string_view(line).substr(2)));
      return a;
    }
    // The size test guards the index, and the space test keeps tag "c100" from matching "c1000
    // OK". A line that fits none of the three forms is skipped.
    if (!tag.empty() && line.size() > tag.size() && line.starts_with(tag) && line[tag.size()] == ' ') {
      std::string_view rest = base::ascii::TrimSpace(std::string_view(line).substr(tag.size() + 1));
      // Any status other than OK, in either case, becomes the error with its full text, such as
      // "NO Mailbox doesn't exist". Lines already collected are still returned.
      if (!hasPrefixFold(rest, "OK")) a.Err = base::New(std::string(rest));
      return a;
    }
  }
}

imapAnswer imapClient::cmd(std::string_view command) {
  // The explicit length 3 keeps the NUL in the set. A line break would end this command and let
  // the remainder reach the server as another one.
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return {{}, base::New("refusing to send a command holding a line break or NUL")};
  // Raised only after the check above, so a refused command uses up no number.
  seq_++;
  const std::string tag = base::Sprintf("c%03d", seq_);
  arm(deadline_);
  std::string line = tag + " ";
  line += command;
  line += "\r\n";
  if (base::Error e = writeAll(line)) return {{}, e};
  return readResponse(tag);
}

// ---- commands --------------------------------------------------------------------------

base::Result<std::vector<imapMailbox>> imapClient::List() {
  imapAnswer a = cmd(R"(LIST "" "*")");
  if (a.Err) return base::Fail(a.Err);
  std::vector<imapMailbox> out;
  for (const std::string& l : a.Lines) {
    // Servers may mix other untagged data into an answer, so anything but LIST lines is passed
    // over.
    if (!hasPrefixFold(l, "LIST ")) continue;
    imapListLine p = parseListLine(std::string_view(l).substr(5));
    if (p.Found) out.push_back({std::move(p.Name), std::move(p.Attributes), std::move(p.Delimiter)});
  }
  return out;
}

base::Result<imapStatus> imapClient::Status(std::string_view folder) {
  imapAnswer a = cmd("STATUS " + imapQuote(folder) + " (MESSAGES UNSEEN UIDVALIDITY)");
  if (a.Err) return base::Fail(a.Err);
  imapStatus st;
  for (const std::string& l : a.Lines) {
    if (!hasPrefixFold(l, "STATUS ")) continue;
    size_t open = l.find('('), close = l.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::vector<std::string> w = fields(std::string_view(l).substr(open + 1, close - open - 1));
    // Walks name and value pairs: "MESSAGES 3 UNSEEN 1" sets 3 and 1. Unknown names are skipped,
    // and a last name without a value is not read.
    for (size_t i = 0; i + 1 < w.size(); i += 2) {
      const uint32_t v = parseDecimal<uint32_t>(w[i + 1]);
      if (base::ascii::EqualFold(w[i], "MESSAGES")) st.Messages = v;
      else if (base::ascii::EqualFold(w[i], "UNSEEN")) st.Unseen = v;
      else if (base::ascii::EqualFold(w[i], "UIDVALIDITY")) st.UIDValidity = v;
    }
  }
  return st;
}

base::Result<std::vector<imapMessage>> imapClient::Fetch(std::string_view folder) {
  // FETCH works on the selected folder, so this has to succeed first.
  imapAnswer sel = cmd("SELECT " + imapQuote(folder));
  if (sel.Err) return base::Fail(sel.Err);
  int64_t exists = 0;
  for (const std::string& l : sel.Lines) {
    std::vector<std::string> w = fields(l);
    if (w.size() == 2 && base::ascii::EqualFold(w[1], "EXISTS")) exists = parseDecimal<int64_t>(w[0]);
  }
  std::vector<imapMessage> out;
  // In an empty folder 1:* names no message, so the answer is given without asking.
  if (exists <= 0) return out;
  imapAnswer a = cmd("FETCH 1:* (FLAGS RFC822.SIZE)");
  if (a.Err) return base::Fail(a.Err);
  out.reserve(a.Lines.size());
  for (const std::string& l : a.Lines) {
    size_t sp = l.find(' ');
    if (sp == std::string::npos) continue;
    size_t end2 = l.find_first_of(" \t", sp + 1);
    std::string_view second = std::string_view(l).substr(sp + 1, end2 == std::string::npos ? std::string::npos : end2 - sp - 1);
    if (!base::ascii::EqualFold(second, "FETCH")) continue;
    imapMessage m;
    m.Seq = parseDecimal<int64_t>(std::string_view(l).substr(0, sp));
    // Searches run on the upper-cased copy while values are cut from l, which keeps the flags' own
    // case. This relies on both texts having the same positions.
    const std::string up = base::ascii::ToUpper(l);
    // 12 is the length of "RFC822.SIZE " and 7 below that of "FLAGS (". Each is searched from the
    // start, so the two may come in either order.
    if (size_t at = up.find("RFC822.SIZE "); at != std::string::npos) {
      size_t i = at + 12;
      while (i < l.size() && l[i] == ' ') i++;
      size_t j = i;
      while (j < l.size() && l[j] >= '0' && l[j] <= '9') j++;
      m.Size = parseDecimal<int64_t>(std::string_view(l).substr(i, j - i));
    }
    if (size_t at = up.find("FLAGS ("); at != std::string::npos) {
      size_t from = at + 7, close = l.find(')', from);
      m.Flags = fields(std::string_view(l).substr(from, close == std::string::npos ? std::string::npos : close - from));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---- dialling ---------------------------------------------------------------------------

base::Result<std::unique_ptr<imapClient>> dialIMAP(const liveIMAPCredential& cred, base::Duration timeout) {
  // The mode is matched without regard to case, and an empty one means TLS from the first byte
  // with verification.
  std::string mode = base::ascii::ToLower(cred.Security);
  if (mode.empty()) mode = "ssl";
  bool tls_first = false, starttls = false, verify = false;
  if (mode == "ssl" || mode == "tls" || mode == "imaps") {
    tls_first = verify = true;
  } else if (mode == "ssl-noverify") {
    tls_first = true;
  } else if (mode == "starttls") {
    starttls = verify = true;
  } else if (mode != "plain" && mode != "none") {
    return base::Fail(base::Errorf("unknown IMAP security mode %q (ssl, ssl-noverify, starttls or plain)", cred.Security));
  }
  const int64_t port = cred.Port != 0 ? cred.Port : (tls_first ? 993 : 143);
  // An IPv6 host gets brackets, so "::1" with port 1 becomes "[::1]:1".
  const std::string addr = (cred.Host.find(':') != std::string::npos ? "[" + cred.Host + "]" : cred.Host) + ":" +
                           std::to_string(port);

  // Every early return below destroys c, whose destructor closes whatever was opened by then.
  std::unique_ptr<imapClient> c(new imapClient());
  c->addr_ = addr;
  c->deadline_ = timeout;
  // Connecting and a direct TLS handshake share this one budget; the greeting gets a new one.
  c->arm(timeout);
  auto fd = sys::DialTCP(cred.Host, std::to_string(port), addr, c->until_ns_);
  if (!fd) return base::Fail(base::Errorf("imap %s: %w", addr, fd.error()));
  c->fd_ = *fd;
  if (tls_first)
    if (base::Error e = c->startTLS(cred.Host, verify)) return base::Fail(base::Errorf("imap %s: %w", addr, e));
  c->arm(timeout);
  if (imapAnswer g = c->readResponse(""); g.Err) return base::Fail(base::Errorf("imap %s: %w", addr, g.Err));
  if (starttls) {
    if (imapAnswer a = c->cmd("STARTTLS"); a.Err)
      return base::Fail(base::Errorf("imap %s: STARTTLS refused: %w", addr, a.Err));
    // Whatever came after the server's answer was sent in the clear: drop it.
    c->buf_.clear();
    // Goes with the clear above, as pos_ must not lie beyond the end of buf_.
    c->pos_ = 0;
    if (base::Error e = c->startTLS(cred.Host, true)) return base::Fail(base::Errorf("imap %s: TLS handshake: %w", addr, e));
  }
  // Runs after either TLS path has finished. The error text built here takes in cred.User but not
  // cred.Pass.
  if (imapAnswer a = c->cmd("LOGIN " + imapQuote(cred.User) + " " + imapQuote(cred.Pass)); a.Err)
    return base::Fail(base::Errorf("imap %s: login as %s failed: %w", addr, cred.User, a.Err));
  return c;
}

}  // namespace kelvra::livemig
