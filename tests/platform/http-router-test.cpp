/*
 * Pins down which handler a request path finds and how one value is read from a query string.
 * Routing is tested by lookup alone: functors are registered under patterns, Find returns a
 * pointer to the match or null, and the pattern is read back out of the stored functor, so no
 * coroutine runs. The query cases call QueryValue directly and share nothing with the router.
 */
#include "platform/http-router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "platform/url.hpp"

namespace {

// A handler that only names its pattern, so a lookup shows which one matched.
struct Named {
  std::string name;
  boost::asio::awaitable<void> operator()(const platform::HttpRequest&,
                                          platform::HttpResponse& response) const {
    response.Body = name;
    co_return;
  }
};

// Only a pattern ending in a slash covers what lies below it. So /api/v1/peersx passes by both
// peers patterns and falls to /api/v1/, while /api/v1 lacks that slash and falls to /api/.
TEST(HttpRouter, ExactPatternsBeatSubtreesAndTheLongestSubtreeWins) {
  platform::HttpRouter router;
  for (std::string pattern : {"/api/", "/api/v1/peers/", "/api/v1/peers", "/head", "/api/v1/"}) {
    router.Handle(pattern, Named{pattern});
  }
  struct Case {
    std::string path;
    std::string pattern;  // empty: no match
  };
  const std::vector<Case> cases = {
      {"/head", "/head"},
      {"/head/", ""},
      {"/headx", ""},
      {"/", ""},
      {"", ""},
      {"/api/v1/peers", "/api/v1/peers"},
      {"/api/v1/peers/", "/api/v1/peers/"},
      {"/api/v1/peers/10.0.0.7/extra", "/api/v1/peers/"},
      {"/api/v1/peersx", "/api/v1/"},
      {"/api/v1", "/api/"},
      {"/api", ""},
  };
  for (const auto& c : cases) {
    const platform::HttpHandler* handler = router.Find(c.path);
    if (c.pattern.empty()) {
      EXPECT_EQ(handler, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(handler, nullptr) << c.path;
    EXPECT_EQ(handler->target<Named>()->name, c.pattern) << c.path;
  }
}

TEST(HttpRouter, ARootSubtreeCatchesEveryPath) {
  platform::HttpRouter router;
  router.Handle("/", Named{"/"});
  router.Handle("/head", Named{"/head"});
  EXPECT_EQ(router.Find("/anything/at/all")->target<Named>()->name, "/");
  EXPECT_EQ(router.Find("/head")->target<Named>()->name, "/head");
}

// A pair with a bad escape is passed over, so %zz yields to the later 4. A missing name and a name
// without a value both give the empty string.
TEST(HttpQuery, FirstValueIsPercentDecoded) {
  struct Case {
    std::string query;
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"confirmation=3", "confirmation", "3"},
      {"a=1&confirmation=%2D1+x&confirmation=9", "confirmation", "-1 x"},
      {"confirmation", "confirmation", ""},
      {"other=1", "confirmation", ""},
      {"confirmation=%zz&confirmation=4", "confirmation", "4"},
      {"own%65r=5", "owner", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::QueryValue(c.query, c.name), c.value) << c.query;
}

}  // namespace
