// URLs as they may be written in log lines and error texts: user
// information, which may carry a password or a key, never appears there.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::net {

// url with the user information of its authority (everything before the
// last "@" between "://" and the next "/", "?" or "#") written as "***".
// Works on any text, so a URL that does not parse is redacted all the same;
// text without user information comes back unchanged.
std::string redacted_url(std::string_view url);

}  // namespace kestrel::net
