#include "internal/pty/utf8_chunk_decoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/utf8.hpp"

namespace pty {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> want;  // one result per piece
  std::string flushed;
};

TEST(Utf8ChunkDecoder, PiecesDecodeAsExpected) {
  const Case cases[] = {
      {"ascii passes", {"hello"}, {"hello"}, ""},
      {"two-byte split", {"\xC3", "\xA9"}, {"", "\xC3\xA9"}, ""},
      {"four-byte split after third byte", {"ab\xF0\x9F\x98", "\x80!"}, {"ab", "\xF0\x9F\x98\x80!"}, ""},
      {"four-byte split over three pieces", {"\xF0", "\x9F", "\x98\x80"}, {"", "", "\xF0\x9F\x98\x80"}, ""},
      {"lone FF", {"\xFF"}, {"\xEF\xBF\xBD"}, ""},
      {"cut short by a letter", {"\xE2\x82" "A"}, {"\xEF\xBF\xBD\xEF\xBF\xBD" "A"}, ""},
      {"E0 then 80", {"\xE0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"continuation byte alone", {"a\x80z"}, {"a\xEF\xBF\xBDz"}, ""},
      {"C0 and F5 never start", {"\xC0\xF5"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"surrogate is invalid", {"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"E0 with a bad second byte is not held", {"x\xE0\x80"}, {"x\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"empty piece keeps the held byte", {"\xC3", "", "\xA9"}, {"", "", "\xC3\xA9"}, ""},
      {"held bytes at the end are flushed raw", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
      {"held start completed by a non-continuation", {"\xC3", "A"}, {"", "\xEF\xBF\xBD" "A"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utf8ChunkDecoder d;
    ASSERT_EQ(c.pieces.size(), c.want.size());
    for (size_t i = 0; i < c.pieces.size(); i++) EXPECT_EQ(d.Decode(c.pieces[i]), c.want[i]) << "piece " << i;
    EXPECT_EQ(d.Flush(), c.flushed);
    EXPECT_EQ(d.Pending(), 0u);
  }
}

// Whatever the cut points, the decoded pieces plus the flushed tail equal the
// lenient decoding of the whole stream, every piece is valid UTF-8, and never
// more than 3 bytes are held.
TEST(Utf8ChunkDecoder, AnySplitMatchesWholeStreamDecoding) {
  std::mt19937 rng(12345);
  const std::string alphabet[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xE2\x82",
                                  "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x1b[8;"};
  for (int round = 0; round < 300; round++) {
    std::string all;
    int parts = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < parts; i++) all += alphabet[rng() % std::size(alphabet)];

    utf8ChunkDecoder d;
    std::string got;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t len = rng() % 6;  // empty pieces included
      len = std::min(len, all.size() - pos);
      std::string piece = d.Decode(std::string_view(all).substr(pos, len));
      EXPECT_TRUE(base::IsValidUTF8(piece));
      EXPECT_LE(d.Pending(), 3u);
      got += piece;
      pos += len;
    }
    got += base::ToValidUTF8(d.Flush());
    ASSERT_EQ(got, base::ToValidUTF8(all)) << "round " << round;
  }
}

}  // namespace
}  // namespace pty
