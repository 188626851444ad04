// Small text helpers shared by the drivers: UTF-8 checks, Unicode white-space
// trimming, and the quoted form used for paths in messages.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::text {

bool valid_utf8(std::string_view s);

// Removes Unicode White_Space from both ends (s must be valid UTF-8).
std::string_view trim(std::string_view s);

// Between double quotes; '"' and '\' escaped, control characters as \t, \n,
// \r, \0 or \u{..}, bytes that are not valid UTF-8 as \xNN.
std::string quoted(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace kestrel::text
