#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vd::json {
namespace {

// Starts from an empty string, so the result is only what append_string adds, quotes included, and
// can be compared with whole quoted literals.
std::string encoded(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

struct StringCase {
  std::string input;
  const char* json;
};

TEST(JsonWriterTest, StringEscapes) {
  using namespace std::string_literals;
  const StringCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"/", R"("/")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Go's encoder writes the other control characters, \b and \f included, as \u00XX.
      {"\b\f", R"("\u0008\u000c")"},
      {"\x00\x01\x1f"s, R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"é€😀", "\"é€😀\""},
      {"\u2028", R"("\u2028")"},
      {"\u2029", R"("\u2029")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"\U0010FFFF", "\"\U0010FFFF\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a well-formed U+FFFD is kept as it is
      // Invalid UTF-8: each byte that does not start a well-formed sequence becomes one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc3\x28", R"("\ufffd(")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong "/"
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong U+FFFF
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"x\xff<\xfey", R"("x\ufffd\u003c\ufffdy")"},
      {"\xc3\xa9\xa9", "\"\xc3\xa9\\ufffd\""},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(encoded(c.input), c.json) << c.json;
  }
}

// How a string of one byte writes that byte, without the quotes.
std::string inner_of_byte(int b) {
  const std::string alone = encoded(std::string(1, static_cast<char>(b)));
  return alone.substr(1, alone.size() - 2);
}

TEST(JsonWriterTest, EveryByteIsSeenWhereverItFallsInALongerString) {
  // Plain stretches are passed over many bytes at a time, the last stretch overlapping the one
  // before; a byte that must be escaped has to be caught at any position of strings shorter than,
  // as long as and longer than one stretch.
  for (int b = 0; b < 256; ++b) {
    const std::string inner = inner_of_byte(b);
    // Every one of the 256 bytes goes into every position of each length, 7 + 20 + 41 = 68 strings
    // per byte. A byte that starts a multi-byte sequence is followed here by 'a', which cannot
    // continue it, so it encodes as it does alone.
    for (const size_t length : {7, 20, 41}) {
      for (size_t at = 0; at < length; ++at) {
        std::string s(length, 'a');
        s[at] = static_cast<char>(b);
        // ASSERT stops at the first mismatch, so one fault does not produce thousands of failures.
        ASSERT_EQ(encoded(s), "\"" + std::string(at, 'a') + inner +
                                  std::string(length - 1 - at, 'a') + "\"")
            << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
}

TEST(JsonWriterTest, BytesAfterAnEscapedOneAreStillSeen) {
  // The search resumes after each escaped byte, also inside the stretch already looked at.
  for (const size_t length : {20, 41}) {
    for (size_t first = 0; first < length; ++first) {
      // Every ordered pair of positions gets < and then ", so the second escape can sit right
      // after the first, later in the same stretch, or in another one. Length 20 gives 190 pairs.
      for (size_t second = first + 1; second < length; ++second) {
        std::string s(length, 'a');
        s[first] = '<';
        s[second] = '"';
        std::string expected = "\"" + std::string(first, 'a') + "\\u003c" +
                               std::string(second - first - 1, 'a') + "\\\"" +
                               std::string(length - 1 - second, 'a') + "\"";
        ASSERT_EQ(encoded(s), expected) << first << " " << second << " of " << length;
      }
    }
  }
}

TEST(JsonWriterTest, LongTextsEscapeAsTheirPartsDo) {
  // A long text is escaped a piece at a time; characters, invalid sequences and escapes that fall
  // on the border between two pieces must come out as they do alone.
  const std::string special = "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9<\xFF\xE2\x82\xC3";
  const auto inner = [](const std::string& s) {
    const std::string e = encoded(s);
    return e.substr(1, e.size() - 2);
  };
  // Sliding the start of special over offsets 4080 to 4099 moves each of its bytes across any
  // piece border in that range. The expected text is the three parts escaped alone and then
  // joined.
  for (size_t before = 4080; before < 4100; ++before) {
    const std::string head(before, 'a');
    const std::string tail(5000, 'b');
    ASSERT_EQ(encoded(head + special + tail),
              "\"" + inner(head) + inner(special) + inner(tail) + "\"")
        << before;
  }
}

TEST(JsonWriterTest, MembersWrittenInPlaceJoinTheOthers) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (int i = 0; i < 2; ++i) {
    w.begin_object();
    w.field("a", i);
    w.members_in_place(64, [](char* p) {
      p = put_key(p, "b");
      return put_string(p, "x<y");
    });
    w.field("c", true);
    w.end_object();
    w.begin_object();
    w.members_in_place(64, [](char* p) { return put_string(put_key(p, "only"), ""); });
    w.end_object();
  }
  w.end_array();
  EXPECT_EQ(out, R"([{"a":0,"b":"x\u003cy","c":true},{"only":""},)"
                 R"({"a":1,"b":"x\u003cy","c":true},{"only":""}])");
}

TEST(JsonWriterTest, KeysAreEscapedLikeValues) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.field("plain", 1);
  w.field("needs \"escaping\" <here>", 2);
  w.end_object();
  // Quotes and angle brackets in a key are escaped exactly as in string values.
  EXPECT_EQ(out, R"({"plain":1,"needs \"escaping\" \u003chere\u003e":2})");
}

TEST(JsonWriterTest, AppendStringAppends) {
  // append_string adds to the end and keeps what the string already held.
  std::string out = "x=";
  append_string(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

struct DoubleCase {
  double value;
  const char* json;
};

TEST(JsonWriterTest, Doubles) {
  // Plain decimals run from 1e-6 up to just under 1e21. Outside that range the exponent form is
  // used, with a sign and no leading zeros: 9.99999e-7, just below 1e-6, already takes it.
  // Negative zero stays -0, and NaN and both infinities are written as null.
  const DoubleCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {123456789.0, "123456789"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {3.14e-5, "0.0000314"},
      {1.2345e-6, "0.0000012345"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-10, "-1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {2.5e-308, "2.5e-308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const DoubleCase& c : cases) {
    std::string out;
    Writer w(out);
    w.number(c.value);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

TEST(JsonWriterTest, Integers) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.number(0);
  w.number(-1);
  // Both ends of int64 and the uint64 maximum must print exactly; the int64 minimum has no
  // positive counterpart in the same type.
  w.number(std::numeric_limits<int64_t>::min());
  w.number(std::numeric_limits<int64_t>::max());
  w.number(std::numeric_limits<uint64_t>::max());
  w.number(static_cast<uint64_t>(420));
  w.end_array();
  // Commas go between array elements only, never after the last one.
  EXPECT_EQ(out, "[0,-1,-9223372036854775808,9223372036854775807,18446744073709551615,420]");
}

// One document per row: a name for failure messages, a lambda without captures that converts to
// the function pointer, and the expected text.
struct DocumentCase {
  const char* name;
  void (*write)(Writer&);
  const char* json;
};

TEST(JsonWriterTest, Documents) {
  const DocumentCase cases[] = {
      {"empty object",
       [](Writer& w) {
         w.begin_object();
         w.end_object();
       },
       "{}"},
      {"empty array",
       [](Writer& w) {
         w.begin_array();
         w.end_array();
       },
       "[]"},
      {"keys in written order",
       [](Writer& w) {
         w.begin_object();
         // Keys come out in the order they were written, not sorted.
         w.field("z", 1);
         w.field("a", true);
         w.field("m", "x");
         w.key("n");
         w.null();
         w.end_object();
       },
       R"({"z":1,"a":true,"m":"x","n":null})"},
      {"nesting",
       [](Writer& w) {
         w.begin_object();
         w.key("a");
         w.begin_array();
         w.begin_array();
         w.end_array();
         w.begin_object();
         w.end_object();
         w.begin_object();
         w.field("b", false);
         w.end_object();
         w.end_array();
         w.key("c");
         w.begin_object();
         w.key("d");
         w.begin_array();
         w.number(1);
         w.number(2.5);
         w.end_array();
         w.end_object();
         w.field("e", std::string("f"));
         w.end_object();
       },
       R"({"a":[[],{},{"b":false}],"c":{"d":[1,2.5]},"e":"f"})"},
      {"escaped key",
       [](Writer& w) {
         w.begin_object();
         w.field("<k>", std::string_view("v&"));
         w.end_object();
       },
       R"({"\u003ck\u003e":"v\u0026"})"},
      {"list never set, empty list, list",
       [](Writer& w) {
         w.begin_object();
         // An unset optional list writes null, while a set but empty one writes [], like a plain
         // empty vector.
         w.field("never", std::optional<std::vector<std::string>>());
         w.field("empty", std::optional<std::vector<std::string>>(std::vector<std::string>{}));
         w.field("plain", std::vector<std::string>{});
         w.field("some", std::vector<std::string>{"git", "<svn>"});
         w.end_object();
       },
       R"({"never":null,"empty":[],"plain":[],"some":["git","\u003csvn\u003e"]})"},
      {"map with sorted keys",
       [](Writer& w) {
         // The map's keys come out in byte order, whatever their order in the input: uppercase B
         // sorts before lowercase a, and the key starting with byte 0xc3 sorts last.
         w.string_list_map({{"b", {"x", "y"}}, {"a", {}}, {"\xc3\xa9", {"1"}}, {"B", {}}});
       },
       "{\"B\":[],\"a\":[],\"b\":[\"x\",\"y\"],\"\xc3\xa9\":[\"1\"]}"},
      {"empty map", [](Writer& w) { w.string_list_map({}); }, "{}"},
      {"bytes",
       [](Writer& w) {
         static const uint8_t some[] = {'f', 'o', 'o', 'b'};
         static const uint8_t high[] = {0xff, 0xfe};
         w.begin_array();
         // An empty span writes an empty string, and bytes use standard base64 with padding.
         w.bytes({});
         w.bytes(some);
         w.bytes(high);
         w.end_array();
       },
       R"(["","Zm9vYg==","//4="])"},
      {"times",
       [](Writer& w) {
         w.begin_object();
         // Each Time is seconds, nanoseconds and an offset in seconds. A zero offset writes Z,
         // while 3600 and -25200 give +01:00 and -07:00 and shift the wall-clock fields. Fractions
         // drop trailing zeros, so 900000000 ns becomes .9 and 123 ns becomes .000000123.
         w.field("zero", Time{});
         w.field("utc", Time{1136214245, 900000000, 0});
         w.field("east", Time{1136214245, 0, 3600});
         w.field("west", Time{1136214245, 123, -25200});
         w.end_object();
       },
       R"({"zero":"0001-01-01T00:00:00Z","utc":"2006-01-02T15:04:05.9Z",)"
       R"("east":"2006-01-02T16:04:05+01:00","west":"2006-01-02T08:04:05.000000123-07:00"})"},
      {"raw values",
       [](Writer& w) {
         w.begin_array();
         // Raw text is inserted as it is; the writer only adds commas between it and its
         // neighbours.
         w.raw(R"({"x":1})");
         w.raw("2");
         w.end_array();
       },
       R"([{"x":1},2])"},
      {"raw after key",
       [](Writer& w) {
         w.begin_object();
         w.key("a");
         w.raw("[]");
         w.field("b", int64_t{-3});
         w.field("c", uint64_t{3});
         w.field("d", 0.5);
         w.end_object();
       },
       R"({"a":[],"b":-3,"c":3,"d":0.5})"},
      {"scalar at top level", [](Writer& w) { w.string("x"); }, R"("x")"},
  };
  for (const DocumentCase& c : cases) {
    std::string out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(out, c.json) << c.name;
  }
}

TEST(JsonWriterTest, AppendsToCallersString) {
  // The Writer appends after whatever the caller's string already holds.
  std::string out = "data: ";
  Writer w(out);
  w.begin_object();
  w.field("a", 1);
  w.end_object();
  EXPECT_EQ(out, R"(data: {"a":1})");
}

}  // namespace
}  // namespace vd::json
