// Tar members of a backup stream, read with libarchive's read API (tar and
// empty formats only, the stream as its source). libarchive is opened on
// first use, like everywhere else in the program.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "foreign/stream.hpp"

namespace kelvra::foreign {

struct TarHeader {
  enum class Kind { Regular, Directory, Symlink, Other };
  std::string name;
  Kind kind = Kind::Other;
  uint32_t type = 0;        // the member's file-type bits (S_IFIFO, ...)
  uint32_t mode = 0;        // permission, set-id and sticky bits
  std::string link;         // a symbolic link's text
  bool hardlink = false;    // a link to an earlier member, whatever its type
  std::optional<timespec> mtime;
  int64_t size = 0;
};

class TarReader : public ByteReader {
 public:
  ~TarReader() override;
  // Reads the tar members of `stream`, which outlives the reader.
  static base::Result<std::unique_ptr<TarReader>> open(ByteReader& stream);
  // The next member's header; false at the end of the archive.
  base::Result<bool> Next(TarHeader& h);
  // The current member's body.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // The current member's body as the stretches it holds: each its bytes and
  // where in the member they stand (a sparse member's holes lie between
  // them, and may follow the last); false at its end. Not mixed with Read
  // on one member.
  base::Result<bool> Block(const char*& data, size_t& n, int64_t& offset);

 private:
  struct State;
  explicit TarReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvra::foreign
