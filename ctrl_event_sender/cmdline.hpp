// Splitting of a Windows command line into the program name and arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ces {

// Splits a command line the way Windows C programs do. Element 0 is the
// program name: it ends at the first space or tab outside double quotes,
// quotes only toggle quoting and backslashes are literal. The arguments
// follow the usual rules: spaces and tabs outside quotes separate, quotes
// group and are removed, a run of backslashes before a quote is halved
// and an odd run makes the quote literal, backslashes before anything else
// are literal, and inside quotes "" stands for one quote. At most
// max_items elements are produced; the rest of the line is not read.
// An empty command line gives an empty vector.
std::vector<std::u16string> split_command_line(std::u16string_view line, std::size_t max_items = SIZE_MAX);

// True when the text holds no unpaired surrogate.
bool is_valid_utf16(std::u16string_view text);

}  // namespace ces
