// The BSD socket names the address code needs (inet_pton, inet_ntop,
// getaddrinfo, sockaddr_in, htons), from whichever headers the platform keeps
// them in: Winsock on Windows, the POSIX socket headers elsewhere.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
