// The breaking-change check: what a caller of the frozen document would
// find missing or refused in the current one. Additive changes (a new
// operation, a new optional field, a new enumeration value, a field that
// stops being required) give no finding. Summaries, descriptions, tags,
// responses, result schemas, the extension and where a field travels are
// never compared.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apispec/spec.hpp"

namespace kelvra::apispec {

// One operation of a document, keyed by its operationId.
struct opEntry {
  std::string route;  // "METHOD /path"
  Op op;
};

// What the check compares of one input field.
struct fieldShape {
  std::string Type;
  bool Required = false;
  std::vector<std::string> Enum;
};

std::map<std::string, opEntry> opsByID(const Spec& s);
// The input fields of an entry: parameters, then body properties (which
// replace a parameter of the same name).
std::map<std::string, fieldShape> fields(const opEntry& e);
std::vector<std::string> breakingFields(const std::string& id, const std::map<std::string, fieldShape>& old_fields,
                                        const std::map<std::string, fieldShape>& new_fields);
// Every finding, sorted by operation id; empty when compatible.
std::vector<std::string> Breaking(const Spec& frozen, const Spec& current);

}  // namespace kelvra::apispec
