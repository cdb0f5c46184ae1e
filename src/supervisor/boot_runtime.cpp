/*
 * Handles the requests that save, select, clear and list the runtime specs kept for boot. A change
 * holds boot_runtime_lock from reading the file to replacing or removing it, so that two requests
 * cannot lose each other's edits. The listing does without that lock and relies on the file being
 * replaced atomically. Edits keep what the reader demands: the active uuid names a saved spec, and
 * a chosen main GPU is also the active one.
 */
#include "supervisor/boot_runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "supervisor/state_files.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"

namespace {

using nlohmann::json;

json spec_summary(const RuntimeSpec& spec) {
    return json{{"gpu_uuid", spec.gpu.uuid},
                {"profile_id", active_profile_id(spec)},
                {"runtime_mode", std::string(runtime_mode_name(spec.mode))},
                {"silent_fan_curve", spec.fan.enabled}};
}

// Matches exact bytes. The pointer leads into set.specs, so it must not be used after that vector
// changes.
const RuntimeSpec* find_spec(const BootRuntimeSet& set, std::string_view uuid) {
    for (const auto& spec : set.specs) {
        if (spec.gpu.uuid == uuid) return &spec;
    }
    return nullptr;
}

// Lets a caller tell a real removal from a file that was not there; neither is an error.
enum class Removal { removed, absent };

// Removes the boot runtime set file at path.
Result<Removal> remove_boot_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return Removal::removed;
    if (errno == ENOENT) return Removal::absent;
    return fail("failed to clear boot runtime state " + path + ": " + last_os_error_text());
}

// Call it after the edits, since the count and both uuids are taken from the set as it stands.
json clear_answer(const BootRuntimeSet& set, bool cleared, std::string_view uuid) {
    return json{{"active_gpu_uuid", set.active_gpu_uuid},
                {"cleared", cleared},
                {"gpu_uuid", uuid},
                {"main_gpu_uuid", set.main_gpu_uuid},
                {"saved_gpu_count", set.specs.size()}};
}

}  // namespace

// One mutex for the whole process, created on first use. It does not keep out other processes.
std::mutex& boot_runtime_lock() {
    static std::mutex lock;
    return lock;
}

Result<json> set_boot_runtime_spec(Supervisor& /*supervisor*/, const RuntimeSpec& spec) {
    // Checked before the lock and the file are touched, as an invalid spec in the file would make
    // each later read of the set fail.
    if (auto valid = validate_runtime_spec(spec); !valid) return fail(valid.error());
    std::lock_guard lock(boot_runtime_lock());
    std::string path = boot_runtime_set_path();
    auto read = read_boot_runtime_set(path);
    if (!read) return fail(read.error());
    BootRuntimeSet set = std::move(*read);

    // A saved spec of the same GPU is matched by its trimmed uuid, as the reader refuses two
    // specs whose uuids differ only in white space; fields naming the replaced uuid follow
    // the new spec, so the set stays one its reader accepts.
    std::string_view new_uuid = trim_unicode_whitespace(spec.gpu.uuid);
    std::erase_if(set.specs, [&](const RuntimeSpec& saved) {
        if (trim_unicode_whitespace(saved.gpu.uuid) != new_uuid) return false;
        // The fields are compared with the saved spelling, byte for byte as the reader does. If
        // "GPU-1 " was saved and was main, saving "GPU-1" moves both fields to "GPU-1".
        if (set.main_gpu_uuid == saved.gpu.uuid) set.main_gpu_uuid = spec.gpu.uuid;
        if (set.active_gpu_uuid == saved.gpu.uuid) set.active_gpu_uuid = spec.gpu.uuid;
        return true;
    });
    // Tested after the old spec of this GPU is gone, so a full set still accepts a replacement and
    // refuses only a further GPU. The file is unchanged on refusal.
    if (set.specs.size() >= max_boot_runtime_gpus) {
        return fail("boot runtime set holds at most " + std::to_string(max_boot_runtime_gpus) + " GPUs");
    }
    // The newest save goes last; clear_boot_runtime_spec uses that order when it picks a new
    // active GPU.
    set.specs.push_back(spec);
    // Without a main GPU the latest save becomes active. With main A, saving B leaves A active, as
    // the reader refuses a main that is not active.
    if (set.main_gpu_uuid.empty()) set.active_gpu_uuid = spec.gpu.uuid;

    if (auto written = write_boot_runtime_set(path, set); !written) return fail(written.error());
    return json{{"saved", true},
                {"profile_id", active_profile_id(spec)},
                {"runtime_mode", std::string(runtime_mode_name(spec.mode))},
                {"gpu_uuid", spec.gpu.uuid},
                {"active_gpu_uuid", set.active_gpu_uuid},
                {"main_gpu_uuid", set.main_gpu_uuid},
                {"saved_gpu_count", set.specs.size()}};
}

Result<json> set_boot_main_gpu(Supervisor& /*supervisor*/, std::string_view gpu_uuid) {
    std::lock_guard lock(boot_runtime_lock());
    std::string path = boot_runtime_set_path();
    auto read = read_boot_runtime_set(path);
    if (!read) return fail(read.error());
    BootRuntimeSet set = std::move(*read);

    std::string uuid(trim_unicode_whitespace(gpu_uuid));
    bool selected = !uuid.empty();
    bool write = false;
    // Blank input deselects the main GPU but leaves the active one as it is. An empty set is not
    // written, so deselecting creates no file.
    if (!selected) {
        set.main_gpu_uuid.clear();
        write = !set.specs.empty();
    } else {
        if (find_spec(set, uuid) == nullptr) return fail("main GPU has no saved boot runtime spec");
        // Both fields change together, because a main GPU that differs from the active one would
        // be refused on the next read.
        set.main_gpu_uuid = uuid;
        set.active_gpu_uuid = uuid;
        write = true;
    }
    if (write) {
        if (auto written = write_boot_runtime_set(path, set); !written) return fail(written.error());
    }
    return json{{"selected", selected},
                {"main_gpu_uuid", set.main_gpu_uuid},
                {"active_gpu_uuid", set.active_gpu_uuid},
                {"saved_gpu_count", set.specs.size()}};
}

// Blank input clears the whole set, any other uuid just its own spec. The answer to a full clear
// holds only cleared and saved_gpu_count.
Result<json> clear_boot_runtime_spec(Supervisor& /*supervisor*/, std::string_view gpu_uuid) {
    std::lock_guard lock(boot_runtime_lock());
    std::string path = boot_runtime_set_path();
    std::string uuid(trim_unicode_whitespace(gpu_uuid));

    if (uuid.empty()) {
        // Not read first, so that even a broken file can be removed.
        auto removed = remove_boot_file(path);
        if (!removed) return fail(removed.error());
        return json{{"cleared", *removed == Removal::removed}, {"saved_gpu_count", 0}};
    }

    auto read = read_boot_runtime_set(path);
    if (!read) return fail(read.error());
    BootRuntimeSet set = std::move(*read);

    // A missing file also reads as an empty set; removing it then ends as absent, which is no
    // failure. Nothing was saved for this GPU, so cleared is false.
    if (set.specs.empty()) {
        if (auto removed = remove_boot_file(path); !removed) return fail(removed.error());
        return clear_answer(set, false, uuid);
    }
    if (find_spec(set, uuid) == nullptr) return clear_answer(set, false, uuid);

    std::erase_if(set.specs, [&](const RuntimeSpec& saved) { return saved.gpu.uuid == uuid; });
    if (set.main_gpu_uuid == uuid) set.main_gpu_uuid.clear();
    // Runs after the erase, so back() is a spec that remains: with A, B, C saved and B active,
    // clearing B makes C active. The test for an empty vector is needed because back() on one is
    // undefined.
    if (set.active_gpu_uuid == uuid) set.active_gpu_uuid = set.specs.empty() ? "" : set.specs.back().gpu.uuid;
    if (!set.specs.empty()) {
        if (auto written = write_boot_runtime_set(path, set); !written) return fail(written.error());
    } else if (auto removed = remove_boot_file(path); !removed) {
        return fail(removed.error());
    }
    return clear_answer(set, true, uuid);
}

Result<json> boot_runtime_spec(Supervisor& supervisor) {
    auto read = read_boot_runtime_set(boot_runtime_set_path());
    if (!read) return fail(read.error());
    const BootRuntimeSet& set = *read;

    // Read from what the Supervisor published at its last unlock: a read never queues behind a
    // runtime switch.
    const std::vector<json> outcomes = supervisor.published_view()->recovery_outcomes;

    const RuntimeSpec* active = find_spec(set, set.active_gpu_uuid);
    // The reader guarantees that a set with specs has its active one among them, so null here
    // means that nothing is saved.
    if (active == nullptr) return json{{"configured", false}, {"gpus", json::array()}, {"replay", outcomes}};

    json gpus = json::array();
    for (const auto& spec : set.specs) gpus.push_back(spec_summary(spec));
    // The top level repeats the summary of the active spec, which is also listed in gpus.
    json answer = spec_summary(*active);
    answer["configured"] = true;
    answer["active_gpu_uuid"] = set.active_gpu_uuid;
    answer["main_gpu_uuid"] = set.main_gpu_uuid;
    answer["effective_active_gpu_uuid"] = effective_active_gpu_uuid(outcomes, set.active_gpu_uuid);
    answer["gpus"] = std::move(gpus);
    answer["replay"] = outcomes;
    return answer;
}

// The first record with one of the two accepted outcomes decides; malformed records and other
// outcomes are passed over. With a saved active A, a failed record for A followed by an "active"
// one for B gives B. If no record qualifies, the saved uuid is returned.
std::string effective_active_gpu_uuid(const std::vector<json>& outcomes, const std::string& active_gpu_uuid) {
    for (const auto& record : outcomes) {
        if (!record.is_object()) continue;
        auto outcome = record.find("outcome");
        if (outcome == record.end() || !outcome->is_string()) continue;
        const auto& word = outcome->get_ref<const std::string&>();
        if (word != "active" && word != "stock-fallback-active") continue;
        auto uuid = record.find("gpu_uuid");
        if (uuid != record.end() && uuid->is_string()) return uuid->get<std::string>();
        // A qualifying record without a usable uuid ends the search with the saved one; later
        // records are not consulted.
        return active_gpu_uuid;
    }
    return active_gpu_uuid;
}
