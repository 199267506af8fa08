/*
 * Tests that wrapping twice joins every message while Code still finds the innermost code, and
 * that a plain Error has no code. Also tests that Result carries either a value or an Error made
 * by Fail or Wrap.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Error, WrapJoinsTextsAndKeepsTheCodeOfTheCause) {
  Error inner("pkcs11: 0xA4: CKR_PIN_LOCKED", 0xA4);
  Error outer = Error::Wrap("failed to open session", Error::Wrap("login failed", inner));
  EXPECT_EQ(outer.Message(), "failed to open session: login failed: pkcs11: 0xA4: CKR_PIN_LOCKED");
  ASSERT_TRUE(outer.Code());
  EXPECT_EQ(*outer.Code(), 0xA4);
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "login failed: pkcs11: 0xA4: CKR_PIN_LOCKED");
  EXPECT_FALSE(Error("plain").Code());
  EXPECT_TRUE(outer.Contains("CKR_PIN_LOCKED"));
}

TEST(Error, ResultCarriesEitherSide) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("no card inserted", 7);
    return 42;
  };
  EXPECT_EQ(*f(true), 42);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no card inserted");
  EXPECT_EQ(r.error().Code(), 7);
  // Wrap yields std::unexpected<Error>, which converts to any Result, here Result<void> even
  // though the error came from a Result<int>.
  Result<void> v = Wrap("outer", r.error());
  EXPECT_EQ(v.error().Message(), "outer: no card inserted");
}

}  // namespace
}  // namespace orvane
