// The client's answers to a peer's requests wait in a bounded queue while the
// transport is busy sending; past the bound each request is refused with one line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "mcp/client.h"
#include "test_util.h"

namespace tev {
namespace {

using namespace std::chrono_literals;

// A transport whose sends of answers block until the test lets them go.
class HeldTransport : public Transport {
 public:
  Status Start() override { return OK(); }
  Status Send(const std::string& message, Outgoing kind) override {
    if (kind == Outgoing::kResponse) {
      entered_.Close();
      release_.WaitFor(10s);
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(message);
    }
    return OK();
  }
  Status Close() override {
    release_.Close();
    return OK();
  }
  Correlator& correlator() override { return rpc_; }
  const std::string& Name() const override { return name_; }

  void Ask(int id) { inbox()->Request(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}); }
  bool WaitEntered() const { return entered_.WaitFor(5s); }
  void Release() const { release_.Close(); }
  size_t Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
  }

 private:
  Correlator rpc_{{"connection closed", "timeout waiting for response"}, 5s};
  std::string name_ = "held";
  DoneSignal entered_;
  DoneSignal release_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(ClientAnswersTest, AnswersWaitUpToTheBoundAndOneMoreIsRefusedWithALine) {
  testing::LogCapture log;
  auto owned = std::make_unique<HeldTransport>();
  HeldTransport* transport = owned.get();
  MCPClient client(std::move(owned));
  transport->Ask(0);
  ASSERT_TRUE(transport->WaitEntered()) << "the first answer is being sent";
  // The queue is empty again: the bound's worth of answers fits, one more does not.
  for (int id = 1; id <= static_cast<int>(kMaxWaitingAnswers) + 1; id++) transport->Ask(id);
  const std::string refused = "Warning: Failed to answer request 'ping' of MCP server 'held': more than " +
                              std::to_string(kMaxWaitingAnswers) + " answers waiting";
  EXPECT_EQ(log.Count(refused), 1u);
  transport->Release();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (transport->Sent() < kMaxWaitingAnswers + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(transport->Sent(), kMaxWaitingAnswers + 1) << "the first answer and every one that waited";
}

}  // namespace
}  // namespace tev
