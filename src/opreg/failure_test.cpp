/*
 * Pins down how failures, translatable messages and missing-parameter errors look to a caller. The
 * tests build an error or message, in places wrap it with %w, then find the typed value again and
 * compare its parts or its JSON text. A pointer from base::As borrows from the error chain, so an
 * error holding the value has to stay alive while it is used.
 */
#include "opreg/failure.hpp"

#include <gtest/gtest.h>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/missing.hpp"

namespace kelvra::opreg {
namespace {

TEST(Failure, IsFoundAmongWrappedErrors) {
  base::Error f = Fail("invalid_parameter", "account", "invalid account name \"X\"");
  EXPECT_EQ(f.Message(), "invalid account name \"X\"");
  base::Error wrapped = base::Errorf("add account: %w", f);
  const Failure* got = base::As<Failure>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, "invalid_parameter");
  EXPECT_EQ(got->Field, "account");
  // Both lookups must give the same object, not a copy.
  EXPECT_EQ(base::AsShared<Failure>(wrapped).get(), got);
  EXPECT_EQ(base::Sprintf("%T", f), "*opreg.Failure");
}

TEST(Failure, JSONForms) {
  base::Error bare = Fail("node_busy", "", "busy <now> & later");
  EXPECT_EQ(base::ToJSON(*base::As<Failure>(bare)),
            R"({"code":"node_busy","message":"busy \u003cnow\u003e \u0026 later"})");

  Message m = New("task.stop.neverStarted", "task t-1 never started").With({{"id", "t-1"}});
  base::Error translated = Fail("conflict", "id", m);
  const Failure* f = base::As<Failure>(translated);
  EXPECT_EQ(f->Message, "task t-1 never started");
  EXPECT_EQ(base::ToJSON(*f),
            R"({"code":"conflict","message":"task t-1 never started","field":"id",)"
            R"("message_msg":{"key":"task.stop.neverStarted","args":{"id":"t-1"},"text":"task t-1 never started"}})");
}

TEST(Message, WithReplacesArgsOnly) {
  Message m = New("adv.detail.measureFailed", "measuring failed");
  EXPECT_EQ(base::ToJSON(m), R"({"key":"adv.detail.measureFailed","text":"measuring failed"})");
  Message n = m.With({{"op", "x"}});
  // With works on a copy, so m keeps its empty args.
  EXPECT_TRUE(m.Args.empty());
  EXPECT_EQ(n.Key, m.Key);
  EXPECT_EQ(n.String(), "measuring failed");
  EXPECT_EQ(n.Args.at("op"), "x");
}

TEST(MissingError, MessageAndCode) {
  Field plain{.Name = "account"};
  Field custom{.Name = "domain", .RequiredMsg = "name the website with --domain"};
  base::Error a = Missing(plain), b = Missing(custom);
  EXPECT_EQ(a.Message(), "account is required");
  EXPECT_EQ(b.Message(), "name the website with --domain");
  // The wrapper is a temporary, but a still holds the value m points to.
  const MissingError* m = base::As<MissingError>(base::Errorf("bind: %w", a));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), "parameter_required");
  EXPECT_EQ(m->field().Name, "account");
  // A missing parameter has an error type of its own, so a search for Failure must not find it.
  EXPECT_EQ(base::As<Failure>(a), nullptr);
}

}  // namespace
}  // namespace kelvra::opreg
