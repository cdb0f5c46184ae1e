// systemd's service notification protocol: one datagram per state line to NOTIFY_SOCKET.
#pragma once

#include <string_view>

// Sends state ("READY=1", "WATCHDOG=1", "STOPPING=1") to the socket named by NOTIFY_SOCKET:
// a filesystem path, or an abstract name when it starts with "@". Does nothing when the
// variable is unset or empty; every failure is ignored.
void notify_systemd(std::string_view state);

// True when NOTIFY_SOCKET names a socket.
bool notify_socket_configured();
