// The API description files: `openapi.yaml` (the document of the current registry) and
// `openapi.v1.yaml` (the frozen /v1 contract), and `agent spec`, which
// writes both or checks the registry against the frozen one.
//
// A spec file is two comment lines and then the YAML of the document:
// record members in declared order, map keys sorted, four-space indentation,
// every scalar that another reader would not take back as the same text
// quoted. Reading ignores unknown keys and the comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apispec/spec.hpp"
#include "base/error.hpp"

namespace kelvra::apispec {

// The two comment lines that open a spec file.
extern const std::string_view kSpecHeader;

// The bytes of a spec file for the document.
base::Result<std::string> Marshal(const Spec& s);
// Marshals and writes the file (created 0644 or truncated; a plain write).
base::Error Write(const std::string& path, const Spec& s);
// Reads a spec file: a read error as it is, a YAML error as "<path>: <cause>".
base::Result<Spec> Read(const std::string& path);

// `kelvctl agent spec --write|--check [--dir docs/api]`.
base::Error cmdSpec(const std::vector<std::string>& words);

// The flags of the three generator commands: --write, --check and --dir.
struct genFlags {
  bool write = false, check = false;
  std::string dir;
};
struct genUsage {
  const char *write, *check, *dir, *dir_help;
};
// Parses them the mixed way on a flag set of that name; words that are no
// flags are ignored. A flag error has been printed with the flag list.
base::Result<genFlags> parseGenFlags(const std::string& name, const genUsage& usage,
                                     const std::vector<std::string>& words);

// The usage text shared by `agent spec` and `agent manifest`.
extern const std::string_view kSpecUsage;

// Writes `data` to `path` in place: created with `mode` or truncated.
base::Error writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// `name` inside `dir`.
std::string joinPath(const std::string& dir, std::string_view name);

}  // namespace kelvra::apispec
