// Resource quantities as Kubernetes objects carry them ("1Gi", "500m").
//
// Parse reads the Kubernetes quantity grammar: an optional sign, digits with
// an optional fraction, and a suffix that is binary (Ki Mi Gi Ti Pi Ei),
// decimal (n u m "" k M G T P E) or an exponent (e or E with a signed
// integer; a bare E is exa). Errors carry the Kubernetes texts ("quantities
// must match the regular expression '...'", "unable to parse quantity's
// suffix", "unable to parse numeric value of quantity"). Values are rounded
// up to a whole nano; binary values are capped at 2^63-1.
//
// String gives the text Kubernetes writes back: the canonical form, which
// keeps the input's suffix family and uses the largest exponent without a
// fraction (1000m -> 1, 0.5 -> 500m, 1024Ki -> 1Mi, 1.5Gi -> 1536Mi), except
// that an input already in a canonical-looking form is written back exactly as
// it came (1e3, 100M, 1.500k, +1). Binary values under 1024 or with a
// fraction are written in decimal form. One deliberate difference from the
// Kubernetes library: a decimal value of 1000E or more keeps the "E" suffix
// with a larger number instead of losing its suffix.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace pkg::resources {

class Quantity {
 public:
  Quantity() : text_("0") {}

  static platform::errors::Result<Quantity> Parse(std::string_view text);

  // The written-back form (see above).
  const std::string& String() const { return text_; }

  bool operator==(const Quantity&) const = default;

 private:
  explicit Quantity(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace pkg::resources
