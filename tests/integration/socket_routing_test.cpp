// Routing of requests over the real socket: the generic check, the method table, the field
// readers and the answers the front end gives itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using namespace vztest;

// Joins the text in without JSON escaping, so a message holding a quote or a backslash needs its
// answer written out in full. "invalid pid" gives {"ok":false,"error":"invalid pid"}, with ok
// first, because answers are compared as text.
std::string routing_error_line(const std::string& message) { return R"({"ok":false,"error":")" + message + R"("})"; }


// Sends the rows in table order to one daemon, and the order matters. The set_boot_runtime_spec
// row saves a spec for GPU-1234, and the later main GPU, clear and boot_runtime_spec rows expect
// that one saved GPU. Clearing GPU-1 matches nothing, so the count stays at 1.
TEST(SocketRouting, AnswersEachRequestAsItsMethodTableRowSays) {
    struct Case {
        // Sent as written, except that each empty spec object is first filled in.
        std::string request;
        // The whole answer line, compared byte for byte, so the order of its keys counts too.
        std::string answer;
    };
    // Shared by the watch_pid rows: absent, text, negative, 12.5, 2.0 and 4294967296 are all
    // refused alike. A whole number written as 2.0 is still no integer, and 4294967295 is the
    // largest value that gets past this refusal.
    const std::string no_integer = routing_error_line("watch_pid must be an integer");
    // The same limits for gpu_index. 4294967296 is refused here, while 4294967295 is read and the
    // power-limit probe answers for it.
    const std::string no_index = routing_error_line("gpu_index must be an integer");
    // Rows with two faults pin which check comes first, so keep both faults when editing them. A
    // method of 7 beside x reports x, and "nope" with spec and foo lists the fields in sorted
    // order instead of the unknown method. A watch_pid of 1 is refused before app_id 3 is looked
    // at, but 4294967295 gets as far as the app_id complaint and is called not running only once
    // app_id is a string.
    const Case cases[] = {
        // The generic check, in its order.
        {R"([1,2])", routing_error_line("request must be a JSON object")},
        {R"("status")", routing_error_line("request must be a JSON object")},
        {R"({})", routing_error_line("request method is required")},
        {R"({"method":""})", routing_error_line("request method is required")},
        {R"({"method":null})", routing_error_line("request method is required")},
        {R"({"x":1})", routing_error_line("unknown request field: x")},
        {R"({"method":7,"x":1})", routing_error_line("unknown request field: x")},
        {R"({"method":"status","zeta":1,"alpha":2})", routing_error_line("unknown request field: alpha, zeta")},
        {R"({"method":"nope","spec":{},"foo":1})", routing_error_line("unknown request field: foo, spec")},
        {R"({"method":"Status"})", routing_error_line("unknown daemon method: Status")},
        {R"({"method":"STATUS "})", routing_error_line("unknown daemon method: STATUS ")},
        // Early routes check their own fields.
        {R"({"method":"client_identity","x":1})", routing_error_line("client_identity accepts only method")},
        {R"({"method":"register_launcher_session","bogus":1})", routing_error_line("invalid session_id")},
        {R"({"method":"update_launcher_session","session_id":"s","bogus":1})", routing_error_line("invalid phase")},
        {R"({"method":"observe_launcher_session","app_id":"steam:1"})", routing_error_line("invalid pid")},
        // Runtime spec methods: the `spec` member is read first.
        {R"({"method":"apply_runtime_spec"})", routing_error_line("spec must be an object")},
        {R"({"method":"apply_runtime_spec","spec":[]})", routing_error_line("spec must be an object")},
        {R"({"method":"apply_runtime_spec","spec":{},"watch_pid":5})", routing_error_line("unknown request field: watch_pid")},
        {R"({"method":"set_boot_runtime_spec","spec":null})", routing_error_line("spec must be an object")},
        // The boot runtime methods edit the boot runtime set in the daemon's temp dir.
        {R"({"method":"set_boot_runtime_spec","spec":{}})",
         R"({"ok":true,"result":{"active_gpu_uuid":"GPU-1234","gpu_uuid":"GPU-1234","main_gpu_uuid":"",)"
         R"("profile_id":"","runtime_mode":"stock","saved":true,"saved_gpu_count":1}})"},
        // Game runtime: spec, then watch_pid, then app_id.
        {R"({"method":"start_game_runtime_profile","spec":7,"watch_pid":1,"app_id":3})", routing_error_line("spec must be an object")},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":1,"app_id":3})",
         routing_error_line("watch_pid 1 is not a running process")},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":0})", routing_error_line("watch_pid 0 is not a running process")},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":12.5})", no_integer},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":2.0})", no_integer},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":-3})", no_integer},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":"42"})", no_integer},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":4294967296})", no_integer},
        {R"({"method":"start_game_runtime_profile","spec":{}})", no_integer},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":4294967295,"app_id":3})",
         routing_error_line("app_id must be a string")},
        {R"({"method":"start_game_runtime_profile","spec":{},"watch_pid":4294967295,"app_id":"steam:1"})",
         routing_error_line("watch_pid 4294967295 is not a running process")},
        // GPU uuid texts: absent is the empty text.
        {R"({"method":"set_boot_main_gpu","gpu_uuid":5})", routing_error_line("gpu_uuid must be a string")},
        {R"({"method":"clear_boot_runtime_spec","gpu_uuid":null})", routing_error_line("gpu_uuid must be a string")},
        {R"({"method":"set_boot_main_gpu"})",
         R"({"ok":true,"result":{"active_gpu_uuid":"GPU-1234","main_gpu_uuid":"","saved_gpu_count":1,"selected":false}})"},
        {R"({"method":"clear_boot_runtime_spec","gpu_uuid":"GPU-1"})",
         R"({"ok":true,"result":{"active_gpu_uuid":"GPU-1234","cleared":false,"gpu_uuid":"GPU-1","main_gpu_uuid":"",)"
         R"("saved_gpu_count":1}})"},
        // Methods without fields accept "method" alone.
        {R"({"method":"stop_runtime_profile"})", R"({"ok":true,"result":{"stopped":false,"state":"idle"}})"},
        {R"({"method":"stop_runtime_profile","spec":{}})", routing_error_line("unknown request field: spec")},
        {R"({"method":"boot_runtime_spec"})",
         R"({"ok":true,"result":{"active_gpu_uuid":"GPU-1234","configured":true,"effective_active_gpu_uuid":"GPU-1234",)"
         R"("gpu_uuid":"GPU-1234","gpus":[{"gpu_uuid":"GPU-1234","profile_id":"","runtime_mode":"stock",)"
         R"("silent_fan_curve":true}],"main_gpu_uuid":"","profile_id":"","replay":[],"runtime_mode":"stock",)"
         R"("silent_fan_curve":true}})"},
        {R"({"method":"launcher_sessions","session_id":"s"})", routing_error_line("unknown request field: session_id")},
        {R"({"method":"stop_auto_uv_scan"})", R"({"ok":true,"result":{"stopped":false,"state":"idle"}})"},
        {R"({"method":"stop_profile_verification","x":1})", routing_error_line("unknown request field: x")},
        {R"({"method":"delete_auto_uv_profiles","paths":"a"})", routing_error_line("profile paths must be a JSON string list")},
        // The power-limit probe reads gpu_index first.
        {R"({"method":"probe_power_limit_support"})", no_index},
        {R"({"method":"probe_power_limit_support","gpu_index":-1})", no_index},
        {R"({"method":"probe_power_limit_support","gpu_index":1.5})", no_index},
        {R"({"method":"probe_power_limit_support","gpu_index":"0"})", no_index},
        {R"({"method":"probe_power_limit_support","gpu_index":4294967296})", no_index},
        {R"({"method":"probe_power_limit_support","gpu_index":0,"x":1})", routing_error_line("unknown request field: x")},
        {R"({"method":"probe_power_limit_support","gpu_index":4294967295})",
         R"({"ok":true,"result":{"gpu_index":4294967295,"mock_ops":["ApplyPowerLimit { power_limit_w: 300 }"],)"
         R"("power_limits":{"enforced_power_limit_w":300,"power_limit_default_w":300,"power_limit_max_w":450,)"
         R"("power_limit_min_w":150,"power_limit_w":300,"power_management_enabled":true},)"
         R"("probe_power_limit_w":300,"supported":true}})"},
        // Raw GPU methods take the fields of their own row; each request below reaches the
        // method's own field readers, whose first refusal is the answer.
        {R"({"method":"gpu_telemetry","gpu_index":"0"})", no_index},
        {R"({"method":"gpu_vf_snapshot"})", no_index},
        {R"({"method":"gpu_capabilities","gpu_index":-1})", no_index},
        {R"({"method":"gpu_telemetry","gpu_index":0,"offsets":[]})", routing_error_line("unknown request field: offsets")},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":{}})",
         routing_error_line("offsets must be a list of [index, offset_khz] integer pairs")},
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":"200"})",
         routing_error_line("power_limit_w must be an integer")},
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"clock_mhz":1})", routing_error_line("unknown request field: clock_mhz")},
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"gpc_clk_vf_offset_mhz":1,"mem_clk_vf_offset_mhz":2.5})",
         routing_error_line("mem_clk_vf_offset_mhz must be an integer")},
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1,"prefer_not_above":true,"snap_to_supported":1})",
         routing_error_line("snap_to_supported must be a boolean")},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"min_mhz":1,"max_mhz":2,"prefer_max_not_above":0,"snap_to_supported":false})",
         routing_error_line("prefer_max_not_above must be a boolean")},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"prefer_not_above":true})",
         routing_error_line("unknown request field: prefer_not_above")},
        {R"({"method":"gpu_reset_locked_core_clocks","gpu_index":null})", no_index},
        {R"({"method":"gpu_reset_locked_memory_clocks","gpu_index":[0]})", no_index},
        {R"({"method":"gpu_reset_defaults","gpu_index":0.0})", no_index},
        {R"({"method":"gpu_reset_fans","gpu_index":true})", no_index},
        {R"({"method":"gpu_enable_persistence_mode","gpu_index":{}})", no_index},
        {R"({"method":"gpu_reset_fans"})", no_index},
    };
    // The mock GPU: no request of this table may ever reach a real graphics card.
    Daemon daemon(EnvChanges{{{"VUZAZAZIDE_TEST_MOCK_GPU", "1"}}, {}});
    // Without a listening daemon every row would fail for the same reason, so the test stops here
    // and shows what the daemon wrote.
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    // One connection carries the whole table, so a refused request must leave it usable for the
    // next one.
    Client client(daemon.socket_path());
    ASSERT_TRUE(client.connected());
    // `"spec":{}` in the table stands for a valid spec, so the readers after it are reached.
    const std::string valid_spec = "\"spec\":" + sample_spec("stock").dump();
    // Mismatches are expectations, not assertions, so one wrong row does not hide the results of
    // those after it.
    for (const auto& c : cases) {
        // The table is const, so the spec is filled into a copy.
        std::string request = c.request;
        // Each search starts again from the front, so the loop ends only because the inserted text
        // does not itself contain an empty "spec" member. Rows whose spec is [], null or 7 do not
        // match and keep their fault.
        for (auto at = request.find("\"spec\":{}"); at != std::string::npos; at = request.find("\"spec\":{}")) {
            // 9 is the length of the placeholder: six characters for the quoted name, one colon
            // and two braces. It has to change together with the searched text.
            request.replace(at, 9, valid_spec);
        }
        // The request gives an optional, and an empty one never equals a string, so a missing
        // answer fails the row as well. The message shows the request after the spec was filled
        // in.
        EXPECT_EQ(client.request(request), c.answer) << request;
    }
}

// Separates two kinds of refusal. A spec that cannot be read into its fields answers with the
// prefix "invalid runtime spec: ", and one that reads but breaks a rule answers without it.
TEST(SocketRouting, SpecMethodsReadAndValidateTheSpecFirst) {
    struct Case {
        // Raw JSON text placed in the request without quotes, so it must be a complete JSON value
        // by itself.
        std::string spec;
        std::string answer;
    };
    // Starts from a full sample so that the fan curve is the only thing changed.
    nlohmann::json bad_fan = sample_spec("stock");
    // An empty array is still an array, so the spec can be read and the refusal is left to
    // validation.
    bad_fan["fan"]["config"]["curve"] = nlohmann::json::array();
    // The type error quotes the offending value, so its answer carries escaped quotes and cannot
    // come from the helper used by the other rows.
    const Case cases[] = {
        {"[]", routing_error_line("spec must be an object")},
        {R"({"format_version":1})", routing_error_line("invalid runtime spec: missing field `gpu`")},
        {R"({"format_version":"1"})",
         R"({"ok":false,"error":"invalid runtime spec: invalid type: string \"1\", expected u32"})"},
    };
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    // Both methods must give the same three refusals, which makes six requests on one connection.
    for (const char* method : {"apply_runtime_spec", "set_boot_runtime_spec"}) {
        for (const auto& c : cases) {
            // The first piece is made a std::string because two plain character pointers cannot be
            // joined with +.
            std::string request = std::string(R"({"method":")") + method + R"(","spec":)" + c.spec + "}";
            EXPECT_EQ(client.request(request), c.answer) << request;
        }
    }
    // A spec that reads but does not validate answers the validation text unchanged.
    auto answer = client.request(R"({"method":"apply_runtime_spec","spec":)" + bad_fan.dump() + "}");
    // The checks below dereference the answer, so a missing one has to end the test here.
    ASSERT_TRUE(answer.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The validation text itself is not pinned.
    EXPECT_EQ(answer->rfind(R"({"ok":false,"error":")", 0), 0u) << *answer;
    // Finding the reading prefix here would mean that the spec was refused before validation.
    EXPECT_EQ(answer->find("invalid runtime spec"), std::string::npos) << *answer;
}

// The request carries no identity, so the daemon has to take it from the connection.
TEST(SocketRouting, ClientIdentityNamesThePeerProcess) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    // The client socket belongs to the test process, so the pid and uid expected are the test's
    // own.
    EXPECT_EQ(client.request(R"({"method":"client_identity"})"),
              R"({"ok":true,"result":{"pid":)" + std::to_string(::getpid()) + R"(,"uid":)" +
                  std::to_string(::getuid()) + "}}");
}

// A worker start ends ordinary request handling on its connection even when the start is refused:
// one answer comes back, then the connection closes and the second request gets none.
TEST(SocketRouting, WorkerStartsTakeTheConnectionOver) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    // Each method needs its own client, since the daemon closes the connection after the first
    // answer.
    for (std::string method : {"start_auto_uv_scan", "start_profile_verification"}) {
        Client client(daemon.socket_path());
        // Both lines go out in one send, so the status request is already on its way when the
        // start is handled. Sending it after the answer could meet a closed socket instead.
        ASSERT_TRUE(client.send_raw(R"({"method":")" + method + R"(","gpu_index":0})" "\n" R"({"method":"status"})" "\n"));
        // gpu_index is a valid field for other methods but not for these two, which makes the
        // refusal certain and starts no worker.
        EXPECT_EQ(client.read_line(), routing_error_line("unknown request field: gpu_index"));
        // The refusal has been read already, so an answer to the status request would show up here
        // in place of the close.
        EXPECT_TRUE(client.closed_by_server()) << method;
    }
}

}  // namespace
