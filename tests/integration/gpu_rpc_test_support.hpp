// Shared by the raw GPU method tests: requests as parsed answers, and the wall-clock key of the
// read answers checked and taken out so that the rest compares exactly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace gpurpc_test {

// The parsed answer line of one request; a discarded value when there was none.
inline nlohmann::json answer_of(vztest::Client& client, const std::string& request) {
    std::optional<std::string> line = client.request(request);
    if (!line) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(*line, nullptr, false);
}

inline std::uint64_t unix_ns_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Sends a read whose answer is a success, checks that the line is compact with its keys in
// ascending order and that its updated_unix_ns is an integer taken while the request was
// served, and returns the answer without that key.
inline nlohmann::json read_answer(vztest::Client& client, const std::string& request) {
    const std::uint64_t before = unix_ns_now();
    std::optional<std::string> line = client.request(request);
    const std::uint64_t after = unix_ns_now();
    if (!line) return nlohmann::json(nlohmann::json::value_t::discarded);
    nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
    // A parsed document is written back with sorted keys: equal bytes mean sorted keys.
    EXPECT_EQ(*line, answer.dump()) << request;
    if (!answer.is_object() || !answer.contains("result")) return answer;
    nlohmann::json& updated = answer["result"]["updated_unix_ns"];
    EXPECT_TRUE(updated.is_number_unsigned()) << request;
    if (updated.is_number_unsigned()) {
        EXPECT_GE(updated.get<std::uint64_t>(), before) << request;
        EXPECT_LE(updated.get<std::uint64_t>(), after) << request;
    }
    answer["result"].erase("updated_unix_ns");
    return answer;
}

inline std::string error_line(const std::string& message) {
    return R"({"ok":false,"error":)" + nlohmann::json(message).dump() + "}";
}

}  // namespace gpurpc_test
