// YAML documents for the state records.
//
// Reading: `Parse` turns one document into a base::Node with libyaml's event
// parser. Scalars arrive as Kind::String; `quoted` is false only for plain
// scalars, which the shared decoder (base/codec.hpp) resolves by the target
// type. A duplicate key in a mapping is refused with the strict reader's
// message ("mapping key \"a\" already defined at line 1"). An empty document
// is a Null node, which decodes as a record of zero values.
//
// Writing: `Marshal` walks a value's descriptors and writes block YAML:
// record members in declaration order as the shared codec lists them
// (base/codec.hpp: `yaml` tag names, the lower-cased declared name when
// untagged, embedded and `inline` records promoted), `omitempty` leaving out
// false, 0, "", empty lists and maps, absent values and records whose members
// are all empty, text keys in yaml.v3's order (letters before other runes,
// runs of digits by their value), four-space indentation, durations as their
// text ("1m30s"), floats in strconv's shortest 'g' form, times as plain
// timestamps, and every text that another reader could take for a number,
// boolean (YAML 1.1's yes/no/on/off too), null or timestamp double-quoted.
// The style of other texts is the one yaml.v3 and libyaml pick: plain where
// it reads back unchanged, else single-quoted, multi-line texts in literal
// style with libyaml's chomping indicators, double-quoted
// with libyaml's escapes where nothing else holds the text, and "? key" for a
// key that spans lines. Types with a custom form (TypeDesc::encode) are
// written through it. Reading takes a duration as its text, as yaml.v3 does.
//
// Where it differs from yaml.v3 on purpose: a multi-line text that starts
// with a blank or a line break is double-quoted (yaml.v3's literal for it
// loses the leading break, or puts the content where its indentation
// indicator does not say, so it does not read back); the key "<<" is double-quoted,
// where yaml.v3 writes it plain and its own reader then takes it for a merge
// key; lists and maps are never nil (yaml.v3 writes nil ones as [] and {} too).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/node.hpp"
#include "base/record.hpp"

namespace kelvra::yaml {

// Parses the first document of `text`. Errors read "yaml: line N: <problem>".
base::Result<base::Node> Parse(std::string_view text);

// The value as a Node with the YAML names and omit rules.
base::Result<base::Node> Encode(base::Ref value);

// Writes a Node as a block YAML document ending in a line feed; an empty
// top-level map is "{}\n".
std::string Emit(const base::Node& node);

// Encode and Emit.
base::Result<std::string> Marshal(base::Ref value);
template <class T>
base::Result<std::string> ToYAML(const T& value) {
  return Marshal(base::RefOf(value));
}

// Parses `text` and decodes it into the value at `dst` (YAML rules of the
// shared decoder: unknown keys ignored, missing keys left as they are).
base::Result<void> Unmarshal(std::string_view text, void* dst, const base::TypeDesc* type);
template <class T>
base::Result<void> Unmarshal(std::string_view text, T& out) {
  return Unmarshal(text, &out, base::TypeOf<T>());
}

// Whether a value counts as empty for `omitempty`: false, 0, "", an empty
// list or map, an absent optional or pointer, or a record whose visible
// members are all empty (a custom form may say for itself).
bool IsEmpty(base::Ref value);

// Whether a text must be quoted to be read back as text by a YAML reader
// (it would resolve to null, a boolean, a number or a timestamp).
bool ResolvesToNonString(std::string_view s);

}  // namespace kelvra::yaml
