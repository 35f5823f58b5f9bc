#include <gtest/gtest.h>

#include <string>

#include "stack/IdStreamHelper.hpp"

namespace hopgate {
namespace {

// A stream that delivers or takes at most `limit` bytes per call, as a pipe or
// a socket-backed stream may.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t limit) : limit_(limit) {}
  int64_t Read(void* buffer, int64_t count) override {
    return TMemoryStream::Read(buffer, std::min(count, limit_));
  }
  int64_t Write(const void* buffer, int64_t count) override {
    return TMemoryStream::Write(buffer, std::min(count, limit_));
  }

 private:
  int64_t limit_;
};

TMemoryStream& Filled(TMemoryStream& stream, const TBytes& bytes) {
  stream.TMemoryStream::Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  return stream;
}

TEST(TIdStreamHelperTest, ReadGrowsTheArrayAndReportsWhatWasRead) {
  const struct {
    int64_t position;
    int64_t count;
    int index;
    TBytes initial;
    int64_t read;
    TBytes result;
  } cases[] = {
      // The rest of the stream into an empty array.
      {0, -1, 0, {}, 5, {1, 2, 3, 4, 5}},
      {3, -1, 0, {}, 2, {4, 5}},
      // At an index: the array grows to index + count, earlier bytes kept.
      {0, 2, 3, {9, 9, 9}, 2, {9, 9, 9, 1, 2}},
      // A longer array is neither shrunk nor touched past what was read.
      {0, 2, 0, {9, 9, 9, 9}, 2, {1, 2, 9, 9}},
      // Asking past the end grows the array but reports the short read.
      {3, 10, 0, {}, 2, {4, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Nothing to read: 0 at once, array untouched.
      {0, 0, 0, {7}, 0, {7}},
      {5, -1, 0, {7}, 0, {7}},
      {9, -1, 0, {7}, 0, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.position) + " count " + std::to_string(c.count) +
                 " index " + std::to_string(c.index));
    TMemoryStream stream;
    Filled(stream, {1, 2, 3, 4, 5}).SetPosition(c.position);
    TBytes bytes = c.initial;
    EXPECT_EQ(c.read, TIdStreamHelper::ReadBytesFromStream(stream, bytes, c.count, c.index));
    EXPECT_EQ(c.result, bytes);
  }
}

TEST(TIdStreamHelperTest, ReadReturnsAShortReadOfTheStream) {
  TShortStream stream(3);
  Filled(stream, {1, 2, 3, 4, 5});
  TBytes bytes;
  EXPECT_EQ(3, TIdStreamHelper::ReadBytesFromStream(stream, bytes));
  EXPECT_EQ(5u, bytes.size());
  EXPECT_EQ(3, stream.Position());
}

TEST(TIdStreamHelperTest, WriteTakesTheAvailableBytes) {
  const struct {
    TBytes bytes;
    int64_t count;
    int index;
    int64_t written;
    TBytes stream;
  } cases[] = {
      {{1, 2, 3}, -1, 0, 3, {1, 2, 3}}, {{1, 2, 3}, 2, 0, 2, {1, 2}}, {{1, 2, 3}, -1, 1, 2, {2, 3}},
      {{1, 2, 3}, 10, 2, 1, {3}},       {{1, 2, 3}, 0, 0, 0, {}},     {{1, 2, 3}, -1, 3, 0, {}},
      {{1, 2, 3}, -1, 7, 0, {}},        {{}, -1, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + " index " + std::to_string(c.index));
    TMemoryStream stream;
    EXPECT_EQ(c.written, TIdStreamHelper::WriteBytesToStream(stream, c.bytes, c.count, c.index));
    EXPECT_EQ(c.stream, stream.Bytes());
  }
  TShortStream shortStream(2);
  EXPECT_EQ(2, TIdStreamHelper::WriteBytesToStream(shortStream, TBytes{1, 2, 3}));
}

}  // namespace
}  // namespace hopgate
