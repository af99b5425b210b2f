/*
 * Answers with fixed results: the getters hand back the given default, LoadConfig returns an
 * error, and the dotenv functions read nothing.
 */
#include "config.h"

namespace tev {
void LoadDotEnv() {}
bool LoadDotEnvFile(const std::string&) { return false; }
Result<Config> LoadConfig() { return Error("not implemented"); }
std::string getEnvWithDefault(const char*, const std::string& def) { return def; }
int64_t getEnvIntWithDefault(const char*, int64_t def) { return def; }
double getEnvFloatWithDefault(const char*, double def) { return def; }
}  // namespace tev
