#include "agent/tool_names.h"

#include <cstdint>
#include <map>
#include <set>

#include "base/log.h"

namespace tev {
namespace {

constexpr size_t kMaxModelName = 64;
constexpr size_t kSuffixLength = 7;  // "_" + 6 hex digits

bool modelNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool fitsModelName(const std::string& name) {
  if (name.empty() || name.size() > kMaxModelName) return false;
  for (unsigned char c : name) {
    if (!modelNameChar(c)) return false;
  }
  return true;
}

// One "_" per refused character; a multi-byte UTF-8 sequence counts as one.
std::string sanitizeModelName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (modelNameChar(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    if (c >= 0xC0) {
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) i++;
    }
  }
  return out;
}

// FNV-1a: the suffix must not change between runs or builds, which std::hash does not promise.
uint32_t stableHash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string suffixedModelName(const std::string& sanitized, const std::string& listed, int attempt) {
  std::string key = attempt == 0 ? listed : listed + "#" + std::to_string(attempt);
  std::string name = sanitized.substr(0, kMaxModelName - kSuffixLength);
  name += Sprintf("_%06x", stableHash(key) & 0xFFFFFFu);
  return name;
}

// Two servers' prefixed names can meet ("acme.docs" + "search", "acme" +
// "docs.search"): each later one is told apart by its place, "_2" and on,
// past any name listed as such.
std::vector<std::string> distinctNames(const std::vector<std::string>& listed) {
  std::set<std::string> present(listed.begin(), listed.end());
  std::map<std::string, int> nextSuffix;
  std::vector<std::string> out;
  out.reserve(listed.size());
  for (const std::string& name : listed) {
    auto [next, first] = nextSuffix.try_emplace(name, 2);
    if (first) {
      out.push_back(name);
      continue;
    }
    std::string candidate;
    do {
      candidate = name + "_" + std::to_string(next->second++);
    } while (!present.insert(candidate).second);
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace

std::vector<std::string> ModelToolNames(const std::vector<std::string>& names) {
  const std::vector<std::string> listed = distinctNames(names);
  std::set<std::string> taken;
  for (const std::string& name : listed) {
    if (fitsModelName(name)) taken.insert(name);
  }
  // Refused names in first-seen order, each with its cleaned form and how many
  // distinct refused names share that form.
  std::vector<std::string> refused;
  std::map<std::string, std::string> cleaned;
  std::map<std::string, int> sharers;
  for (const std::string& name : listed) {
    if (taken.count(name) || cleaned.count(name)) continue;
    std::string clean = sanitizeModelName(name);
    sharers[clean]++;
    cleaned.emplace(name, std::move(clean));
    refused.push_back(name);
  }

  // Plain cleaned names first, so no suffixed name can take one of them. A shared
  // form is suffixed for every sharer: no name depends on which came first.
  std::map<std::string, std::string> assigned;
  for (const std::string& name : refused) {
    const std::string& clean = cleaned.at(name);
    if (fitsModelName(clean) && sharers.at(clean) == 1 && !taken.count(clean)) {
      taken.insert(clean);
      assigned.emplace(name, clean);
    }
  }
  for (const std::string& name : refused) {
    if (assigned.count(name)) continue;
    std::string model;
    for (int attempt = 0;; attempt++) {
      model = suffixedModelName(cleaned.at(name), name, attempt);
      if (!taken.count(model)) break;
    }
    taken.insert(model);
    assigned.emplace(name, std::move(model));
  }

  std::vector<std::string> out;
  out.reserve(listed.size());
  for (const std::string& name : listed) {
    auto it = assigned.find(name);
    out.push_back(it == assigned.end() ? name : it->second);
  }
  return out;
}

std::vector<std::string> toolNames(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const Tool& tool : tools) names.push_back(tool.Name);
  return names;
}

}  // namespace tev
