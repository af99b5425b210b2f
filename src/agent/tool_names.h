// The names under which the model is offered the listed tools: the model
// service accepts only ^[a-zA-Z0-9_-]{1,64}$, listed names may hold any text.
#pragma once

#include <string>
#include <vector>

#include "mcp/records.h"

namespace tev {

// A name the model service accepts for each listed tool name, one per place in
// the list and no two alike; names that already fit are kept, and a name listed
// again becomes name_2, name_3, ... first.
std::vector<std::string> ModelToolNames(const std::vector<std::string>& listed);

std::vector<std::string> toolNames(const std::vector<Tool>& tools);

}  // namespace tev
