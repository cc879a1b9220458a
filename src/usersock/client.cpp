/*
 * Serves an account user's command by sending it over a unix socket to the account API and
 * printing the answer. dispatchAccountAPI picks out the operation, builds its parameters and hands
 * them to callAccountAPI, which posts them through socketClient::Do. The answer holds either a
 * result, decoded at once, or a task id, which followTask polls until the task ends. Both ways
 * meet in decodeResult, whose typed value goes back up to be rendered. Nothing is kept between
 * calls, and every request opens its own connection.
 */
#include "usersock/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/fd.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "cli/params.hpp"
#include "cli/render.hpp"
#include "opreg/registry.hpp"
#include "base/oserror.hpp"

namespace kelvra::usersock {

namespace {

constexpr size_t kMaxAnswer = 8 << 20;

struct localCall {
  std::string Op;
  std::map<std::string, base::Any> Params;
};
// The JSON keys are the lower-case "op" and "params", whatever the members are called, so the
// members can be renamed without changing the request.
KV_RECORD(localCall, KV_FIELD(Op, R"(json:"op")"), KV_FIELD(Params, R"(json:"params")"));

// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 is where
// char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes a chunked body; none when it is malformed.
std::optional<std::string> unchunk(std::string_view in) {
  std::string out;
  for (;;) {
    // Each round eats one chunk from the front of the view. With "5\r\nhello\r\n0\r\n\r\n" the
    // size is 5, "hello" is appended, 7 bytes go (data and its line end), and the 0 ends the body.
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = in.substr(0, eol);
    // A chunk size may carry extensions after a semicolon; they are dropped before the hex number
    // is read.
    if (size_t semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_t n = 0;
    try {
      n = std::stoul(std::string(size_text), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    in.remove_prefix(eol + 2);
    // The zero chunk is the only successful end. Trailers after it are ignored, and input that
    // stops before it gives none.
    if (n == 0) return out;
    if (in.size() < n + 2) return std::nullopt;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// For an answer whose status was no refusal but whose body does not have the expected shape;
// refusals go through apiError.
base::Error unreadable(const base::Error& cause) {
  return base::Errorf("the account API answered something unreadable: %w", cause);
}

}  // namespace

// ---- words ----

std::pair<std::vector<std::string>, bool> stripJSON(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  bool json = false;
  for (auto& w : words) {
    if (w == "--json" || w == "-json") json = true;
    else kept.push_back(w);
  }
  return {kept, json};
}

std::optional<std::pair<const opreg::Op*, std::vector<std::string>>> matchOp(const std::vector<std::string>& words) {
  // The longest form goes first so that a shorter command cannot hide a longer one: "db user add
  // bob" tries "db user add", then "db user", then "db". With no words n starts at 0 and the loop
  // is skipped, so the unsigned counter never wraps.
  for (size_t n = std::min<size_t>(3, words.size()); n >= 1; n--) {
    std::string form;
    for (size_t i = 0; i < n; i++) form += (i ? " " : "") + words[i];
    if (const opreg::Op* op = opreg::LookupCommand(form))
      return std::make_pair(op, std::vector<std::string>(words.begin() + long(n), words.end()));
  }
  return std::nullopt;
}

// ---- transport ----

socketClient defaultSocketClient() { return socketClient{paths::Run() + "/user.sock"}; }

base::Error accountAPIUnreachable(const std::string& path, const base::Error& cause) {
  return base::Errorf(
      "cannot reach the account API on %s: %v\n(an administrator starts it with: systemctl enable --now "
      "kelvra-userd.service)",
      path, cause);
}

// A status of 400 or more is still a successful Answer here; the callers turn it into an error
// with apiError.
base::Result<socketClient::Answer> socketClient::Do(const std::string& method, const std::string& target,
                                                    const std::string& body) const {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave one byte of sun_path free: sa was zeroed, so that byte is the terminator
  // after the memcpy. With Linux's 108 bytes the longest path is 107.
  if (Path.size() >= sizeof sa.sun_path)
    return base::Fail(accountAPIUnreachable(Path, base::Errorf("dial unix %s: invalid argument", Path)));
  memcpy(sa.sun_path, Path.data(), Path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(accountAPIUnreachable(Path, base::Errorf("dial unix %s: socket: %w", Path, base::Errno(errno))));
  const base::Fd owned(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return base::Fail(accountAPIUnreachable(Path, base::Errorf("dial unix %s: connect: %w", Path, base::Errno(errno))));

  // "Connection: close" lets the read loop below take the end of the stream as the end of the
  // answer.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: kelvctl\r\nConnection: close\r\n";
  // A POST states its length even when the body is empty, as Content-Length: 0; a GET without a
  // body sends neither header.
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a peer that has
    // hung up into an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(accountAPIUnreachable(Path, base::Errorf("write unix %s: %w", Path, base::Errno(errno))));
    }
    off += size_t(n);
  }

  std::string raw;
  // 64 KiB on top of the body limit leaves room for the head and chunk framing. The check comes
  // before each read, so raw can pass cap by less than one buffer.
  const size_t cap = kMaxAnswer + (64 << 10);
  char buf[16384];
  while (raw.size() < cap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a failure before the first byte counts as unreachable, with its hint to start the
      // service; after that something did answer, so the plain read error is given.
      if (raw.empty())
        return base::Fail(accountAPIUnreachable(Path, base::Errorf("read unix %s: %w", Path, base::Errno(errno))));
      return base::Fail(base::Errorf("read unix %s: %w", Path, base::Errno(errno)));
    }
    if (n == 0) break;
    raw.append(buf, size_t(n));
  }
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos)
    return base::Fail(accountAPIUnreachable(Path, base::New(raw.empty() ? "EOF" : "malformed HTTP response")));
  std::string_view head(raw.data(), head_end);
  Answer a;
  // "HTTP/1.1 200 OK"
  size_t sp = head.find(' ');
  // There must be three characters after the space. In "HTTP/1.1 200 OK" sp is 8 and the length
  // 15, at least 12, so the status is the "200" at offset 9.
  if (sp == std::string_view::npos || head.size() < sp + 4)
    return base::Fail(accountAPIUnreachable(Path, base::New("malformed HTTP response")));
  auto status = base::ParseInt(head.substr(sp + 1, 3));
  if (!status) return base::Fail(accountAPIUnreachable(Path, base::New("malformed HTTP response")));
  a.Status = int(*status);
  bool chunked = false;
  std::optional<size_t> length;
  // pos stands on the line end before the header being read, at first the one closing the status
  // line. The last header has no line end inside head, so next is npos there and the line runs to
  // the end of head.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = lower(std::string(line.substr(0, colon)));
      std::string value(base::ascii::TrimSpace(line.substr(colon + 1)));
      if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
      if (name == "content-length")
        if (auto n = base::ParseInt(value); n && *n >= 0) length = size_t(*n);
    }
    pos = next;
  }
  std::string_view rest(raw.data() + head_end + 4, raw.size() - head_end - 4);
  // Chunked framing wins over a Content-Length sent with it. With neither, the body is whatever
  // came before the stream ended.
  if (chunked) {
    auto body_text = unchunk(rest);
    if (!body_text) return base::Fail(base::New("unexpected EOF"));
    a.Body = std::move(*body_text);
  } else if (length) {
    // A short body is an error unless it already reaches the 8 MiB limit: then the read loop may
    // have stopped at its cap, and the body is cut to the limit below.
    if (rest.size() < *length && rest.size() < kMaxAnswer) return base::Fail(base::New("unexpected EOF"));
    a.Body = std::string(rest.substr(0, *length));
  } else {
    a.Body = std::string(rest);
  }
  if (a.Body.size() > kMaxAnswer) a.Body.resize(kMaxAnswer);
  return a;
}

// ---- answers ----

base::Error apiError(const std::string& body) {
  // The message is taken from {"error": {"message": "..."}}. Any other shape, an empty message or
  // a body that is not JSON falls through to the line that quotes the trimmed body.
  if (auto node = base::ParseJSON(body); node && node->kind == base::Node::Kind::Map)
    if (const base::Node* f = node->Find("error"); f && f->kind == base::Node::Kind::Map)
      if (const base::Node* m = f->Find("message"); m && m->kind == base::Node::Kind::String && !m->text.empty())
        return base::New(m->text);
  return base::Errorf("the account API refused the request: %s", base::ascii::TrimSpace(body));
}

base::Result<base::Any> decodeResult(const opreg::Op& op, const base::Node* raw) {
  // No result is a success with an empty Any, which dispatchAccountAPI answers by printing
  // nothing.
  if (!raw || raw->IsNull()) return base::Any();
  const base::TypeDesc* type = op.Result();
  if (!type || !type->create) return base::Fail(base::Errorf("cannot read the result of %s: %w", op.Name, base::New("no result type")));
  base::Any value = base::Any::Adopt(type->create(), type);
  if (auto r = base::DecodeJSON(*raw, value.Ptr(), type); !r)
    return base::Fail(base::Errorf("cannot read the result of %s: %w", op.Name, r.error()));
  return value;
}

base::Result<base::Any> callAccountAPI(const opreg::WriteFn& out, const socketClient& client, const opreg::Op& op,
                                       const std::map<std::string, base::Any>& params, bool json) {
  auto answer = client.Do("POST", "/call", base::ToJSON(localCall{op.Name, params}));
  if (!answer) return base::Fail(answer.error());
  if (answer->Status >= 400) return base::Fail(apiError(answer->Body));
  auto node = base::ParseJSON(answer->Body);
  if (!node) return base::Fail(unreadable(node.error()));
  if (node->kind != base::Node::Kind::Map) return base::Fail(unreadable(base::New("not a JSON object")));
  // A non-empty string under "task" means the work goes on after this answer, and the result comes
  // from the task's record instead.
  const base::Node* id = node->Find("task");
  if (id && id->kind == base::Node::Kind::String && !id->text.empty()) return followTask(out, client, op, id->text, json);
  return decodeResult(op, node->Find("result"));
}

// In JSON mode the log lines go to descriptor 2, so that out carries nothing but the result.
base::Result<base::Any> followTask(const opreg::WriteFn& out, const socketClient& client, const opreg::Op& op,
                                   const std::string& id, bool json) {
  // The task's lines are shown as the administrator's command line shows
  // its own, control characters escaped: they carry what tools and workers
  // relayed, which must not drive the account's terminal.
  const opreg::Ctx shown = opreg::CLIContext(json ? opreg::FdWriter(2) : out);
  int64_t since = 0;
  for (;;) {
    auto answer = client.Do("GET", "/task/" + id + "?since=" + std::to_string(since), "");
    if (!answer) return base::Fail(answer.error());
    if (answer->Status >= 400) return base::Fail(apiError(answer->Body));
    auto node = base::ParseJSON(answer->Body);
    if (!node) return base::Fail(unreadable(node.error()));
    const base::Node* t = node->kind == base::Node::Kind::Map ? node->Find("task") : nullptr;
    if (!t || t->kind != base::Node::Kind::Map) return base::Fail(unreadable(base::New("no task in the answer")));
    // The log is printed before the state is looked at, so the last lines of a task that has just
    // ended are not lost.
    if (const base::Node* lines = t->Find("log"); lines && lines->kind == base::Node::Kind::List) {
      for (const base::Node& line : lines->items) {
        const base::Node* n = line.Find("n");
        const base::Node* level = line.Find("level");
        const base::Node* text = line.Find("text");
        std::string body = text ? text->text : "";
        if (level && level->text == "warning") shown.Warn(body);
        else shown.Log(body);
        if (n)
          if (auto v = base::ParseInt(n->text); v && *v > since) since = *v;
      }
    }
    const base::Node* state = t->Find("state");
    std::string st = state ? state->text : "";
    if (st == "done") return decodeResult(op, t->Find("result"));
    // Any state other than these two and "done" ends the loop as a failure, a missing one
    // included. There is no time limit here: a task may stay pending or running as long as it
    // needs.
    if (st != "pending" && st != "running") {
      if (const base::Node* e = t->Find("error"); e && e->kind == base::Node::Kind::Map)
        if (const base::Node* m = e->Find("message")) return base::Fail(base::New(m->text));
      return base::Fail(base::Errorf("%s failed", op.Name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// ---- the client ----

AccountDispatch dispatchAccountAPI(const opreg::WriteFn& out, const std::vector<std::string>& args,
                                   const opreg::WriteFn& lines) {
  // The empty returns leave handled false, which tells the caller that the command was not served
  // here: for root, for words that match no operation, and for operations closed to the role
  // "user".
  if (::geteuid() == 0) return {};
  auto [words, json] = stripJSON(args);
  auto match = matchOp(words);
  if (!match) return {};
  const opreg::Op& op = *match->first;
  if (!op.AllowsRole("user")) return {};
  // From here on the command is handled, and status starts at 1 so that every early return with an
  // error already carries the failing status.
  AccountDispatch d{true, 1, nullptr};
  auto params = cli::ParseCLI(op, match->second);
  if (!params) return d.err = params.error(), d;
  // An operation may have its own step that reworks the parsed parameters; it must run before
  // ParamsToMap makes the map that is sent.
  if (op.CLIInput) {
    params = op.CLIInput(*params);
    if (!params) return d.err = params.error(), d;
  }
  auto map = cli::ParamsToMap(op, *params);
  if (!map) return d.err = map.error(), d;
  auto result = callAccountAPI(lines ? lines : out, defaultSocketClient(), op, *map, json);
  if (!result) return d.err = result.error(), d;
  d.status = 0;
  if (!result->HasValue()) return d;
  base::Error e;
  if (json) e = cli::RenderJSON(out, *result);
  else if (!op.Mutates || cli::IsTextRenderer(*result)) e = cli::Render(out, *result);
  if (e) d.status = 1, d.err = e;
  return d;
}

}  // namespace kelvra::usersock
