// Incremental decoding of a Kubernetes list response ({"items": [...], ...}).
//
// Bytes go in as they arrive; each element of the top-level "items" array is
// built as soon as it is complete and handed to the callback, then dropped.
// Only the element being built is held, so memory follows the largest item,
// not the list. The item lives in memory the decoder reuses for the next
// one: it is valid during the callback only, and so is a plain copy of it (a
// copy shares its source's memory). To keep an item, copy it with storage of
// its own: boost::json::object(item, boost::json::storage_ptr()). The whole body is still checked:
// a syntax error anywhere, a body that ends early, an "items" that is not an
// array, or an element that is not an object is an error, with the same text
// (offset included) however the body was split.
//
// Items are built by the system's one tree builder (platform/json/
// tree_builder.h), so an item reads exactly as json::Parse reads the same
// object alone: numbers by its one rule (a number too large for a double
// keeps its spelling for NumberText while the callback runs); duplicate
// keys, last wins; nesting up to 10000 levels. Items that carry neither "kind" nor
// "apiVersion" (built-in lists leave them out) get the list's item kind and
// group version, as client-go does.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::kube {

class ListDecoder {
 public:
  using ItemFn = std::function<errors::Status(const boost::json::object& item)>;

  ListDecoder(ItemFn onItem, std::string itemAPIVersion, std::string itemKind);
  ~ListDecoder();

  // Feeds the next bytes. An error (syntax, shape, or the callback's own) is
  // final; the callback's error is returned as it came.
  errors::Status Write(std::string_view chunk);
  // The body has ended: fails with "unexpected end of JSON input" when the
  // list is incomplete.
  errors::Status Finish();

  uint64_t Items() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kube
