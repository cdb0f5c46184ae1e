// Serving one client connection of the daemon socket.
#pragma once

#include <memory>

#include "supervisor.hpp"
#include "sys.hpp"

// Serves one client until the connection ends. Interim: the request pipeline is not built
// yet, so the connection is closed without an answer.
void serve_connection(UniqueFd client, std::shared_ptr<Supervisor> supervisor);
