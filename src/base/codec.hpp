// The descriptor walk shared by the JSON and YAML codecs.
//
// `CodecFields` lists a record's members as a document sees them: names from
// the `json` or `yaml` tag, embedded records promoted with Go's dominance
// rules (the shallower name wins; equal depth keeps a lone tagged name, else
// drops them all), private and "-" members left out. Lists are computed once
// per record and format and cached (guarded by an internal mutex).
//
// `Decode` turns a Node into a typed value:
//   JSON (encoding/json): unknown keys ignored; a key matches a member exactly,
//     else case-insensitively; null leaves a value unchanged and sets an
//     optional, pointer, Any, list or map to absent/empty; numbers into
//     integers must be integral literals within the width ("1.0" is refused);
//     the `string` option reads a quoted number or bool. The first error is
//     returned, Go's texts: `json: cannot unmarshal string into Go struct field
//     Outer.name of type int64`; decoding carries on past it as Go does.
//   YAML (yaml.v3): names from the `yaml` tag, an untagged public member under
//     its lower-cased declared name, `inline` promotes like an embedded record;
//     exact key match only; plain scalars resolved by the target (null forms
//     "~" "null" "Null" "NULL" and empty; bools true/True/TRUE/false/...; ints
//     decimal, 0x, 0o, 0b; floats also into ints, truncated); a quoted scalar
//     is only ever a string. All errors are collected as yaml.v3 does:
//     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `83` into int32".
// Both: a type's own `decode` hook replaces the default (not called for null);
// an Any receives a generic value: std::map<std::string, Any>,
// std::vector<Any>, std::string, bool, double (JSON numbers; YAML ints are
// int64_t, floats double).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/node.hpp"
#include "base/record.hpp"

namespace kelvra::base {

struct CodecField {
  std::string name;                    // key in the document
  std::vector<const FieldDesc*> path;  // from the outer record down to the member
  const TypeDesc* type = nullptr;      // the member's type
  bool omitempty = false;
  bool as_string = false;  // JSON `string` option on a bool, number or string (or optional of one)
  bool flow = false;       // YAML `flow` option
  std::string json_key;    // JSON: the name already quoted, with the colon ("name":)
};

// The members of `record` for format `f`, in declaration order.
const std::vector<CodecField>& CodecFields(const TypeDesc* record, Format f);

// The member inside `record`; nullptr when an embedded optional or pointer on
// the way is absent.
const void* FieldPtr(const CodecField& field, const void* record);
// Like FieldPtr, creating absent embedded optionals or pointers on the way.
void* FieldPtrMake(const CodecField& field, void* record);

// Decodes `node` into the value at `dst` of type `type`.
Result<void> Decode(const Node& node, void* dst, const TypeDesc* type, Format f);

// Go's omitempty test: false, 0, "", empty list or map, absent optional,
// pointer, error or Any; a record only through its `is_empty` hook.
bool IsEmptyValue(const void* v, const TypeDesc* t);

// Standard base64 with padding (Go's base64.StdEncoding): []byte in JSON, !!binary in YAML.
std::string Base64(std::string_view in);
Result<std::string> Base64Decode(std::string_view in);

// Base64url without padding (RFC 4648 section 5, Go's base64.RawURLEncoding),
// and its strict decoding: only that alphabet, no "=" and nothing else.
std::string Base64URL(std::string_view in);
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace kelvra::base
