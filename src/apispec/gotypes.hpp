// Type shapes of the generated panel client: the node's parameter and
// result records as record types of `types_gen.go`.
//
// One `goGen` serves one generation: it collects the record types met in
// the results, in the order first met, and gives each a unique name (first
// come keeps the plain name, then the owning module's prefix, then an
// accumulating counter). Records met while the collected ones are written
// are written in the same pass.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "opreg/field.hpp"

namespace kelvra::apispec {

class goGen {
 public:
  // The type expression of a node-side type; collects its records.
  std::string typeName(const base::TypeDesc* t, const std::string& hint);
  // The unique name of a record type, collecting it when new.
  std::string registerStruct(const base::TypeDesc* t, const std::string& hint);
  // Every collected record, with those met while writing.
  std::string renderCollected();
  // The parameter record of an operation ("<method>Params"), kept in
  // `params`; empty when the operation has no fields.
  std::string paramsStruct(const std::string& method, const std::vector<opreg::Field>& fields);

  std::set<std::string> imports;              // of types_gen.go: only "time"
  std::map<std::string, std::string> params;  // method name to its parameter record's text

 private:
  std::map<const base::TypeDesc*, std::string> names_;
  std::map<std::string, const base::TypeDesc*> owners_;
  std::vector<const base::TypeDesc*> collected_;
};

// The comment line of a parameter field ("// doc; one of: a, b; default a;
// SECRET: never log this value"), or empty.
std::string fieldDoc(const opreg::Field& f);
// "bool", "int" or "string".
std::string goScalar(const opreg::Field& f);

}  // namespace kelvra::apispec
