/*
 * Keeps three JSON state files: the active runtime, the history of applied runtimes and the boot
 * runtime set. Writers turn specs into JSON text and pass it through one atomic replacement, so a
 * reader finds either the old document or the new one. Readers load the whole file, parse it, then
 * check versions and specs; a missing file is an ordinary empty result, not an error. A failed
 * write of the active state or the history is only logged, while the boot set writer returns the
 * failure. No lock is taken here, so callers that read, change and write back must serialize
 * themselves.
 */
#include "state_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "atomic_file.hpp"
#include "log.hpp"
#include "rtd3/state.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace {

// The active state and the history sit under /run, which does not survive a reboot; the boot set
// sits under /var/lib, which does.
constexpr const char* kDefaultActivePath = "/run/dizizored/active-runtime.json";
constexpr const char* kDefaultHistoryPath = "/run/dizizored/applied-runtime-history.json";
constexpr const char* kDefaultBootPath = "/var/lib/dizizored/boot-runtime.json";

// Keeps an unset variable (nullopt) apart from one set to an empty string, and copies the value
// because a later change of the environment may invalidate the pointer from getenv.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The failure text of an atomic replacement of path, by the step that failed.
std::string replacement_failure_text(const std::string& path, const AtomicWriteFailure& failure) {
    using Step = AtomicWriteFailure::Step;
    switch (failure.step) {
        case Step::no_parent: return "runtime state path has no parent: " + path;
        case Step::create_directory:
            return "failed to create runtime state directory " + failure.directory + ": " + failure.error;
        case Step::create_temporary:
            return "failed to create temporary runtime state in " + failure.directory + ": " + failure.error;
        case Step::write: return "failed to write runtime state: " + failure.error;
        case Step::sync: return "failed to sync runtime state: " + failure.error;
        case Step::rename: return "failed to replace runtime state " + path + ": " + failure.error;
    }
    // Reached only when step matches none of the cases; without it control would run off the end
    // of a function that must return a string.
    return "failed to write runtime state: " + failure.error;
}

// Writes the JSON text plus one newline to path atomically, flushed to disk before the rename.
Status replace_state_file(const std::string& path, const Result<std::string>& json) {
    // A serialization failure ends here, before the disk is touched, so the previous file stays in
    // place.
    if (!json) return fail("failed to serialize runtime state: " + json.error());
    auto failure = write_file_atomically(path, *json + "\n", AtomicWriteOptions{.sync = true});
    if (failure) return fail(replacement_failure_text(path, *failure));
    return {};
}

// The whole file as text; nullopt when it does not exist, else the system error text.
Result<std::optional<std::string>> read_whole_file(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        // Only ENOENT means "no file"; a permission or I/O error must stay a failure, or callers
        // would take an unreadable state for an empty one.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(last_os_error_text());
    }
    std::string content;
    char chunk[65536];
    for (;;) {
        // A read may return less than a full chunk, so only 0 marks the end. A file of 150000
        // bytes can arrive as 65536, 65536 and 18928 bytes, then 0. An interrupted call is
        // repeated and keeps what was gathered.
        ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (got == 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    // A file of zero bytes yields an empty string here, not nullopt, so it goes on to the parser
    // instead of counting as missing.
    return std::optional<std::string>(std::move(content));
}

// The specs come out in the key order of the map, and the keys themselves are not written. Version
// 1 is the one read_applied_runtime_history accepts.
Result<std::string> history_json(const std::map<std::string, RuntimeSpec>& applied) {
    std::vector<RuntimeSpec> specs;
    specs.reserve(applied.size());
    for (const auto& [uuid, spec] : applied) specs.push_back(spec);
    return specs_document_json({{"format_version", 1}}, specs);
}

// Writes the version held in the set, unlike the history with its fixed 1, so a set with another
// version would be refused when read back.
Result<std::string> boot_set_json(const BootRuntimeSet& set) {
    return specs_document_json({{"format_version", set.format_version},
                                {"active_gpu_uuid", set.active_gpu_uuid},
                                {"main_gpu_uuid", set.main_gpu_uuid}},
                               set.specs);
}

// The checks the boot set reader makes after the record was read; the message without path.
Status check_boot_runtime_set(const BootRuntimeSet& set) {
    if (set.format_version != 1) {
        return fail("unsupported boot runtime set format_version: " + std::to_string(set.format_version));
    }
    if (auto indexed = index_specs_by_gpu_uuid(set.specs, "boot runtime"); !indexed) return indexed;
    // Compares exact bytes, while the duplicate check above compares trimmed ids: "GPU-1 " does
    // not find a spec saved as "GPU-1".
    auto has_spec = [&](const std::string& uuid) {
        for (const auto& spec : set.specs) {
            if (spec.gpu.uuid == uuid) return true;
        }
        return false;
    };
    // With no specs only the main GPU is tested, so an active uuid left in the record is
    // tolerated, but a main uuid is refused.
    if (set.specs.empty()) {
        if (!set.main_gpu_uuid.empty()) return fail("boot runtime main_gpu_uuid has no saved spec");
        return {};
    }
    if (!has_spec(set.active_gpu_uuid)) return fail("boot runtime active_gpu_uuid has no saved spec");
    // An empty main uuid means that none is chosen, and then any saved spec may be the active one.
    // With specs A and B, active B passes when main is empty and fails when main is A.
    if (set.main_gpu_uuid.empty()) return {};
    if (!has_spec(set.main_gpu_uuid)) return fail("boot runtime main_gpu_uuid has no saved spec");
    if (set.main_gpu_uuid != set.active_gpu_uuid) return fail("boot runtime main_gpu_uuid is not active");
    return {};
}

}  // namespace

// Replaces what follows the last dot of the final path component, or appends when there is none:
// "/a/state.json" with "history.json" gives "/a/state.history.json". Trailing slashes are dropped.
// An empty path, one made of slashes only, and a last component of "." or ".." come back
// unchanged.
std::string with_file_extension(const std::string& path, std::string_view extension) {
    std::size_t name_end = path.find_last_not_of('/');
    if (name_end == std::string::npos) return path;
    std::size_t name_begin = path.rfind('/', name_end);
    name_begin = name_begin == std::string::npos ? 0 : name_begin + 1;
    std::string_view name(path.data() + name_begin, name_end + 1 - name_begin);
    if (name == "." || name == "..") return path;
    std::size_t dot = name.rfind('.');
    // A leading dot belongs to the name and starts no extension, so ".state" keeps its whole name
    // as the stem. For "state.json" the dot is at 5 and the stem is "state".
    std::size_t stem_length = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
    return path.substr(0, name_begin) + std::string(name.substr(0, stem_length)) + "." + std::string(extension);
}

std::string active_runtime_state_path() {
    auto value = env_value("VUZAZAZIDE_TEST_STATE_FILE");
    return value && !value->empty() ? *value : kDefaultActivePath;
}

std::string applied_history_path() {
    // Follows the override of the active state, so that both files land side by side instead of a
    // redirected run writing to the default history.
    if (!env_value("VUZAZAZIDE_TEST_STATE_FILE")) return kDefaultHistoryPath;
    return with_file_extension(active_runtime_state_path(), "history.json");
}

std::string boot_runtime_set_path() {
    auto value = env_value("VUZAZAZIDE_TEST_BOOT_STATE_FILE");
    return value && !value->empty() ? *value : kDefaultBootPath;
}

void write_active_runtime_state(const RuntimeSpec& spec) {
    if (auto written = replace_state_file(active_runtime_state_path(), runtime_spec_json(spec)); !written) {
        log_message("ERROR", written.error());
    }
}

void clear_active_runtime_state() {
    std::string path = active_runtime_state_path();
    // A file already gone counts as cleared, so clearing twice logs nothing.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log_message("ERROR", "failed to clear active runtime state " + path + ": " + last_os_error_text());
    }
}

void write_applied_runtime_history(const std::map<std::string, RuntimeSpec>& applied) {
    if (auto written = replace_state_file(applied_history_path(), history_json(applied)); !written) {
        log_message("ERROR", written.error());
    }
}

// Does not check the set: the caller must keep the rules of check_boot_runtime_set, or the next
// read will refuse the file.
Status write_boot_runtime_set(const std::string& path, const BootRuntimeSet& set) {
    return replace_state_file(path, boot_set_json(set));
}

Result<std::optional<RuntimeSpec>> read_active_runtime_state(const std::string& path) {
    auto content = read_whole_file(path);
    if (!content) return fail("failed to read runtime state " + path + ": " + content.error());
    if (!*content) return std::optional<RuntimeSpec>();
    auto spec = runtime_spec_from_text(**content);
    if (!spec) return fail("invalid runtime state " + path + ": " + spec.error());
    // Parsing only shows that the text has the form of a spec; its values are checked separately
    // before a caller gets it.
    if (auto valid = validate_runtime_spec(*spec); !valid) {
        return fail("invalid runtime state " + path + ": " + valid.error());
    }
    return std::optional<RuntimeSpec>(std::move(*spec));
}

Result<std::optional<std::vector<RuntimeSpec>>> read_applied_runtime_history(const std::string& path) {
    auto content = read_whole_file(path);
    if (!content) return fail("failed to read applied runtime history " + path + ": " + content.error());
    if (!*content) return std::optional<std::vector<RuntimeSpec>>();
    auto history = applied_runtime_history_from_text(**content);
    if (!history) return fail("invalid applied runtime history " + path + ": " + history.error());
    if (history->format_version != 1) {
        return fail("invalid applied runtime history " + path +
                    ": unsupported applied runtime history format_version: " +
                    std::to_string(history->format_version));
    }
    if (auto indexed = index_specs_by_gpu_uuid(history->specs, "applied runtime"); !indexed) {
        return fail("invalid applied runtime history " + path + ": " + indexed.error());
    }
    return std::optional<std::vector<RuntimeSpec>>(std::move(history->specs));
}

Result<BootRuntimeSet> read_boot_runtime_set(const std::string& path) {
    auto content = read_whole_file(path);
    if (!content) return fail("failed to read runtime state " + path + ": " + content.error());
    // A missing file becomes a default-constructed set, so the first save needs no special case.
    if (!*content) return BootRuntimeSet{};
    auto set = boot_runtime_set_from_text(**content);
    if (!set) return fail("invalid runtime state " + path + ": " + set.error());
    if (auto checked = check_boot_runtime_set(*set); !checked) {
        return fail("invalid runtime state " + path + ": " + checked.error());
    }
    return set;
}

// Validates each spec and refuses repeated uuids, stopping at the first problem; despite its name
// it hands back no index. "GPU-1" and "GPU-1 " count as duplicates because the comparison uses
// trimmed text. The kind only serves the message.
Status index_specs_by_gpu_uuid(const std::vector<RuntimeSpec>& specs, std::string_view kind) {
    std::set<std::string_view> seen;
    for (const auto& spec : specs) {
        if (auto valid = validate_runtime_spec(spec); !valid) return valid;
        std::string_view uuid = trim_white_space(spec.gpu.uuid);
        if (!seen.insert(uuid).second) {
            return fail("duplicate " + std::string(kind) + " GPU uuid: " + std::string(uuid));
        }
    }
    return {};
}

// Keeps the order of first arrival and ignores blank text: adding " a", "a " and "" to an empty
// list leaves just "a". The search is linear, which suits short lists.
void push_unique(std::vector<std::string>& list, std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return;
    for (const auto& entry : list) {
        if (entry == trimmed) return;
    }
    list.emplace_back(trimmed);
}

// Both ids pass through the same normalization, so spellings that it maps to one form compare as
// equal.
bool same_gpu_bus_id(std::string_view a, std::string_view b) {
    return normalize_pci_bus_id(a) == normalize_pci_bus_id(b);
}
