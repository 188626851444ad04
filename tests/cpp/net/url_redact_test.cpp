/*
 * Checks that a URL can be shown with its user information hidden and everything else unchanged.
 */
#include "drivers/net/url_redact.hpp"

#include <gtest/gtest.h>

// The authority runs from "://" to the first "/" or "?". An "@" after that belongs to the path or
// query and hides nothing.
TEST(RedactedUrl, UserInformationBecomesStars) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"ws://user:KEY@host/ws/engines/events", "ws://***@host/ws/engines/events"},
      {"wss://KEY@host:443", "wss://***@host:443"},
      {"ws://a@b:KEY@host/p", "ws://***@host/p"},  // the last "@" ends it
      {"ws://:@host/", "ws://***@host/"},
      {"ws://user%40x:K%2FY@[::1]:80/?q", "ws://***@[::1]:80/?q"},
      {"ws://KEY@[::1/x", "ws://***@[::1/x"},  // does not parse as a URI
      {"ws://host/users/@me?to=a@b#c@d", "ws://host/users/@me?to=a@b#c@d"},
      {"ws://host?x@y", "ws://host?x@y"},
      {"ws://host", "ws://host"},
      {"user:KEY@host", "user:KEY@host"},  // no "://": no authority
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrel::net::redacted_url(c.url), c.shown) << c.url;
}
