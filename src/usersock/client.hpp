// The account socket's client side: a caller that is not root and runs the
// words of an operation open to the role "user" is served through
// /run/kelvra/user.sock instead of running the operation itself. The call is
// posted, a mutation's task is followed (its log printed as it grows, every
// 500 ms), and the typed result is printed as the command line would.
//
// Stateless: one call and at most one follow loop per process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/node.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "opreg/op.hpp"

namespace kelvra::usersock {

struct AccountDispatch {
  bool handled = false;
  int status = 0;
  base::Error err;
};

// The client as the program entry calls it first of all, with the words
// after the program name. out takes the result; lines, when given, the
// task's log lines of text mode (out otherwise).
AccountDispatch dispatchAccountAPI(const opreg::WriteFn& out, const std::vector<std::string>& args,
                                   const opreg::WriteFn& lines = {});

// The words without "--json"/"-json", and whether one was there.
std::pair<std::vector<std::string>, bool> stripJSON(const std::vector<std::string>& words);
// The operation of the longest command form among the first three words,
// with the words after it.
std::optional<std::pair<const opreg::Op*, std::vector<std::string>>> matchOp(const std::vector<std::string>& words);

// An HTTP/1.1 client whose every connection dials one unix socket.
struct socketClient {
  std::string Path;  // the default: /run/kelvra/user.sock
  struct Answer {
    int Status = 0;
    std::string Body;  // at most 8 MiB
  };
  // One request on a fresh connection; a transport failure is
  // accountAPIUnreachable.
  base::Result<Answer> Do(const std::string& method, const std::string& target, const std::string& body) const;
};
socketClient defaultSocketClient();

// Posts the call; follows a task; the decoded result or none.
base::Result<base::Any> callAccountAPI(const opreg::WriteFn& out, const socketClient& client, const opreg::Op& op,
                                       const std::map<std::string, base::Any>& params, bool json);
base::Result<base::Any> followTask(const opreg::WriteFn& out, const socketClient& client, const opreg::Op& op,
                                   const std::string& id, bool json);
// The operation's result from raw JSON; none for empty, blank or null.
base::Result<base::Any> decodeResult(const opreg::Op& op, const base::Node* raw);
base::Error apiError(const std::string& body);
base::Error accountAPIUnreachable(const std::string& path, const base::Error& cause);

}  // namespace kelvra::usersock
