// A read-only JSON tree for one request: parsed in one pass, its strings
// pointing into the input text where they have no escapes, its nodes in
// storage that the next parse on the same tree reuses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

namespace cedar::json_tree {

enum class Kind : std::uint8_t { null, boolean, int64, uint64, double_, string, array, object };

struct Node {
  Kind kind = Kind::null;
  std::uint32_t key_size = 0;
  std::uint32_t size = 0;     // string: bytes; array: elements; object: members
  const char* key = nullptr;  // a member's name, else null
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    const char* s;
    const Node* kids;   // array elements, object members (each with its key)
    std::size_t first;  // kids while parsing: an index
  };

  Node() : i(0) {}
  std::string_view name() const { return {key, key_size}; }
  std::string_view str() const { return {s, size}; }
  const Node* begin() const { return kids; }
  const Node* end() const { return kids + size; }
  // The member named k (the last one when the name repeats), or nullptr;
  // nullptr when this is not an object.
  const Node* find(std::string_view k) const;
};

// Parses text as one JSON document, as boost::json::parse would with the
// same options (the same errors; a repeated member name keeps its last
// value). The text must outlive the tree's use; the next parse replaces it.
class Tree {
 public:
  explicit Tree(unsigned max_depth);
  ~Tree();
  // The root, or nullptr with ec set.
  const Node* parse(std::string_view text, boost::system::error_code& ec);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cedar::json_tree
