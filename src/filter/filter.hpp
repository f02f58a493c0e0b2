// Equality filters over one metadata attribute.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "metadata/metadata.hpp"

namespace kelpra {

// An attribute name and a shared, immutable predicate over that attribute's
// value. The handle is reference-counted atomically (std::shared_ptr), so a
// Filter is cheap to copy and its predicate may be called from any thread.
struct Filter {
  using Predicate = std::function<bool(const Metadata&)>;

  std::string attribute;
  std::shared_ptr<const Predicate> predicate;

  // The filter that passes values equal to `value`.
  static Filter equals(std::string attribute, Metadata value);

  bool passes(const Metadata& v) const { return (*predicate)(v); }
};

}  // namespace kelpra
