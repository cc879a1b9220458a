// The tool manifest `tools.v1.json`: every registered operation as a tool
// with its flags, roles and an input schema of its parameter fields, from
// which the panel builds the catalogue it may offer an assistant. `agent
// manifest` writes it or checks that the file is byte for byte what the
// registry gives now.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::apispec {

struct ManifestProp {
  std::string Type, Description;
  std::vector<std::string> Enum;
  std::string Default;
  bool Secret = false;
};
KV_RECORD(ManifestProp, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Description, R"(json:"description,omitempty")"),
          KV_FIELD(Enum, R"(json:"enum,omitempty")"), KV_FIELD(Default, R"(json:"default,omitempty")"),
          KV_FIELD(Secret, R"(json:"secret,omitempty")"));

struct ManifestSchema {
  std::string Type = "object";
  std::map<std::string, ManifestProp> Properties;
  std::vector<std::string> Required;
};
KV_RECORD(ManifestSchema, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Properties, R"(json:"properties")"),
          KV_FIELD(Required, R"(json:"required,omitempty")"));

struct Tool {
  std::string Name, Group, Summary, CLI, Method, Path;
  bool Mutates = false, Destructive = false, Billable = false, ReturnsSecret = false, Exposed = false;
  std::vector<std::string> Roles;
  bool Deprecated = false;
  ManifestSchema Input;
};
KV_RECORD(Tool, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Group, R"(json:"group")"),
          KV_FIELD(Summary, R"(json:"summary")"), KV_FIELD(CLI, R"(json:"cli,omitempty")"),
          KV_FIELD(Method, R"(json:"method")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Mutates, R"(json:"mutates")"), KV_FIELD(Destructive, R"(json:"destructive")"),
          KV_FIELD(Billable, R"(json:"billable")"), KV_FIELD(ReturnsSecret, R"(json:"returns_secret")"),
          KV_FIELD(Exposed, R"(json:"ai_exposed")"), KV_FIELD(Roles, R"(json:"rbac")"),
          KV_FIELD(Deprecated, R"(json:"deprecated,omitempty")"), KV_FIELD(Input, R"(json:"input_schema")"));

struct Manifest {
  std::string Version = "1";
  std::vector<Tool> Tools;
};
KV_RECORD(Manifest, KV_FIELD(Version, R"(json:"version")"), KV_FIELD(Tools, R"(json:"tools")"));

// Version "1" and one tool per registered operation, in name order.
Manifest BuildManifest();
// The file's bytes: indented JSON (two spaces, property keys sorted, the
// HTML characters and U+2028/U+2029 escaped) and a final line feed.
base::Result<std::string> EncodeManifest(const Manifest& m);
// Encodes and writes the file in place (mode 0644).
base::Error WriteManifest(const std::string& path, const Manifest& m);

// `kelvctl agent manifest --write|--check [--dir docs/api]`; --check wins.
base::Error cmdManifest(const std::vector<std::string>& words);

}  // namespace kelvra::apispec
