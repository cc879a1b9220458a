// The services behind the stream routes, and their request records.
//
// Each is implemented by the subsystem that owns the work (file transfers,
// migration uploads, terminal sessions, log following); a node may lack any
// of them. Every method gets the cancellation context of its request first.
// Implementations must be safe for concurrent use: each stream runs on its
// own connection thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/stream.hpp"

namespace kelvra::stream {

struct ShellRequest {
  std::string Account;  // empty: the node's root shell
  std::string Actor;
  int Cols = 80, Rows = 24;
};

struct LogRequest {
  std::string Source, Domain, Account, Unit, Task, Level, Grep, Since, Until;
  int Lines = 0;  // past lines to send first; 0: the service's choice
  std::string Actor;
};

struct TransferRequest {
  std::string Account;
  std::string Path;
  bool Overwrite = false;
  std::string Actor;
  std::optional<int64_t> Offset;  // present: one piece of a resumable upload
  bool Final = false;
  bool MoveStaging = false;
};

struct TransferMeta {
  std::string Name;
  int64_t Size = 0;
  std::string ContentType;
  std::string Mode;
  int64_t Offset = 0;
  bool Complete = false;
};

struct StagedUpload {
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
};

// Where bytes go (a response body) and where they come from (a request body:
// 0 at its end).
using ByteSink = std::function<base::Error(std::string_view)>;
using ByteSource = std::function<base::Result<size_t>(char*, size_t)>;

class TransferService {
 public:
  virtual ~TransferService() = default;
  // Calls `start` at most once, before the first byte goes to `sink`.
  virtual base::Error Download(const base::Context& ctx, const TransferRequest& req,
                               const std::function<void(const TransferMeta&)>& start, const ByteSink& sink) = 0;
  virtual base::Result<TransferMeta> Upload(const base::Context& ctx, const TransferRequest& req,
                                            const ByteSource& body) = 0;
  virtual base::Result<TransferMeta> UploadOffset(const base::Context& ctx, const TransferRequest& req) = 0;
};

class MigrationService {
 public:
  virtual ~MigrationService() = default;
  virtual base::Result<StagedUpload> StageUpload(const base::Context& ctx, const std::string& name,
                                                 const std::string& actor, const ByteSource& body) = 0;
};

// The stream connection of Attach and Follow reads the bytes the client sent
// behind the request head first; closing it closes the network connection.
class ShellService {
 public:
  virtual ~ShellService() = default;
  // Runs one whole session; always ends it with a status frame.
  virtual base::Error Attach(const base::Context& ctx, const ShellRequest& req, http::Stream& conn) = 0;
};

class LogService {
 public:
  virtual ~LogService() = default;
  virtual base::Error Follow(const base::Context& ctx, const LogRequest& req, http::Stream& conn) = 0;
};

}  // namespace kelvra::stream
