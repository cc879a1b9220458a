// JSON with Go's encoding/json behaviour, driven by record descriptors.
//
// Writing follows encoding/json: members in declaration order under their
// `json` tag names (the declared name when untagged; "-" skips), `omitempty`,
// `string` option, embedded records promoted, nil lists and maps as null and
// empty ones as [] and {} (a std::vector or std::map is never nil: hold it in
// a std::optional to write null), map keys sorted (string and integer keys),
// a type's `encode` hook in place of its default form, Any as its boxed value,
// an Error as its message, `<` `>` `&` escaped as \u003c
// \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 written as \ufffd,
// floats as Go writes them, []byte as base64 text, an optional indent of N
// spaces per level (MarshalIndent with prefix "").
//
// Where it differs from Go 1.19's encoding/json, on purpose: \b and \f are
// written as newer Go (1.22) writes them, not as \u0008 and \u000c; an error
// is written as its message (Go writes {}); lists and maps are never null
// unless held in an optional; a time outside the years 0..9999 is written,
// where Go's MarshalJSON fails (such times do not occur in the records).
//
// Reading parses into a Node (node.hpp) keeping the exact text of numbers, and
// decodes a Node, or a text without building one, into a typed value with
// encoding/json's rules: unknown keys ignored, keys matched exactly and then
// case-insensitively, null leaves a value as it is, numbers range-checked
// against the target width.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/node.hpp"
#include "base/record.hpp"

namespace kelvra::base {

struct JsonOptions {
  int indent = 0;          // spaces per level; 0 writes one line
  bool escape_html = true;  // write < > & as \u003c \u003e \u0026
};

// json.Marshal / json.MarshalIndent of any described value. A value JSON
// cannot hold (NaN or an infinity, a map with keys other than strings and
// integers) is written as null; TryMarshalJSON reports it instead, with Go's
// text ("json: unsupported value: NaN").
std::string MarshalJSON(Ref value, const JsonOptions& opts = {});
Result<std::string> TryMarshalJSON(Ref value, const JsonOptions& opts = {});
template <class T>
std::string ToJSON(const T& value, const JsonOptions& opts = {}) {
  return MarshalJSON(RefOf(value), opts);
}

// Writes a Node as JSON (numbers as their text, map members in order).
std::string WriteJSON(const Node& node, const JsonOptions& opts = {});

// Go's JSON string escaping of one text, with the quotes.
std::string QuoteJSON(std::string_view s, bool escape_html = true);

// Parses one JSON document. Errors carry Go's texts where callers show them
// ("unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value").
Result<Node> ParseJSON(std::string_view text);

// Decodes a Node into the value at `dst` of type `type` (see codec.hpp for
// the shared decoder); JSON rules.
Result<void> DecodeJSON(const Node& node, void* dst, const TypeDesc* type);

// Decodes a JSON text into the value at `dst` as ParseJSON and DecodeJSON
// would, with the same result and the same errors, but without building a
// tree: the text is checked whole first (a malformed one changes nothing, as
// in Go), then read straight into the value.
Result<void> DecodeJSONText(std::string_view text, void* dst, const TypeDesc* type);

// json.Unmarshal into a typed value.
template <class T>
Result<void> UnmarshalJSON(std::string_view text, T& out) {
  return DecodeJSONText(text, &out, TypeOf<T>());
}

// Encodes a value into a Node with the JSON names and omit rules (for custom
// forms and for callers that edit a document before writing it). Numbers keep
// the text MarshalJSON writes.
Node EncodeJSON(Ref value);

}  // namespace kelvra::base
