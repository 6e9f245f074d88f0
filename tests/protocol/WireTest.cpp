// The framing and the decoders on their own, without sockets.
#include "protocol/Wire.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

using namespace std::string_literals;

// Pulls messages until next() returns another status, so one append may yield several or none.
// That final status goes to last if the caller passes a pointer: needMore when the bytes run out,
// tooLarge when the limit is exceeded.
std::vector<std::string> drain(MessageBuffer& buffer, MessageBuffer::Status* last = nullptr) {
  std::vector<std::string> out;
  std::string message;
  MessageBuffer::Status status;
  while ((status = buffer.next(message)) == MessageBuffer::Status::message) out.push_back(message);
  if (last != nullptr) *last = status;
  return out;
}

TEST(MessageBuffer, SplitsCoalescedMessagesAndJoinsSplitOnes) {
  // The s suffix keeps the NULs; through a const char* the string would end after 7 bytes. The
  // stream is 7+1+7+1+2+1 = 19 bytes, three messages each closed by one NUL that drain does not
  // return.
  const std::string stream = "{\"a\":1}\0{\"b\":2}\0{}\0"s;
  {
    SCOPED_TRACE("all at once");
    MessageBuffer buffer(64);
    buffer.append(stream);
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{}"}));
    EXPECT_TRUE(buffer.empty());
  }
  {
    SCOPED_TRACE("byte by byte");
    MessageBuffer buffer(64);
    // Draining after each byte returns nothing until a NUL arrives, so messages appear at bytes 8,
    // 16 and 19.
    std::vector<std::string> got;
    for (char c : stream) {
      buffer.append(std::string_view(&c, 1));
      for (auto& m : drain(buffer)) got.push_back(m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{}"}));
  }
}

TEST(MessageBuffer, RefusesMessagesOverTheLimitBeforeTheyEnd) {
  struct Row {
    const char* name;
    std::string bytes;
    MessageBuffer::Status expected;
    std::size_t messages;
  };
  // The limit of 8 counts the bytes before the NUL. Nine bytes without a NUL are refused at once,
  // since no later byte could shorten the message, while 8 must wait because the next byte may be
  // the NUL. In the last row ab is still delivered before the oversized message stops the loop.
  const Row rows[] = {
      {"exactly the limit", std::string(8, 'x') + '\0', MessageBuffer::Status::needMore, 1},
      {"one over, terminated", std::string(9, 'x') + '\0', MessageBuffer::Status::tooLarge, 0},
      {"one over, unterminated", std::string(9, 'x'), MessageBuffer::Status::tooLarge, 0},
      {"the limit, unterminated", std::string(8, 'x'), MessageBuffer::Status::needMore, 0},
      {"second message too large", "ab\0"s + std::string(9, 'y'), MessageBuffer::Status::tooLarge, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MessageBuffer buffer(8);
    buffer.append(row.bytes);
    MessageBuffer::Status last;
    EXPECT_EQ(drain(buffer, &last).size(), row.messages);
    EXPECT_EQ(last, row.expected);
  }
}

TEST(ParseCall, ClosesOnEveryHeaderFault) {
  const struct {
    const char* name;
    std::string message;
  } rows[] = {
      {"invalid JSON", "{\"method\":"},
      {"trailing garbage", "{\"method\":\"a.B\"} x"},
      {"array", "[]"},
      {"string", "\"a.B\""},
      {"number", "1"},
      {"empty", ""},
      {"missing method", "{}"},
      {"null method", "{\"method\":null}"},
      {"numeric method", "{\"method\":1}"},
      {"unknown key", "{\"method\":\"a.B\",\"foo\":1}"},
      {"oneway not boolean", "{\"method\":\"a.B\",\"oneway\":1}"},
      {"more not boolean", "{\"method\":\"a.B\",\"more\":\"true\"}"},
      {"upgrade not boolean", "{\"method\":\"a.B\",\"upgrade\":{}}"},
      {"null flag", "{\"method\":\"a.B\",\"oneway\":null}"},
      {"oneway and more", "{\"method\":\"a.B\",\"oneway\":true,\"more\":true}"},
      {"more and upgrade", "{\"method\":\"a.B\",\"more\":true,\"upgrade\":true}"},
      {"parameters not an object", "{\"method\":\"a.B\",\"parameters\":[]}"},
      {"invalid UTF-8 in a string", "{\"method\":\"a.\xff\"}"},
      {"lone surrogate", "{\"method\":\"a.\\ud800\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parseCall(row.message).has_value());
  }
}

TEST(ParseCall, AcceptsWellFormedHeaders) {
  // Flags left out read as false, and parameters left out or null still become an object. The
  // dotted key org.example is ignored, whereas the undotted foo above makes the call fail.
  const struct {
    const char* name;
    std::string message;
    bool oneway, more, upgrade;
  } rows[] = {
      {"plain", "{\"method\":\"a.B\"}", false, false, false},
      {"whitespace around", " \n{ \"method\" : \"a.B\" }\t", false, false, false},
      {"null parameters", "{\"method\":\"a.B\",\"parameters\":null}", false, false, false},
      {"vendor extension ignored", "{\"method\":\"a.B\",\"org.example\":{\"x\":[1]}}", false, false, false},
      {"oneway", "{\"method\":\"a.B\",\"oneway\":true}", true, false, false},
      {"more", "{\"method\":\"a.B\",\"more\":true,\"oneway\":false}", false, true, false},
      {"upgrade", "{\"method\":\"a.B\",\"upgrade\":true}", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto call = parseCall(row.message);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->method, "a.B");
    EXPECT_TRUE(call->parameters.is_object());
    EXPECT_EQ(call->oneway, row.oneway);
    EXPECT_EQ(call->more, row.more);
    EXPECT_EQ(call->upgrade, row.upgrade);
  }
}

// Parameters as the helper decodes them: inside a whole call to the method.
std::variant<Arguments, InvalidParameter> decode(const MethodRow& method, const std::string& parameters) {
  const auto call = parseCall(R"({"method":")" + std::string(method.name) + R"(","parameters":)" + parameters + "}");
  if (!call) {
    ADD_FAILURE() << "not a call: " << parameters;
    return InvalidParameter{};
  }
  return decodeParameters(method, *call);
}

TEST(DecodeParameters, RefusesWhatDoesNotFitTheLaunchMethod) {
  const auto& method = *findMethod("io.quorbi.desktop.helper.LaunchSidecar");
  const struct {
    const char* name;
    const char* parameters;
    const char* refused;
  } rows[] = {
      {"sidecarId number", R"({"sidecarId":1})", "sidecarId"},
      {"sidecarId array", R"({"sidecarId":["pcap"]})", "sidecarId"},
      {"sidecarId object", R"({"sidecarId":{}})", "sidecarId"},
      {"sidecarId bool", R"({"sidecarId":true})", "sidecarId"},
      {"sidecarId with NUL", R"({"sidecarId":"pc\u0000ap"})", "sidecarId"},
      {"arguments string", R"({"arguments":"a"})", "arguments"},
      {"arguments object", R"({"arguments":{"0":"a"}})", "arguments"},
      {"argument number", R"({"arguments":["a",1]})", "arguments"},
      {"argument null", R"({"arguments":["a",null]})", "arguments"},
      {"argument array", R"({"arguments":[["a"]]})", "arguments"},
      {"argument with NUL", R"({"arguments":["a","b\u0000c"]})", "arguments"},
      {"unknown parameter", R"({"sidecarId":"pcap","extra":1})", "extra"},
      {"unknown parameter, null", R"({"extra":null})", "extra"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = decode(method, row.parameters);
    ASSERT_TRUE(std::holds_alternative<InvalidParameter>(result));
    EXPECT_EQ(std::get<InvalidParameter>(result).parameter, row.refused);
  }
}

TEST(DecodeParameters, MissingAndNullReadAsEmpty) {
  const auto& method = *findMethod("io.quorbi.desktop.helper.LaunchSidecar");
  const struct {
    const char* name;
    const char* parameters;
    std::string sidecarId;
    std::vector<std::string> arguments;
  } rows[] = {
      {"nothing", "{}", "", {}},
      {"nulls", R"({"sidecarId":null,"arguments":null})", "", {}},
      {"id only", R"({"sidecarId":"pcap"})", "pcap", {}},
      {"arguments only", R"({"arguments":["1","x y"]})", "", {"1", "x y"}},
      {"empty array is not null", R"({"sidecarId":"tun","arguments":[]})", "tun", {}},
      {"UTF-8 kept", R"({"sidecarId":"\u00e9","arguments":["\ud83d\ude00"]})", "\xc3\xa9", {"\xf0\x9f\x98\x80"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = decode(method, row.parameters);
    ASSERT_TRUE(std::holds_alternative<Arguments>(result));
    const auto& arguments = std::get<Arguments>(result);
    EXPECT_EQ(std::get<std::string>(arguments.at(0)), row.sidecarId);
    EXPECT_EQ(std::get<std::vector<std::string>>(arguments.at(1)), row.arguments);
  }
}

TEST(DecodeParameters, RequiredParameterOfIntrospectionMustBePresent) {
  const auto& method = *findMethod("org.varlink.service.GetInterfaceDescription");
  for (const char* parameters : {"{}", R"({"interface":null})", R"({"interface":7})"}) {
    SCOPED_TRACE(parameters);
    const auto result = decode(method, parameters);
    ASSERT_TRUE(std::holds_alternative<InvalidParameter>(result));
    EXPECT_EQ(std::get<InvalidParameter>(result).parameter, "interface");
  }
}

// A key is never read as the last of its values: a repeated parameter is
// refused by name, whatever the values and however the key is spelled,
// and a key repeated anywhere else makes the message unreadable, like
// malformed JSON. Equal keys in different objects are no repetition.
TEST(ParseCall, ARepeatedKeyIsNeverReadAsItsLastValue) {
  const std::string launch = R"({"method":"io.quorbi.desktop.helper.LaunchSidecar","parameters":)";
  const std::string version = R"({"method":"io.quorbi.desktop.helper.GetVersion")";
  const struct {
    const char* name;
    std::string message;
    bool closed;
    const char* refused;  // the parameter named, or nullptr when the call passes
  } rows[] = {
      {"parameter, two values", launch + R"({"sidecarId":"vpn","sidecarId":"pcap"}})", false, "sidecarId"},
      {"parameter, the same value", launch + R"({"sidecarId":"pcap","sidecarId":"pcap"}})", false, "sidecarId"},
      {"parameter, null then a value", launch + R"({"sidecarId":null,"sidecarId":"pcap"}})", false, "sidecarId"},
      {"parameter, spelled with an escape", launch + R"({"sidecarId":"a","sidecar\u0049d":"b"}})", false,
       "sidecarId"},
      {"arguments", launch + R"({"arguments":[],"arguments":["-i"]}})", false, "arguments"},
      {"undeclared parameter", launch + R"({"extra":1,"extra":2}})", false, "extra"},
      {"two repeated: the first repetition is named",
       launch + R"({"arguments":[],"sidecarId":"a","sidecarId":"b","arguments":[]}})", false, "sidecarId"},
      {"repeated before an undeclared one", launch + R"({"uid":0,"sidecarId":"a","sidecarId":"b"}})", false,
       "sidecarId"},
      {"built-in method's parameter",
       R"({"method":"org.varlink.service.GetInterfaceDescription","parameters":{"interface":"a","interface":"b"}})",
       false, "interface"},
      {"method", version + R"(,"method":"io.quorbi.desktop.helper.LaunchSidecar"})", true, nullptr},
      {"method, spelled with an escape", version + R"(,"meth\u006fd":"io.quorbi.desktop.helper.LaunchSidecar"})", true,
       nullptr},
      {"parameters", launch + R"({},"parameters":{"sidecarId":"pcap"}})", true, nullptr},
      {"parameters, first null", launch + R"(null,"parameters":{"sidecarId":"pcap"}})", true, nullptr},
      {"oneway", version + R"(,"oneway":false,"oneway":true})", true, nullptr},
      {"more", version + R"(,"more":true,"more":true})", true, nullptr},
      {"upgrade", version + R"(,"upgrade":false,"upgrade":false})", true, nullptr},
      {"vendor extension", version + R"(,"org.example":1,"org.example":2})", true, nullptr},
      {"inside an extension", version + R"(,"org.example":{"x":1,"x":2}})", true, nullptr},
      {"inside a parameter's value", launch + R"({"sidecarId":{"a":1,"a":2}}})", true, nullptr},
      {"inside an object in an array", launch + R"({"arguments":[{"a":1},{"a":1,"a":2}]}})", true, nullptr},
      {"equal keys in different objects",
       launch + R"({"sidecarId":"pcap"},"org.example":{"method":1,"parameters":{"sidecarId":2}}})", false, nullptr},
      {"keys differing in case", launch + R"({"sidecarId":"a","sidecarid":"b"}})", false, "sidecarid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto call = parseCall(row.message);
    ASSERT_EQ(call.has_value(), !row.closed);
    if (row.closed) continue;
    const MethodRow* named = findMethod(call->method);
    ASSERT_NE(named, nullptr);
    const auto decoded = decodeParameters(*named, *call);
    if (row.refused == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Arguments>(decoded));
      EXPECT_EQ(std::get<std::string>(std::get<Arguments>(decoded).at(0)), "pcap");
    } else {
      ASSERT_TRUE(std::holds_alternative<InvalidParameter>(decoded));
      EXPECT_EQ(std::get<InvalidParameter>(decoded).parameter, row.refused);
    }
  }
}

TEST(Encode, RepliesAreOneObjectAndOneNulEvenForInvalidUtf8) {
  // The byte 0xff cannot occur in UTF-8, and the JSON library's dump throws on it by default, so
  // encodeReply has to handle it.
  const auto reply = encodeReply(nlohmann::json{{"errorText", "bad \xff byte"}});
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), '\0');
  // The first NUL must be the last byte; an earlier one would make MessageBuffer split the reply
  // in two.
  EXPECT_EQ(reply.find('\0'), reply.size() - 1);
  const auto parsed = nlohmann::json::parse(reply.substr(0, reply.size() - 1));
  EXPECT_TRUE(parsed.at("parameters").at("errorText").is_string());
}

TEST(Encode, StringRepliesMatchTheGeneralEncoderByteForByte) {
  // The quote, backslash and control characters need a JSON escape, including the NUL kept by the
  // length 5; \x7f and the valid two-byte character do not.
  const std::string values[] = {
      "1", "", "a b", "quote \" inside", "back\\slash", "line\nfeed", std::string("nul\0x", 5), "tab\t",
      "del\x7f", "caf\xc3\xa9", "bad \xff byte", std::string(300, 'x'),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(encodeStringReply("version", value), encodeReply(nlohmann::json{{"version", value}}));
  }
}

TEST(ParseCall, TheVersionShortcutAgreesWithTheParser) {
  // The exact bytes the client sends take a shortcut; near misses must still
  // be judged by the full parser, and both must agree on the result.
  const std::string plain = R"({"method":"io.quorbi.desktop.helper.GetVersion"})";
  const auto shortcut = parseCall(plain);
  ASSERT_TRUE(shortcut.has_value());
  EXPECT_EQ(shortcut->method, "io.quorbi.desktop.helper.GetVersion");
  EXPECT_TRUE(shortcut->parameters.is_object());
  EXPECT_FALSE(shortcut->oneway || shortcut->more || shortcut->upgrade);

  // One space after the brace breaks the byte match but not the JSON meaning.
  const auto spaced = parseCall(R"({ "method":"io.quorbi.desktop.helper.GetVersion"})");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->method, shortcut->method);
  EXPECT_EQ(spaced->parameters, shortcut->parameters);
  // This call and the next share the shortcut's bytes up to the closing brace, so a mere prefix
  // match would accept bogus or lose oneway.
  EXPECT_FALSE(parseCall(R"({"method":"io.quorbi.desktop.helper.GetVersion","bogus":1})").has_value());
  const auto oneway = parseCall(R"({"method":"io.quorbi.desktop.helper.GetVersion","oneway":true})");
  ASSERT_TRUE(oneway.has_value());
  EXPECT_TRUE(oneway->oneway);
}

}  // namespace
}  // namespace protocol
