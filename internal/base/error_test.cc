/*
 * Checks the error chain and Result as callers use them: texts, codes, causes and the conversions
 * that let a function return either a value or an error. The errors are built with ErrnoError and
 * Errorf, so the tests also fix the exact message format.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/result.h"

namespace corvane::base {
namespace {

TEST(ErrorTest, DefaultIsSuccessAndPrintsNil) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Message(), "<nil>");
  EXPECT_EQ(err.code(), Code::kOk);
}

TEST(ErrorTest, ErrorfWrapsTheFirstErrorArgumentAndKeepsItsCode) {
  Error cause = ErrnoError(ENOENT, "open", "/x/agent.json");
  EXPECT_EQ(cause.Message(), "open /x/agent.json: no such file or directory");
  Error wrapped = Errorf("llegint {}: {}", "/x/agent.json", cause);
  EXPECT_EQ(wrapped.Message(),
            "llegint /x/agent.json: open /x/agent.json: no such file or directory");
  // No code was given to Errorf, so the wrapper takes the cause's kNotFound.
  EXPECT_TRUE(wrapped.Is(Code::kNotFound));
  EXPECT_EQ(wrapped.Cause().Message(), cause.Message());
  EXPECT_EQ(wrapped.Root().Message(), cause.Message());

  Error outer = Errorf(Code::kUnavailable, "capa: {}", wrapped);
  EXPECT_EQ(outer.code(), Code::kUnavailable);
  // The chain is kUnavailable, then kNotFound twice; the match comes from the second node.
  EXPECT_TRUE(outer.Is(Code::kNotFound)) << "Is walks the whole chain";
  EXPECT_FALSE(outer.Is(Code::kPermissionDenied));
}

TEST(ErrorTest, ErrorfWithoutErrorArgumentHasNoCause) {
  Error err = Errorf("cap endpoint {}", 3);
  EXPECT_EQ(err.Message(), "cap endpoint 3");
  EXPECT_TRUE(err.Cause().ok());
  EXPECT_EQ(err.code(), Code::kUnknown);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error("malament", Code::kInternal);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "malament");
  EXPECT_EQ(bad.value_or(7), 7);

  // A literal is a char array, not a std::string, so Result has to convert it to its value type.
  Result<std::string> from_literal = "text";
  EXPECT_EQ(*from_literal, "text");
}

}  // namespace
}  // namespace corvane::base
