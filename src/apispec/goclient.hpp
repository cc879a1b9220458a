// The panel's generated client: three Go files of its package `agent`
// (types_gen.go, ops_gen.go, client_gen.go) made from the registry, and
// `agent client`, which writes them or checks the files on disk.
//
// The files are laid out by Go's own formatter (`gofmt`, run with the text
// on standard input), so they compare equal with what the panel commits.
// The hand-written rest of the package (Client, Wait, Mutation, mutate,
// query, queryValue, OpMeta, FieldMeta) is the panel's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/field.hpp"
#include "opreg/op.hpp"

namespace kelvra::apispec {

// File name to formatted content, or the first generation error.
base::Result<std::map<std::string, std::string>> GoClient();

// Frames a body as a file of the package and formats it.
base::Result<std::string> writeGoFile(const std::string& name, const std::string& comment, const std::string& body,
                                      std::vector<std::string> imports);
// The catalogue entry of one operation.
std::string opMeta(const opreg::Op& op, const std::vector<opreg::Field>& fields);
// Each text as a Go string literal, joined by ", ".
std::string quoteList(const std::vector<std::string>& list);
// The client method of one operation.
std::string clientMethod(const opreg::Op& op, const std::string& method, const std::string& params,
                         const std::string& result);

// `kelvctl agent client --write|--check [--dir kelvra-panel/internal/agent]`.
base::Error cmdClient(const std::vector<std::string>& words);

}  // namespace kelvra::apispec
