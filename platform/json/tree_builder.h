// The one builder of JSON trees: a handler for boost::json::basic_parser
// that turns its events into a boost::json::value. Parse uses it for a whole
// document; the cluster client's list decoder for each item of a streamed
// list, so an object reads the same either way.
//
// Numbers, by one rule:
//   - written without '.', 'e' or 'E' and within int64: an int64 ("-0" is
//     the integer 0, as Go's decoder reads it);
//   - any other: the double nearest to the text (Boost 1.81 may miss it by
//     an ulp or two; the standard reader does not), whether the parser saw
//     the number whole or in parts cut by the ends of its inputs;
//   - too large for a double: a NaN that stands for its spelling, kept in
//     NumberSpellings (see json.h: NumberText, FirstOutOfRangeNumber).
#pragma once

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// The spellings of a tree's numbers that a double cannot hold, in document
// order. Published under the tree's memory, they are what NumberText and
// FirstOutOfRangeNumber find for its values.
class NumberSpellings {
 public:
  NumberSpellings() = default;
  ~NumberSpellings() { Unpublish(); }
  NumberSpellings(const NumberSpellings&) = delete;
  NumberSpellings& operator=(const NumberSpellings&) = delete;

  // Keeps `text` and returns the NaN that stands for it in the tree.
  double Add(std::string_view text);
  bool empty() const { return list_.empty(); }
  const std::vector<std::string>& list() const { return list_; }

  // Makes the spellings findable from values that live in `memory`, until
  // Unpublish or Clear.
  void Publish(const boost::json::memory_resource* memory);
  void Unpublish();
  // Unpublishes and forgets them, for the next tree.
  void Clear() {
    Unpublish();
    list_.clear();
  }

 private:
  std::vector<std::string> list_;
  const boost::json::memory_resource* published_ = nullptr;
};

// What every reader of the system's JSON allows: nesting 10000 levels
// deep, as Go's decoder does (Boost's default is 32).
inline boost::json::parse_options ReaderOptions() {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  return opt;
}

class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // Starts a tree in `storage`; out-of-range numbers go to `spellings`.
  void Begin(boost::json::storage_ptr storage, NumberSpellings* spellings) {
    st_.reset(std::move(storage));
    spellings_ = spellings;
    number_.clear();
  }
  // The finished tree (after the last event of its value). The builder
  // keeps no hold on its storage.
  boost::json::value Release() {
    boost::json::value v = st_.release();
    st_.reset({});
    return v;
  }
  // Drops a half-built tree and the builder's hold on its storage.
  void Abandon() { st_.reset({}); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st_.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    st_.push_int64(i);
    return true;
  }
  // Above INT64_MAX: a double, like every number that is not an int64.
  bool on_uint64(uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    st_.push_double(static_cast<double>(u));
    return true;
  }
  bool on_double(double d, boost::json::string_view last, boost::json::error_code&) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) [[unlikely]] {
      number_.append(text);
      text = number_;
    }
    // Out of range, the standard reader leaves `exact` alone: Boost's
    // infinity (too large) or zero (too small) stands.
    if (double exact;
        std::from_chars(text.data(), text.data() + text.size(), exact).ec == std::errc()) {
      d = exact;
    }
    if (!std::isfinite(d)) [[unlikely]] {
      d = spellings_->Add(text);
    }
    number_.clear();
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  boost::json::value_stack st_;
  NumberSpellings* spellings_ = nullptr;
  std::string number_;  // a number's earlier parts, when the input cut it
};

}  // namespace platform::json
