#pragma once
// Inflating deflate data (zlib) as it arrives: gzip, zlib or raw framing, the
// output bounded by the caller's buffer on every call. A gzip file may hold
// several members one after another; the inflater stops at the end of each
// and the caller decides whether another follows (`NextMember`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::base {

// The CRC-32 of gzip and zlib's crc32() of data, continuing from crc (0 at
// the start); with carry-less multiplication where the processor has it.
uint32_t Crc32(uint32_t crc, std::string_view data);

class Inflater {
 public:
  enum class Framing { Gzip, Zlib, Raw };

  // What one call did. `err` carries zlib's message for damaged data (the
  // output produced before the damage is still counted in `produced`).
  struct Step {
    size_t used = 0;      // input bytes consumed
    size_t produced = 0;  // output bytes written
    bool ended = false;   // the member (or stream) ended whole
    Error err;
    // Neither input used nor output made: more input is needed.
    bool Stalled() const { return used == 0 && produced == 0 && !ended && !err; }
  };

  explicit Inflater(Framing framing = Framing::Gzip);
  ~Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;

  // Whether zlib could be set up; every call fails when it could not.
  bool Ok() const;

  // The input the next calls read; it is not copied and must outlive its use.
  void SetInput(std::string_view in);
  // The input not used yet.
  std::string_view Pending() const { return pending_; }

  // Inflates pending input into out[0, n), stopping at the end of a member.
  Step Inflate(char* out, size_t n);
  // Reads the first member's gzip header from the pending input without
  // producing output; HeaderDone() tells when it is whole.
  Step InflateHeader();
  bool HeaderDone() const;
  // After a member ended: the next one starts with the pending input.
  void NextMember();

 private:
  struct State;
  std::unique_ptr<State> z_;
  std::string_view pending_;
  Step run(char* out, size_t n, bool headerOnly);
};

}  // namespace kelvra::base
