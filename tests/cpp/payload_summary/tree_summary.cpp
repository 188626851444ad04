#include "tree_summary.hpp"

#include "payload_summary.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace kestrel::tree_summary {
namespace {

namespace json = boost::json;

// Nesting accepted when re-parsing a frame or JSON text held in a string.
// Well above any real frame; low enough that the reader's recursion stays
// within a small thread stack.
constexpr std::size_t kMaxParseDepth = 1000;
// Segments on the hot path, "(json)" steps included.
constexpr int kMaxWalkDepth = 8;
// Characters kept in a sample before the ellipsis.
constexpr std::size_t kSampleChars = 160;

// Next scalar value of `s` from `i`, advancing `i`. A byte that does not
// start a well-formed UTF-8 sequence reads as U+FFFD and is skipped alone.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  char32_t cp = utf8::kReplacement;
  std::size_t len = utf8::decode(s, i, cp);
  i += len ? len : 1;
  return cp;
}

// Characters that would break or garble a log line when written raw.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// Appends `cp` as UTF-8; control characters become a \uXXXX escape so the
// summary stays one printable line.
void put_scalar(std::string& out, char32_t cp) {
  if (is_control(cp)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    out += buf;
  } else {
    utf8::append(out, cp);
  }
}

// A text taken from the frame (type, topic, key), written as it is except
// for control characters and malformed UTF-8.
void put_text(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_scalar(s, i);
    if (cp < 0x80 && !is_control(cp))
      out += static_cast<char>(cp);
    else
      put_scalar(out, cp);
  }
}

// White-space runs folded to one space, ends trimmed, cut to 160 characters
// with an ellipsis when longer.
std::string sample_text(std::string_view raw) {
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  bool cut = false;
  for (std::size_t i = 0; i < raw.size();) {
    char32_t cp = next_scalar(raw, i);
    if (utf8::is_white_space(cp)) {
      pending_space = kept > 0;
      continue;
    }
    std::size_t need = pending_space ? 2 : 1;
    if (kept + need > kSampleChars) {
      // The folded text goes on past the limit: keep a space that still
      // fits as the 160th character.
      if (pending_space && kept < kSampleChars) put_scalar(out, U' ');
      cut = true;
      break;
    }
    if (pending_space) put_scalar(out, U' ');
    put_scalar(out, cp);
    kept += need;
    pending_space = false;
  }
  if (cut) put_scalar(out, 0x2026);
  return out;
}

std::string leaf_sample(const json::value& v) {
  if (const json::string* s = v.if_string()) return sample_text(*s);
  std::string raw;
  try {
    raw = json::serialize(v);
  } catch (...) {
    raw.clear();
  }
  return sample_text(raw);
}

// One JSON document, white space around it allowed. The result lives in
// `sp` (returned, never assigned, so it is not copied to another storage).
json::value parse_document(std::string_view text, json::storage_ptr sp, boost::system::error_code& ec) {
  json::parse_options opts;
  opts.max_depth = kMaxParseDepth;
  return json::parse(text, ec, std::move(sp), opts);
}

}  // namespace

detail::HotPath walk_hot_path(const json::value& value, std::uint64_t size, int depth, std::vector<std::string>& path) {
  // Values parsed out of strings; a deque keeps references stable.
  json::monotonic_resource mr;
  std::deque<json::value> parsed;

  const json::value* cur = &value;
  std::uint64_t cur_size = size;
  while (depth < kMaxWalkDepth) {
    const json::value* next = nullptr;
    std::uint64_t next_size = 0;
    if (const json::object* o = cur->if_object(); o && !o->empty()) {
      const json::key_value_pair* best = nullptr;
      for (const auto& kv : *o) {
        std::uint64_t n = serialized_len(kv.value());
        if (!best || n > next_size) best = &kv, next_size = n;
      }
      if (static_cast<double>(cur_size) * 0.5 > static_cast<double>(next_size)) break;
      path.emplace_back(best->key());
      next = &best->value();
    } else if (const json::array* a = cur->if_array(); a && !a->empty()) {
      std::size_t best = 0;
      for (std::size_t k = 0; k < a->size(); ++k) {
        std::uint64_t n = serialized_len((*a)[k]);
        if (k == 0 || n > next_size) best = k, next_size = n;
      }
      if (static_cast<double>(cur_size) * 0.5 > static_cast<double>(next_size)) break;
      path.push_back("[" + std::to_string(best) + "]");
      next = &(*a)[best];
    } else if (const json::string* s = cur->if_string()) {
      boost::system::error_code ec;
      json::value inner = parse_document(*s, &mr, ec);
      if (ec || !(inner.is_object() || inner.is_array())) break;
      parsed.push_back(std::move(inner));
      next = &parsed.back();
      next_size = serialized_len(*next);
      path.emplace_back("(json)");
    } else {
      break;
    }
    cur = next;
    cur_size = next_size;
    ++depth;
  }
  return {cur_size, leaf_sample(*cur)};
}

namespace {

std::string summarize_payload_keys(const json::value& payload) {
  switch (payload.kind()) {
    case json::kind::null:
      return "<null>";
    case json::kind::bool_:
      return "<bool>";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "<number>";
    case json::kind::string:
      return "<string>";
    case json::kind::array:
      return "<array of " + std::to_string(payload.get_array().size()) + " items>";
    case json::kind::object:
      break;
  }
  const json::object& o = payload.get_object();
  if (o.empty()) return "<empty object>";

  std::vector<std::pair<std::string_view, std::uint64_t>> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.emplace_back(kv.key(), serialized_len(kv.value()));
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;  // byte-wise, a prefix first
  });

  std::string out;
  std::size_t shown = std::min<std::size_t>(members.size(), 5);
  for (std::size_t k = 0; k < shown; ++k) {
    if (k) out += ", ";
    put_text(out, members[k].first);
    out += '=';
    out += format_bytes(members[k].second);
  }
  if (members.size() > 5) out += ", (+" + std::to_string(members.size() - 5) + " more)";
  return out;
}

std::string payload_type_of(const json::value& payload) {
  if (const json::object* o = payload.if_object()) {
    for (const char* name : {"result_type", "request_type", "event_type"}) {
      const json::value* v = o->if_contains(name);
      if (v && v->is_string()) {
        std::string out;
        put_text(out, v->get_string());
        return out;
      }
    }
  }
  return "<unknown>";
}

std::string join_path(const std::vector<std::string>& path) {
  if (path.empty()) return "<root>";
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k && !path[k].starts_with('[')) out += '.';
    put_text(out, path[k]);
  }
  return out;
}

}  // namespace

std::string describe_large_payload(const std::optional<std::string>& type, const std::optional<std::string>& topic,
                                   const boost::json::value& payload) {
  try {
    std::vector<std::string> path;
    detail::HotPath hot = walk_hot_path(payload, serialized_len(payload), 0, path);

    std::string out = "type=";
    if (type)
      put_text(out, *type);
    else
      out += "<unknown>";
    out += ", payload_type=";
    out += payload_type_of(payload);
    out += ", topic=";
    if (topic)
      put_text(out, *topic);
    else
      out += "<none>";
    out += ", fields=[";
    out += summarize_payload_keys(payload);
    out += "], biggest=";
    out += join_path(path);
    out += " (";
    out += format_bytes(hot.size);
    out += "), sample=";
    out += hot.sample;
    return out;
  } catch (...) {
    return "";
  }
}

std::string describe_large_envelope(std::string_view text) {
  try {
    json::monotonic_resource mr;
    boost::system::error_code ec;
    json::value doc = parse_document(text, &mr, ec);
    if (ec) return "";

    std::optional<std::string> type;
    std::optional<std::string> topic;
    const json::value* payload = &doc;
    if (const json::object* o = doc.if_object()) {
      if (const json::value* v = o->if_contains("type"); v && v->is_string()) type.emplace(v->get_string());
      if (const json::value* v = o->if_contains("topic"); v && v->is_string()) topic.emplace(v->get_string());
      if (const json::value* v = o->if_contains("payload")) payload = v;
    }
    std::string summary = describe_large_payload(type, topic, *payload);
    if (summary.empty()) return "";
    return " | " + summary;
  } catch (...) {
    return "";
  }
}

}  // namespace kestrel::tree_summary
