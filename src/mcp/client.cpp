#include "mcp/client.h"

#include <utility>

namespace tev {

MCPClient::MCPClient(std::unique_ptr<Transport> transport, Notices notices) : transport_(std::move(transport)) {
  if (notices == Notices::kQueue) {
    notifications_ = std::make_shared<NotificationQueue>(SIZE_MAX, kMaxWaitingNotificationBytes,
                                                         [](const StreamNotification& n) { return n.Bytes; });
  }
  transport_->Attach(this);
}

MCPClient::~MCPClient() { (void)transport_->Close(); }

Status MCPClient::Connect() { return transport_->Start(); }

Status MCPClient::Close() { return transport_->Close(); }

std::function<Status(const std::string&)> MCPClient::sender(Outgoing kind) {
  return [this, kind](const std::string& body) { return transport_->Send(body, kind); };
}

Result<InitializeResult> MCPClient::Initialize() {
  std::lock_guard<std::mutex> lock(initMu_);
  return initialize();
}

Result<InitializeResult> MCPClient::initialize() {
  Correlator& rpc = transport_->correlator();
  auto out = DecodeReply<InitializeResult>(
      rpc.Call("initialize", EncodeInitializeParams(transport_->OfferedVersion()), sender(Outgoing::kInitialize)));
  if (!out) return out.error();
  if (Status accepted = transport_->Accept(*out); !accepted) return accepted.error();
  sessions_++;
  // Not awaited: the server answers nothing, and a failure here changes nothing;
  // servers may refuse other requests until they have it.
  (void)rpc.Notify("notifications/initialized", sender(Outgoing::kNotification));
  return out;
}

Status MCPClient::renew(uint64_t expired) {
  std::lock_guard<std::mutex> lock(initMu_);
  // Another request may have opened the new session meanwhile.
  if (sessions_ != expired) return OK();
  auto init = initialize();
  if (!init) return init.error();
  return OK();
}

Result<json> MCPClient::request(std::string_view method, const std::optional<std::string>& params) {
  const uint64_t session = sessions_;
  Correlator& rpc = transport_->correlator();
  auto send = sender(Outgoing::kRequest);
  auto result = rpc.Call(method, params, send);
  if (result || result.error().kind() != ErrorKind::kSessionExpired) return result;
  // The server has forgotten the session (restarted, or ended it for being idle):
  // a new one, and this request once more.
  if (Status renewed = renew(session); !renewed) return renewed.error().Wrap("session expired");
  return rpc.Call(method, params, send);
}

Result<std::vector<Tool>> MCPClient::ListTools() {
  auto out = DecodeReply<ListToolsResult>(request("tools/list", std::nullopt));
  if (!out) return out.error();
  return std::move(out->Tools);
}

Result<CallToolResult> MCPClient::CallTool(const std::string& name, const json& arguments) {
  CallToolParams params;
  params.Name = name;
  params.Arguments = arguments;
  return DecodeReply<CallToolResult>(request("tools/call", Encode(params)));
}

Result<std::vector<Resource>> MCPClient::ListResources() {
  auto out = DecodeReply<ListResourcesResult>(request("resources/list", std::nullopt));
  if (!out) return out.error();
  return std::move(out->Resources);
}

Status MCPClient::SubscribeResource(const std::string& uri) {
  SubscribeParams params;
  params.URI = uri;
  auto result = request("resources/subscribe", Encode(params));
  if (!result) return result.error();
  return OK();
}

void MCPClient::Take(StreamNotification item) {
  if (!notifications_) return;
  TakeResourceUpdate(item);
  item.DroppedBefore = dropped_;
  if (notifications_->TryPut(std::move(item))) {
    dropped_ = 0;
  } else {
    dropped_++;
  }
}

void MCPClient::End() {
  if (!notifications_) return;
  // The last run of drops still gets its line; an item that weighs nothing always fits.
  if (dropped_ > 0) Take(StreamNotification{});
  notifications_->Close();
}

}  // namespace tev
