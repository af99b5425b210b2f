#include "mcp/router.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "mcp/sse_transport.h"
#include "mcp/stdio_transport.h"
#include "mcp/streamable_transport.h"

namespace tev {

namespace {

constexpr const char* kTEVServer = "tev";

Error serverNotFound(const std::string& server) { return Error("MCP server '" + server + "' not found"); }

// The relister's keys: an external server may be named like the platform.
std::string listerKey(const std::string& name, bool isPlatform) { return (isPlatform ? "p:" : "x:") + name; }

// The last step of every transport's registration: a server that cannot list its
// tools is closed and left out.
Result<std::vector<Tool>> listOrClose(const std::string& name, MCPClient& client) {
  auto tools = client.ListTools();
  if (!tools) {
    (void)client.Close();
    return tools.error().Wrap("failed to list tools from MCP server '" + name + "'");
  }
  return tools;
}

}  // namespace

ToolRouter::ToolRouter(std::shared_ptr<MCPClient> tevClient)
    : tevClient_(std::move(tevClient)),
      relister_(std::make_shared<Coalescer>(kToolsChangedDelay,
                                            [this](std::set<std::string> keys) { relist(keys); })) {
  if (tevClient_) watch(kTEVServer, true, tevClient_);
}

ToolRouter::~ToolRouter() { relister_->Stop(); }

void ToolRouter::watch(const std::string& name, bool isPlatform, const std::shared_ptr<MCPClient>& client) {
  const std::string key = listerKey(name, isPlatform);
  {
    std::unique_lock lock(mu_);
    listers_[key] = client;
  }
  // Weak: a client may outlive the router, and its hook must then do nothing.
  std::weak_ptr<Coalescer> relister = relister_;
  client->OnToolsChanged([relister, key] {
    if (auto r = relister.lock()) r->Note(key);
  });
}

void ToolRouter::relist(const std::set<std::string>& keys) {
  for (const std::string& key : keys) {
    const bool isPlatform = key.rfind("p:", 0) == 0;
    const std::string name = key.substr(2);
    std::shared_ptr<MCPClient> client;
    {
      std::shared_lock lock(mu_);
      auto lister = listers_.find(key);
      if (lister != listers_.end()) client = lister->second.lock();
      if (isPlatform && client != tevClient_) client = nullptr;
    }
    if (!client) continue;
    auto tools = client->ListTools();
    if (relister_->Halted()) return;
    if (!tools) {
      // A client closed or a peer gone says so elsewhere, and a new session lists anew.
      if (!client->transport().correlator().IsClosed())
        Log("Warning: Failed to list the changed tools of MCP server '" + name +
            "', keeping the old ones: " + tools.error().message());
      continue;
    }
    std::unique_lock lock(mu_);
    auto lister = listers_.find(key);
    if (lister == listers_.end() || lister->second.lock() != client) continue;
    if (isPlatform && client != tevClient_) continue;
    const size_t count = tools->size();
    replaceToolsLocked(name, isPlatform, std::move(*tools));
    Log("Tools of MCP server '" + name + "' changed: " + std::to_string(count) + " tools");
  }
}

void ToolRouter::replaceToolsLocked(const std::string& server, bool isPlatform, std::vector<Tool> listed) {
  // In the place of the old ones, so that a name two servers share goes on
  // resolving as it did.
  std::vector<Tool> tools;
  std::vector<Origin> origins;
  bool placed = false;
  auto place = [&] {
    for (Tool& tool : listed) {
      origins.push_back(Origin{server, tool.Name, isPlatform});
      if (!isPlatform) tool.Name = server + "." + tool.Name;
      tools.push_back(std::move(tool));
    }
    placed = true;
  };
  for (size_t i = 0; i < tools_.size(); i++) {
    if (origins_[i].server == server && origins_[i].platform == isPlatform) {
      if (!placed) place();
      continue;
    }
    tools.push_back(std::move(tools_[i]));
    origins.push_back(std::move(origins_[i]));
  }
  if (!placed) place();
  tools_ = std::move(tools);
  origins_ = std::move(origins);
  rebuildRoutesLocked();
  version_++;
}

void ToolRouter::rebuildRoutesLocked() {
  toolToServer_.clear();
  toolToOriginal_.clear();
  for (size_t i = 0; i < tools_.size(); i++) {
    toolToServer_[tools_[i].Name] = origins_[i].server;
    toolToOriginal_[tools_[i].Name] = origins_[i].original;
  }
}

Status ToolRouter::AddExternalServer(const std::string& name, const MCPServerConfig& config) {
  if (config.Invalid) return config.Invalid->Wrap("invalid configuration of MCP server '" + name + "'");
  if (config.IsRemote()) return addRemoteServer(name, config);
  std::shared_ptr<MCPClient> client = NewStdioClient(name, config);
  if (Status started = client->Connect(); !started) {
    return started.error().Wrap("failed to start MCP server '" + name + "'");
  }
  if (auto init = client->Initialize(); !init) {
    (void)client->Close();
    return init.error().Wrap("failed to initialize MCP server '" + name + "'");
  }
  watch(name, false, client);
  auto tools = listOrClose(name, *client);
  if (!tools) return tools.error();
  RegisterExternal(name, client, *tools);
  return OK();
}

Status ToolRouter::addRemoteServer(const std::string& name, const MCPServerConfig& config) {
  std::string refused;  // why Streamable HTTP was given up for HTTP+SSE
  if (config.Type != "sse") {
    StreamableOptions options;
    options.connectTimeout = remoteTimeouts_.connect;
    options.requestTimeout = remoteTimeouts_.request;
    auto client = NewStreamableClient(name, config.URL, config.Headers, options);
    auto init = client->Initialize();
    if (init) {
      watch(name, false, client);
      auto tools = listOrClose(name, *client);
      if (!tools) return tools.error();
      RegisterExternal(name, client, *tools);
      return OK();
    }
    (void)client->Close();
    // Without a type, a server that refuses the POST may speak the older transport.
    if (!config.Type.empty() || !RefusedByOlderTransport(init.error()))
      return init.error().Wrap("failed to initialize MCP server '" + name + "'");
    refused = init.error().message();
  }

  SSEOptions options;
  options.connectTimeout = remoteTimeouts_.connect;
  options.requestTimeout = remoteTimeouts_.request;
  options.responseTimeout = remoteTimeouts_.request;
  options.streamStatusTimeout = remoteTimeouts_.request;
  options.endpointTimeout = std::min(options.endpointTimeout, remoteTimeouts_.request);
  options.streamURL = StreamURL::kAsGiven;
  options.streamEnd = StreamEnd::kFailRequests;
  options.headers.assign(config.Headers.begin(), config.Headers.end());
  options.serverName = name;
  auto client = NewSSEClient(config.URL, "", options);
  std::string context = refused.empty() ? "" : " over HTTP+SSE (Streamable HTTP: " + refused + ")";
  if (Status connected = client->Connect(); !connected) {
    (void)client->Close();
    return connected.error().Wrap("failed to connect to MCP server '" + name + "'" + context);
  }
  if (auto init = client->Initialize(); !init) {
    (void)client->Close();
    return init.error().Wrap("failed to initialize MCP server '" + name + "'" + context);
  }
  watch(name, false, client);
  auto tools = listOrClose(name, *client);
  if (!tools) return tools.error();
  RegisterExternal(name, client, *tools);
  return OK();
}

void ToolRouter::RegisterExternal(const std::string& name, std::shared_ptr<ToolClient> client,
                                  const std::vector<Tool>& tools) {
  std::unique_lock lock(mu_);
  // Without a client only the tools are entered; calls to them then find no server.
  if (client) {
    auto entry = std::find_if(externalClients_.begin(), externalClients_.end(),
                              [&](const auto& e) { return e.first == name; });
    if (entry != externalClients_.end()) {
      entry->second = client;
    } else {
      externalClients_.emplace_back(name, client);
    }
  }

  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const Tool& tool : tools) {
    Tool listed = tool;
    listed.Name = name + "." + tool.Name;
    toolToServer_[listed.Name] = name;
    toolToOriginal_[listed.Name] = tool.Name;
    origins_.push_back(Origin{name, tool.Name, false});
    tools_.push_back(std::move(listed));
    names.push_back(tool.Name);
  }
  version_++;
  Log("Added external MCP server '" + name + "' with " + std::to_string(tools.size()) +
      " tools: " + FormatList(names));
}

Status ToolRouter::Initialize() {
  std::vector<Tool> platformTools;
  if (auto client = platform()) {
    auto listed = client->ListTools();
    if (!listed) return listed.error().Wrap("failed to list TEV tools");
    platformTools = std::move(*listed);
  }

  std::unique_lock lock(mu_);
  // A change the platform announced meanwhile may have listed them already.
  dropPlatformToolsLocked();
  addPlatformToolsLocked(std::move(platformTools));
  return OK();
}

void ToolRouter::dropPlatformToolsLocked() {
  // The routes are rebuilt in registration order, so a name that the platform
  // shared with an external tool goes on resolving as it did.
  std::vector<Tool> kept;
  std::vector<Origin> keptOrigins;
  for (size_t i = 0; i < tools_.size(); i++) {
    if (origins_[i].platform) continue;
    kept.push_back(std::move(tools_[i]));
    keptOrigins.push_back(std::move(origins_[i]));
  }
  tools_ = std::move(kept);
  origins_ = std::move(keptOrigins);
  rebuildRoutesLocked();
}

void ToolRouter::addPlatformToolsLocked(std::vector<Tool> platformTools) {
  std::vector<std::string> names;
  names.reserve(platformTools.size());
  for (Tool& tool : platformTools) {
    toolToServer_[tool.Name] = kTEVServer;
    toolToOriginal_[tool.Name] = tool.Name;
    origins_.push_back(Origin{kTEVServer, tool.Name, true});
    names.push_back(tool.Name);
    tools_.push_back(std::move(tool));
  }
  version_++;
  Log("Discovered " + std::to_string(names.size()) + " TEV tools: " + FormatList(names));
}

std::shared_ptr<MCPClient> ToolRouter::platform() const {
  std::shared_lock lock(mu_);
  return tevClient_;
}

Error ToolRouter::platformMissing() const {
  std::shared_lock lock(mu_);
  if (detached_) return Error("MCP server '" + std::string(kTEVServer) + "' is disconnected: reconnecting");
  return serverNotFound(kTEVServer);
}

void ToolRouter::DetachPlatform() {
  std::shared_ptr<MCPClient> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(tevClient_, nullptr);
    detached_ = true;
  }
  if (old) (void)old->Close();
}

void ToolRouter::ReplacePlatform(std::shared_ptr<MCPClient> client, std::vector<Tool> platformTools) {
  std::shared_ptr<MCPClient> old;
  {
    std::unique_lock lock(mu_);
    dropPlatformToolsLocked();
    addPlatformToolsLocked(std::move(platformTools));
    old = std::exchange(tevClient_, client);
    detached_ = false;
  }
  if (client) watch(kTEVServer, true, client);
  if (old) (void)old->Close();
}

std::vector<Tool> ToolRouter::ListTools(std::vector<ToolRoute>* routes) const {
  std::shared_lock lock(mu_);
  if (routes) {
    routes->clear();
    routes->reserve(origins_.size());
    for (const Origin& o : origins_) routes->push_back(ToolRoute{o.server, o.original, o.platform});
  }
  return tools_;
}

Result<CallToolResult> ToolRouter::CallTool(const std::string& name, const json& arguments) const {
  ToolRoute route;
  {
    std::shared_lock lock(mu_);
    auto s = toolToServer_.find(name);
    auto o = toolToOriginal_.find(name);
    if (s == toolToServer_.end() || o == toolToOriginal_.end()) return Error("unknown tool: " + name);
    route = ToolRoute{s->second, o->second, s->second == kTEVServer};
  }
  return CallTool(route, arguments);
}

Result<CallToolResult> ToolRouter::CallTool(const ToolRoute& route, const json& arguments) const {
  const std::string& server = route.server;
  const std::string& original = route.tool;
  std::shared_ptr<ToolClient> external;
  std::shared_ptr<MCPClient> tev;
  {
    std::shared_lock lock(mu_);
    if (route.platform) {
      tev = tevClient_;
    } else {
      for (const auto& [n, client] : externalClients_) {
        if (n == server) {
          external = client;
          break;
        }
      }
    }
  }

  if (route.platform) {
    if (!tev) return platformMissing();
    return tev->CallTool(original, arguments);
  }
  if (!external) return serverNotFound(server);
  return external->CallTool(original, arguments);
}

Status ToolRouter::Close() {
  // Halted first: a listing then waits for the lock below and gives up; joined
  // after the clients are closed, which ends any request of it at once.
  relister_->Halt();
  Status closed = closeClients();
  relister_->Stop();
  return closed;
}

Status ToolRouter::closeClients() {
  std::unique_lock lock(mu_);
  // Each server may take its whole grace period to exit; closing them side by
  // side keeps a shutdown within one grace period however many there are.
  std::vector<Status> results(externalClients_.size());
  {
    std::vector<std::thread> closers;
    closers.reserve(externalClients_.size());
    for (size_t i = 0; i < externalClients_.size(); i++) {
      ToolClient* client = externalClients_[i].second.get();
      if (client) closers.emplace_back([client, &results, i] { results[i] = client->Close(); });
    }
    for (auto& t : closers) t.join();
  }
  std::vector<std::string> failures;
  for (size_t i = 0; i < externalClients_.size(); i++) {
    if (!results[i]) failures.push_back(externalClients_[i].first + ": " + results[i].error().message());
  }
  if (tevClient_) {
    if (Status closed = tevClient_->Close(); !closed) failures.push_back("tev: " + closed.error().message());
  }
  if (failures.empty()) return OK();
  std::string joined;
  for (size_t i = 0; i < failures.size(); i++) {
    if (i > 0) joined += ", ";
    joined += failures[i];
  }
  return Error("errors closing MCP clients: " + joined);
}

std::vector<std::string> ToolRouter::GetServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names{kTEVServer};
  for (const auto& [name, client] : externalClients_) names.push_back(name);
  return names;
}

size_t ToolRouter::GetToolCount() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

Result<std::vector<Resource>> ToolRouter::ListResources() const {
  auto client = platform();
  if (!client) return platformMissing();
  return client->ListResources();
}

Status ToolRouter::SubscribeResource(const std::string& uri) const {
  auto client = platform();
  if (!client) return platformMissing();
  return client->SubscribeResource(uri);
}

std::shared_ptr<NotificationQueue> ToolRouter::Notifications() const {
  auto client = platform();
  if (!client) return nullptr;
  return client->Notifications();
}

Status RegisterExternalServers(ToolRouter& manager, const std::string& path) {
  Log("Loading MCP server configuration from " + path);
  auto config = LoadMCPConfig(path);
  if (!config) return config.error();
  for (const std::string& warning : config->Warnings) Log("Warning: " + warning);
  for (const auto& [name, server] : config->MCPServers) {
    if (Status added = manager.AddExternalServer(name, server); !added) {
      Log("Warning: Failed to add external MCP server '" + name + "': " + added.error().message());
    }
  }
  return OK();
}

}  // namespace tev
