/*
 * Cuts a UTF-16 command line into items in one forward pass, and checks text for unpaired
 * surrogates. The program name has its own loop without escapes; the argument loop goes on from
 * the index where it stopped, so their order matters. Splitting does not check the encoding, so
 * callers do that separately.
 */
#include "cmdline.hpp"

#include <cstdint>

namespace ces {

namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBackslash = u'\\';

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line, std::size_t max_items) {
  std::vector<std::u16string> items;
  if (line.empty() || max_items == 0) return items;

  std::size_t i = 0;
  const std::size_t n = line.size();

  // Program name: no escapes at all.
  {
    std::u16string name;
    bool in_quotes = false;
    for (; i < n; ++i) {
      char16_t c = line[i];
      if (c == kQuote) {
        in_quotes = !in_quotes;
      } else if (is_blank(c) && !in_quotes) {
        // A line that starts with a blank therefore gives an empty program name, not a skipped
        // one.
        break;
      } else {
        name.push_back(c);
      }
    }
    items.push_back(std::move(name));
  }

  while (items.size() < max_items) {
    while (i < n && is_blank(line[i])) ++i;
    // Trailing blanks add no item, while a quoted empty argument "" does.
    if (i >= n) break;

    std::u16string arg;
    bool in_quotes = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == kBackslash) {
        std::size_t run = 0;
        while (i < n && line[i] == kBackslash) {
          ++run;
          ++i;
        }
        if (i < n && line[i] == kQuote) {
          // Three backslashes and a quote give one backslash and a literal quote; two give one
          // backslash, and the quote then toggles quoting.
          arg.append(run / 2, kBackslash);
          if (run % 2 == 1) {
            arg.push_back(kQuote);
            ++i;
          }
          // An even run leaves the quote to be handled as a quote.
        } else {
          arg.append(run, kBackslash);
        }
      } else if (c == kQuote) {
        // Quoting stays on after the pair.
        if (in_quotes && i + 1 < n && line[i + 1] == kQuote) {
          arg.push_back(kQuote);
          i += 2;
        } else {
          in_quotes = !in_quotes;
          ++i;
        }
      } else if (is_blank(c) && !in_quotes) {
        break;
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    items.push_back(std::move(arg));
  }
  return items;
}

bool is_valid_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which would otherwise be rejected as unpaired.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace ces
