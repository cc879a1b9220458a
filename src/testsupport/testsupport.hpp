// Shared helpers for unit tests.
#pragma once

#include <sys/types.h>

#include <source_location>
#include <string>

namespace kelvra::testing {

// A fresh temporary directory, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Roots the paths module in a fresh temporary directory for the life of the
// object, and restores the previous root afterwards.
class ScopedRoot {
 public:
  ScopedRoot();
  ~ScopedRoot();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
};

// The build directory (for tests that run built binaries), from
// KELVRA_BUILD_DIR; falls back to the current directory.
std::string BuildDir();

// Writes a whole file, creating parent directories.
void WriteFile(const std::string& path, const std::string& content);
// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);
// Reads a whole file the test expects to be there: one that cannot be read
// fails the case at the caller's line with the path and why, and reads as
// empty, so the suite goes on instead of crashing (must_read.cpp).
std::string MustRead(const std::string& path, std::source_location at = std::source_location::current());

// How a connection the server gave up on ends for its client, once the
// client reads (at most 5 s per read) everything still to be had: "reset",
// "end", or the error's text.
std::string HowItEnds(int fd);

// Whether the server ended the connection (an end or a reset waits, behind
// whatever data it sent, which is read and dropped); false while it is open
// and quiet.
bool EndedByServer(int fd);

// Waits until every thread of process `pid` (0: this one; the calling
// thread left out) sleeps, twice in a row a few milliseconds apart, so that
// none is left between a step and its bookkeeping by a loaded machine: a
// server that settled has taken what came to it. False past ten seconds and
// more of looking (or when the process is gone).
bool ThreadsAsleep(pid_t pid = 0);

}  // namespace kelvra::testing
