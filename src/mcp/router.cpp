#include "mcp/router.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "base/figures.h"
#include "base/format.h"
#include "base/log.h"
#include "base/side_by_side.h"
#include "mcp/server_auth.h"
#include "mcp/sse_transport.h"
#include "mcp/stdio_transport.h"
#include "mcp/streamable_transport.h"
#include "net/url.h"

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

ToolRouter::~ToolRouter() {
  std::vector<std::shared_ptr<SupervisedServer>> supervised;
  {
    std::unique_lock lock(mu_);
    supervised = supervised_;
  }
  for (auto& server : supervised) (void)server->Close();
  relister_->Stop();
}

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
  StdioOptions options;
  options.responseTimeout = config.Timeout.value_or(remoteTimeouts_.request);
  options.maxCallTime = remoteTimeouts_.maxCall;
  std::shared_ptr<MCPClient> client = NewStdioClient(name, config, options);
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
  SupervisedPeer peer;
  peer.name = name;
  peer.make = [name, config, options] { return NewStdioClient(name, config, options); };
  registerSupervised(std::move(peer), config, client, *tools);
  return OK();
}

void ToolRouter::registerSupervised(SupervisedPeer peer, const MCPServerConfig& config,
                                    std::shared_ptr<MCPClient> client, const std::vector<Tool>& tools) {
  const std::string name = peer.name;
  peer.restart = config.Restart;
  peer.back = [this, server = peer.name](const std::shared_ptr<MCPClient>& fresh, std::vector<Tool> listed) {
    SetServerUp(server, true);
    serverBack(server, fresh, std::move(listed));
  };
  auto supervised = std::make_shared<SupervisedServer>(std::move(peer), supervision_, std::move(client));
  {
    std::unique_lock lock(mu_);
    supervised_.push_back(supervised);
  }
  RegisterExternal(name, supervised, tools);
  SetServerUp(name, true);
  supervised->Start();
}

namespace {

bool sameTools(const std::vector<Tool>& a, const std::vector<Tool>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Tool& x, const Tool& y) {
    return x.Name == y.Name && x.Description == y.Description && x.InputSchema.Whole == y.InputSchema.Whole;
  });
}

}  // namespace

void ToolRouter::serverBack(const std::string& name, const std::shared_ptr<MCPClient>& client,
                            std::vector<Tool> tools) {
  watch(name, false, client);
  std::unique_lock lock(mu_);
  std::vector<Tool> current;
  for (size_t i = 0; i < tools_.size(); i++) {
    if (origins_[i].platform || origins_[i].server != name) continue;
    Tool tool = tools_[i];
    tool.Name = origins_[i].original;
    current.push_back(std::move(tool));
  }
  // The same list again leaves the model's tools as they were.
  if (!sameTools(current, tools)) replaceToolsLocked(name, false, std::move(tools));
}

Status ToolRouter::addRemoteServer(const std::string& name, const MCPServerConfig& config) {
  std::string refused;  // why Streamable HTTP was given up for HTTP+SSE
  const auto request = config.Timeout.value_or(remoteTimeouts_.request);
  // One per server for the whole run, so that its tokens and its bound on
  // attempts outlive each reconnection.
  std::shared_ptr<Authorizer> authorizer;
  if (config.Auth) {
    ServerAuthOptions authOptions;
    authOptions.requestTimeout = HttpMillis(request);
    authorizer = std::make_shared<ServerAuthorizer>(name, config.URL, *config.Auth, authOptions);
  }
  if (config.Type != "sse") {
    StreamableOptions options;
    options.authorizer = authorizer;
    options.connectTimeout = remoteTimeouts_.connect;
    options.requestTimeout = request;
    options.maxCallTime = remoteTimeouts_.maxCall;
    auto client = NewStreamableClient(name, config.URL, config.Headers, options);
    auto init = client->Initialize();
    if (init) {
      watch(name, false, client);
      auto tools = listOrClose(name, *client);
      if (!tools) return tools.error();
      SupervisedPeer peer;
      peer.name = name;
      peer.remote = true;
      peer.downOnCallFailure = true;
      peer.make = [name, url = config.URL, headers = config.Headers, options] {
        return NewStreamableClient(name, url, headers, options);
      };
      registerSupervised(std::move(peer), config, client, *tools);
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
  options.requestTimeout = request;
  options.responseTimeout = request;
  options.maxCallTime = remoteTimeouts_.maxCall;
  options.streamStatusTimeout = request;
  options.endpointTimeout = std::min(options.endpointTimeout, request);
  options.streamURL = StreamURL::kAsGiven;
  options.streamEnd = StreamEnd::kFailRequests;
  options.headers.assign(config.Headers.begin(), config.Headers.end());
  options.serverName = name;
  options.authorizer = authorizer;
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
  SupervisedPeer peer;
  peer.name = name;
  peer.remote = true;
  peer.make = [url = config.URL, options] { return NewSSEClient(url, "", options); };
  registerSupervised(std::move(peer), config, client, *tools);
  return OK();
}

void ToolRouter::AddExternalServers(const MCPConfig& config) {
  const auto& servers = config.MCPServers;
  std::vector<std::vector<std::string>> lines(servers.size());
  RunSideBySide(
      servers.size(), kMaxParallelServerStarts,
      [&](size_t i) {
        LogHold hold;
        const auto& [name, server] = servers[i];
        if (Status added = AddExternalServer(name, server); !added) {
          // Left out until a person authorizes it; the others go on.
          if (added.error().kind() == ErrorKind::kNeedsAuthorization) {
            Log(NeedsAuthorization(name).message());
          } else {
            Log("Warning: Failed to add external MCP server '" + name + "': " + added.error().message());
          }
        }
        lines[i] = hold.Take();
      },
      [&](size_t i) { WriteLogLines(std::exchange(lines[i], {})); });

  std::vector<std::string> order;
  order.reserve(servers.size());
  for (const auto& entry : servers) order.push_back(entry.first);
  std::unique_lock lock(mu_);
  orderExternalLocked(order);
}

void ToolRouter::orderExternalLocked(const std::vector<std::string>& servers) {
  // Registered as each one finished; the routes are rebuilt in the file's order,
  // so a name two servers share resolves as it would have one after another.
  std::map<std::string, long> ranks;
  for (size_t i = 0; i < servers.size(); i++) ranks.emplace(servers[i], static_cast<long>(i));
  auto rank = [&](const std::string& server) {
    auto at = ranks.find(server);
    return at == ranks.end() ? -1L : at->second;
  };
  std::vector<size_t> index(tools_.size());
  for (size_t i = 0; i < index.size(); i++) index[i] = i;
  auto toolRank = [&](size_t i) { return origins_[i].platform ? -1 : rank(origins_[i].server); };
  std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) { return toolRank(a) < toolRank(b); });
  std::vector<Tool> tools;
  std::vector<Origin> origins;
  tools.reserve(index.size());
  origins.reserve(index.size());
  for (size_t i : index) {
    tools.push_back(std::move(tools_[i]));
    origins.push_back(std::move(origins_[i]));
  }
  tools_ = std::move(tools);
  origins_ = std::move(origins);
  std::stable_sort(externalClients_.begin(), externalClients_.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  rebuildRoutesLocked();
  version_++;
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
  std::vector<std::pair<std::string, std::shared_ptr<ToolClient>>> externalClients;
  std::shared_ptr<MCPClient> tevClient;
  {
    // Not held while closing: a supervisor's thread may be waiting for it.
    std::shared_lock lock(mu_);
    externalClients = externalClients_;
    tevClient = tevClient_;
  }
  // Each server may take its whole grace period to exit; closing them side by
  // side keeps a shutdown within one grace period however many there are.
  std::vector<Status> results(externalClients.size());
  {
    std::vector<std::thread> closers;
    closers.reserve(externalClients.size());
    for (size_t i = 0; i < externalClients.size(); i++) {
      ToolClient* client = externalClients[i].second.get();
      if (client) closers.emplace_back([client, &results, i] { results[i] = client->Close(); });
    }
    for (auto& t : closers) t.join();
  }
  std::vector<std::string> failures;
  for (size_t i = 0; i < externalClients.size(); i++) {
    if (!results[i]) failures.push_back(externalClients[i].first + ": " + results[i].error().message());
  }
  if (tevClient) {
    if (Status closed = tevClient->Close(); !closed) failures.push_back("tev: " + closed.error().message());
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
  // A server's error may quote what it was sent.
  for (const auto& [name, server] : config->MCPServers) {
    for (const std::string& secret : URLCredentials(server.URL)) AddLogSecret(secret);
    for (const auto& [header, value] : server.Headers) AddLogSecret(value);
    if (server.Auth) AddLogSecret(server.Auth->ClientSecret);
  }
  manager.AddExternalServers(*config);
  return OK();
}

}  // namespace tev
