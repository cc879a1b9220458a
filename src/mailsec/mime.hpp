// Taking a spooled report mail apart: MIME parts, transfer encodings, gzip
// and zip. Lenient by design: report senders get MIME wrong in every way, so
// nothing here fails; what cannot be read is left out. Only a missing
// libarchive (zip parts) is told to the caller, as the reason no document came.
//
// Every input is bounded: 32 MiB of a message or part body, 64 MiB of one
// decompressed document, and 64 MiB of decompressed output for one whole
// message, so that a message of many small compressed parts or entries cannot
// expand without end. Parts and entries beyond the message's budget are not
// opened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::mailsec {

inline constexpr size_t kMaxMessageBytes = 32u << 20;
inline constexpr size_t kMaxDocumentBytes = 64u << 20;
inline constexpr size_t kMaxExpandedBytes = 64u << 20;

// The decompressed bytes one message may still produce.
struct ExpandBudget {
  size_t left = kMaxExpandedBytes;
  base::Error unreadable;  // set when a zip part met no libarchive
};

// The report documents of one message: every part body decompressed, or the
// whole message when its parts give none. `unreadable` (when given) receives
// the error of a zip part that could not be opened for want of libarchive.
std::vector<std::string> Documents(std::string_view message, base::Error* unreadable = nullptr);

// The part bodies of a message, decoded from their transfer encodings; empty
// when the header block does not read.
std::vector<std::string> mailParts(std::string_view message);

// Base64 (with or without padding, blanks ignored) when `encoding` says so;
// otherwise, or when it does not decode, the bytes unchanged.
std::string decodeTransfer(std::string_view encoding, std::string bytes);

// The documents in one part body: a gzip stream, the entries of a zip
// archive, or the body itself when it looks like XML or JSON.
std::vector<std::string> decompress(std::string_view bytes, ExpandBudget& budget);

// Past blanks and byte-order marks, whether the text starts with "{" or "[".
bool looksLikeJSON(std::string_view text);

// The text past leading blanks (space, tab, CR, LF) and byte-order marks.
std::string_view skipLeadingBlanks(std::string_view text);

}  // namespace kelvra::mailsec
