/*
 * Checks the three forms of Error: a default one with no failure, message or source, one from New
 * that records its caller, and one from Plain that carries text only.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace {

// New's default arguments are evaluated at this call, so the recorded function is makeOne and not
// the test body.
errors::Error makeOne() { return errors::New("boom"); }

TEST(Errors, NoErrorByDefault) {
  errors::Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Source().has_value());
}

TEST(Errors, NewRecordsWhereItWasMade) {
  errors::Error e = makeOne();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "boom");
  ASSERT_TRUE(e.Source().has_value());
  EXPECT_EQ(e.Source()->func, "makeOne");
  EXPECT_EQ(e.Source()->file, "pkg/errors/errors_test.cc");
  EXPECT_EQ(e.Source()->line, 7);
}

TEST(Errors, PlainCarriesOnlyItsMessage) {
  errors::Error e = errors::Plain("socket closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "socket closed");
  EXPECT_FALSE(e.Source().has_value());
}

}  // namespace
