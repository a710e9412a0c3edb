// The system's socket headers, for the few types the network port's
// interfaces name (sockaddr_storage, socklen_t, addrinfo, inet_pton): BSD sockets on
// Linux, Winsock 2 on Windows. Nothing else differs here; the calls are in
// socket_io.h.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
