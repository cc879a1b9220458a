// A small IMAP client for reading a source mailbox: log in, list the
// folders, read each folder's counts, read each message's size and flags,
// log out. It sends only LOGIN, STARTTLS, LIST, STATUS, SELECT, FETCH and
// LOGOUT, fetches no message body and never sends a literal.
//
// Every exchange (the connect, the greeting, the STARTTLS handshake, each
// command and its answer) runs under the client's deadline, waited for with
// poll on a non-blocking socket. What a server can make the client hold is
// bounded: a literal of at most 1 MiB, a physical line of at most 1 MiB, a
// logical line of at most 8 MiB and a response of at most 256 MiB.
//
// One client per connection, used by one task at a time; it has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "livemig/credentials.hpp"

struct ssl_st;

namespace kelvra::livemig {

inline constexpr int64_t kIMAPMaxLiteral = 1048576;
inline constexpr size_t kIMAPMaxLine = 1048576;
inline constexpr size_t kIMAPMaxLogicalLine = 8 * 1048576;
inline constexpr size_t kIMAPMaxResponse = 256 * 1048576;

struct imapMailbox {
  std::string Name;                     // unquoted
  std::vector<std::string> Attributes;  // as sent, e.g. \Noselect
  std::string Delimiter;                // empty for NIL
};

struct imapMessage {
  int64_t Seq = 0;
  int64_t Size = 0;  // RFC822.SIZE
  std::vector<std::string> Flags;
};

struct imapStatus {
  int64_t Messages = 0;
  int64_t Unseen = 0;
  uint32_t UIDValidity = 0;
};

// Untagged lines of a response, and its error (the server's status text
// after the tag, or what failed); the lines come with the error too.
struct imapAnswer {
  std::vector<std::string> Lines;
  base::Error Err;
};

class imapClient {
 public:
  ~imapClient();
  imapClient(const imapClient&) = delete;
  imapClient& operator=(const imapClient&) = delete;

  // Sends LOGOUT (its answer ignored, waited for at most 5 s) and closes
  // the connection. Safe when already closed.
  void Close();

  base::Result<std::vector<imapMailbox>> List();
  base::Result<imapStatus> Status(std::string_view folder);
  // Selects the folder and reads every message's flags and size; an empty
  // folder is not fetched.
  base::Result<std::vector<imapMessage>> Fetch(std::string_view folder);

  // One tagged command ("c001", "c002", ...) and its response. A command
  // holding CR, LF or NUL is refused unsent.
  imapAnswer cmd(std::string_view command);
  // Lines up to the tagged answer; with an empty tag, up to the first
  // untagged line (the greeting).
  imapAnswer readResponse(std::string_view tag);
  // One logical line: physical lines joined across the literals they
  // announce, CR and LF removed. The text read so far comes with an error.
  std::pair<std::string, base::Error> readLine();

  // Number of the last command sent.
  int seq() const { return seq_; }

  // Over a connected plain-text stream socket (owned from now on) whose
  // session is past its login: for the fuzz targets.
  static std::unique_ptr<imapClient> fromFD(int fd, base::Duration deadline);

 private:
  friend base::Result<std::unique_ptr<imapClient>> dialIMAP(const liveIMAPCredential&, base::Duration);
  imapClient() = default;

  base::Error startTLS(const std::string& host, bool verify);
  base::Error waitIO(short events, const char* op);
  base::Error fill(const char* op);
  base::Error writeAll(std::string_view data);
  void arm(base::Duration d);
  void shut();

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  void* ctx_ = nullptr;  // SSL_CTX*
  std::string addr_;
  std::string buf_;  // unread bytes are buf_[pos_, end)
  size_t pos_ = 0;
  int seq_ = 0;
  base::Duration deadline_;
  int64_t until_ns_ = 0;  // CLOCK_MONOTONIC; 0: none
};

// Connects, reads the greeting, upgrades with STARTTLS when asked and logs
// in; `timeout` is the connect limit and the client's deadline per exchange.
base::Result<std::unique_ptr<imapClient>> dialIMAP(const liveIMAPCredential& cred, base::Duration timeout);

// The size a line's trailing literal marker ("{123}" or "{123+}") announces.
std::pair<int64_t, bool> literalLength(std::string_view line);
struct imapListLine {
  std::string Name;
  std::vector<std::string> Attributes;
  std::string Delimiter;
  bool Found = false;
};
// The text after "LIST ": "(\HasNoChildren) "/" "Old Mail"".
imapListLine parseListLine(std::string_view text);
// The first atom (a quoted string with its quotes, or a word) and the rest.
std::pair<std::string, std::string> imapNextAtom(std::string_view text);
std::string imapUnquote(std::string_view text);
std::string imapQuote(std::string_view text);

}  // namespace kelvra::livemig
