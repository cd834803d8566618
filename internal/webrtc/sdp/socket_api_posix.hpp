// The POSIX homes of the BSD socket names (see socket_api.hpp).
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
