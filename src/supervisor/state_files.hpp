// The runtime state files: the active runtime state and the applied runtime history under
// /run (lost at reboot), and the boot runtime set under /var/lib. Each is compact JSON ending
// in one newline, replaced atomically (exclusive temporary file, fsync, rename), so readers
// always see a whole old or a whole new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/power_limit_ledger.hpp"
#include "spec/runtime_spec.hpp"

// Largest state file read or written (a full boot runtime set is far smaller).
inline constexpr std::size_t max_state_file_bytes = std::size_t{16} << 20;

// Paths, computed from the environment at every call:
// VUZAZAZIDE_TEST_STATE_FILE when set and not empty, else "/run/dizizored/active-runtime.json".
std::string active_runtime_state_path();
// Whenever VUZAZAZIDE_TEST_STATE_FILE is present (even empty), the active runtime state path
// with its file name's extension replaced by "history.json"; else
// "/run/dizizored/applied-runtime-history.json".
std::string applied_history_path();
// VUZAZAZIDE_TEST_BOOT_STATE_FILE when set and not empty, else "/var/lib/dizizored/boot-runtime.json".
std::string boot_runtime_set_path();

// path with the extension of its file name (the text after the last dot that does not begin
// the name) replaced by extension, or the extension appended when there is none. A path
// without a file name stays unchanged.
std::string with_file_extension(const std::string& path, std::string_view extension);

// The game runtime record: the runtime spec of the game running now and the daemon instance
// that runs it, so that a daemon started after that one died during the game can put the game's
// GPU back to stock. A file of its own next to the active runtime state:
// "/run/dizizored/game-runtime.json", or, whenever VUZAZAZIDE_TEST_STATE_FILE is present, the
// active runtime state path with its extension replaced by "game.json". Compact JSON
// {"format_version":1,"daemon":"<pid>-<start ticks>","spec":{...}} and a newline.
std::string game_runtime_record_path();
struct GameRuntimeRecord {
    std::string daemon;  // daemon_instance_id() of the daemon that wrote it
    RuntimeSpec spec;
};
// "<pid>-<start time in clock ticks>" of this process: unlike the pid alone, never the same for
// a daemon started later.
const std::string& daemon_instance_id();
// Replaces the record with spec for this daemon; failures are logged at ERROR.
void write_game_runtime_record(const RuntimeSpec& spec);
// Removes the record when this process wrote one; failures are logged at ERROR.
void clear_own_game_runtime_record();
// Removes the record whoever wrote it; failures are logged at ERROR.
void clear_game_runtime_record();
// nullopt when there is no record, else the record or an error naming path.
Result<std::optional<GameRuntimeRecord>> read_game_runtime_record();

// The power limit records (see engine/power_limit_ledger.hpp): per GPU uuid, the limit its card
// held before the daemon's first change and the limit the daemon wrote last, so that a restarted
// daemon still puts back the limit from before it. A file of its own next to the active runtime
// state: "/run/dizizored/power-limits.json", or, whenever VUZAZAZIDE_TEST_STATE_FILE is present,
// the active runtime state path with its extension replaced by "power-limits.json". Compact JSON
// {"format_version":1,"gpus":[{"gpu_uuid":"...","before_w":200,"written_w":150},...]} (ascending
// uuid order) and a newline; the file goes when no record is left.
std::string power_limit_records_path();
// No file: no records. Otherwise the records, or an error naming the path.
Result<std::map<std::string, PowerLimitRecord>> read_power_limit_records();
// The ledger over that file that the daemon's engines consult: every lookup reads the file, and
// every change replaces it (atomically, under one process-wide lock). A file that cannot be read
// counts as holding no record, and failures are logged at ERROR.
std::shared_ptr<PowerLimitLedger> state_file_power_limit_ledger();

// Saved boot runtimes per GPU.
struct BootRuntimeSet {
    std::uint32_t format_version = 1;
    std::string active_gpu_uuid;
    std::string main_gpu_uuid;  // empty, or equal to active_gpu_uuid
    std::vector<RuntimeSpec> specs;  // at most one per GPU uuid, in the order of their last save
};

// Removes the temporary files that writes interrupted by a crash left next to the state and
// savings files (only this daemon's own temporary names), logging each at INFO. Run at
// start-up before anything writes.
void remove_leftover_state_temporaries();

// Replaces the active runtime state with spec. Failures are logged at ERROR, never returned:
// the operation that writes carries on.
void write_active_runtime_state(const RuntimeSpec& spec);
// Removes the active runtime state; an absent file is fine, other failures are logged at ERROR.
void clear_active_runtime_state();
// nullopt when the file does not exist, else the validated spec or an error naming path.
Result<std::optional<RuntimeSpec>> read_active_runtime_state(const std::string& path);

// Replaces the applied runtime history with the specs of applied (ascending uuid order).
// Failures are logged at ERROR.
void write_applied_runtime_history(const std::map<std::string, RuntimeSpec>& applied);
// nullopt when there is no history file, else its specs in file order or an error naming path.
Result<std::optional<std::vector<RuntimeSpec>>> read_applied_runtime_history(const std::string& path);

// Replaces the boot runtime set at path; the failure text goes to the caller, nothing is logged.
Status write_boot_runtime_set(const std::string& path, const BootRuntimeSet& set);
// The set at path: an empty set when the file does not exist, an error naming path when it
// cannot be read or breaks the set's rules. A file holding one bare spec reads as a set with
// that spec, active on its GPU.
Result<BootRuntimeSet> read_boot_runtime_set(const std::string& path);

// The readers above on a file's text, read from path (which their errors name as above).
Result<RuntimeSpec> active_runtime_state_from_text(std::string_view text, const std::string& path);
Result<std::vector<RuntimeSpec>> applied_runtime_history_from_text(std::string_view text, const std::string& path);
Result<BootRuntimeSet> boot_runtime_set_from_text(std::string_view text, const std::string& path);

// Validates each spec in order and refuses a GPU uuid (trimmed of white space) seen before:
// "duplicate <kind> GPU uuid: <uuid>".
Status index_specs_by_gpu_uuid(const std::vector<RuntimeSpec>& specs, std::string_view kind);

// Appends text trimmed of white space unless it is empty or already in list.
void push_unique(std::vector<std::string>& list, std::string_view text);

// True when both bus ids have the same normal form, or when neither has one.
bool same_gpu_bus_id(std::string_view a, std::string_view b);
