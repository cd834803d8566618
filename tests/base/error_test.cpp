#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/result.hpp"
#include "tests/base/error_printer.hpp"

namespace {

using base::Error;

const Error ErrGone = base::NewError("gone");

// A typed error with a code, like an API error, optionally wrapping a cause.
class CodeError : public base::ErrorNode {
 public:
  CodeError(int code, std::string text, Error cause = Error())
      : code_(code), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override {
    return cause_ ? text_ + ": " + cause_.Message() : text_;
  }
  Error Unwrap() const override { return cause_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
  Error cause_;
};

class OtherError : public base::ErrorNode {
 public:
  std::string Message() const override { return "other"; }
};

TEST(Error, EmptyErrorMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(e.Unwrap().ok());
  EXPECT_EQ(e, Error());
  EXPECT_EQ(e.node(), nullptr);
  EXPECT_EQ(e.As<CodeError>(), nullptr);
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(e.Is(ErrGone));
  EXPECT_FALSE(ErrGone.Is(Error()));
}

TEST(Error, WrapChainsBuildTheFullMessage) {
  Error inner = base::Wrap("read frame", ErrGone);
  Error mid = base::Wrap("serve connection", inner);
  Error outer = base::WrapText("decode response: ", mid, " body=<html>");

  EXPECT_EQ(inner.Message(), "read frame: gone");
  EXPECT_EQ(mid.Message(), "serve connection: read frame: gone");
  EXPECT_EQ(outer.Message(), "decode response: serve connection: read frame: gone body=<html>");
  EXPECT_FALSE(outer.ok());

  // Unwrap walks back the chain one link at a time.
  EXPECT_EQ(outer.Unwrap(), mid);
  EXPECT_EQ(mid.Unwrap(), inner);
  EXPECT_EQ(inner.Unwrap(), ErrGone);
  EXPECT_TRUE(ErrGone.Unwrap().ok());
}

TEST(Error, IsComparesByIdentityThroughWraps) {
  Error sameText = base::NewError("gone");
  Error chain = ErrGone;
  for (int i = 0; i < 5; i++) chain = (i % 2) ? base::Wrap("step", chain) : base::WrapText("[", chain, "]");

  EXPECT_TRUE(chain.Is(ErrGone));
  EXPECT_TRUE(ErrGone.Is(ErrGone));
  EXPECT_EQ(chain.Message(), "[step: [step: [gone]]]");
  // The same text is a different error.
  EXPECT_FALSE(chain.Is(sameText));
  EXPECT_FALSE(sameText.Is(ErrGone));
  EXPECT_NE(sameText, ErrGone);
  // An intermediate link is reachable too, but not the other way round.
  Error link = base::Wrap("step", ErrGone);
  EXPECT_TRUE(base::Wrap("outer", link).Is(link));
  EXPECT_FALSE(ErrGone.Is(link));
  // Copies keep identity.
  Error copy = ErrGone;
  EXPECT_EQ(copy, ErrGone);
  EXPECT_TRUE(base::Wrap("x", copy).Is(ErrGone));
}

TEST(Error, AsFindsTypedErrorsThroughWraps) {
  Error api = base::MakeError<CodeError>(401, "invalid access token");
  Error wrapped = base::Wrap("get session", base::WrapText("refresh: ", api, " (retrying)"));

  const CodeError* found = wrapped.As<CodeError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 401);
  EXPECT_EQ(wrapped.Message(), "get session: refresh: invalid access token (retrying)");
  EXPECT_EQ(wrapped.As<OtherError>(), nullptr);
  EXPECT_EQ(base::Wrap("x", ErrGone).As<CodeError>(), nullptr);
}

TEST(Error, AsReturnsTheOutermostMatchAndIsSeesPastTypedLinks) {
  // A typed error that itself wraps a fixed error: both stay reachable.
  Error inner = base::MakeError<CodeError>(500, "server", ErrGone);
  Error outer = base::Wrap("call", base::MakeError<CodeError>(409, "conflict", base::Wrap("retry", inner)));

  ASSERT_NE(outer.As<CodeError>(), nullptr);
  EXPECT_EQ(outer.As<CodeError>()->code(), 409);
  ASSERT_NE(inner.As<CodeError>(), nullptr);
  EXPECT_EQ(inner.As<CodeError>()->code(), 500);
  EXPECT_TRUE(outer.Is(ErrGone));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(outer.Message(), "call: conflict: retry: server: gone");
}

TEST(Error, WrapOfAnEmptyCauseKeepsThePhrase) {
  Error e = base::Wrap("phrase", Error());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.Message(), "phrase: ");
  EXPECT_TRUE(e.Unwrap().ok());
  EXPECT_FALSE(e.Is(ErrGone));
}

TEST(Result, CarriesAValueOrAnErrorWithAnEmptyValue) {
  base::Result<std::string> good = std::string("value");
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);
  EXPECT_TRUE(good.error().ok());

  base::Result<std::vector<int>> bad = base::Wrap("load", ErrGone);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrGone));
  EXPECT_TRUE(bad.value().empty());

  base::Result<int> zero = base::NewError("x");
  EXPECT_EQ(zero.value(), 0);

  // Moving the value out of an rvalue result.
  std::string moved = base::Result<std::string>(std::string("m")).value();
  EXPECT_EQ(moved, "m");
}

}  // namespace
