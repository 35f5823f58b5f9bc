/*
 * Checks the byte queue's storage figures step by step: appends grow the storage, takes move a
 * head offset, and compaction or shrinking happens at fixed thresholds, while the bytes keep their
 * order. It also covers reserving and fitting, discard notifications, the errors for short takes
 * and bad searches, and the ways bytes leave as arrays, text and streams. Sequence feeds counting
 * bytes, so each take can be checked against a running counter.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tcp/IdBuffer.hpp"

namespace hopgate {
namespace {

// The bytes count up from first and wrap at 256, as iota steps a uint8_t, so Sequence(10000) holds
// 3000 & 0xFF at index 3000.
TBytes Sequence(size_t size, uint8_t first = 0) {
  TBytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// The live byte count, the offset of the first live byte, and the allocated length, as checked
// after each step.
struct TFigures {
  int32_t dataSize;
  int32_t head;
  int32_t storageLength;
};

void ExpectFigures(const TIdBuffer& buffer, TFigures expected, const char* step) {
  EXPECT_EQ(expected.dataSize, buffer.DataSize()) << step;
  EXPECT_EQ(expected.head, buffer.Head()) << step;
  EXPECT_EQ(expected.storageLength, buffer.StorageLength()) << step;
}

TEST(TIdBufferTest, StorageFiguresFollowTheGrowthAndCompactionRules) {
  TIdBuffer buffer;
  TBytes taken;
  const struct {
    const char* step;
    int append;  // bytes appended, or 0
    int take;    // bytes taken, or 0
    TFigures after;
  } steps[] = {
      {"append 10 to empty: exactly 10", 10, 0, {10, 0, 10}},
      {"append 5: grows by 5 + 2048", 5, 0, {15, 0, 2063}},
      {"take 3: only the head moves", 0, 3, {12, 3, 2063}},
      {"append 1: the live bytes move to the front first", 1, 0, {13, 0, 2063}},
      {"append 2050: fits the free room exactly", 2050, 0, {2063, 0, 2063}},
      {"append 1: no room, grows to 2063 + 1 + 2048", 1, 0, {2064, 0, 4112}},
      {"take 2049: the head passes 2048, compacts and shrinks", 0, 2049, {15, 0, 2063}},
      {"take all: the storage is released", 0, 15, {0, 0, 0}},
  };
  // next carries the counting sequence across appends and expectedNext across takes, so a lost or
  // reordered byte shows as a mismatch.
  uint8_t next = 0;
  uint8_t expectedNext = 0;
  for (const auto& s : steps) {
    if (s.append > 0) {
      buffer.Append(Sequence(static_cast<size_t>(s.append), next));
      next = static_cast<uint8_t>(next + s.append);
    }
    if (s.take > 0) {
      taken.clear();
      buffer.TakeBytes(taken, s.take);
      // The bytes come out in the order they went in, across every move.
      ASSERT_EQ(static_cast<size_t>(s.take), taken.size()) << s.step;
      for (uint8_t b : taken) {
        ASSERT_EQ(expectedNext, b) << s.step;
        ++expectedNext;
      }
    }
    ExpectFigures(buffer, s.after, s.step);
  }
}

TEST(TIdBufferTest, TakePastGrowByCompactsAndShrinks) {
  TIdBuffer buffer;
  buffer.Append(Sequence(10000));
  TBytes taken;
  buffer.TakeBytes(taken, 3000);
  // 10000 bytes fill the storage exactly; taking 3000 leaves the head past 2048, so the 7000 live
  // bytes move to the front and the storage shrinks to 7000 + 2048 = 9048.
  ExpectFigures(buffer, {7000, 0, 9048}, "take 3000 of 10000");
  EXPECT_EQ(static_cast<uint8_t>(3000 & 0xFF), buffer.Data()[0]);

  // Storage grown with slack shrinks to the live bytes plus GrowBy as well.
  TIdBuffer grown;
  grown.Append(Sequence(10));
  grown.Append(Sequence(4000));  // storage 10 + 4000 + 2048
  grown.TakeBytes(taken, 2100);
  // The storage was 10 + 4000 + 2048 = 6058; taking 2100 of the 4010 bytes leaves 1910 with the
  // head past 2048, so it shrinks to 1910 + 2048.
  ExpectFigures(grown, {1910, 0, 3958}, "shrinks to 1910 + 2048");
}

// A reader that knows more is coming makes room once instead of a move per
// append; a buffer that waits gives its slack back. The bytes survive both.
TEST(TIdBufferTest, ReserveMakesRoomOnceAndFitGivesTheSlackBack) {
  TIdBuffer buffer;
  TBytes taken;
  buffer.Append(Sequence(10));
  buffer.Append(Sequence(5, 10));
  buffer.TakeBytes(taken, 3);
  ExpectFigures(buffer, {12, 3, 2063}, "before");
  buffer.Reserve(100);
  // 12 live bytes in 2063 leave room for 100 once the 3 taken head bytes are reclaimed, so no new
  // storage is needed.
  ExpectFigures(buffer, {12, 0, 2063}, "room enough: only compacted");
  buffer.Reserve(5000);
  // Unlike an append, Reserve grows to exactly the live bytes plus the room asked, 12 + 5000, with
  // no GrowBy slack.
  ExpectFigures(buffer, {12, 0, 5012}, "grown to the live bytes and the room asked");
  // Kept to show that the next append writes into the reserved storage instead of moving the
  // bytes.
  const uint8_t* const storage = buffer.Data();
  buffer.Append(Sequence(5000, 15));
  ExpectFigures(buffer, {5012, 0, 5012}, "the append fits");
  EXPECT_EQ(storage, buffer.Data()) << "the append moved the bytes";
  buffer.TakeBytes(taken, 12);
  ExpectFigures(buffer, {5000, 12, 5012}, "taken from the head");
  buffer.Fit();
  ExpectFigures(buffer, {5000, 0, 5000}, "fitted");
  for (int32_t i = 0; i < buffer.DataSize(); ++i) {
    // The bytes appended from 15 on are still in order after the take from the head and the fit.
    ASSERT_EQ(static_cast<uint8_t>(15 + i), buffer.Data()[i]) << "at " << i;
  }
  buffer.Discard(5000);
  buffer.Fit();
  ExpectFigures(buffer, {0, 0, 0}, "empty");
}

TEST(TIdBufferTest, DiscardReportsTheCountAskedForAndEmptiesCompletely) {
  std::vector<int32_t> reports;
  // The callback gets the count asked for, not the count removed, as the second discard shows.
  TIdBuffer buffer([&](TIdBuffer* sender, int32_t count) {
    EXPECT_NE(nullptr, sender);
    reports.push_back(count);
  });
  buffer.Append(Sequence(10));
  buffer.Discard(4);
  // Only 6 bytes remain, so this empties the buffer, releases its storage, and still reports 100.
  buffer.Discard(100);
  ExpectFigures(buffer, {0, 0, 0}, "after discarding more than held");
  EXPECT_EQ((std::vector<int32_t>{4, 100}), reports);

  // A take of nothing touches nothing and tells nobody.
  buffer.Append(Sequence(3));
  EXPECT_EQ(u"", buffer.TakeText(0));
  TBytes destination{9};
  buffer.TakeBytes(destination, 0);
  EXPECT_EQ(TBytes{9}, destination);
  EXPECT_EQ(3, buffer.DataSize());
  EXPECT_EQ(2u, reports.size());
}

TEST(TIdBufferTest, TakingTooMuchRaisesWithBothCountsAndChangesNothing) {
  TIdBuffer buffer;
  buffer.Append(Sequence(4));
  TBytes destination;
  try {
    buffer.TakeBytes(destination, 10);
    FAIL() << "no exception";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    // The message gives the count asked for, then the bytes held.
    EXPECT_EQ(u"Not enough data in buffer. (10/4)", e.Message());
  }
  EXPECT_THROW(buffer.TakeText(5), EIdNotEnoughDataInBuffer);
  TMemoryStream stream;
  EXPECT_THROW(buffer.TakeToStream(stream, 5), EIdNotEnoughDataInBuffer);
  // Each failed take leaves the destination, the buffer and the stream as they were.
  EXPECT_TRUE(destination.empty());
  EXPECT_EQ(4, buffer.DataSize());
  EXPECT_EQ(0, stream.Size());
}

TEST(TIdBufferTest, FindBytesPositionsAndItsErrors) {
  TIdBuffer empty;
  // An empty buffer answers -1 without checking its arguments, so neither an empty pattern nor a
  // negative start raises here.
  EXPECT_EQ(-1, empty.FindBytes(TBytes{}, 100));
  EXPECT_EQ(-1, empty.FindText(u"x", -5));

  TIdBuffer buffer;
  buffer.Append(TextToBytes(u"..abc\r\nde\n", weAscii));
  TBytes skipped;
  buffer.TakeBytes(skipped, 2);  // positions count from the head: "abc\r\nde\n"
  const struct {
    const char* pattern;
    int32_t start;
    int32_t expected;
  } cases[] = {
      {"\n", 0, 4},
      {"\r\n", 0, 3},
      {"\n", 5, 7},
      {"abc", 0, 0},
      {"abc", 1, -1},
      {"e\n", 0, 6},
      {"\nX", 0, -1},    // first byte is the last live byte: no
                         // match
      {"de\nX", 5, -1},  // fewer bytes left than the pattern
      {"\n", 7, 7},
  };
  // Starts count from the head; the case from 7 shows that the last live byte is a valid start and
  // can match.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, buffer.FindText(FromAscii(c.pattern), c.start))
        << c.pattern << " from " << c.start;
  }

  const struct {
    TBytes pattern;
    int32_t start;
    const char16_t* message;
  } errors[] = {
      {TBytes{}, 0, u"Buffer terminator must be specified."},
      {TBytes{'a'}, 8, u"Buffer start position is invalid."},  // start = DataSize
      {TBytes{'a'}, -1, u"Buffer start position is invalid."},
  };
  // A buffer holding bytes checks its arguments: an empty pattern raises, and so does any start
  // outside 0..DataSize-1, 8 being one past the last of the eight live bytes.
  for (const auto& e : errors) {
    try {
      buffer.FindBytes(e.pattern, e.start);
      ADD_FAILURE() << "no exception for start " << e.start;
    } catch (const EIdException& ex) {
      EXPECT_EQ(String(e.message), ex.Message());
    }
  }
}

TEST(TIdBufferTest, TakesIntoArraysTextAndStreams) {
  TIdBuffer buffer;
  buffer.Append(TextToBytes(u"hello world", weAscii));

  TBytes destination{'X', 'Y', 'Z', 'Z', 'Z', 'Z'};
  buffer.TakeBytes(destination, 2);  // to the start, never shrunk
  EXPECT_EQ((TBytes{'h', 'e', 'Z', 'Z', 'Z', 'Z'}), destination);
  buffer.TakeBytes(destination, 3, true);  // after the end
  EXPECT_EQ((TBytes{'h', 'e', 'Z', 'Z', 'Z', 'Z', 'l', 'l', 'o'}), destination);

  TMemoryStream stream;
  buffer.TakeToStream(stream, 3);
  EXPECT_EQ((std::vector<uint8_t>{' ', 'w', 'o'}), stream.Bytes());
  // Without a count TakeText takes all that is left, here the last three bytes.
  EXPECT_EQ(u"rld", buffer.TakeText());
  EXPECT_EQ(0, buffer.DataSize());

  // Bytes above 0x7F read as "?" in the default 7-bit text encoding.
  buffer.Append(TBytes{'a', 0xE9, 'b'});
  EXPECT_EQ(u"a?b", buffer.TakeText());
}

TEST(TIdBufferTest, AppendClampsCountAndOffsetToTheSource) {
  const TBytes source = TextToBytes(u"abcdef", weAscii);
  const struct {
    int32_t count;
    int32_t offset;
    const char16_t* expected;
  } cases[] = {
      {-1, 0, u"abcdef"}, {3, 0, u"abc"}, {-1, 4, u"ef"}, {10, 4, u"ef"},
      {0, 0, u""},        {2, 6, u""},    {-1, 9, u""},
  };
  // A count of -1 means up to the end of the source, a larger count is cut to the bytes after the
  // offset, and an offset at or past the end appends nothing.
  for (const auto& c : cases) {
    TIdBuffer buffer;
    buffer.Append(source, c.count, c.offset);
    EXPECT_EQ(String(c.expected), buffer.TakeText()) << c.count << "@" << c.offset;
  }
}

}  // namespace
}  // namespace hopgate
