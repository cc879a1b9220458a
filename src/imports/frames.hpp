// The frame stream the assembled DirectAdmin source's remote script prints,
// and its conversion into a tar stream on the fly.
//
// A frame is a name line, a length line and exactly that many bytes:
//
//   backup/user.conf\n
//   42\n
//   <42 bytes>
//
// A negative length marks a member the source does not have; no bytes
// follow it. Empty name lines between frames are skipped, and text after the
// last line feed is ignored. A name line is at most 4096 bytes and a length
// line at most 64, so a hostile source cannot make the node buffer a line
// without end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "foreign/stream.hpp"

namespace kelvra::imports {

class sshStream;

inline constexpr size_t kFrameNameMax = 4096;
inline constexpr size_t kFrameLengthMax = 64;

// A tar stream written with libarchive (pax restricted) to a sink.
class tarWriter {
 public:
  using Sink = std::function<base::Error(const char* data, size_t n)>;
  static base::Result<std::unique_ptr<tarWriter>> open(Sink sink);
  ~tarWriter();
  // A regular file of `size` bytes, mode 0600; its bytes follow by Write.
  base::Error Header(const std::string& name, int64_t size);
  base::Error Write(const char* data, size_t n);
  // The end-of-archive blocks.
  base::Error Close();
  // Nothing more reaches the sink, not even what is buffered: the stream
  // stays without its end.
  void Abandon();

 private:
  struct State;
  explicit tarWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The frames of `stream` as tar members; the names the source lacks.
base::Result<std::vector<std::string>> readFrames(foreign::ByteReader& stream, tarWriter& tar);

// The frames of the remote command's output as a tar stream, written by a
// thread of its own as the reader reads. A failure of the frames or of the
// remote command (ssh's or the script's non-zero exit) ends the stream with
// that error in place of the end-of-archive blocks, so a stream cut short
// never reads as a shorter archive. Closing the stream early stops the
// writer and the remote command.
std::unique_ptr<foreign::BackupStream> framesAsTar(std::unique_ptr<sshStream> stream);
// The same over any reader (its close is `close`), for streams of frames that
// do not come from ssh.
std::unique_ptr<foreign::BackupStream> framesAsTar(std::unique_ptr<foreign::ByteReader> stream,
                                                   std::function<base::Error()> close);

}  // namespace kelvra::imports
