// What the two request targets share (request_line over a socket, request_dispatch in process):
// the daemon's environment switches, pointed at a scratch directory and the mock GPU; engines
// that never start; the state every input starts from; and the checks of answer lines and of
// the answer string writer.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "front/answer.hpp"
#include "gpu_rpc/registry.hpp"
#include "supervisor/supervisor.hpp"

namespace request_fuzz {

using fuzz_support::check;

// Engines that never start: requests that would apply a runtime get the failure path.
class RefusingEngines : public EngineControl {
public:
    std::variant<EngineHandle, EngineStartFailure> start(RuntimeSpec) override {
        return EngineStartFailure{"engines do not start in the fuzz harness", std::nullopt};
    }
    bool stop(EngineHandle&, std::chrono::nanoseconds) override { return false; }
    Status give_fans_to_driver(const RuntimeSpec&) override { return {}; }
};

// The daemon's environment switches for a run: state files in a scratch directory, the mock
// GPU, and this process's uid allowed. No worker program: a worker start is refused before
// anything is started. The fuzzer is not the daemon: setting its environment once, before the
// first input, is how the switches are given to the code under test. The scratch directory.
inline const std::filesystem::path& set_up_daemon_environment(const char* name) {
    const std::filesystem::path& state_dir = fuzz_support::scratch_dir(name);
    ::setenv("VUZAZAZIDE_TEST_STATE_FILE", (state_dir / "active-runtime.json").c_str(), 1);
    ::setenv("VUZAZAZIDE_TEST_BOOT_STATE_FILE", (state_dir / "boot-runtime.json").c_str(), 1);
    ::setenv("VUZAZAZIDE_SAVINGS_STATE_FILE", (state_dir / "energy-savings.json").c_str(), 1);
    ::setenv("DIZIZORED_OVERLAY_STATE", (state_dir / "overlay-state.txt").c_str(), 1);
    ::setenv("VUZAZAZIDE_TEST_MOCK_GPU", "1", 1);
    ::setenv("DIZIZORED_DAEMON_ALLOWED_UID", std::to_string(::getuid()).c_str(), 1);
    ::unsetenv("DIZIZORED_DAEMON_PROGRAM_FILE");
    return state_dir;
}

// Every input starts from an empty state directory, closed GPU backends (as a daemon has after
// an idle spell) and a new Supervisor whose engines never start.
inline std::shared_ptr<Supervisor> fresh_daemon_state(const std::filesystem::path& state_dir) {
    for (const auto& entry : std::filesystem::directory_iterator(state_dir)) std::filesystem::remove_all(entry.path());
    {
        GpuBackendRegistry& registry = gpu_backend_registry();
        auto held = registry.hold();
        registry.release_idle_backends(held, registry.now() + std::chrono::hours(1), std::chrono::seconds(0));
    }
    auto supervisor = make_supervisor();
    check(supervisor.ok(), "no supervisor", supervisor.ok() ? "" : supervisor.error());
    (*supervisor)->engines = std::make_shared<RefusingEngines>();
    return std::move(*supervisor);
}

// One answer line without its line feed: an object whose first member is "ok", with "result"
// after true and a string "error" after false, and never the error of an answer that could not
// be built.
inline void check_answer(std::string_view line) {
    const std::string text(line);
    check(text.starts_with("{\"ok\":true,\"result\":") || text.starts_with("{\"ok\":false,\"error\":\""),
          "answer does not start with ok", text);
    const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(text, nullptr, false);
    check(!answer.is_discarded() && answer.is_object(), "answer is not a JSON object", text);
    check(answer.size() == 2, "answer has other members than ok and result or error", text);
    if (answer["ok"].get<bool>()) {
        check(answer.contains("result"), "success without result", text);
    } else {
        check(answer.contains("error") && answer["error"].is_string(), "failure without an error text", text);
        check(answer["error"] != answer_internal_error_text, "an answer could not be built", text);
    }
}

// Strings in answers are written without the JSON library's serializer where they are valid
// UTF-8: the input, as the writer gets it (the fuzzer's own buffer), must be written exactly as
// the library writes it.
inline void check_string_writer(std::string_view input) {
    std::string written;
    append_answer_string(written, input);
    const std::string expected =
        nlohmann::json(std::string(input)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    check(written == expected, "string written differently from the JSON library", input);
}

}  // namespace request_fuzz
