#ifndef _WIN32

#include "cmd/agent/service.hpp"

namespace agent {

std::optional<int> runAsServiceIfStarted(int (*)()) { return std::nullopt; }
bool runningAsService() { return false; }
void reportServiceStopped(int) {}
std::string serviceDataDirectory() { return std::string(); }

}  // namespace agent

#endif
