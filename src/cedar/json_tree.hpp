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
  std::uint32_t next = 0;     // nodes from here to the next element or member; 0 for the last
  const char* key = nullptr;  // a member's name, else null
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    const char* s;
    const Node* kids;   // the first array element or object member (each with its key)
    std::size_t first;  // kids while parsing: an index
  };

  // The elements or members in order.
  class Iterator {
   public:
    explicit Iterator(const Node* n) : n_(n) {}
    const Node& operator*() const { return *n_; }
    Iterator& operator++() {
      n_ = n_->next ? n_ + n_->next : nullptr;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return n_ != o.n_; }

   private:
    const Node* n_;
  };

  Node() : i(0) {}
  std::string_view name() const { return {key, key_size}; }
  std::string_view str() const { return {s, size}; }
  Iterator begin() const { return Iterator(size ? kids : nullptr); }
  Iterator end() const { return Iterator(nullptr); }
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
