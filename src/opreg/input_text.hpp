// The text a command-line input hook takes from the terminal: standard input
// or a named file, for operations whose parameter is a whole document (a
// message, a configuration drop-in). The file is read as
// homedoor::ReadNamed reads it: a regular file within `cap`, no link in a
// home followed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::opreg {

struct InputText {
  std::string_view what;       // "message": named in the standard-input failure
  std::string_view field;      // the parameter the text fills
  std::string_view fileField;  // the parameter naming the file
  std::string_view usage;      // the failure text of an empty input
  int64_t cap = 16 << 20;      // the most a named file may hold
};

// Standard input read to its end when `file` is empty or "-", else the named
// file whole; the text untrimmed. Failures: malformed_request on `field`,
// "cannot read the <what> from stdin: %v"; not_found on `fileField` with the
// read error's text; parameter_required on `field` with `usage` when the
// text is empty or only white space.
base::Result<std::string> ReadInputText(const std::string& file, const InputText& spec);

}  // namespace kelvra::opreg
