// Summaries of oversized frames: describe_large_envelope on arbitrary bytes,
// describe_large_payload on parsed values with arbitrary type and topic text.
// A summary is one printable line of valid UTF-8 whatever the input.
//
// Input: the first line is the type text, the rest the frame.
#include "check.hpp"

#include "payload_summary.hpp"
#include "text.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace {

bool printable_line(std::string_view s) {
  if (!kestrel::text::valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // C1 controls (U+0080..U+009F) and the line and paragraph separators.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
    if (b == 0xE2 && s.substr(i, 3) == "\u2028") return false;
    if (b == 0xE2 && s.substr(i, 3) == "\u2029") return false;
  }
  return true;
}

void check_summary(std::string_view summary, std::string_view input) {
  FUZZ_CHECK(printable_line(summary), "summary not one printable line for %zu input bytes: %.*s", input.size(),
             static_cast<int>(summary.size()), summary.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz_bytes(data, size);

  std::string envelope = kestrel::describe_large_envelope(in);
  FUZZ_CHECK(envelope.empty() || envelope.starts_with(" | type="), "%s", envelope.c_str());
  check_summary(envelope, in);

  std::size_t nl = in.find('\n');
  std::optional<std::string> type;
  std::string_view frame = in;
  if (nl != std::string_view::npos) {
    type.emplace(in.substr(0, nl));
    frame = in.substr(nl + 1);
  }
  boost::json::parse_options opts;
  opts.max_depth = 200;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(frame, ec, {}, opts);
  if (ec) return 0;

  std::uint64_t len = kestrel::serialized_len(v);
  FUZZ_CHECK(len == boost::json::serialize(v).size(), "serialized_len %llu", static_cast<unsigned long long>(len));

  // The type text doubles as the topic: both are shown, neither may break the line.
  std::string summary = kestrel::describe_large_payload(type, type, v);
  FUZZ_CHECK(!summary.empty(), "empty summary");
  FUZZ_CHECK(summary.starts_with("type="), "%s", summary.c_str());
  check_summary(summary, in);
  return 0;
}
