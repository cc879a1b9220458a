// Opening a foreign backup whatever its compression: zstd (through the
// system's `zstd` program), gzip (zlib) or plain tar, recognised by the first
// four bytes. The result reads the uncompressed bytes and closes everything
// it was built on when it is closed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::foreign {

// A source of bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to n bytes into buf; 0 only at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads bytes held in memory.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads through to a source owned elsewhere.
class BorrowedReader : public ByteReader {
 public:
  explicit BorrowedReader(ByteReader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  ByteReader& r_;
};

// Something to close after a stream is done with it.
using Closer = std::function<base::Error()>;

// Closes every member in order, also after one failed; the first failure.
base::Error closeAll(std::vector<Closer>& closers);

// Reads a descriptor it does not own.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd);
  base::Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_; }
  // Where the descriptor stood when the reader was made; absent when it
  // cannot seek (a pipe, a socket).
  std::optional<off_t> start() const { return start_; }

 private:
  int fd_;
  std::optional<off_t> start_;
};

inline constexpr size_t kStreamBuffer = 64 << 10;

// A buffer over another reader that can look ahead without consuming.
class BufferedInput : public ByteReader {
 public:
  BufferedInput(std::unique_ptr<ByteReader> src, size_t size = kStreamBuffer);
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Up to n bytes without consuming them; fewer only at the end.
  base::Result<std::string_view> Peek(size_t n);
  // The buffered bytes, reading more when none are; empty at the end.
  base::Result<std::string_view> Fill();
  void Consume(size_t n) { pos_ += n; consumed_ += n; }
  size_t capacity() const { return buf_.size(); }
  // A regular file's descriptor and the offset of the first byte not yet
  // consumed, so a child process can read the rest itself.
  std::optional<std::pair<int, off_t>> fileAt() const;

 private:
  std::unique_ptr<ByteReader> src_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  off_t consumed_ = 0;
  bool eof_ = false;
};

// The uncompressed bytes of a backup and what they are read from.
class BackupStream : public ByteReader {
 public:
  BackupStream(std::unique_ptr<ByteReader> reader, Closer close);
  ~BackupStream() override;
  BackupStream(const BackupStream&) = delete;
  BackupStream& operator=(const BackupStream&) = delete;
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Closes once; later calls give nil.
  base::Error Close();

 private:
  std::unique_ptr<ByteReader> reader_;
  Closer close_;
};

// Opens the file read-only; "not_found" on "file" when it cannot be.
base::Result<std::unique_ptr<BackupStream>> openBackupStream(const std::string& path);
// The same over an already opened descriptor, which the stream closes.
base::Result<std::unique_ptr<BackupStream>> openBackupFd(int fd, std::string_view displayName);
// Recognises the compression of `input`; `displayName` is used in messages
// only. On failure the closers are left to the caller.
base::Result<std::unique_ptr<BackupStream>> openBackupReader(std::unique_ptr<ByteReader> input,
                                                             std::string_view displayName,
                                                             std::vector<Closer> closers);
// gzip members read from `in`, which outlives the reader; the first
// member's header is checked here and its fault returned (zlib's text).
base::Result<std::unique_ptr<ByteReader>> gzipReader(ByteReader& in);
// Decompresses `input` through "zstd -dc".
base::Result<std::unique_ptr<BackupStream>> zstdReader(std::unique_ptr<BufferedInput> input,
                                                       std::vector<Closer> closers);

}  // namespace kelvra::foreign
