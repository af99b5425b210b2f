/*
 * Feeds event streams to SSEParser and compares the events it dispatches, its resume state and the
 * memory it holds. Bytes go in through Feed in pieces of different sizes, and an empty line makes
 * the parser call back with the event's name and data; a split at an awkward place must not change
 * the outcome. Separate limits apply to the length of a line and to the data of one event, and the
 * tests stand on both sides of each. The last tests watch HeldBytes, since one parser serves a
 * long stream and must not keep the memory of past events.
 */
#include "net/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace tev {
namespace {

using Dispatch = std::pair<std::string, std::string>;

// Feeds the stream in pieces of the given size, the last one shorter where needed, then ends it.
// The chunk must be at least 1, or the loop would not advance.
std::vector<Dispatch> parseInChunks(std::string_view stream, size_t chunk, size_t maxLine = kMaxLineBytes) {
  std::vector<Dispatch> got;
  // The parser passes views; storing them as strings copies the bytes, so the results do not
  // depend on the parser's buffers.
  SSEParser parser([&](std::string_view e, std::string_view d) { got.emplace_back(e, d); }, maxLine);
  for (size_t i = 0; i < stream.size(); i += chunk) parser.Feed(stream.substr(i, chunk));
  parser.Finish();
  return got;
}

// Sets out the line rules without a default event name: a block needs an event line, a field name
// must match exactly, and an event line discards the data gathered before it.
TEST(SSEParserTest, LineRulesInEveryChunkSize) {
  struct Case {
    const char* name;
    // Held as std::string so that a row can contain a NUL byte, which then needs an explicit
    // length: the event line has 15 bytes and the rest 11, hence 26.
    std::string stream;
    std::vector<Dispatch> want;
  };
  // White space is trimmed from the joined data and not from each line. The lines "data: A" and
  // "data: B" give " A" and " B", joined " A B", trimmed "A B"; the space in the middle is the
  // second line's own. A line holding one space is not empty, so it does not end the block.
  const Case cases[] = {
      {"endpoint with a query, leading space trimmed", "event: endpoint\ndata: /mcp/message?sessionId=1\n\n",
       {{"endpoint", "/mcp/message?sessionId=1"}}},
      {"no space after the colons", "event:message\ndata:{}\n\n", {{"message", "{}"}}},
      {"capitalised field ignored", "Event: message\ndata: x\n\n", {}},
      {"space before the colon ignored", "event : message\ndata: x\n\n", {}},
      {"data lines joined with nothing between", "event: message\ndata: A\ndata: B\n\n", {{"message", "A B"}}},
      {"data before the event line is lost", "data: lost\nevent: message\ndata: kept\n\n", {{"message", "kept"}}},
      {"data without an event dispatches nothing", "data: x\n\n", {}},
      {"an event line clears earlier data", "data: x\n\nevent: message\n\n", {{"message", ""}}},
      {"a line of one space is not empty", "event: message\ndata: x\n \n", {}},
      {"the empty line after a blank one dispatches", "event: message\ndata: x\n \n\n", {{"message", "x"}}},
      {"event then empty line gives empty data", "event: message\n\n", {{"message", ""}}},
      {"CRLF line ends", "event: message\r\ndata: x\r\n\r\n", {{"message", "x"}}},
      {"a lone CR does not end a line", "event: message\rdata: x\n\n", {{"message\rdata: x", ""}}},
      {"comments, id and retry ignored", ": hi\nid: 5\nretry: 10\nevent: message\ndata: x\n\n", {{"message", "x"}}},
      {"a field name without colon ignored", "event: message\ndata\ndata: x\n\n", {{"message", "x"}}},
      {"Unicode spaces trimmed at both ends",
       "event:\xC2\xA0message\xE3\x80\x80\ndata: \xE2\x80\x83x \xC2\xA0 y\xE2\x80\xA9\xC2\x85\n\n",
       {{"message", "x \xC2\xA0 y"}}},
      {"tabs, vertical tabs and form feeds trimmed", "event:\tendpoint\v\ndata:\f/p\t\n\n", {{"endpoint", "/p"}}},
      {"half a Unicode space is kept", "event: message\ndata: x\xE2\x80\n\n", {{"message", "x\xE2\x80"}}},
      {"bytes that are not UTF-8 pass unchanged", "event: message\ndata: \xFF\xFE\n\n", {{"message", "\xFF\xFE"}}},
      {"white space only data", "event: message\ndata:   \t\n\n", {{"message", ""}}},
      {"state cleared after a dispatch", "event: message\ndata: a\n\ndata: b\n\n", {{"message", "a"}}},
      {"a later event line wins", "event: a\nevent: b\ndata: x\n\n", {{"b", "x"}}},
      {"blank lines between blocks do nothing", "\n\n\nevent: e\ndata: 1\n\n\n\nevent: f\ndata: 2\n\n",
       {{"e", "1"}, {"f", "2"}}},
      {"no dispatch at end of stream without an empty line", "event: message\ndata: x\n\nevent: endpoint\ndata: y",
       {{"message", "x"}}},
      {"NUL bytes kept in data", std::string("event: message\ndata: a\0b\n\n", 26), {{"message", std::string("a\0b", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Going from single bytes to the whole stream in one piece puts a boundary at each position
    // once or more, also between CR and LF and inside a multi-byte space.
    for (size_t chunk = 1; chunk <= c.stream.size(); chunk++) {
      SCOPED_TRACE("chunk size " + std::to_string(chunk));
      EXPECT_EQ(parseInChunks(c.stream, chunk), c.want);
    }
  }
}

// With a default name (as the standard has it), a block of data without an event
// line is an event of that name; without one (the platform's stream) it is ignored.
TEST(SSEParserTest, DefaultEventNameForBlocksWithoutAnEventLine) {
  // Only data lines make a nameless block count: "data:" alone gives an event with empty data,
  // while a block of id, retry or comment lines gives none.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Dispatch> want;
  } cases[] = {
      {"data only", "data: {\"id\":1}\n\n", {{"message", "{\"id\":1}"}}},
      {"with an id line", "id: 7\ndata: x\n\n", {{"message", "x"}}},
      {"an event line still names it", "event: other\ndata: x\n\n", {{"other", "x"}}},
      {"an empty data line counts", "data:\n\n", {{"message", ""}}},
      {"no data, no event", "id: 7\n: comment\nretry: 5\n\n", {}},
      {"blank lines alone", "\n\n\n", {}},
      {"one block each", "data: a\n\ndata: b\n\n", {{"message", "a"}, {"message", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk = 1; chunk <= c.stream.size(); chunk++) {
      std::vector<Dispatch> got;
      SSEParser parser([&](std::string_view e, std::string_view d) { got.emplace_back(e, d); });
      // Set before the first Feed, so that it already holds for the first block.
      parser.SetDefaultEvent("message");
      for (size_t i = 0; i < c.stream.size(); i += chunk) parser.Feed(std::string_view(c.stream).substr(i, chunk));
      parser.Finish();
      EXPECT_EQ(got, c.want) << "chunk size " << chunk;
    }
  }
}

// What a reader needs to resume the stream: the id of the last event that
// ended and the server's retry delay, read in any chunking.
TEST(SSEParserTest, LastEventIDAndRetryAreKeptForResuming) {
  // An id takes effect at the empty line that ends its block, even if the block has no data. In
  // the cut-off row id 2 never meets an empty line, so a reader would resume after 1.
  struct Case {
    const char* name;
    // The row with a NUL in the id also needs its length: 7 bytes for the first block and 9 for
    // the second make 16.
    std::string stream;
    std::string lastID;
    // -1 means that no usable delay was given. A bad value leaves an earlier good one alone, so
    // 300 survives both "1s" and "-5".
    long long retry;
  } cases[] = {
      {"none given", "data: x\n\n", "", -1},
      {"a priming event without data counts", "id: p-1\nretry: 500\ndata: \n\n", "p-1", 500},
      {"the id stays for later events without one", "id: 4\ndata: a\n\ndata: b\n\n", "4", -1},
      {"an event cut off by the end does not count", "id: 1\ndata: a\n\nid: 2\ndata: b", "1", -1},
      {"an empty id line clears it", "id: 3\ndata: a\n\nid:\ndata: b\n\n", "", -1},
      {"no space after the colon", "id:z9\nretry:20\n\n", "z9", 20},
      {"a retry that is not digits is ignored", "retry: 300\n\nretry: 1s\n\nretry: -5\n\n", "", 300},
      {"a retry too long is ignored", "retry: 1234567890\n\n", "", -1},
      {"an id with NUL is ignored", std::string("id: 5\n\nid: a\0b\n\n", 16), "5", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk = 1; chunk <= c.stream.size(); chunk++) {
      // The events do not matter here, so the callback does nothing; the test reads the two values
      // off the parser afterwards.
      SSEParser parser([](std::string_view, std::string_view) {});
      parser.SetDefaultEvent("message");
      for (size_t i = 0; i < c.stream.size(); i += chunk) parser.Feed(std::string_view(c.stream).substr(i, chunk));
      EXPECT_EQ(parser.LastEventID(), c.lastID) << "chunk size " << chunk;
      EXPECT_EQ(parser.Retry(), c.retry) << "chunk size " << chunk;
    }
  }
}

// A line that is too long is left out whole, not cut short, and its event still goes out with the
// data it has from other lines, here none.
TEST(SSEParserTest, LineOverTheBoundIsSkippedAndReadingGoesOn) {
  // With a bound of 16 bytes (line end included) a line of 15 bytes fits.
  const std::string fits = "data: 123456789";  // 15 bytes
  const std::string over = "data: 1234567890";  // 16 bytes, 17 with its line end
  const std::string stream = "event: message\n" + fits + "\n\nevent: message\n" + over + "\n\nevent: e\ndata: after\n\n";
  for (size_t chunk = 1; chunk <= stream.size(); chunk++) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    std::vector<Dispatch> got;
    // The third argument of 16 is the line bound, not the data bound.
    SSEParser parser([&](std::string_view e, std::string_view d) { got.emplace_back(e, d); }, 16);
    for (size_t i = 0; i < stream.size(); i += chunk) parser.Feed(std::string_view(stream).substr(i, chunk));
    parser.Finish();
    // The second entry is the event that lost its data line. The third shows that reading picks up
    // again right after the skipped line's end.
    EXPECT_EQ(got, (std::vector<Dispatch>{{"message", "123456789"}, {"message", ""}, {"e", "after"}}));
    // The counter goes up once for the skipped line, however many chunks it was spread over.
    EXPECT_EQ(parser.Overflows(), 1u);
  }
}

// Checks the default line bound at its edge and one byte past it. The data bound must be large
// enough too, or the first event would not arrive.
TEST(SSEParserTest, DefaultBoundIsSixteenMiB) {
  std::vector<Dispatch> got;
  // Keeps only the first eight bytes of the data, so a failed comparison does not print megabytes.
  SSEParser parser([&](std::string_view e, std::string_view d) { got.emplace_back(e, std::string(d.substr(0, 8))); });
  const std::string big(16 * 1024 * 1024 - 6, 'x');  // "data: " + big + "\n" is one byte too many
  parser.Feed("event: message\ndata: ");
  // Six bytes of "data: ", 16 MiB - 7 of x and one line end add up to exactly 16 MiB.
  parser.Feed(big.substr(0, big.size() - 1));
  parser.Feed("\n\n");  // 16 MiB exactly with its line end: kept
  parser.Feed("event: message\ndata: ");
  parser.Feed(big);
  // The first line end closes the line that is one byte too long, and the second dispatches the
  // event with empty data.
  parser.Feed("\n\nevent: next\ndata: ok\n\n");
  EXPECT_EQ(got, (std::vector<Dispatch>{{"message", "xxxxxxxx"}, {"message", ""}, {"next", "ok"}}));
  EXPECT_EQ(parser.Overflows(), 1u);
}

// Unlike an overlong line, too much data drops the whole event, and the last callback gets a
// message with its name and size. That happens at the empty line: in the final row a new event
// line clears the excess first, so nothing is reported.
TEST(SSEParserTest, EventDataBoundDropsTheEventAndSaysSo) {
  // A bound of 10 data bytes; lines are short, so only the data bound applies.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Dispatch> want;
    std::vector<std::string> dropped;
  } cases[] = {
      {"at the limit in one line", "event: message\ndata:0123456789\n\n", {{"message", "0123456789"}}, {}},
      {"at the limit over lines", "event: message\ndata:01234\ndata:56789\n\n", {{"message", "0123456789"}}, {}},
      {"one past", "event: message\ndata:0123456789A\n\nevent: next\ndata:ok\n\n", {{"next", "ok"}},
       {"event \"message\": its data exceeds the limit of 10 bytes (at least 11 bytes)"}},
      {"a flood of data lines", "event: message\n" + [] {
         // Fifty lines of two bytes make 100. The expected message names that total, so bytes are
         // still counted after the limit of 10 is passed, though the data is no longer wanted.
         std::string lines;
         for (int i = 0; i < 50; i++) lines += "data:xx\n";
         return lines;
       }() + "\nevent: next\ndata:ok\n\n",
       {{"next", "ok"}}, {"event \"message\": its data exceeds the limit of 10 bytes (at least 100 bytes)"}},
      {"an event line starts afresh", "event: a\ndata:0123456789A\nevent: b\ndata:ok\n\n", {{"b", "ok"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time, a small odd size and the whole stream at once.
    for (size_t chunk : {size_t(1), size_t(3), c.stream.size()}) {
      SCOPED_TRACE("chunk size " + std::to_string(chunk));
      std::vector<Dispatch> got;
      std::vector<std::string> dropped;
      // The bounds are 64 bytes for a line and 10 for the data of an event; the final callback
      // receives the reports of dropped events.
      SSEParser parser([&](std::string_view e, std::string_view d) { got.emplace_back(e, d); }, 64, 10,
                       [&](const std::string& what) { dropped.push_back(what); });
      for (size_t i = 0; i < c.stream.size(); i += chunk) parser.Feed(std::string_view(c.stream).substr(i, chunk));
      parser.Finish();
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(dropped, c.dropped);
    }
  }
}

// A large data line keeps the buffer it was gathered in: every byte of it, and of
// the lines around it, must still arrive, in any chunking, up to the data bound.
TEST(SSEParserTest, LargeDataArrivesWholeAtItsBound) {
  // Just above the size of buffer the parser may keep, so these lines take the path for large
  // data.
  const size_t large = kKeptBufferBytes + 1000;
  std::string big(large, 'x');
  // Puts a changing letter at each 97th byte: a at 0, t at 97, m at 194. A piece that is lost,
  // doubled or moved then shows, which a run of equal bytes would hide.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = char('a' + i % 26);
  struct Case {
    const char* name;
    std::string stream;
    // Counted before trimming, so the space after the colon needs room as well: "data: " with big
    // takes 1 + large, and two spaces before it plus a space and a tab behind it take 4 + large.
    size_t maxData;
    std::vector<Dispatch> want;
    size_t dropped;
  } cases[] = {
      {"one large line", "event: message\ndata: " + big + "\n\n", 1 + large, {{"message", big}}, 0},
      {"at the data bound exactly", "event: message\ndata:" + big + "\n\n", large, {{"message", big}}, 0},
      {"one byte over the data bound", "event: message\ndata:" + big + "x\n\nevent: e\ndata: ok\n\n", large,
       {{"e", "ok"}}, 1},
      {"over the bound over two lines", "event: message\ndata:" + big + "\ndata:x\n\nevent: e\ndata: ok\n\n",
       large, {{"e", "ok"}}, 1},
      {"CRLF line ends", "event: message\r\ndata: " + big + "\r\n\r\n", 1 + large, {{"message", big}}, 0},
      {"more lines after a large one", "event: message\ndata: " + big + "\ndata:-end\n\n", 5 + large,
       {{"message", big + "-end"}}, 0},
      {"a large line after a small one", "event: message\ndata:start-\ndata:" + big + "\n\n", 6 + large,
       {{"message", "start-" + big}}, 0},
      {"after an empty data line", "event: message\ndata:\ndata:" + big + "\n\n", large, {{"message", big}}, 0},
      {"two large events in a row", "event: a\ndata:" + big + "\n\nevent: b\ndata:" + big + "y\n\n", 1 + large,
       {{"a", big}, {"b", big + "y"}}, 0},
      {"white space around it trimmed", "event: message\ndata:  " + big + " \t\n\n", 4 + large,
       {{"message", big}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sizes range from single bytes to the whole stream, with 16384 in between, so a large
    // line arrives both in pieces and in one go.
    for (size_t chunk : {size_t(1), size_t(7), size_t(16384), c.stream.size()}) {
      SCOPED_TRACE("chunk size " + std::to_string(chunk));
      std::vector<Dispatch> got;
      size_t dropped = 0;
      SSEParser parser([&](std::string_view e, std::string_view d) { got.emplace_back(e, d); }, kMaxLineBytes,
                       c.maxData, [&](const std::string&) { dropped++; });
      for (size_t i = 0; i < c.stream.size(); i += chunk) parser.Feed(std::string_view(c.stream).substr(i, chunk));
      parser.Finish();
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(dropped, c.dropped);
      // Once the stream is done the large buffer must be gone or bounded, whether the event was
      // delivered or dropped.
      EXPECT_LT(parser.HeldBytes(), 2 * kKeptBufferBytes);
    }
  }
}

// A dispatch that has read its data gives a large event's buffer back before
// it goes on; the lines and events after it arrive as before.
TEST(SSEParserTest, ADispatchGivesALargeEventsBufferBackOnceItHasReadIt) {
  // Four times the kept size, so giving the buffer back makes a clear difference in HeldBytes.
  const std::string big(kKeptBufferBytes * 4, 'b');
  const std::string stream = "event: message\ndata: " + big + "\n\nevent: message\ndata:start-\ndata:" + big +
                             "\n\nevent: e\ndata: small\n\nevent: message\ndata: " + big + "z\n\n";
  for (size_t chunk : {size_t(7), size_t(16384), stream.size()}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    std::vector<Dispatch> got;
    std::vector<std::pair<size_t, size_t>> held;  // before and after giving it back
    // The callback needs the parser, which does not exist until its constructor has taken the
    // callback. The pointer is filled in right after, before the first Feed can call back.
    SSEParser* self = nullptr;
    SSEParser parser([&](std::string_view e, std::string_view d) {
      // Copies the data first: after ReleaseData the view d must not be read any more.
      got.emplace_back(e, d);
      size_t before = self->HeldBytes();
      self->ReleaseData();
      held.emplace_back(before, self->HeldBytes());
    });
    self = &parser;
    for (size_t i = 0; i < stream.size(); i += chunk) parser.Feed(std::string_view(stream).substr(i, chunk));
    EXPECT_EQ(got, (std::vector<Dispatch>{{"message", big}, {"message", "start-" + big}, {"e", "small"},
                                          {"message", big + "z"}}));
    ASSERT_EQ(held.size(), 4u);
    // Event 2 is the small one, with no large buffer to give back, so it is left out of these
    // checks.
    for (size_t i : {0, 1, 3}) {
      // The data really was held during the callback, so the drop in the next line is the work of
      // ReleaseData.
      EXPECT_GE(held[i].first, big.size()) << "event " << i;
      EXPECT_LT(held[i].second, 2 * kKeptBufferBytes) << "event " << i;
    }
  }
}

// Data lines of blocks that are never dispatched used to pile up for ever, and
// the buffer of a large event stayed allocated after it.
TEST(SSEParserTest, MemoryIsGivenBackAfterEachEvent) {
  // Counts events only; storing the data would hold the very memory this test wants to see given
  // back.
  size_t dispatched = 0;
  SSEParser parser([&](std::string_view, std::string_view) { dispatched++; });
  const std::string line = "data: " + std::string(1 << 20, 'x') + "\n";
  for (int i = 0; i < 40; i++) parser.Feed(line + "\n");  // 40 MiB of data without an event name
  // No event line and no default name, so these blocks are never dispatched; their data has to go
  // at the empty line all the same.
  EXPECT_LT(parser.HeldBytes(), 2 * kKeptBufferBytes);
  parser.Feed("event: message\n");
  // Eight lines of about 1 MiB stay within the default data bound, so this event is delivered, and
  // its buffer must shrink afterwards.
  for (int i = 0; i < 8; i++) parser.Feed(line);
  parser.Feed("\n");
  EXPECT_EQ(dispatched, 1u);
  EXPECT_LT(parser.HeldBytes(), 2 * kKeptBufferBytes);
  parser.Feed("event: message\n");
  for (int i = 0; i < 20; i++) parser.Feed(line);  // past the default bound
  // Checked before the empty line: the data must be let go as soon as the event passes the bound,
  // not when it ends.
  EXPECT_LT(parser.HeldBytes(), kMaxEventDataBytes);
  parser.Feed("\n");
  // Still one, as the oversized event was dropped and not delivered in part.
  EXPECT_EQ(dispatched, 1u);
  EXPECT_LT(parser.HeldBytes(), 2 * kKeptBufferBytes);
}

// ---- The HTTP layer under the client ----

}  // namespace
}  // namespace tev
