#include "payload_summary.hpp"

#include "json_text.hpp"
#include "seeded_hash.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serializer.hpp>

// A summary reads the frame as a stream of tokens and keeps no tree of it:
// one pass over a value gives its size, its sample and the sizes of its own
// members; the walk then reads the chosen member's text again, step by step.
// Sizes, samples and members are those of the value the library's reader
// would build (a repeated key keeps its first place and its last value).

namespace kestrel {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Nesting accepted when reading a frame or JSON text held in a string.
// Well above any real frame; the reader keeps its own stack, so no
// recursion grows with it.
constexpr std::size_t kMaxParseDepth = 1000;
// Segments on the hot path, "(json)" steps included.
constexpr int kMaxWalkDepth = 8;
// Characters kept in a sample before the ellipsis.
constexpr std::size_t kSampleChars = 160;
// Members of an object that can reach its sample: each written member adds
// at least five characters (two quotes, a colon, a value and a comma).
constexpr std::size_t kSampleMembers = kSampleChars / 5 + 1;

json::parse_options reader_options() {
  json::parse_options opts;
  opts.max_depth = kMaxParseDepth;
  return opts;
}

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

// ---------------------------------------------------------------------------
// Samples

// The sample of a text that arrives in pieces: white-space runs folded to
// one space, ends trimmed, the first 160 characters kept. A fold can be
// joined into another as if its text followed there, so a container's
// sample is made from those of its members once it is known which values
// they keep.
class Fold {
 public:
  void put(char32_t cp) {
    if (cut_) return;
    if (utf8::is_white_space(cp)) {
      pending_ = kept_count_ > 0;
      return;
    }
    std::size_t need = pending_ ? 2 : 1;
    if (kept_count_ + need > kSampleChars) {
      // The folded text goes on past the limit: keep a space that still
      // fits as the 160th character.
      if (pending_ && kept_count_ < kSampleChars) kept_ += ' ', ++kept_count_;
      cut_ = true;
      return;
    }
    if (pending_) kept_ += ' ', ++kept_count_;
    utf8::append(kept_, cp);
    ++kept_count_;
    pending_ = false;
  }

  // UTF-8 bytes of the text. Pieces of a text end between sequences: the
  // reader hands a string over in pieces cut only there.
  void put_bytes(std::string_view s) {
    for (std::size_t i = 0; i < s.size() && !cut_;) put(next_scalar(s, i));
  }

  // `piece`'s text, as it would have folded here. A piece is the text of a
  // whole value, which neither starts nor ends with white space.
  void append(const Fold& piece) {
    std::string_view k = piece.kept_;
    for (std::size_t i = 0; i < k.size() && !cut_;) put(next_scalar(k, i));
    if (piece.cut_) put(U'x');  // more text followed: the join goes past the limit too
  }

  bool full() const { return cut_; }

  std::string sample() const {
    std::string out;
    std::string_view k = kept_;
    for (std::size_t i = 0; i < k.size();) put_scalar(out, next_scalar(k, i));
    if (cut_) put_scalar(out, 0x2026);
    return out;
  }

 private:
  std::string kept_;  // folded characters, UTF-8
  std::size_t kept_count_ = 0;
  bool pending_ = false;  // white space after the last kept character
  bool cut_ = false;      // the folded text is longer than kSampleChars
};

// ---------------------------------------------------------------------------
// Sizes as the library's JSON writer writes

// How the writer writes each byte of a string's content: 0 as it is, 'u'
// as \u00XX, any other letter as a backslash and that letter.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b', t['\t'] = 't', t['\n'] = 'n', t['\f'] = 'f', t['\r'] = 'r', t['"'] = '"', t['\\'] = '\\';
  return t;
}();

constexpr std::array<std::uint8_t, 256> kEscapedLength = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kEscape[c] == 0 ? 1 : kEscape[c] == 'u' ? 6 : 2;
  return t;
}();

std::uint64_t escaped_length(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += kEscapedLength[c];
  return n;
}

// Feeds a string's content into `fold` as the writer escapes it, until the
// fold is full.
void put_escaped(Fold& fold, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Plain bytes go in runs of at most this many, so that a long string is
  // not scanned past the fold's end.
  constexpr std::size_t kRun = 1024;
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size() && !fold.full(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kEscape[c]) {
      if (i + 1 - run == kRun) fold.put_bytes(s.substr(run, kRun)), run = i + 1;
      continue;
    }
    fold.put_bytes(s.substr(run, i - run));
    run = i + 1;
    const char esc[6] = {'\\', kEscape[c], '0', '0', kHex[c >> 4], kHex[c & 15]};
    fold.put_bytes(std::string_view(esc, kEscapedLength[c]));
  }
  if (!fold.full()) fold.put_bytes(s.substr(run));
}

void put_quoted(Fold& fold, std::string_view s) {
  fold.put_bytes("\"");
  put_escaped(fold, s);
  fold.put_bytes("\"");
}

// A number as the writer writes it; `buf` holds at least 32 bytes.
template <class T>
std::string_view number_text(T n, char* buf) {
  if constexpr (std::is_same_v<T, double>) {
    json::value v(n);
    json::serializer sr;
    sr.reset(&v);
    return sr.read(buf, 32);
  } else {
    return std::string_view(buf, std::to_chars(buf, buf + 32, n).ptr - buf);
  }
}

// ---------------------------------------------------------------------------
// One pass over a value

struct Member {
  std::string_view key;
  std::uint64_t size = 0;  // of its (last) value
  std::size_t raw = 0;     // index of that value among the members as written
};

// An object's members by key, in the order of their first appearance.
class MemberTable {
 public:
  // The index of the member named `key`, and whether this call added it. A
  // key that may not outlive the call (`stable` false) is copied.
  std::pair<std::size_t, bool> find_or_add(std::string_view key, bool stable) {
    if (const Member* m = find(key)) return {static_cast<std::size_t>(m - list.data()), false};
    if (!stable) {
      owned_.push_back(std::make_unique<char[]>(key.size() ? key.size() : 1));
      std::memcpy(owned_.back().get(), key.data(), key.size());
      key = std::string_view(owned_.back().get(), key.size());
    }
    list.push_back({key, 0, 0});
    if (!slots_.empty()) {
      if (list.size() * 2 > slots_.size())
        rebuild();
      else
        slots_[free_slot(key)] = static_cast<std::uint32_t>(list.size());
    } else if (list.size() > kLinear) {
      rebuild();
    }
    return {list.size() - 1, true};
  }

  const Member* find(std::string_view key) const {
    if (slots_.empty()) {
      for (const Member& m : list)
        if (m.key == key) return &m;
      return nullptr;
    }
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(key) & mask; slots_[s]; s = (s + 1) & mask)
      if (list[slots_[s] - 1].key == key) return &list[slots_[s] - 1];
    return nullptr;
  }

  void clear() {
    list.clear();
    slots_.clear();
    owned_.clear();
  }

  std::vector<Member> list;

 private:
  static_assert(json::object::max_size() < UINT32_MAX);
  // Up to this many members a key is looked for by a plain scan.
  static constexpr std::size_t kLinear = 8;

  std::size_t hash(std::string_view key) const { return (*hash_)(key); }

  std::size_t free_slot(std::string_view key) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(key) & mask;
    while (slots_[s]) s = (s + 1) & mask;
    return s;
  }

  void rebuild() {
    if (!hash_) hash_.emplace();
    std::size_t n = 32;
    while (n < list.size() * 4) n *= 2;
    slots_.assign(n, 0);
    for (std::size_t k = 0; k < list.size(); ++k) slots_[free_slot(list[k].key)] = static_cast<std::uint32_t>(k + 1);
  }

  std::vector<std::uint32_t> slots_;  // member index + 1, 0 for a free slot
  std::vector<std::unique_ptr<char[]>> owned_;
  std::optional<SeededHash> hash_;  // seeded once the table is built
};

// Members of the root object whose string values a summary shows.
enum Shown : std::size_t { kType, kTopic, kResultType, kRequestType, kEventType, kShownCount };
constexpr std::array<std::string_view, kShownCount> kShownNames = {"type", "topic", "result_type", "request_type",
                                                                   "event_type"};

// What one pass tells about a value: its own size and sample, and those of
// its members (an object's) or its largest element (an array's).
struct Reading {
  json::kind kind = json::kind::null;
  std::uint64_t size = 0;
  Fold sample;
  MemberTable members;                                        // an object's
  std::size_t items = 0;                                      // an array's element count
  std::size_t best = 0;                                       // its first largest element
  std::uint64_t best_size = 0;                                // and that one's size
  bool holds_document = false;                                // a string whose content is one JSON object or array
  std::array<std::optional<std::string>, kShownCount> shown;  // an object's string members of kShownNames
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A handler that takes every event and keeps nothing.
struct Ignore {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, error_code&) { return true; }
  bool on_double(double, json::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

// Reads text that arrives in pieces as one JSON document, telling whether
// it is an object or an array.
class DocumentProbe {
 public:
  DocumentProbe() : parser_(reader_options()) {}

  void write(std::string_view s, bool last) {
    if (failed_) return;
    for (std::size_t i = 0; !first_ && i < s.size(); ++i)
      if (!json_space(s[i])) first_ = s[i];
    error_code ec;
    std::size_t n = parser_.write_some(!last, s.data(), s.size(), ec);
    if (ec || n < s.size() || (last && !parser_.done())) failed_ = true;
  }

  // After the last piece; a valid document's first character tells its kind.
  bool holds_container() const { return !failed_ && (first_ == '{' || first_ == '['); }

 private:
  json::basic_parser<Ignore> parser_;
  bool failed_ = false;
  char first_ = 0;
};

// The reader's handler: sizes every value, folds the sample of the root
// and keeps the root's members; the same calls come from a tree's values.
class Measure {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // `source` is the text read (keys that lie in it are not copied); empty
  // for a tree, whose keys outlive the reading.
  explicit Measure(std::string_view source) : source_(source), tree_(source.empty()) {}

  Reading& result() { return out_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(json::kind::object); }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(json::kind::array); }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    key_split_ = true;
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    std::string_view key = s;
    bool stable = tree_ || held_by_source(s);
    if (key_split_) key_.append(s.data(), s.size()), key = key_, stable = false;
    key_split_ = false;

    Frame& f = frames_[depth_ - 1];
    ++f.raw;
    auto [index, added] = f.members.find_or_add(key, stable);
    f.member = index;
    f.member_added = added;
    if (added) {
      f.key_size = 2 + escaped_length(key);
      if (f.sampled && index < kSampleMembers) {
        f.slots.emplace_back();
        put_quoted(f.slots.back().key, key);
      }
    }
    if (depth_ == 1) {
      shown_ = kShownCount;
      for (std::size_t k = 0; k < kShownCount; ++k)
        if (key == kShownNames[k]) shown_ = k;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    string_piece(s, false);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    string_piece(s, true);
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t n, json::string_view, error_code&) { return number(n); }
  bool on_uint64(std::uint64_t n, json::string_view, error_code&) { return number(n); }
  bool on_double(double n, json::string_view, error_code&) { return number(n); }
  bool on_bool(bool b, error_code&) { return literal(b ? "true" : "false", json::kind::bool_); }
  bool on_null(error_code&) { return literal("null", json::kind::null); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  struct Slot {
    Fold key;  // the key as written, quotes included
    Fold value;
  };

  // An open object or array.
  struct Frame {
    bool object = false;
    bool sampled = false;        // its text reaches the root's sample
    std::uint64_t sum = 0;       // bytes of its members or elements, without brackets and commas
    std::size_t count = 0;       // members (distinct keys) or elements so far
    std::size_t raw = 0;         // members as written so far
    MemberTable members;         // an object's
    std::size_t member = 0;      // the member whose value is being read
    bool member_added = false;   // ... first seen at its key
    std::uint64_t key_size = 0;  // ... its key's bytes, when first seen
    Fold fold;                   // an array's text; an object's, once it ends
    std::vector<Slot> slots;     // an object's first members
    std::size_t best = 0;        // first largest element (the root array's)
    std::uint64_t best_size = 0;
  };

  bool held_by_source(std::string_view s) const {
    std::less_equal<const char*> le;
    return !s.empty() && le(source_.data(), s.data()) && le(s.data() + s.size(), source_.data() + source_.size());
  }

  // Where a value that starts now writes its text: the root's sample, its
  // parent array's text, a fresh fold for its parent object's slot, or
  // nowhere when its text cannot reach the root's sample.
  Fold* begin_value() {
    if (depth_ == 0) return &out_.sample;
    Frame& p = frames_[depth_ - 1];
    if (!p.sampled || depth_ > kSampleChars) return nullptr;
    if (!p.object) {
      if (p.fold.full()) return nullptr;
      if (p.count) p.fold.put_bytes(",");
      return &p.fold;
    }
    if (p.member >= p.slots.size()) return nullptr;
    value_fold_ = Fold();
    return &value_fold_;
  }

  // A value of `size` bytes has ended; `own` is its text when it is not
  // already in its parent's.
  void end_value(json::kind kind, std::uint64_t size, Fold* own) {
    if (depth_ == 0) {
      out_.kind = kind;
      out_.size = size;
      if (own) out_.sample = std::move(*own);
      return;
    }
    Frame& p = frames_[depth_ - 1];
    if (!p.object) {
      if (depth_ == 1 && (p.count == 0 || size > p.best_size)) p.best = p.count, p.best_size = size;
      p.sum += size;
      ++p.count;
      if (own && own != &p.fold) p.fold.append(*own);
    } else {
      Member& m = p.members.list[p.member];
      if (p.member_added)
        p.sum += p.key_size + 1 + size, ++p.count;
      else
        p.sum = p.sum - m.size + size;
      m.size = size;
      m.raw = p.raw - 1;
      if (p.member < p.slots.size()) p.slots[p.member].value = own ? std::move(*own) : Fold();
    }
    if (depth_ == 1 && shown_ != kShownCount) {
      if (kind == json::kind::string)
        out_.shown[shown_] = std::move(shown_text_);
      else
        out_.shown[shown_].reset();
      shown_text_.clear();
      shown_ = kShownCount;
    }
  }

  bool open(bool object) {
    bool sampled = begin_value() != nullptr;
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.sampled = sampled;
    f.sum = f.count = f.raw = 0;
    f.members.clear();
    f.fold = Fold();
    f.slots.clear();
    f.best = f.best_size = 0;
    if (sampled && !object) f.fold.put_bytes("[");
    return true;
  }

  bool close(json::kind kind) {
    Frame& f = frames_[--depth_];
    std::uint64_t size = 2 + f.sum + (f.count ? f.count - 1 : 0);
    if (f.sampled) {
      if (f.object) {
        f.fold.put_bytes("{");
        for (std::size_t k = 0; k < f.slots.size() && !f.fold.full(); ++k) {
          if (k) f.fold.put_bytes(",");
          f.fold.append(f.slots[k].key);
          f.fold.put_bytes(":");
          f.fold.append(f.slots[k].value);
        }
        // Past the slots the text is already longer than a sample.
        if (f.count == f.slots.size()) f.fold.put_bytes("}");
      } else {
        f.fold.put_bytes("]");
      }
    }
    if (depth_ == 0) {
      out_.members = std::move(f.members);
      out_.items = f.count;
      out_.best = f.best;
      out_.best_size = f.best_size;
    }
    end_value(kind, size, f.sampled ? &f.fold : nullptr);
    return true;
  }

  void string_piece(std::string_view s, bool last) {
    if (!in_string_) {
      in_string_ = true;
      string_size_ = 2;
      string_fold_ = begin_value();
      if (depth_ == 0) {
        probe_.emplace();
      } else if (string_fold_) {
        string_fold_->put_bytes("\"");
      }
    }
    string_size_ += escaped_length(s);
    if (depth_ == 0) {
      // The root's sample is its content; it may hold a document.
      out_.sample.put_bytes(s);
      probe_->write(s, last);
    } else if (string_fold_) {
      put_escaped(*string_fold_, s);
    }
    if (depth_ == 1 && shown_ != kShownCount) shown_text_.append(s);
    if (!last) return;

    in_string_ = false;
    if (depth_ == 0) {
      out_.holds_document = probe_->holds_container();
      probe_.reset();
    } else if (string_fold_) {
      string_fold_->put_bytes("\"");
    }
    end_value(json::kind::string, string_size_, string_fold_ == &value_fold_ ? &value_fold_ : nullptr);
  }

  template <class T>
  bool number(T n) {
    char buf[32];
    return literal(number_text(n, buf), std::is_same_v<T, double> ? json::kind::double_ : json::kind::int64);
  }

  bool literal(std::string_view text, json::kind kind) {
    Fold* fold = begin_value();
    if (fold) fold->put_bytes(text);
    end_value(kind, text.size(), fold == &value_fold_ ? fold : nullptr);
    return true;
  }

  std::string_view source_;
  bool tree_;
  Reading out_;
  std::vector<Frame> frames_;  // kept for reuse past their depth
  std::size_t depth_ = 0;      // frames open
  std::string key_;
  bool key_split_ = false;
  std::size_t shown_ = kShownCount;  // the root member being read, when shown
  std::string shown_text_;
  bool in_string_ = false;
  std::uint64_t string_size_ = 0;
  Fold* string_fold_ = nullptr;
  Fold value_fold_;
  std::optional<DocumentProbe> probe_;
};

// Reads `text` as one JSON document; false when the reader rejects it.
bool read_text(std::string_view text, Reading& out) {
  json::basic_parser<Measure> parser(reader_options(), text);
  error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || n < text.size() || !parser.done()) return false;
  out = std::move(parser.handler().result());
  return true;
}

// Sends a tree's values to `h` as the reader would, without recursion.
void read_tree(const json::value& root, Measure& h) {
  error_code ec;
  struct Open {
    const json::value* v;
    std::size_t next;
  };
  std::vector<Open> open;
  auto visit = [&](const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        h.on_null(ec);
        break;
      case json::kind::bool_:
        h.on_bool(v.get_bool(), ec);
        break;
      case json::kind::int64:
        h.on_int64(v.get_int64(), {}, ec);
        break;
      case json::kind::uint64:
        h.on_uint64(v.get_uint64(), {}, ec);
        break;
      case json::kind::double_:
        h.on_double(v.get_double(), {}, ec);
        break;
      case json::kind::string:
        h.on_string(v.get_string(), v.get_string().size(), ec);
        break;
      case json::kind::array:
        h.on_array_begin(ec);
        open.push_back({&v, 0});
        break;
      case json::kind::object:
        h.on_object_begin(ec);
        open.push_back({&v, 0});
        break;
    }
  };
  visit(root);
  while (!open.empty()) {
    const json::value* v = open.back().v;
    std::size_t k = open.back().next++;
    if (const json::array* a = v->if_array()) {
      if (k == a->size()) {
        h.on_array_end(k, ec);
        open.pop_back();
      } else {
        visit((*a)[k]);
      }
    } else {
      const json::object& o = v->get_object();
      if (k == o.size()) {
        h.on_object_end(k, ec);
        open.pop_back();
      } else {
        const json::key_value_pair& kv = *(o.begin() + k);
        h.on_key(kv.key(), kv.key().size(), ec);
        visit(kv.value());
      }
    }
  }
}

Reading read_value(const json::value& v) {
  Measure h({});
  read_tree(v, h);
  return std::move(h.result());
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && json_space(s[i])) ++i;
  return i;
}

// The text of the `index`th member value or element (as written, repeated
// keys counted) of the object or array that `s`, valid JSON, holds.
std::string_view child_text(std::string_view s, std::size_t index) {
  std::size_t i = skip_space(s, 0);
  bool object = s[i] == '{';
  ++i;
  for (std::size_t k = 0;; ++k) {
    i = skip_space(s, i);
    if (object) i = skip_space(s, skip_space(s, json_text::skip_string(s, i)) + 1);
    std::size_t end = json_text::skip_value(s, i);
    if (k == index) return s.substr(i, end - i);
    i = skip_space(s, end) + 1;
  }
}

// A value to read: JSON text, or a tree's value.
struct Source {
  std::string_view text;
  const json::value* tree = nullptr;
};

Reading read_source(const Source& src) {
  if (src.tree) return read_value(*src.tree);
  Reading r;
  read_text(src.text, r);
  return r;
}

Source member_source(const Source& src, std::size_t raw) {
  if (!src.tree) return {child_text(src.text, raw)};
  if (const json::array* a = src.tree->if_array()) return {{}, &(*a)[raw]};
  return {{}, &(src.tree->get_object().begin() + raw)->value()};
}

// From the value `src` (read as `at`, its size taken as `size`, `depth`
// steps already taken), follows the child holding at least half of the
// current size, and JSON text held in strings, until eight segments are on
// `path`.
detail::HotPath walk(Source src, Reading at, std::uint64_t size, int depth, std::vector<std::string>& path) {
  json::value text;  // JSON text taken out of a string, when the walk is in one
  while (depth < kMaxWalkDepth) {
    if (at.kind == json::kind::object && !at.members.list.empty()) {
      const Member* best = nullptr;
      for (const Member& m : at.members.list)
        if (!best || m.size > best->size) best = &m;
      if (static_cast<double>(size) * 0.5 > static_cast<double>(best->size)) break;
      path.emplace_back(best->key);
      size = best->size;
      src = member_source(src, best->raw);
    } else if (at.kind == json::kind::array && at.items) {
      if (static_cast<double>(size) * 0.5 > static_cast<double>(at.best_size)) break;
      path.push_back("[" + std::to_string(at.best) + "]");
      size = at.best_size;
      src = member_source(src, at.best);
    } else if (at.kind == json::kind::string && at.holds_document) {
      if (src.tree) {
        src = {src.tree->get_string()};
      } else {
        // The string's content; src.text may lie in the one it replaces.
        json::value content = json::parse(src.text);
        text = std::move(content);
        src = {text.get_string()};
      }
      path.emplace_back("(json)");
      at = read_source(src);
      size = at.size;
      ++depth;
      continue;
    } else {
      break;
    }
    at = read_source(src);
    ++depth;
  }
  return {size, at.sample.sample()};
}

std::string summarize_payload_keys(const Reading& payload) {
  switch (payload.kind) {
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
      return "<array of " + std::to_string(payload.items) + " items>";
    case json::kind::object:
      break;
  }
  const std::vector<Member>& members = payload.members.list;
  if (members.empty()) return "<empty object>";

  // The five first in order of size, larger first, then of key (byte-wise,
  // a prefix first); keys are distinct, so the order is total.
  auto before = [](const Member* a, const Member* b) {
    if (a->size != b->size) return a->size > b->size;
    return a->key < b->key;
  };
  std::array<const Member*, 5> top{};
  std::size_t shown = 0;
  for (const Member& m : members) {
    std::size_t k = shown;
    if (k == top.size()) {
      if (!before(&m, top[k - 1])) continue;
      --k;
    } else {
      ++shown;
    }
    for (; k > 0 && before(&m, top[k - 1]); --k) top[k] = top[k - 1];
    top[k] = &m;
  }

  std::string out;
  for (std::size_t k = 0; k < shown; ++k) {
    if (k) out += ", ";
    put_text(out, top[k]->key);
    out += '=';
    out += format_bytes(top[k]->size);
  }
  if (members.size() > 5) out += ", (+" + std::to_string(members.size() - 5) + " more)";
  return out;
}

std::string payload_type_of(const Reading& payload) {
  if (payload.kind == json::kind::object) {
    for (std::size_t k : {kResultType, kRequestType, kEventType}) {
      if (payload.shown[k]) {
        std::string out;
        put_text(out, *payload.shown[k]);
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

std::string describe(const std::optional<std::string>& type, const std::optional<std::string>& topic, Source payload,
                     Reading reading) {
  std::string out = "type=";
  if (type)
    put_text(out, *type);
  else
    out += "<unknown>";
  out += ", payload_type=";
  out += payload_type_of(reading);
  out += ", topic=";
  if (topic)
    put_text(out, *topic);
  else
    out += "<none>";
  out += ", fields=[";
  out += summarize_payload_keys(reading);
  out += "], biggest=";
  std::vector<std::string> path;
  std::uint64_t size = reading.size;
  detail::HotPath hot = walk(payload, std::move(reading), size, 0, path);
  out += join_path(path);
  out += " (";
  out += format_bytes(hot.size);
  out += "), sample=";
  out += hot.sample;
  return out;
}

}  // namespace

detail::HotPath detail::walk_hot_path(const json::value& value, std::uint64_t size, int depth,
                                      std::vector<std::string>& path) {
  return walk({{}, &value}, read_value(value), size, depth, path);
}

std::uint64_t serialized_len(const boost::json::value& value) {
  try {
    json::serializer sr;
    sr.reset(&value);
    std::uint64_t n = 0;
    char buf[4096];
    while (!sr.done()) n += sr.read(buf).size();
    return n;
  } catch (...) {
    return 0;
  }
}

std::string format_bytes(std::uint64_t n) {
  const char* unit;
  double scale;
  if (n >= (std::uint64_t{1} << 30)) {
    unit = "GB", scale = 0x1p-30;
  } else if (n >= (std::uint64_t{1} << 20)) {
    unit = "MB", scale = 0x1p-20;
  } else if (n >= 1024) {
    unit = "KB", scale = 0x1p-10;
  } else {
    return std::to_string(n) + "B";
  }
  // printf rounds the exact binary value to nearest, ties to even.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f%s", static_cast<double>(n) * scale, unit);
  return buf;
}

std::string describe_large_payload(const std::optional<std::string>& type, const std::optional<std::string>& topic,
                                   const boost::json::value& payload) {
  try {
    return describe(type, topic, {{}, &payload}, read_value(payload));
  } catch (...) {
    return "";
  }
}

std::string describe_large_envelope(std::string_view text) {
  try {
    Reading doc;
    if (!read_text(text, doc)) return "";

    std::optional<std::string> type;
    std::optional<std::string> topic;
    Source payload{text};
    if (doc.kind == json::kind::object) {
      type = std::move(doc.shown[kType]);
      topic = std::move(doc.shown[kTopic]);
      if (const Member* m = doc.members.find("payload")) {
        payload = member_source(payload, m->raw);
        read_text(payload.text, doc);
      }
    }
    return " | " + describe(type, topic, payload, std::move(doc));
  } catch (...) {
    return "";
  }
}

}  // namespace kestrel
