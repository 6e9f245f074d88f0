/*
 * Builds a per-selector table of allowed value classes and answers lookups in it. The constructor
 * fills in defaults from the types the method table declares, setClasses() overwrites single
 * positions, and exportedHelperInterface() applies the changes the helper needs. Both setClasses()
 * and classes() go through hasObjectAt(), which checks the index against the declared rows before
 * an array is touched.
 */
#include "protocol/Interface.h"

namespace protocol {

namespace {

constexpr std::size_t slot(Selector selector) noexcept { return static_cast<std::size_t>(selector); }

// The declared parameters or reply values of a selector's method.
std::span<const ParameterRow> rows(Selector selector, OfReply ofReply) noexcept {
  const MethodRow& method = methodFor(selector);
  return ofReply == OfReply::yes ? method.reply : method.parameters;
}

bool hasObjectAt(Selector selector, std::size_t index, OfReply ofReply) noexcept {
  const auto declared = rows(selector, ofReply);
  return index < declared.size() && carriesObject(declared[index].type);
}

}  // namespace

// A fileHandle counts as an object although its default set is empty; that is what lets
// setClasses() open such a position later.
bool carriesObject(ParameterType type) noexcept { return type != ParameterType::integer; }

ClassSet declaredClasses(ParameterType type) noexcept {
  switch (type) {
    case ParameterType::string:
    case ParameterType::nullableString:
      return {Class::string};
    case ParameterType::nullableStringArray:
    case ParameterType::stringArray:
      return {Class::array};
    case ParameterType::integer:
    case ParameterType::fileHandle:
      // A handle passes only where an interface lets it through.
      return {};
  }
  return {};
}

Interface::Interface() noexcept {
  for (const MethodRow& method : methods()) {
    // A row without a selector has no slot to fill.
    if (!method.selector) continue;
    auto& positions = selectors_[slot(*method.selector)];
    for (std::size_t i = 0; i < method.parameters.size() && i < kMaxPositions; ++i) {
      positions.arguments[i] = declaredClasses(method.parameters[i].type);
    }
    for (std::size_t i = 0; i < method.reply.size() && i < kMaxPositions; ++i) {
      positions.reply[i] = declaredClasses(method.reply[i].type);
    }
  }
}

void Interface::setClasses(ClassSet classes, Selector selector, std::size_t argumentIndex,
                           OfReply ofReply) noexcept {
  if (!hasObjectAt(selector, argumentIndex, ofReply)) return;
  auto& positions = selectors_[slot(selector)];
  (ofReply == OfReply::yes ? positions.reply : positions.arguments)[argumentIndex] = classes;
}

ClassSet Interface::classes(Selector selector, std::size_t argumentIndex, OfReply ofReply) const noexcept {
  if (!hasObjectAt(selector, argumentIndex, ofReply)) return {};
  const auto& positions = selectors_[slot(selector)];
  return (ofReply == OfReply::yes ? positions.reply : positions.arguments)[argumentIndex];
}

// The length follows the declared parameters, so a position without an object still appears, as an
// empty set. The span points into this Interface and must not outlive it.
std::span<const ClassSet> Interface::argumentClasses(Selector selector) const noexcept {
  return std::span<const ClassSet>(selectors_[slot(selector)].arguments).first(rows(selector, OfReply::no).size());
}

// setClasses() replaces a set rather than adding to it, so Class::array is listed again beside
// Class::string; without it the argument vector itself would no longer fit.
Interface exportedHelperInterface() {
  Interface interface = Interface::interfaceWithProtocol<QuorbiHelperProtocol>();
  // The argument vector: an array whose elements are strings.
  interface.setClasses({Class::array, Class::string}, Selector::launchSidecarWithSidecarIdArgumentsReply, 1,
                       OfReply::no);
  // The launch reply may carry the parent end of the socket pair.
  interface.setClasses({Class::fileHandle}, Selector::launchSidecarWithSidecarIdArgumentsReply, 0, OfReply::yes);
  return interface;
}

}  // namespace protocol
