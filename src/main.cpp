#include "main.h"

#include "log.h"

namespace tev {

int RunAgent() { return 0; }

}  // namespace tev

#ifndef TEV_AGENT_LIBRARY
int main() { return tev::RunAgent(); }
#endif
