// The launcher-session socket methods: register, update, observe, reconcile, subscribe and
// list. The front end routes the requests here; the table itself is the session registry's.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "front/answer.hpp"

// register_launcher_session: the calling process registers its own session.
DaemonAnswer serve_register_launcher_session(const nlohmann::json& request, int client_fd);

// update_launcher_session: the calling process reports its session's phase and profile.
DaemonAnswer serve_update_launcher_session(const nlohmann::json& request, int client_fd);

// observe_launcher_session: a process of the caller's user that a launcher started is watched
// once its own arguments and environment show it to be the named game.
DaemonAnswer serve_observe_launcher_session(const nlohmann::json& request, int client_fd);

// reconcile_launcher_sessions: scans /proc for the caller's sessions, then answers the snapshot.
DaemonAnswer serve_reconcile_launcher_sessions(int client_fd);

// launcher_sessions: the snapshot.
DaemonAnswer serve_launcher_sessions();

// subscribe_launcher_sessions: streams a snapshot now and after every change until the client
// sends anything or goes away. Writes its own lines; the connection ends afterwards.
void serve_subscribe_launcher_sessions(int client_fd);
