/*
 * Takes ownership of the connection's descriptor and closes it at once, reading nothing.
 */
#include "server.hpp"

void serve_connection(UniqueFd client, std::shared_ptr<Supervisor> /*supervisor*/) { client.reset(); }
