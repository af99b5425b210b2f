/*
 * Checks how a tool result becomes the one text the model receives. Blocks are rendered in order
 * and joined by newlines: text as it is, other kinds as a bracketed line with type and size, so
 * the model learns that something came back. Structured content is added only when no block
 * supplied text. The small builders at the top make the blocks, and the table runs each result
 * through both the copying and the moving call, which have to agree.
 */
#include "agent/tool_result.h"

#include <gtest/gtest.h>

#include <utility>

namespace tev {
namespace {

ContentBlock text(std::string t) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(t);
  return b;
}

// Data is Base64 text and not raw bytes, so the size the model sees has to be worked out from it.
ContentBlock media(std::string type, std::string mime, std::string data) {
  ContentBlock b;
  b.Type = std::move(type);
  b.MimeType = std::move(mime);
  b.Data = std::move(data);
  return b;
}

// Servers send either text or a blob. With text the block renders as that text; with a blob only,
// as a line with URI, MIME type and decoded size.
ContentBlock resource(std::string uri, std::string mime, std::string text, std::string blob = "") {
  ContentBlock b;
  b.Type = "resource";
  b.Resource = EmbeddedResource{std::move(uri), std::move(mime), std::move(text), std::move(blob)};
  return b;
}

ContentBlock link(std::string name, std::string uri) {
  ContentBlock b;
  b.Type = "resource_link";
  b.Name = std::move(name);
  b.URI = std::move(uri);
  return b;
}

// Sets a Text that must not appear in the output, and leaves the other fields unset. The type
// "resource" thus gives a block without its resource, which renders as "[resource]".
ContentBlock ofType(std::string type) {
  ContentBlock b;
  b.Type = std::move(type);
  b.Text = "not read";
  return b;
}

// Four Base64 characters carry three bytes, so the size is the number of characters, without
// padding and white space, times 3/4 and rounded down. For "aGVsbG8gd29ybGQ=" that is 15 * 3 / 4 =
// 11. Missing padding changes nothing: AAA and AAA= both give 2. Line breaks inside the text are
// skipped, so eight characters over two lines give 6.
TEST(ToolResultTest, Base64SizeCountedFromTheText) {
  struct Case {
    const char* in;
    size_t want;
  } cases[] = {
      {"", 0},          {"AAAA", 3},         {"AAA=", 2},          {"AA==", 1},
      {"AAA", 2},       {"AA", 1},           {"AAAAAAAA", 6},      {"AAAA\nAAAA\r\n", 6},
      {" A A A = ", 2}, {"aGVsbG8=", 5},     {"aGVsbG8gd29ybGQ=", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64DecodedSize(c.in), c.want);
  }
}

TEST(ToolResultTest, EveryKindOfContentIsRenderedInBlockOrder) {
  json structured = {{"temperature", 21.5}, {"unit", "C"}};
  struct Case {
    const char* name;
    std::vector<ContentBlock> content;
    // Null stands for no structured content. When present, it is written as JSON on its own line
    // after the blocks, unless a text block or a resource's text is already there.
    json structured;
    std::string want;
  } cases[] = {
      {"no blocks", {}, nullptr, ""},
      {"text blocks joined, empty ones kept", {text("a"), text(""), text("b")}, nullptr, "a\n\nb"},
      {"image", {media("image", "image/png", "iVBORw0KGgo=")}, nullptr, "[image: image/png, 8 bytes]"},
      {"audio", {media("audio", "audio/wav", "UklGRg==")}, nullptr, "[audio: audio/wav, 4 bytes]"},
      {"image without a MIME type", {media("image", "", "")}, nullptr, "[image: 0 bytes]"},
      {"embedded resource text", {resource("file:///a.txt", "text/plain", "hello")}, nullptr, "hello"},
      {"blob resource",
       {resource("file:///a.bin", "application/octet-stream", "", "AAECAw==")},
       nullptr,
       "[resource: file:///a.bin, application/octet-stream, 4 bytes]"},
      {"resource without text or blob", {resource("file:///e", "", "")}, nullptr, "[resource: file:///e, 0 bytes]"},
      {"resource block without a resource", {ofType("resource")}, nullptr, "[resource]"},
      {"resource link", {link("report", "file:///r.pdf")}, nullptr, "[resource link: report file:///r.pdf]"},
      {"resource link without a name", {link("", "file:///r.pdf")}, nullptr, "[resource link: file:///r.pdf]"},
      {"unknown kind", {ofType("video")}, nullptr, "[video content]"},
      {"no kind", {ofType("")}, nullptr, "[untyped content]"},
      {"mixed, in block order",
       {media("image", "image/png", "AAAA"), text("caption"), link("n", "u"), resource("r", "text/plain", "body")},
       nullptr,
       "[image: image/png, 3 bytes]\ncaption\n[resource link: n u]\nbody"},
      {"structured content alone", {}, structured, R"({"temperature":21.5,"unit":"C"})"},
      {"structured content after a non-text block",
       {media("image", "image/png", "AAAA")},
       structured,
       "[image: image/png, 3 bytes]\n" R"({"temperature":21.5,"unit":"C"})"},
      {"structured content left out beside a text", {text("21.5 C")}, structured, "21.5 C"},
      {"structured content left out beside a resource text",
       {resource("r", "text/plain", "21.5 C")},
       structured,
       "21.5 C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallToolResult r;
    r.Content = c.content;
    r.StructuredContent = c.structured;
    // The copying call has to come first, since the moving call may take the text out of r.
    EXPECT_EQ(extractTextFromResult(r), c.want);
    EXPECT_EQ(extractTextFromResult(std::move(r)), c.want);  // the same from a result given up
  }
}

// An image-only result reached the model as an empty text, and the model called again.
TEST(ToolResultTest, AResultWithNonTextBlocksIsNeverEmpty) {
  // An empty type and an unknown one are included, so a kind of block added to the protocol later
  // still yields a line.
  for (const char* type : {"image", "audio", "resource", "resource_link", "", "x"}) {
    SCOPED_TRACE(type);
    CallToolResult r;
    r.Content.push_back(ofType(type));
    EXPECT_FALSE(extractTextFromResult(r).empty());
    EXPECT_FALSE(extractTextFromResult(std::move(r)).empty());
  }
}

// A megabyte of tool result was copied on its way into the tool message.
TEST(ToolResultTest, ALoneTextOfAResultGivenUpIsMovedNotCopied) {
  for (bool embedded : {false, true}) {
    SCOPED_TRACE(embedded ? "embedded resource" : "text block");
    CallToolResult r;
    // A megabyte is far beyond what a std::string stores inside itself, so its characters live on
    // the heap and a move hands over that same buffer.
    std::string big(1 << 20, 'x');
    r.Content.push_back(embedded ? resource("r", "text/plain", std::move(big)) : text(std::move(big)));
    // Structured content is present to show that it is left out beside a text and does not force a
    // new string to be built.
    r.StructuredContent = json{{"k", 1}};
    // Taken before the call, as the block's string is no longer usable for this afterwards. If out
    // later has the same address, the characters were not copied on the way.
    const char* storage = embedded ? r.Content[0].Resource->Text.data() : r.Content[0].Text.data();
    std::string out = extractTextFromResult(std::move(r));
    EXPECT_EQ(out, std::string(1 << 20, 'x'));
    EXPECT_EQ(out.data(), storage);
  }
}

}  // namespace
}  // namespace tev
