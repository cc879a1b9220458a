// A result record that is one list: it encodes and decodes as that list
// alone (a JSON array), while its own type keeps a Text method for the
// command line.
//
//   struct DomainList {
//     std::vector<DomainView> Views;
//     std::string Text() const;
//   };
//   KV_LIST_RECORD(DomainList, Views)
#pragma once

#include "base/json.hpp"
#include "base/record.hpp"

#define KV_LIST_RECORD(Type, member)                                                                            \
  template <class kv_self = Type> /* instantiated where used, as KV_RECORD's */                               \
  [[maybe_unused]] const ::kelvra::base::TypeDesc* kelvra_describe(const Type*) {                               \
    static const ::kelvra::base::TypeDesc kv_desc = [] {                                                        \
      auto t = ::kelvra::base::RecordType<kv_self>(#Type, {KV_FIELD(member, "json:\"" #member "\"")});          \
      t.encode = [](const void* p, ::kelvra::base::Format) {                                                    \
        return ::kelvra::base::EncodeJSON(::kelvra::base::RefOf(static_cast<const kv_self*>(p)->member));       \
      };                                                                                                        \
      t.decode = [](void* p, const ::kelvra::base::Node& n, ::kelvra::base::Format) {                           \
        return ::kelvra::base::DecodeJSON(n, &static_cast<kv_self*>(p)->member,                                 \
                                          ::kelvra::base::TypeOf<decltype(std::declval<kv_self>().member)>());  \
      };                                                                                                        \
      return t;                                                                                                 \
    }();                                                                                                        \
    return &kv_desc;                                                                                            \
  }
