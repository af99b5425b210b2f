#include "net/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tev {
namespace {

struct Collected {
  std::vector<std::string> lines;
  int overflows = 0;
};

Collected split(const std::string& input, size_t chunk, size_t max) {
  Collected c;
  LineSplitter s([&](std::string_view l) { c.lines.emplace_back(l); }, [&] { c.overflows++; }, max);
  for (size_t i = 0; i < input.size(); i += chunk) s.Feed(std::string_view(input).substr(i, chunk));
  s.Finish();
  return c;
}

TEST(LineSplitterTest, SameLinesForEveryChunkSize) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
    int overflows;
  } cases[] = {
      {"a\nb\n", {"a", "b"}, 0},
      {"a\r\nb", {"a", "b"}, 0},
      {"a\rb\n", {"a\rb"}, 0},
      {"\n\n", {"", ""}, 0},
      {"x\r\r\n", {"x\r"}, 0},
      // With a bound of 8 bytes (line end included): 7 characters fit, 8 do not.
      {"1234567\n12345678\nok\n", {"1234567", "ok"}, 1},
      {"123456789012345678901234\nafter", {"after"}, 1},
      {"12345678", {}, 1},
  };
  for (const auto& c : cases) {
    for (size_t chunk = 1; chunk <= c.input.size(); chunk++) {
      SCOPED_TRACE(c.input + " chunk " + std::to_string(chunk));
      Collected got = split(c.input, chunk, 8);
      EXPECT_EQ(got.lines, c.want);
      EXPECT_EQ(got.overflows, c.overflows);
    }
  }
}

// A caller may keep a line gathered from several chunks by taking its buffer;
// a line read straight from one chunk has none to give.
TEST(LineSplitterTest, TakingTheBufferOfALine) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> taken;  // what TakeLine gave for each line
    std::vector<std::string> after;  // the lines as read afterwards, from the view
  } cases[] = {
      {"one chunk: nothing to take", {"abc\n"}, {""}, {"abc"}},
      {"two chunks: the whole line", {"ab", "c\n"}, {"abc"}, {""}},
      {"its carriage return removed", {"ab", "c\r\n"}, {"abc"}, {""}},
      {"lines after a taken one", {"ab", "c\nde", "f\ng\n"}, {"abc", "def", ""}, {"", "", "g"}},
      {"the last line without a line feed", {"ab", "c"}, {"abc"}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> taken, after;
    LineSplitter* self = nullptr;
    LineSplitter s([&](std::string_view l) {
      std::string copy(l);
      taken.emplace_back(self->TakeLine().View());
      if (taken.back().empty()) after.push_back(copy);
      else after.emplace_back();
    });
    self = &s;
    for (const auto& chunk : c.chunks) s.Feed(chunk);
    s.Finish();
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(after, c.after);
    EXPECT_TRUE(s.TakeLine().Empty());  // outside a line
  }
}

TEST(ByteBufferTest, GrowsKeepingEveryByteAndGivesLargeBlocksBack) {
  ByteBuffer b;
  EXPECT_NE(b.View().data(), nullptr);
  std::string want;
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(4096), kKeptBufferBytes, size_t(3)}) {
    std::string piece(n, '\0');
    for (size_t i = 0; i < n; i++) piece[i] = char('a' + (want.size() + i) % 26);
    b.Append(piece);
    want += piece;
    ASSERT_EQ(b.View(), want);
    EXPECT_GE(b.Capacity(), b.Size());
  }
  b.PopBack();
  EXPECT_EQ(b.View(), want.substr(0, want.size() - 1));

  ByteBuffer moved = std::move(b);
  EXPECT_EQ(moved.View(), want.substr(0, want.size() - 1));
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Capacity(), 0u);

  moved.Reset();  // over kKeptBufferBytes: freed
  EXPECT_TRUE(moved.Empty());
  EXPECT_EQ(moved.Capacity(), 0u);
  moved.Append("small");
  size_t kept = moved.Capacity();
  moved.Reset();  // a small block is kept for the next line
  EXPECT_TRUE(moved.Empty());
  EXPECT_EQ(moved.Capacity(), kept);
  moved.Append("again");
  EXPECT_EQ(moved.View(), "again");
}

// Past kMappedBufferBytes a buffer has pages of its own, which grow without a
// copy and go back to the system on Reset; a large block may come at once,
// into an empty buffer or one that was mapped before.
TEST(ByteBufferTest, ALargeBufferKeepsEveryByteAcrossItsMappings) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  } cases[] = {
      {"growing a piece at a time", {100, 64 * 1024, kMappedBufferBytes - 64 * 1024 - 100, 1, 3 * kMappedBufferBytes, 7}},
      {"one large piece at once", {5 * kMappedBufferBytes + 3}},
      {"just below the mapped size", {kMappedBufferBytes - 1}},
      {"exactly the mapped size", {kMappedBufferBytes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b;
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::string want;
      for (size_t n : c.pieces) {
        std::string piece(n, '\0');
        for (size_t i = 0; i < n; i++) piece[i] = char('a' + (want.size() + i) % 26);
        b.Append(piece);
        want += piece;
        ASSERT_EQ(b.Size(), want.size());
        ASSERT_TRUE(b.View() == want);
        EXPECT_GE(b.Capacity(), b.Size());
      }
      ByteBuffer moved = std::move(b);
      ASSERT_TRUE(moved.View() == want);
      b = std::move(moved);
      b.Reset();
      EXPECT_EQ(b.Capacity(), 0u);
    }
  }
}

}  // namespace
}  // namespace tev
