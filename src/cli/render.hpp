// Printing an operation's result on the command line.
//
// `Render` prints text: a result with a `Text()` member (TextRenderer)
// prints that text and a line break; other records print as aligned
// "name:  value" lines, lists of records as a table with an upper-case
// header, other lists one element per line, and anything else in its
// default text form (Go's %v). `RenderJSON` prints the result as JSON
// indented by two spaces with a final line break. A result with an
// `ExitCode()` member (ExitCoder) chooses the process's exit status.
// Stateless; each call writes to the writer it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::cli {

base::Error Render(const opreg::WriteFn& out, const base::Any& result);
base::Error RenderJSON(const opreg::WriteFn& out, const base::Any& result);

// Whether the result renders itself as text.
bool IsTextRenderer(const base::Any& result);
// The exit status the result reports, when it reports one.
std::optional<int> ResultExitCode(const base::Any& result);

// The column names of a record type's public members and their member
// indexes, in declaration order: the JSON name, or the lower-cased declared
// name when that is empty or "-".
std::pair<std::vector<std::string>, std::vector<size_t>> jsonNames(const base::TypeDesc* record);

}  // namespace kelvra::cli
