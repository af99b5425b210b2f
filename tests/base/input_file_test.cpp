/*
 * Reads files from a temporary directory made for each test and checks what ReadInputFile accepts
 * and how it reports a refusal. A failure is judged by its message and, where a fault is passed
 * in, by the step recorded there, which tells a path that could not be opened from one that was
 * turned down.
 */
#include "base/input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "test_util.h"

namespace tev {
namespace {

using Step = InputFileFault::Step;

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tev-input-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is returned. An existing file of that name is truncated, which lets the table below
    // reuse "f".
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// The bound is inclusive: a file of exactly that many bytes is read whole, and one more byte gives
// an error with no data, not a shortened text.
TEST_F(InputFileTest, ReadsRegularFilesUpToTheBound) {
  const size_t bound = kMaxInputFileBytes;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"small", "A=1\n", true},
      {"at the bound", std::string(bound, 'x'), true},
      {"one byte over", std::string(bound + 1, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputFileFault fault;
    auto data = ReadInputFile(write("f", c.text), bound, &fault);
    if (c.ok) {
      ASSERT_TRUE(data.ok()) << data.error().message();
      EXPECT_EQ(*data, c.text);
      EXPECT_EQ(fault.step, Step::kNone);
    } else {
      ASSERT_FALSE(data.ok());
      EXPECT_EQ(data.error().message(), "larger than the limit of 1 MiB");
      EXPECT_EQ(fault.step, Step::kRefused);
    }
  }
  // Four bytes against a bound of 3, this time without a fault argument. The message gives the
  // bound in bytes here and in MiB above.
  auto small = ReadInputFile(write("g", "abcd"), 3);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message(), "larger than the limit of 3 bytes");
}

// A FIFO used to hang start-up and /dev/zero to fill memory; both are refused
// before a byte is read.
TEST_F(InputFileTest, RefusesAnythingButARegularFileAtOnce) {
  testing::TestFIFO fifo(dir_ + "/fifo");
  struct Case {
    const char* name;
    std::string path;
    // Only the missing path expects kOpen, with the system's own error text. The three paths that
    // exist are refused for their kind.
    Step step;
    std::string error;
  } cases[] = {
      {"a FIFO", fifo.Path(), Step::kRefused, "not a regular file"},
      {"a device", "/dev/zero", Step::kRefused, "not a regular file"},
      {"a directory", dir_, Step::kRefused, "not a regular file"},
      {"missing", dir_ + "/absent", Step::kOpen, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    InputFileFault fault;
    auto data = ReadInputFile(c.path, kMaxInputFileBytes, &fault);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().message(), c.error);
    EXPECT_EQ(fault.step, c.step);
  }
}

}  // namespace
}  // namespace tev
