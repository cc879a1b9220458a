// Translatable texts.
//
// A `Message` names a text for the panel to translate (`Key`), carries the
// values the translation fills in (`Args`) and the English text already filled
// in (`Text`). Operations that refuse with a translatable text put `Text` into
// their Failure's message and the Message beside it.
#pragma once

#include <map>
#include <string>

#include "base/record.hpp"

namespace kelvra::opreg {

struct Message {
  std::string Key;
  std::map<std::string, std::string> Args;
  std::string Text;

  // A copy whose Args is `args`; key and text stay as they are.
  Message With(std::map<std::string, std::string> args) const;
  std::string String() const { return Text; }
};

KV_RECORD(Message,
  KV_FIELD(Key, R"(json:"key")"),
  KV_FIELD(Args, R"(json:"args,omitempty")"),
  KV_FIELD(Text, R"(json:"text")"));

// A message with no arguments.
Message New(std::string key, std::string text);

}  // namespace kelvra::opreg
