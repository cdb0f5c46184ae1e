// systemd's service notification protocol: one datagram per state line to NOTIFY_SOCKET.
#pragma once

#include <string_view>

#include "base/result.hpp"

// Sends state ("READY=1", "WATCHDOG=1", "STOPPING=1") to the socket named by NOTIFY_SOCKET:
// a filesystem path, or an abstract name when it starts with "@". Does nothing when the
// variable is unset or empty. Never waits: a socket whose queue is full (nobody reads it) fails
// the send at once, so a stuck service manager holds up neither start-up nor shutdown.
Status send_systemd_notification(std::string_view state);

// send_systemd_notification, with a notification that could not be sent logged as a WARN line
// and dropped.
void notify_systemd(std::string_view state);

// True when NOTIFY_SOCKET names a socket.
bool notify_socket_configured();
