/*
 * Includes sync.h and runs a single placeholder test that succeeds unconditionally.
 */
#include "sync.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(SyncTest, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace tev
