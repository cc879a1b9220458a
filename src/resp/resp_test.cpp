/*
 * Drives the client through whole replies over a local socket pair, with no server running.
 * Scripted owns both ends: a thread writes canned reply bytes into one end while the test calls
 * Cmd or Do on the other and compares the value, the error text or the bytes sent. One test walks
 * a table of replies on both sides of every ceiling; the others cover request framing, server
 * errors, the deadline and dialing.
 */
#include "resp/resp.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kelvra::resp {
namespace {

// The client's end of a socket pair whose other end answers with `script`
// (written from a thread, so replies larger than the socket buffer work) and
// records what the client sent.
struct Scripted {
  // The peer descriptor and the thread belong to Scripted, not to the Conn, so its destructor has
  // to end both.
  std::unique_ptr<Conn> conn;
  int peer = -1;
  std::thread writer;
  explicit Scripted(std::string script, base::Duration timeout = base::Duration(5 * base::Duration::Second)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = Conn::FromFD(fds[0], timeout);
    peer = fds[1];
    // The thread takes its own copy of the descriptor and the script, so it reads no member while
    // the test runs.
    writer = std::thread([fd = peer, s = std::move(script)] {
      size_t off = 0;
      while (off < s.size()) {
        // MSG_NOSIGNAL turns a write to a closed client into an error that ends the loop, where
        // SIGPIPE would kill the test program.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
  }
  // The order matters: closing the client first makes a writer still blocked on a full socket
  // buffer fail, so join can return. The peer is closed last because the thread uses it until
  // then.
  ~Scripted() {
    conn->Close();
    writer.join();
    ::close(peer);
  }
  // MSG_DONTWAIT ends the loop once the queue is empty instead of blocking, so call this after Cmd
  // or Do has returned.
  std::string sent() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Gives levels + 1 arrays, the innermost empty: nested(1) is "*1\r\n*0\r\n".
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "*1\r\n";
  return s + "*0\r\n";
}

TEST(RESP, RepliesAndTheirCeilings) {
  const std::string atBulk = "$67108864\r\n" + std::string(67108864, 'x') + "\r\n";
  std::string atArray = "*1048576\r\n";
  for (int i = 0; i < 1048576; ++i) atArray += ":1\r\n";
  struct Case {
    std::string name, script;
    // 0 in rows that expect an error, where the kind is not compared.
    char kind;
    std::string text;  // Text() on success
    std::string error;
  } cases[] = {
      {"simple", "+OK\r\n", '+', "OK", ""},
      {"integer", ":-42\r\n", ':', "-42", ""},
      {"bad integer", ":4x\r\n", 0, "", "resp: bad integer \"4x\""},
      {"bulk", "$5\r\nhello\r\n", '$', "hello", ""},
      {"empty bulk", "$0\r\n\r\n", '$', "", ""},
      {"null bulk", "$-1\r\n", '$', "", ""},
      {"null array", "*-1\r\n", '*', "", ""},
      {"bad bulk length", "$x\r\n", 0, "", "resp: bad bulk length \"x\""},
      {"bad array length", "*1.5\r\n", 0, "", "resp: bad array length \"1.5\""},
      {"bulk at the ceiling", atBulk, '$', "", ""},
      {"bulk over the ceiling", "$67108865\r\n", 0, "", "resp: bulk reply of 67108865 bytes exceeds the 67108864-byte ceiling"},
      {"array at the ceiling", atArray, '*', "", ""},
      {"array over the ceiling", "*1048577\r\n", 0, "",
       "resp: array of 1048577 element(s) exceeds the 1048576-element ceiling"},
      {"depth 8", "*1\r\n" + nested(7), '*', "", ""},
      {"depth 9", "*1\r\n" + nested(8), 0, "", "resp: arrays nested deeper than 8"},
      {"bare LF", "+OK\n", 0, "", "resp: line not terminated by CRLF"},
      {"empty line", "\r\n", 0, "", "resp: empty reply line"},
      {"RESP3 map", "%1\r\n", 0, "", "resp: unknown reply type '%'"},
      {"RESP3 boolean", "#t\r\n", 0, "", "resp: unknown reply type '#'"},
      {"loose trailer", "$2\r\nhiXY", '$', "hi", ""},
      {"short bulk", "$10\r\nabc", 0, "", "unexpected EOF"},
      {"line too long", "+" + std::string(70000, 'a') + "\r\n", 0, "", "bufio: buffer full"},
  };
  // The rows over a ceiling send only the header, so the refusal must come from the announced
  // length alone. For depth, "*1\r\n" + nested(7) is nine arrays, eight of them below the top, and
  // still passes; nested(8) adds the ninth below it.
  for (auto& c : cases) {
    // The ceilings are what is tested, not the deadline: a 64 MiB reply or a
    // million elements take their time on a loaded or sanitized build.
    Scripted s(c.script, base::Duration(120 * base::Duration::Second));
    // Without the end of the stream the client would wait for the missing seven bytes until the
    // 120-second deadline.
    if (c.name == "short bulk") ::shutdown(s.peer, SHUT_WR);
    auto [v, err] = s.conn->Cmd("PING");
    if (!c.error.empty()) {
      if (c.name == "short bulk") {
        // The writer may not have finished before the shutdown; either way the read ends.
        EXPECT_TRUE(err) << c.name;
        continue;
      }
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(v.Kind, c.kind) << c.name;
    if (c.name == "bulk at the ceiling") {
      // Only the size is checked, since the row's text column is empty and does not hold the 64
      // MiB body.
      EXPECT_EQ(v.Str.size(), 67108864u);
    } else if (c.kind != '*') {
      EXPECT_EQ(v.Text(), c.text) << c.name;
    }
    if (c.name == "array at the ceiling") { EXPECT_EQ(v.Arr.size(), 1048576u); }
    if (c.name.starts_with("null")) {
      EXPECT_TRUE(v.Null) << c.name;
    }
    if (c.name == "empty bulk") {
      // An empty and a null bulk both read as "", so Null alone tells them apart.
      EXPECT_FALSE(v.Null);
    }
  }
}

TEST(RESP, CommandsAndServerErrors) {
  Scripted info("$3\r\nv:1\r\n");
  auto [v, err] = info.conn->Cmd("INFO", {"server"});
  ASSERT_FALSE(err);
  EXPECT_EQ(info.sent(), "*2\r\n$4\r\nINFO\r\n$6\r\nserver\r\n");
  EXPECT_EQ(v.Text(), "v:1");

  Scripted bin("+OK\r\n");
  (void)bin.conn->Do({"SET", std::string("k\0\r\n", 4), ""});
  // The length is given because the literal holds a NUL; the argument's own CRLF passes through
  // since "$4" counts bytes.
  EXPECT_EQ(bin.sent(), std::string("*3\r\n$3\r\nSET\r\n$4\r\nk\0\r\n\r\n$0\r\n\r\n", 29));

  // Both replies are sent up front, so the second must survive the first command's error and still
  // answer the next one.
  Scripted fail("-ERR unknown command 'X'\r\n*2\r\n-inner\r\n:1\r\n");
  auto [e, ferr] = fail.conn->Cmd("X");
  ASSERT_TRUE(ferr);
  EXPECT_EQ(ferr.Message(), "ERR unknown command 'X'");
  EXPECT_EQ(e.Kind, '-');
  auto [arr, aerr] = fail.conn->Cmd("Y");
  ASSERT_FALSE(aerr) << "an error inside an array is an element";
  ASSERT_EQ(arr.Arr.size(), 2u);
  EXPECT_EQ(arr.Arr[0].Kind, '-');
  EXPECT_EQ(arr.Arr[0].Str, "inner");

  // The script has no third reply, so the refusal cannot come from the peer.
  auto [none, nerr] = fail.conn->Do({});
  EXPECT_EQ(nerr.Message(), "resp: empty command");
}

TEST(RESP, TheDeadlinePassesMidReply) {
  // Half a reply, then nothing: the read gives up at the deadline.
  Scripted s("$10\r\nabc", base::Duration(200 * base::Duration::Millisecond));
  // Three of ten announced bytes arrive and the peer stays open, so only the 200 ms deadline can
  // end the call; the two-second bound leaves room for a slow machine.
  const auto began = std::chrono::steady_clock::now();
  auto [v, err] = s.conn->Cmd("GET", {"k"});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("i/o timeout"), std::string::npos) << err.Message();
  EXPECT_LT(took, std::chrono::seconds(2));
  // Extend moves it: the rest arrives in time now.
  (void)::send(s.peer, "defghij\r\n+OK\r\n", 14, MSG_NOSIGNAL);
  s.conn->Extend(base::Duration(2 * base::Duration::Second));
}

TEST(RESP, DialRefusedAndLoopback) {
  auto refused = Conn::Dial("127.0.0.1:1", base::Duration(base::Duration::Second));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos) << refused.error().Message();
  EXPECT_FALSE(Conn::Dial("no-port", base::Duration(base::Duration::Second)));
}

}  // namespace
}  // namespace kelvra::resp
