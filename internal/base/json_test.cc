/*
 * Pins the exact bytes the JSON encoders write and the inputs the decoders accept or refuse.
 * Encoding cases compare whole output strings, so a change in key order, spacing or escape form
 * fails a test. The nesting cases run one text through Parse, ParseOrdered and Validate, which
 * have to agree. The field reader cases decode an object first and then read it through a
 * FieldReader that only refers to it, so the decoded value must stay in scope while the reader is
 * used.
 */
#include "internal/base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::base::json {
namespace {

TEST(JsonTest, DumpSortsKeysAndEscapesHtmlOnRequest) {
  // nlohmann turns a braced list of pairs that each start with a string into an object, so both
  // levels here are objects, not arrays.
  nlohmann::json v = {{"b", "<a&b>"}, {"a", {{"z", 1}, {"y", 2}}}};
  EXPECT_EQ(Dump(v), R"({"a":{"y":2,"z":1},"b":"<a&b>"})");
  EXPECT_EQ(Dump(v, {.EscapeHTML = true}), R"({"a":{"y":2,"z":1},"b":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(Dump(nlohmann::json{{"k", 1}}, {.Indent = 4}), "{\n    \"k\": 1\n}");
}

TEST(JsonTest, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  nlohmann::json v = "a\xFF";
  EXPECT_EQ(Dump(v), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonTest, AppendQuotedEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  // U+2028 is escaped even with html off, while other non-ASCII text such as ò passes through
  // unchanged.
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"l1\nl2\t\r", false, R"("l1\nl2\t\r")"},
      {std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {"<&>", false, R"("<&>")"},
      {"<&>", true, R"("\u003c\u0026\u003e")"},
      {"x\xFFy", false, R"("x\ufffdy")"},
      {"\xE2\x80\xA8", false, R"("\u2028")"},
      {"periòdica", false, "\"periòdica\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
    // A second check that does not depend on the expected strings: the output must parse as JSON.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// Long texts are copied a block at a time between the bytes that need escaping: wherever such a
// byte falls (at a block's edge, in its middle, several in one block), the output is the one a
// byte-at-a-time escaper gives.
TEST(JsonTest, AppendQuotedEscapesWhereverTheByteFalls) {
  auto reference = [](std::string_view s, bool html) {
    std::string out = "\"";
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  const std::string specials[] = {"\"", "\\", "\n", "\t", "\x01", "<", "&", "é"};
  for (bool html : {false, true}) {
    for (const std::string& special : specials) {
      // Slides the special text over 40 positions, so it meets the start, middle and end of
      // shorter blocks.
      for (size_t at = 0; at < 40; at++) {
        std::string text(40, 'a');
        text.replace(at, 1, special);
        text += special;  // and one at the very end
        std::string out;
        AppendQuoted(out, text, html);
        std::string want = reference(text, html);
        // Both bytes of é are above 0x7F and need no escape, so the text is expected back
        // unchanged between quotes.
        if (special == "é") {
          want = "\"" + text + "\"";
        }
        EXPECT_EQ(out, want) << "at " << at << " html " << html;
      }
    }
  }
}

TEST(JsonTest, ParseOrderedKeepsInputOrderAndLaterDuplicateWins) {
  auto v = ParseOrdered(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // The first b is dropped and its later value 3 comes after a, where the repeat stood in the
  // input.
  EXPECT_EQ(v->dump(), R"({"a":2,"b":3})");
  EXPECT_FALSE(ParseOrdered("{").ok());
  // Text after a complete document is an error, not ignored.
  EXPECT_FALSE(ParseOrdered("{} x").ok());
}

// Every decoder refuses nesting beyond the limit while parsing, whatever the container and
// however deep, with an error that says so; documents at the limit are whole.
TEST(JsonTest, DecodersRefuseNestingBeyondTheLimit) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) +
           std::string(static_cast<size_t>(depth), close);
  };
  // objects(2) gives {"k":{"k":1}}; the innermost number adds no level, so depth counts containers
  // alone.
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) {
      s += "{\"k\":";
    }
    s += "1";
    s += std::string(static_cast<size_t>(depth), '}');
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxDepth, '[', ']'), true},
      {"objects at the limit", objects(kMaxDepth), true},
      {"arrays one past", nested(kMaxDepth + 1, '[', ']'), false},
      {"objects one past", objects(kMaxDepth + 1), false},
      {"100000 arrays", nested(100000, '[', ']'), false},
      {"100000 unclosed", std::string(100000, '['), false},
      {"deep inside a member", "{\"raw_data\":" + nested(5000, '[', ']') + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sorted = Parse(c.text);
    auto ordered = ParseOrdered(c.text);
    Error valid = Validate(c.text);
    EXPECT_EQ(sorted.ok(), c.ok);
    EXPECT_EQ(ordered.ok(), c.ok);
    EXPECT_EQ(valid.ok(), c.ok);
    // The unclosed text is both too deep and cut short, so only its failure is required, not which
    // error it gives.
    if (!c.ok && c.name != "100000 unclosed") {
      EXPECT_EQ(sorted.error().Message(), "JSON massa niat: més de 64 nivells");
      EXPECT_EQ(ordered.error().Message(), "JSON massa niat: més de 64 nivells");
      EXPECT_EQ(valid.Message(), "JSON massa niat: més de 64 nivells");
      EXPECT_TRUE(valid.Is(Code::kOutOfRange));
    }
  }
  // A tighter limit of the caller's own.
  EXPECT_FALSE(Parse("[[1]]", 1).ok());
  EXPECT_TRUE(Parse("[1]", 1).ok());
}

TEST(JsonTest, ParseKeepsTheLaterDuplicateAndReportsSyntaxErrors) {
  auto v = Parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok());
  // Sorting puts a first in any case, so what this shows is that b holds 3 and not 1.
  EXPECT_EQ(Dump(*v), R"({"a":2,"b":3})");
  EXPECT_FALSE(Parse("{").ok());
  EXPECT_FALSE(Parse("[1] x").ok());
  EXPECT_FALSE(Validate("{\"a\":}").ok());
  EXPECT_TRUE(Validate(" {\"a\":[1,2,{}]} ").ok());
}

TEST(JsonTest, FieldReaderFoldsCaseAndTakesTheLastMatch) {
  // The three spellings are different keys to the decoder, so all of them survive parsing and the
  // choice is left to the reader.
  auto v = ParseOrdered(R"({"API_PORT": 1, "api_port": 2, "Api_Port": 3, "n": null})");
  ASSERT_TRUE(v.ok());
  FieldReader r(*v);
  int64_t port = 0;
  ASSERT_TRUE(r.Int("api_port", port).ok());
  // An exact match gets no preference: api_port itself holds 2, but Api_Port comes last and wins.
  EXPECT_EQ(port, 3);
  EXPECT_EQ(r.Find("n"), nullptr) << "null counts as absent";
  std::string s = "default";
  EXPECT_TRUE(r.String("missing", s).ok());
  EXPECT_EQ(s, "default");
}

TEST(JsonTest, FieldReaderRejectsWrongTypes) {
  // Values that nearly fit: quoted digits, a fraction, 1e30 beyond int64, and 3000000000, which
  // fits int64 but exceeds the int32 maximum of 2147483647.
  auto v =
      ParseOrdered(R"({"i":"30","f":30.5,"b":"true","l":"x","s":1,"big":1e30,"i32":3000000000})");
  ASSERT_TRUE(v.ok());
  FieldReader r(*v);
  int64_t i = 0;
  int32_t i32 = 0;
  bool b = false;
  std::string s;
  std::vector<std::string> l;
  EXPECT_FALSE(r.Int("i", i).ok());
  EXPECT_FALSE(r.Int("f", i).ok());
  EXPECT_FALSE(r.Int("big", i).ok());
  EXPECT_FALSE(r.Int32("i32", i32).ok());
  EXPECT_FALSE(r.Bool("b", b).ok());
  EXPECT_FALSE(r.StringList("l", l).ok());
  EXPECT_FALSE(r.String("s", s).ok());
  Error err = r.Int("i", i);
  EXPECT_NE(err.Message().find("\"i\""), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace corvane::base::json
