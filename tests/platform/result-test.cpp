/*
 * Checks the error type and the two carriers that transport it. Factories are matched with codes
 * and predicates first, then errors are passed through Result and Status to see that code and
 * message arrive intact.
 */
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using platform::Error;
using platform::ErrorCode;

// Each factory gives its own code, and exactly one predicate holds.
TEST(ErrorTest, FactoriesSetTheCodeThatOnePredicateReports) {
  struct Case {
    Error error;
    ErrorCode code;
  };
  const Case cases[] = {
      {platform::NotFound("a"), ErrorCode::kNotFound},
      {platform::Corruption("b"), ErrorCode::kCorruption},
      {platform::Unavailable("c"), ErrorCode::kUnavailable},
      {platform::IOError("d"), ErrorCode::kIOError},
      {platform::InvalidArgument("e"), ErrorCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(c.error.code, c.code);
    // The order must follow the numeric values of ErrorCode, because the loop below compares each
    // index with the code. For Unavailable only holds[2] may be true, so kUnavailable has to be 2;
    // reordering the enum means reordering this list.
    const std::array<bool, 5> holds{c.error.IsNotFound(), c.error.IsCorruption(),
                                    c.error.IsUnavailable(), c.error.IsIOError(),
                                    c.error.IsInvalidArgument()};
    for (size_t i = 0; i < holds.size(); ++i)
      EXPECT_EQ(holds[i], i == static_cast<size_t>(c.code)) << "predicate " << i;
  }
}

// The code and the text travel unchanged through Result and Status.
TEST(ErrorTest, ResultAndStatusCarryCodeAndText) {
  platform::Result<std::string> missing = platform::NotFound("parent block 7 not found");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message, "parent block 7 not found");

  // The same kind of Error converts to a Status, which has no value to carry; a
  // default-constructed one means success, as checked below.
  platform::Status damaged = platform::Corruption("unexpected EOF");
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().IsCorruption());
  EXPECT_EQ(damaged.error().message, "unexpected EOF");

  EXPECT_TRUE(platform::Status{}.ok());
  platform::Result<std::string> found = std::string("x");
  EXPECT_TRUE(found.ok());
}

}  // namespace
