// A JSON state file the node keeps (a registry, a trust record): a missing
// file reads as none, one that does not decode is an error naming the file
// and what to do about it.
#pragma once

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

}  // namespace kelvra::base
