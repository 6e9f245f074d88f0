// The interface descriptions the helper serves against the method table:
// every method either declares must be in the other, with the same
// parameters and reply values, in the same order, of the same types, and
// the values the table takes for descriptor indices must be the ones the
// description documents as such. Adding a parameter to the .varlink file
// without adding it to the table (so that the helper would advertise a
// parameter it refuses) fails here, and so does a reply that would carry a
// descriptor its description does not announce.
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/Methods.h"

namespace protocol {
namespace {

struct Field {
  std::string name;
  std::string type;
  bool descriptor = false;  // names a descriptor attached to the message
  friend bool operator==(const Field&, const Field&) = default;
};

struct Method {
  std::string name;  // fully qualified
  std::vector<Field> parameters;
  std::vector<Field> reply;
  friend bool operator==(const Method&, const Method&) = default;
};

struct Description {
  std::string interface;
  std::vector<Method> methods;
};

// One word (a name or a type such as "?[]string") or punctuation mark
// ( ) , : -> of the description, with the comment lines directly before it:
// a name's documentation.
struct Token {
  std::string text;
  std::string documentation;
  friend bool operator==(const Token& token, std::string_view text) { return token.text == text; }
};

// How the description documents a value that indexes an attached descriptor.
constexpr std::string_view kDescriptorIndex = "Index of the descriptor attached";

std::vector<Token> tokens(std::string_view text) {
  std::vector<Token> out;
  std::string comment;
  auto emit = [&](std::string word) { out.push_back({std::move(word), std::exchange(comment, {})}); };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      const std::size_t start = i;
      while (i < text.size() && text[i] != '\n') ++i;
      comment.append(text.substr(start + 1, i - start - 1)).push_back(' ');
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (c == '(' || c == ')' || c == ',' || c == ':') {
      emit(std::string(1, c));
      ++i;
    } else if (text.substr(i, 2) == "->") {
      emit("->");
      i += 2;
    } else {
      const std::size_t start = i;
      while (i < text.size() && std::string_view("()#,: \t\n").find(text[i]) == std::string_view::npos &&
             text.substr(i, 2) != "->") {
        ++i;
      }
      emit(std::string(text.substr(start, i - start)));
    }
  }
  return out;
}

// Reads "( name : type , ... )" from position at; fails the test on anything else.
std::vector<Field> fields(const std::vector<Token>& t, std::size_t& at) {
  std::vector<Field> out;
  EXPECT_EQ(t.at(at).text, "(");
  ++at;
  while (t.at(at).text != ")") {
    Field field{t.at(at).text, {}, t.at(at).documentation.find(kDescriptorIndex) != std::string::npos};
    EXPECT_EQ(t.at(at + 1).text, ":") << "after " << field.name;
    field.type = t.at(at + 2).text;
    out.push_back(field);
    at += 3;
    if (t.at(at).text == ",") ++at;
  }
  ++at;
  return out;
}

Description parse(std::string_view text) {
  const auto t = tokens(text);
  Description description;
  for (std::size_t at = 0; at < t.size();) {
    if (t[at].text == "interface") {
      description.interface = t.at(at + 1).text;
      at += 2;
    } else if (t[at].text == "method") {
      Method method{description.interface + "." + t.at(at + 1).text, {}, {}};
      at += 2;
      method.parameters = fields(t, at);
      EXPECT_EQ(t.at(at).text, "->") << method.name;
      ++at;
      method.reply = fields(t, at);
      description.methods.push_back(method);
    } else if (t[at].text == "error") {
      at += 2;
      (void)fields(t, at);
    } else {
      ADD_FAILURE() << "unexpected token " << t[at].text;
      break;
    }
  }
  return description;
}

std::vector<Field> fieldsOf(std::span<const ValueRow> rows, const ValueRow* descriptor) {
  std::vector<Field> out;
  for (const auto& row : rows) {
    out.push_back({std::string(row.name), std::string(varlinkSpelling(row.type)), &row == descriptor});
  }
  return out;
}

// The table's methods of one interface, as the description would spell them.
std::vector<Method> tableMethods(std::string_view interface) {
  std::vector<Method> out;
  for (const MethodRow& row : methods()) {
    const std::string_view name = row.name;
    if (name.substr(0, name.rfind('.')) != interface) continue;
    out.push_back({std::string(name), fieldsOf(row.parameters, nullptr), fieldsOf(row.reply, attachedDescriptor(row))});
  }
  return out;
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void expectSameMethods(const Description& description, std::string_view interface) {
  EXPECT_EQ(description.interface, interface);
  const auto table = tableMethods(interface);
  ASSERT_EQ(description.methods.size(), table.size()) << "methods of " << interface;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(description.methods[i].name, table[i].name);
    EXPECT_EQ(description.methods[i].parameters, table[i].parameters);
    EXPECT_EQ(description.methods[i].reply, table[i].reply);
  }
}

TEST(InterfaceDescription, TheInstalledFileDeclaresExactlyTheTablesMethods) {
  const std::string file = readFile(QUORBI_TEST_INTERFACE_FILE);
  ASSERT_FALSE(file.empty());
  expectSameMethods(parse(file), kHelperInterface);
}

TEST(InterfaceDescription, TheServedDescriptionsDeclareExactlyTheTablesMethods) {
  EXPECT_EQ(helperInterfaceDescription(), readFile(QUORBI_TEST_INTERFACE_FILE));
  expectSameMethods(parse(helperInterfaceDescription()), kHelperInterface);
  expectSameMethods(parse(serviceInterfaceDescription()), kServiceInterface);
}

TEST(InterfaceDescription, EveryMethodOfTheTableBelongsToAServedInterface) {
  for (const MethodRow& row : methods()) {
    const std::string_view name = row.name;
    const std::string_view interface = name.substr(0, name.rfind('.'));
    EXPECT_TRUE(interface == kHelperInterface || interface == kServiceInterface) << name;
    // A method of the helper's own interface reaches a selector; a built-in does not.
    EXPECT_EQ(row.selector.has_value(), interface == kHelperInterface) << name;
    EXPECT_EQ(row.selectorName.empty(), !row.selector.has_value()) << name;
  }
}

TEST(InterfaceDescription, AParameterMissingFromTheTableIsNoticed) {
  // The check itself: the installed file with one more parameter differs.
  std::string file = readFile(QUORBI_TEST_INTERFACE_FILE);
  const auto at = file.find("arguments: ?[]string");
  ASSERT_NE(at, std::string::npos);
  file.insert(at, "verbose: ?bool,\n  ");
  const Description changed = parse(file);
  const auto table = tableMethods(kHelperInterface);
  ASSERT_EQ(changed.methods.size(), table.size());
  EXPECT_NE(changed.methods[1].parameters, table[1].parameters);
}

TEST(InterfaceDescription, AReplyDescriptorTheDescriptionDoesNotAnnounceIsNoticed) {
  std::string file = readFile(QUORBI_TEST_INTERFACE_FILE);
  const auto at = file.find(kDescriptorIndex);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(file.find(kDescriptorIndex, at + 1), std::string::npos) << "one value names a descriptor";
  const auto table = tableMethods(kHelperInterface);
  ASSERT_EQ(parse(file).methods.at(1).reply, table.at(1).reply);
  file.replace(at, kDescriptorIndex.size(), "The number of the handle");
  EXPECT_NE(parse(file).methods.at(1).reply, table.at(1).reply);
}

// What may cross at each position of the helper's methods, counted as the
// protocol counts them (arguments and reply values from 0, in order): a
// string for the sidecar id, an array of strings for the arguments; in the
// launch reply the file handle, the only value that brings a descriptor,
// the pid and the error text; a string for the version.
TEST(InterfaceDescription, EachPositionOfTheHelpersMethodsTakesItsDeclaredKind) {
  const MethodRow& launch = methodFor(Selector::launchSidecarWithSidecarIdArgumentsReply);
  ASSERT_EQ(launch.parameters.size(), 2U);
  EXPECT_EQ(launch.parameters[0].type, ValueType::nullableString);
  EXPECT_EQ(launch.parameters[1].type, ValueType::nullableStringArray);
  ASSERT_EQ(launch.reply.size(), 3U);
  EXPECT_EQ(attachedDescriptor(launch), &launch.reply[0]);
  EXPECT_EQ(launch.reply[1].type, ValueType::integer);
  EXPECT_EQ(launch.reply[2].type, ValueType::nullableString);

  const MethodRow& version = methodFor(Selector::getVersionWithReply);
  EXPECT_TRUE(version.parameters.empty());
  ASSERT_EQ(version.reply.size(), 1U);
  EXPECT_EQ(version.reply[0].type, ValueType::string);
  for (const MethodRow& row : methods()) {
    if (&row != &launch) {
      EXPECT_EQ(attachedDescriptor(row), nullptr) << row.name;
    }
  }
}

}  // namespace
}  // namespace protocol
