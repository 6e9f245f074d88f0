#include "ipc/Interface.h"

namespace ipc {

namespace {

// Which positions of each selector carry an object, and the class of its
// declared type. Positions not listed (the pid, the reply block) carry none.
struct DeclaredPosition {
  Selector selector;
  std::size_t index;
  OfReply ofReply;
  ClassSet declared;
};

// The array's declared class alone admits no element, so only an empty
// arguments array fits until the delegate widens it.
constexpr DeclaredPosition kDeclared[] = {
    {Selector::getVersionWithReply, 0, OfReply::yes, {Class::string}},
    {Selector::launchSidecarWithSidecarIdArgumentsReply, 0, OfReply::no, {Class::string}},
    {Selector::launchSidecarWithSidecarIdArgumentsReply, 1, OfReply::no, {Class::array}},
    {Selector::launchSidecarWithSidecarIdArgumentsReply, 0, OfReply::yes, {}},
    {Selector::launchSidecarWithSidecarIdArgumentsReply, 2, OfReply::yes, {Class::string}},
};

constexpr bool carriesObject(Selector selector, std::size_t index, OfReply ofReply) noexcept {
  for (const auto& p : kDeclared) {
    if (p.selector == selector && p.index == index && p.ofReply == ofReply) return true;
  }
  return false;
}

constexpr std::size_t slot(Selector selector) noexcept { return static_cast<std::size_t>(selector); }

}  // namespace

Interface::Interface() noexcept {
  for (const auto& p : kDeclared) {
    auto& positions = selectors_[slot(p.selector)];
    (p.ofReply == OfReply::yes ? positions.reply : positions.arguments)[p.index] = p.declared;
  }
}

void Interface::setClasses(ClassSet classes, Selector selector, std::size_t argumentIndex,
                           OfReply ofReply) noexcept {
  if (!carriesObject(selector, argumentIndex, ofReply)) return;
  auto& positions = selectors_[slot(selector)];
  (ofReply == OfReply::yes ? positions.reply : positions.arguments)[argumentIndex] = classes;
}

ClassSet Interface::classes(Selector selector, std::size_t argumentIndex, OfReply ofReply) const noexcept {
  if (!carriesObject(selector, argumentIndex, ofReply)) return {};
  const auto& positions = selectors_[slot(selector)];
  return (ofReply == OfReply::yes ? positions.reply : positions.arguments)[argumentIndex];
}

}  // namespace ipc
