/*
 * Turns JSON text into a flat vector of nodes that reads as a tree. Boost's event parser drives
 * Builder, whose callbacks append a node as each value ends and track the open containers on a
 * stack; during this phase containers refer to their contents by index, because the vector may
 * still move. Tree::parse resets handler and parser, feeds in the whole text, then turns the
 * indices into pointers and returns the root. The nodes, the arena and the input text together
 * back the result, so another parse on the same Tree invalidates it.
 */
#include "cedar/json_tree.hpp"

#include <cstring>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace cedar::json_tree {
namespace json = boost::json;

// Scans on after a match, so for {"a":1,"a":2} the lookup of a gives the node holding 2. The cost
// grows with the number of members.
const Node* Node::find(std::string_view k) const {
  if (kind != Kind::object) return nullptr;
  const Node* hit = nullptr;
  for (const Node& m : *this)
    if (m.name() == k) hit = &m;
  return hit;
}

namespace {

// Size of both the block that Builder allocates and the buffer handed to the arena in reset(); the
// two must agree.
constexpr std::size_t kFirstBlock = 16 * 1024;
constexpr std::size_t kKeptNodes = 64 * 1024;

// Nodes are appended as their values end (a container after its contents),
// each linked from the previous element of its container; escaped strings
// are copied to an arena.
struct Builder {
  // basic_parser reads these four limits from its handler and reports an error when a value
  // exceeds one.
  constexpr static std::size_t max_object_size = json::object::max_size();
  constexpr static std::size_t max_array_size = json::array::max_size();
  constexpr static std::size_t max_key_size = json::string::max_size();
  constexpr static std::size_t max_string_size = json::string::max_size();

  // An open container: its key, its first and its last node so far.
  struct Open {
    // Saved here because the keys of the contents overwrite the pending key before the container's
    // own node is made.
    const char* key;
    std::uint32_t key_size;
    // first and last are indices into nodes, kNone while the container is empty; count becomes the
    // size of its node.
    std::size_t first, last, count;
  };
  static constexpr std::size_t kNone = ~std::size_t(0);

  std::vector<Node> nodes;
  std::vector<Open> open_;    // the document itself at the bottom
  const char* key = nullptr;  // the pending key of the next value
  std::uint32_t key_size = 0;
  std::string part;  // an escaped string or key so far
  const char* text_begin = nullptr;
  const char* text_end = nullptr;
  std::unique_ptr<unsigned char[]> block{new unsigned char[kFirstBlock]};
  std::optional<json::monotonic_resource> arena;

  // A string that lives as long as the tree: the input's own bytes, or a copy.
  const char* keep(json::string_view piece, std::size_t& size) {
    // An empty part means the string came in one piece. Its bytes are used in place if they lie
    // inside the input; a piece from elsewhere may not outlast the callback and is copied.
    if (part.empty()) {
      size = piece.size();
      if (piece.data() >= text_begin && piece.data() + piece.size() <= text_end) return piece.data();
      return copy(piece.data(), piece.size());
    }
    // This last piece completes the string. part is emptied afterwards, or the next string would
    // start with these bytes.
    part.append(piece.data(), piece.size());
    size = part.size();
    const char* out = copy(part.data(), part.size());
    part.clear();
    return out;
  }
  const char* copy(const char* p, std::size_t n) {
    // An empty string needs no storage, yet still gets a non-null pointer.
    if (n == 0) return "";
    char* out = static_cast<char*>(arena->allocate(n, 1));
    std::memcpy(out, p, n);
    return out;
  }

  void reset(std::string_view text) {
    // Storage is kept for the next parse, unless a huge document grew it.
    if (nodes.capacity() > kKeptNodes) nodes = {};
    nodes.clear();
    open_.clear();
    // Stands for the document: the root value links into it like an element, and parse() finds the
    // root through its first.
    open_.push_back(Open{nullptr, 0, kNone, kNone, 0});
    key = nullptr;
    key_size = 0;
    part.clear();
    text_begin = text.data();
    text_end = text.data() + text.size();
    // Replacing the arena frees what the previous one allocated beyond the block and starts again
    // at the block's front, which ends the life of the previous tree's copied strings.
    arena.emplace(block.get(), kFirstBlock);
  }

  // Takes the pending key and links the node behind its predecessor in the innermost open
  // container. For [1,[2],3] the nodes 1, 2, [2], 3 and the outer array get indices 0 to 4, so
  // next is 2 for the first element (0 to 2) and 1 for the second (2 to 3).
  void push(Node n) {
    n.key = key;
    n.key_size = key_size;
    key = nullptr;
    key_size = 0;
    const std::size_t at = nodes.size();
    nodes.push_back(n);
    Open& o = open_.back();
    if (o.last == kNone)
      o.first = at;
    else
      nodes[o.last].next = static_cast<std::uint32_t>(at - o.last);
    o.last = at;
    ++o.count;
  }
  void open() {
    open_.push_back(Open{key, key_size, kNone, kNone, 0});
    key = nullptr;
    key_size = 0;
  }
  void close(Kind kind) {
    const Open o = open_.back();
    // The container leaves the stack first, so that push() links its node into the parent, under
    // the key saved by open().
    open_.pop_back();
    Node c;
    c.kind = kind;
    c.size = static_cast<std::uint32_t>(o.count);
    c.first = o.first;
    key = o.key;
    key_size = o.key_size;
    push(c);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    open();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    close(Kind::object);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    open();
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    close(Kind::array);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    std::size_t n;
    key = keep(s, n);
    key_size = static_cast<std::uint32_t>(n);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    Node v;
    v.kind = Kind::string;
    std::size_t n;
    v.s = keep(s, n);
    v.size = static_cast<std::uint32_t>(n);
    push(v);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t x, json::string_view, json::error_code&) {
    Node v;
    v.kind = Kind::int64;
    v.i = x;
    push(v);
    return true;
  }
  bool on_uint64(std::uint64_t x, json::string_view, json::error_code&) {
    Node v;
    v.kind = Kind::uint64;
    v.u = x;
    push(v);
    return true;
  }
  bool on_double(double x, json::string_view, json::error_code&) {
    Node v;
    v.kind = Kind::double_;
    v.d = x;
    push(v);
    return true;
  }
  bool on_bool(bool x, json::error_code&) {
    Node v;
    v.kind = Kind::boolean;
    v.b = x;
    push(v);
    return true;
  }
  bool on_null(json::error_code&) {
    push(Node{});
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

struct Tree::Impl {
  explicit Impl(unsigned max_depth) : parser(options(max_depth)) {}
  static json::parse_options options(unsigned max_depth) {
    json::parse_options o;
    o.max_depth = max_depth;
    return o;
  }
  json::basic_parser<Builder> parser;
};

Tree::Tree(unsigned max_depth) : impl_(std::make_unique<Impl>(max_depth)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Tree::~Tree() = default;

const Node* Tree::parse(std::string_view text, boost::system::error_code& ec) {
  json::basic_parser<Builder>& p = impl_->parser;
  Builder& b = p.handler();
  b.reset(text);
  p.reset();
  ec = {};
  // false says that no more input follows, so a document cut short is an error; n is the number of
  // bytes consumed.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return nullptr;
  // Indices become pointers now that the nodes stay where they are.
  for (Node& node : b.nodes)
    if ((node.kind == Kind::array || node.kind == Kind::object) && node.size) node.kids = b.nodes.data() + node.first;
  // All containers are closed by now, so the entry left on the stack is the document's.
  return &b.nodes[b.open_.back().first];
}

}  // namespace cedar::json_tree
