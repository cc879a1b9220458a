// A JSON state file the node keeps (a registry, a trust record): a missing
// file reads as none, one that does not decode is an error naming the file
// and what to do about it; a write replaces the file whole.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"

namespace kelvra::base {

// Decodes the file at path into `out`: true when it was there, false (out
// untouched) when it is missing; an undecodable file is the error
// "<path> is unreadable (<cause>); <remedy>".
template <class T>
Result<bool> ReadJSONFile(const std::string& path, T& out, std::string_view remedy) {
  auto text = ReadFile(path);
  if (!text) {
    if (ErrnoOf(text.error()) == ENOENT) return false;
    return Fail(text.error());
  }
  if (auto r = UnmarshalJSON(*text, out); !r)
    return Fail(Errorf("%s is unreadable (%v); %s", path, r.error(), remedy));
  return true;
}

// Replaces the file at path with the JSON text of `value` (TryMarshalJSON
// with `opts`, and a line break after it), written as WriteFileAtomic writes
// with `how`. The text is built in a buffer sized from the file it replaces,
// as a state file is rewritten at about the size it had. A value JSON cannot
// hold is TryMarshalJSON's error, and nothing is written.
Result<void> WriteJSONFile(const std::string& path, Ref value, const JsonOptions& opts, mode_t mode,
                           const AtomicWrite& how = {});

}  // namespace kelvra::base
