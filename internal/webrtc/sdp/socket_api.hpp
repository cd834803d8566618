// The BSD socket names the address code needs (inet_pton, inet_ntop,
// getaddrinfo, sockaddr_in, htons), from whichever headers the platform keeps
// them in: Winsock on Windows, the POSIX socket headers elsewhere.
#pragma once

#ifdef _WIN32
#include "internal/webrtc/sdp/socket_api_windows.hpp"
#else
#include "internal/webrtc/sdp/socket_api_posix.hpp"
#endif
