// The Winsock homes of the BSD socket names (see socket_api.hpp).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
