#include "base/result.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

// A kind decided where the error arose survives every layer that adds context,
// so a retry deep up the stack still sees what the peer did.
TEST(ErrorTest, WrapKeepsKindAndStatusAndGrowsTheChain) {
  struct Case {
    Error error;
    ErrorKind kind;
    long status;
  } cases[] = {
      {Error("plain"), ErrorKind::kOther, 0},
      {Error(ErrorKind::kTimeout, "plain"), ErrorKind::kTimeout, 0},
      {Error(ErrorKind::kCanceled, "plain"), ErrorKind::kCanceled, 0},
      {Error::HTTPStatus(503, "plain"), ErrorKind::kHTTPStatus, 503},
  };
  for (const Case& c : cases) {
    Error wrapped = c.error.Wrap("inner").Wrap("outer");
    EXPECT_EQ(wrapped.message(), "outer: inner: plain");
    EXPECT_EQ(wrapped.kind(), c.kind);
    EXPECT_EQ(wrapped.status(), c.status);
  }
}

TEST(ErrorTest, StatusCarriesTheKindOfItsError) {
  Status st = Error(ErrorKind::kProtocol, "bad reply").Wrap("tools/list");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kProtocol);
  EXPECT_EQ(st.error().message(), "tools/list: bad reply");
}

}  // namespace
}  // namespace tev
