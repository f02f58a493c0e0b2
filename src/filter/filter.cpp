/*
 * Builds an equality filter whose predicate owns the wanted value, so copies share it.
 */
#include "filter/filter.hpp"

namespace kelpra {

Filter Filter::equals(std::string attribute, Metadata value) {
  auto pred = std::make_shared<const Predicate>(
      [v = std::move(value)](const Metadata& other) { return other == v; });
  return Filter{std::move(attribute), std::move(pred)};
}

}  // namespace kelpra
