/*
 * Holds a shared reference to one client and answers queries with fixed results. Tool listings are
 * empty, the calls that would need a server return an error, and Close and both ways of
 * registering servers leave the manager unchanged.
 */
#include "mcp_manager.h"

#include "mcp_client.h"

namespace tev {
MCPManager::MCPManager(std::shared_ptr<MCPClient> tevClient) : tevClient_(std::move(tevClient)) {}
Status MCPManager::AddExternalServer(const std::string&, const MCPServerConfig&) { return Error("not implemented"); }
void MCPManager::RegisterExternal(const std::string&, std::shared_ptr<ToolClient>, const std::vector<Tool>&) {}
Status MCPManager::Initialize() { return Error("not implemented"); }
std::vector<Tool> MCPManager::ListTools() const { return {}; }
Result<CallToolResult> MCPManager::CallTool(const std::string&, const json&) const { return Error("not implemented"); }
Status MCPManager::Close() { return OK(); }
std::vector<std::string> MCPManager::GetServerNames() const { return {"tev"}; }
// Must agree with the length of ListTools, which is empty.
size_t MCPManager::GetToolCount() const { return 0; }
Result<std::vector<Resource>> MCPManager::ListResources() const { return Error("not implemented"); }
Status MCPManager::SubscribeResource(const std::string&) const { return Error("not implemented"); }
// The pointer is null, so callers must test it before use.
std::shared_ptr<NotificationQueue> MCPManager::Notifications() const { return nullptr; }
Status RegisterExternalServers(MCPManager&, const std::string&) { return OK(); }
}  // namespace tev
