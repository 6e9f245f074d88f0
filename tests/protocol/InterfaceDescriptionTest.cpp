// The interface descriptions the helper serves against the method table:
// every method either declares must be in the other, with the same
// parameters and reply values, in the same order, of the same types. Adding
// a parameter to the .varlink file without adding it to the table (so that
// the helper would advertise a parameter it refuses) fails here.
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/Methods.h"

namespace protocol {
namespace {

struct Field {
  std::string name;
  std::string type;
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

// The description without its comments, as a list of tokens: words (names
// and types such as "?[]string") and the punctuation ( ) , : ->.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (c == '(' || c == ')' || c == ',' || c == ':') {
      out.emplace_back(1, c);
      ++i;
    } else if (text.substr(i, 2) == "->") {
      out.emplace_back("->");
      i += 2;
    } else {
      const std::size_t start = i;
      while (i < text.size() && std::string_view("()#,: \t\n").find(text[i]) == std::string_view::npos &&
             text.substr(i, 2) != "->") {
        ++i;
      }
      out.emplace_back(text.substr(start, i - start));
    }
  }
  return out;
}

// Reads "( name : type , ... )" from position at; fails the test on anything else.
std::vector<Field> fields(const std::vector<std::string>& t, std::size_t& at) {
  std::vector<Field> out;
  EXPECT_EQ(t.at(at), "(");
  ++at;
  while (t.at(at) != ")") {
    Field field{t.at(at), {}};
    EXPECT_EQ(t.at(at + 1), ":") << "after " << field.name;
    field.type = t.at(at + 2);
    out.push_back(field);
    at += 3;
    if (t.at(at) == ",") ++at;
  }
  ++at;
  return out;
}

Description parse(std::string_view text) {
  const auto t = tokens(text);
  Description description;
  for (std::size_t at = 0; at < t.size();) {
    if (t[at] == "interface") {
      description.interface = t.at(at + 1);
      at += 2;
    } else if (t[at] == "method") {
      Method method{description.interface + "." + t.at(at + 1), {}, {}};
      at += 2;
      method.parameters = fields(t, at);
      EXPECT_EQ(t.at(at), "->") << method.name;
      ++at;
      method.reply = fields(t, at);
      description.methods.push_back(method);
    } else if (t[at] == "error") {
      at += 2;
      (void)fields(t, at);
    } else {
      ADD_FAILURE() << "unexpected token " << t[at];
      break;
    }
  }
  return description;
}

std::vector<Field> fieldsOf(std::span<const ParameterRow> rows) {
  std::vector<Field> out;
  for (const auto& row : rows) out.push_back({std::string(row.name), std::string(varlinkSpelling(row.type))});
  return out;
}

// The table's methods of one interface, as the description would spell them.
std::vector<Method> tableMethods(std::string_view interface) {
  std::vector<Method> out;
  for (const MethodRow& row : methods()) {
    const std::string_view name = row.name;
    if (name.substr(0, name.rfind('.')) != interface) continue;
    out.push_back({std::string(name), fieldsOf(row.parameters), fieldsOf(row.reply)});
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

}  // namespace
}  // namespace protocol
