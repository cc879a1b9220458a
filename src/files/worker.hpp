// The file worker: every file access in an account's home runs in a one-shot
// child started as the account's own user (`su -s /bin/sh -l <user> -c "exec
// kelvctl files-worker"`), so the kernel's permission checks, the quota and
// the account's cage apply exactly as to the account's own logins. The root
// side builds one request, writes it as one JSON line on the worker's
// standard input and reads one JSON answer line back, followed for a
// download by the file's raw bytes.
//
// The worker serves the mode "download" so far: the file is opened beneath
// the home by openat2(RESOLVE_BENEATH|RESOLVE_NO_MAGICLINKS), so neither
// ".." nor a symbolic link reaches outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"

namespace kelvra::files {

struct fileRequest {
  std::string Mode;
  std::string Account;
  std::string Home;
  bool RequireCage = false;
  std::string Path;
};
KV_RECORD(fileRequest, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Home, R"(json:"home")"), KV_FIELD(RequireCage, R"(json:"require_cage")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"));

struct fileResponse {
  std::optional<opreg::Failure> Error;
  bool Caged = false;
  std::string Path;
  int64_t Size = 0;
  std::string Mode;
  base::Time ModTime;
  std::string ContentType;
};
KV_RECORD(fileResponse, KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Caged, R"(json:"caged")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(Size, R"(json:"size,omitempty")"),
          KV_FIELD(Mode, R"(json:"mode,omitempty")"), KV_FIELD(ModTime, R"(json:"mtime")"),
          KV_FIELD(ContentType, R"(json:"content_type,omitempty")"));

// The account the operation acts on (the caller's own for an account user)
// and a request for it: root required; a suspended account refused with
// account_suspended; RequireCage when the node isolates accounts.
struct FilesTarget {
  state::Account account;
  fileRequest request;
};
base::Result<FilesTarget> filesRequestFor(const opreg::Ctx& ctx, std::string_view account, std::string_view mode,
                                          std::string_view path, bool move);

// Takes the raw bytes after the answer line; an error stops the transfer.
using StreamSink = std::function<base::Error(std::string_view)>;
// Given a successful answer: where its following bytes go (an empty
// function drops them), or an error.
using StreamConsumer = std::function<base::Result<StreamSink>(const fileResponse&)>;

// Runs one worker for the request as the account's user and relays its
// answer (a failure it answered comes back as that failure).
base::Result<fileResponse> runFileWorker(const opreg::Ctx* ctx, const state::Account& account,
                                         const fileRequest& req, const StreamConsumer& consume);

// The worker side: the built-in word `files-worker`. Refuses to run as root.
base::Error RunFilesWorker(int in, int out, int err);
// Reads one request from `in`, answers on `out`.
base::Error serveFilesWorker(int in, int out, int err);

// The program path the worker is started from: this executable, else
// /usr/bin/kelvctl.
std::string workerProgram();

}  // namespace kelvra::files
