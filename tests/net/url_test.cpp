#include "net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tev {
namespace {

TEST(URLCredentialsTest, NamesWhatOfTheUserInformationIsSecret) {
  struct Case {
    const char* url;
    std::vector<std::string> want;
  } cases[] = {
      {"http://user:password@host/x", {"user:password", "password"}},
      {"https://tok-1234@host", {"tok-1234"}},
      {"http://user:p%40ss@host:8080/q", {"user:p%40ss", "p%40ss", "p@ss"}},
      {"https://us@er:p@w@tev:1/q?x=@", {"us@er:p@w", "p@w"}},
      {"http://:secret@tev", {":secret", "secret"}},
      {"http://host/path", {}},
      {"http://tev?mail=a@b", {}},
      {"http://tev/a@b", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(URLCredentials(c.url), c.want);
  }
}

TEST(URLCredentialsTest, AURLWithoutItsCredentialsHoldsNoneOfThem) {
  for (const char* url : {"http://user:password@host/x?y=1", "https://us@er:p@w@tev:1/q?x=@"}) {
    SCOPED_TRACE(url);
    const std::string shown = WithoutUserInfo(url);
    for (const std::string& secret : URLCredentials(url)) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tev
