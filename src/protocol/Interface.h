// Which kinds of value may cross a connection, per method argument and per
// reply value: the allowed-classes table, kept as data.
//
// An interface made from the protocol allows, at each position, only the
// class of the position's declared type (read off the method table,
// Methods.h): a string for the sidecar id, the
// version and the error text; an array with no allowed element class for the
// arguments (so only an empty array passes); no file handle in a launch
// reply. setClasses() replaces the set of one position. A request whose
// values do not fit is answered with org.varlink.service.InvalidParameter and
// never reaches the exported object; a reply whose values do not fit is not
// sent and ends its connection (the client sees the connection close rather
// than a reply with a value silently dropped).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "protocol/Methods.h"
#include "protocol/Protocol.h"

namespace protocol {

// The kinds of value the protocol carries.
enum class Class : std::uint8_t {
  string,
  array,  // its elements must each be of a class in the same set
  fileHandle,
};

// A small set of Class values.
class ClassSet {
 public:
  constexpr ClassSet() noexcept = default;
  constexpr ClassSet(std::initializer_list<Class> classes) noexcept {
    for (Class c : classes) bits_ = static_cast<std::uint8_t>(bits_ | bit(c));
  }
  [[nodiscard]] constexpr bool contains(Class c) const noexcept { return (bits_ & bit(c)) != 0; }
  friend constexpr bool operator==(ClassSet, ClassSet) noexcept = default;

 private:
  static constexpr std::uint8_t bit(Class c) noexcept {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(c));
  }
  std::uint8_t bits_ = 0;
};

// Whether a position counts among a method's arguments or its reply's values.
enum class OfReply : bool { no = false, yes = true };

class Interface {
 public:
  // The interface of the one protocol this transport carries, with every
  // position at its default.
  template <class Protocol>
    requires std::same_as<Protocol, QuorbiHelperProtocol>
  [[nodiscard]] static Interface interfaceWithProtocol() {
    return Interface();
  }

  // Replaces the allowed classes of one position. Positions are counted from
  // 0 in declaration order (launchSidecarWithSidecarId:arguments:reply:
  // sidecar id 0, arguments 1; in its reply file handle 0, pid 1, error
  // text 2). A position that carries no object (the pid, the reply block) or
  // does not exist is left alone.
  void setClasses(ClassSet classes, Selector selector, std::size_t argumentIndex, OfReply ofReply) noexcept;

  // The allowed classes of one position; empty for a position without one.
  [[nodiscard]] ClassSet classes(Selector selector, std::size_t argumentIndex, OfReply ofReply) const noexcept;

  // The allowed classes of a selector's arguments, by position.
  [[nodiscard]] std::span<const ClassSet> argumentClasses(Selector selector) const noexcept;

 private:
  Interface() noexcept;

  static constexpr std::size_t kMaxPositions = 3;
  struct Positions {
    std::array<ClassSet, kMaxPositions> arguments{};
    std::array<ClassSet, kMaxPositions> reply{};
  };
  std::array<Positions, 2> selectors_{};
};

// The class a value of the type is, and whether it carries an object at all
// (an int does not). A type's declared classes are its own class alone: an
// array admits no element until an interface widens it.
[[nodiscard]] bool carriesObject(ParameterType type) noexcept;
[[nodiscard]] ClassSet declaredClasses(ParameterType type) noexcept;

// The interface the helper's listener delegate exports, and with it every
// test and fuzz target that stands in for the delegate: the argument vector
// widened to an array of strings, and the launch reply allowed to carry a
// file handle (the parent end of the socket pair).
[[nodiscard]] Interface exportedHelperInterface();

}  // namespace protocol
