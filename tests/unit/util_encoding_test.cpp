/*
 * Unit tests for the encoding helpers: standard and URL-safe base64 and lowercase hex. Each is
 * encoded from both a std::string and a byte vector, then decoded back. Shared case tables drive
 * encoding and decoding, so each row checks a round trip. Refusals are checked by their exact
 * error text, which gives the input byte offset where decoding failed, and by their code within
 * encoding_category.
 */
#include "util/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd {
namespace {

using namespace std::string_literals;

// One round-trip row: the raw bytes and their text form. bytes is a std::string so that rows built
// with the s suffix can hold embedded zero bytes.
struct CodecCase {
  std::string bytes;
  const char* text;
};

// RFC 4648 §10 test vectors and a few bytes outside ASCII.
const CodecCase kStdCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xff\xfe\xfd", "//79"},
    {"\xfb\xff", "+/8="},
    {"\x00"s, "AA=="},
    {"\x00\x00\x00"s, "AAAA"},
};

TEST(EncodingTest, Base64Encode) {
  for (const CodecCase& c : kStdCases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    // The byte-vector overload must give the same text as the string overload.
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64_encode(bytes), c.text);
  }
}

TEST(EncodingTest, Base64Decode) {
  for (const CodecCase& c : kStdCases) {
    auto decoded = base64_decode(c.text);
    // ASSERT stops the test before *decoded is read from an error.
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
  // Line breaks are skipped.
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // Line breaks may fall anywhere, even between the two padding characters.
  EXPECT_EQ(base64_decode("Zm\n8=").value(), "fo");
  EXPECT_EQ(base64_decode("Zg=\n=").value(), "f");
}

struct BadCase {
  const char* text;
  const char* error;
};

TEST(EncodingTest, Base64DecodeRefuses) {
  // Offsets count raw input bytes, skipped line breaks included: in "Zg==\nx" the x is byte 5. A
  // short final group without padding is reported at the start of that group, so "Zm9vY" gives 4,
  // the index of Y.
  const BadCase cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},  // padding missing
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},  // half the padding
      {"Zg=a", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg==\nx", "illegal base64 data at input byte 5"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},  // URL alphabet
      {"Zm_v", "illegal base64 data at input byte 2"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const BadCase& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error) << c.text;
    // Every base64 refusal carries code 1 of encoding_category, whatever its text.
    EXPECT_TRUE(decoded.error().is(encoding_category().code(1)));
  }
}

// URL-safe rows use - and _ in place of + and / and write no padding, so "f" encodes to two
// characters instead of four.
const CodecCase kUrlCases[] = {
    {"", ""},
    {"f", "Zg"},
    {"fo", "Zm8"},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg"},
    {"\xff\xfe\xfd", "__79"},
    {"\xfb\xff", "-_8"},
    {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
};

TEST(EncodingTest, Base64UrlEncode) {
  for (const CodecCase& c : kUrlCases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64url_encode(bytes), c.text);
  }
}

TEST(EncodingTest, Base64UrlDecode) {
  for (const CodecCase& c : kUrlCases) {
    auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
  // The URL form refuses padding and the standard alphabet. For example, "Zg==" fails at byte 2,
  // the first =.
  const BadCase cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},  // no padding in this form
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"+/8", "illegal base64 data at input byte 0"},  // standard alphabet
      {"Zm.v", "illegal base64 data at input byte 2"},
  };
  for (const BadCase& c : cases) {
    auto decoded = base64url_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error) << c.text;
  }
}

TEST(EncodingTest, Hex) {
  // Encoding always writes lowercase digits; the two extra checks after the loop show that
  // decoding accepts either case.
  const CodecCase cases[] = {
      {"", ""},       {"\x00"s, "00"},   {"\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
      {"\xff", "ff"}, {"abc", "616263"},
  };
  for (const CodecCase& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes), c.text);
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(hex_encode(bytes), c.text);
    auto decoded = hex_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  EXPECT_EQ(hex_decode("0123456789ABCDEF").value(), "\x01\x23\x45\x67\x89\xab\xcd\xef");
  EXPECT_EQ(hex_decode("aBcD").value(), "\xab\xcd");
}

TEST(EncodingTest, HexDecodeRefuses) {
  // Each bad byte is reported as a U+ code point equal to the byte's value, and control bytes such
  // as \x01 and \x80 get no quoted form. Validity is checked before length, so "abg" reports the g
  // rather than the odd length.
  const BadCase cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // invalid before odd length
      {"\x01"
       "0",
       "encoding/hex: invalid byte: U+0001"},
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"\x80"
       "0",
       "encoding/hex: invalid byte: U+0080"},
  };
  for (const BadCase& c : cases) {
    auto decoded = hex_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error);
  }
  // Odd length gives code 2 and an invalid byte gives code 3; "0x" has even length, so the x is
  // reached.
  EXPECT_TRUE(hex_decode("0").error().is(encoding_category().code(2)));
  EXPECT_TRUE(hex_decode("0x").error().is(encoding_category().code(3)));
}

}  // namespace
}  // namespace vd
