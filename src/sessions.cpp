/*
 * Reports success with no descriptor for every pid, which is distinct from an error.
 */
#include "sessions.hpp"

Result<std::optional<UniqueFd>> duplicate_wrapped_session_link(std::int32_t /*pid*/) {
    return std::optional<UniqueFd>();
}
