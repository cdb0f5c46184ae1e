/*
 * Keeps the daemon's runtime state in small JSON files: the active spec, the applied history, the
 * boot set, the game runtime record and the power limit records. Writers serialize to a string and
 * pass it to replace_state_file, which swaps the file atomically; readers load bounded text, parse
 * it, then check the rules between fields before anything is returned. A missing file is an
 * ordinary answer and not an error, while a broken one yields an error text that names the path.
 * The power limit ledger adds a mutex around its read, change and write, and the game record is
 * paired with a flag telling whether this process wrote one.
 */
#include "supervisor/state_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/bounded_file.hpp"
#include "engine/savings.hpp"
#include "base/json_parse.hpp"
#include "base/json_pull.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/proc_stat.hpp"
#include "rtd3/state.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"

namespace {

// On a usual Linux system /run is emptied by a reboot and /var/lib is not, so of these files only
// the boot runtime set is there for a replay after a reboot.
constexpr const char* kDefaultActivePath = "/run/dizizored/active-runtime.json";
constexpr const char* kDefaultHistoryPath = "/run/dizizored/applied-runtime-history.json";
constexpr const char* kDefaultBootPath = "/var/lib/dizizored/boot-runtime.json";
constexpr const char* kDefaultGameRecordPath = "/run/dizizored/game-runtime.json";
constexpr const char* kDefaultPowerLimitRecordsPath = "/run/dizizored/power-limits.json";
// Watts a power limit record may hold: far above any board, and small enough that the driver's
// milliwatts never overflow.
constexpr std::int64_t kMaxRecordedPowerLimitW = 1'000'000;

// Set while a game runtime record written by this process may be on disk.
std::atomic<bool> g_game_record_written{false};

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
    // Answers for a step value that the switch does not list.
    return "failed to write runtime state: " + failure.error;
}

// Writes the JSON text plus one newline to path atomically, flushed to disk before the rename.
Status replace_state_file(const std::string& path, const Result<std::string>& json) {
    if (!json) return fail("failed to serialize runtime state: " + json.error());
    // What could not be read back is not written.
    if (json->size() >= max_state_file_bytes) {
        return fail("failed to serialize runtime state: runtime state exceeds " +
                    std::to_string(max_state_file_bytes) + " bytes");
    }
    auto failure = write_file_atomically(path, *json + "\n", AtomicWriteOptions{.sync = true});
    if (failure) return fail(replacement_failure_text(path, *failure));
    return {};
}

// The whole file as text; nullopt when it does not exist, else the error text. Only a regular
// file is read, and only up to the cap, so a FIFO or a device in its place cannot hang a
// thread or exhaust memory.
Result<std::optional<std::string>> read_state_file_text(const std::string& path) {
    return read_bounded_file_if_present(path, BoundedRead{max_state_file_bytes});
}

// The specs document of a state file: the scalar members given, then "specs", compact.
Result<std::string> history_json(const std::map<std::string, RuntimeSpec>& applied) {
    std::vector<RuntimeSpec> specs;
    specs.reserve(applied.size());
    // The map is walked in key order, so the same set of specs is written in the same order each
    // time.
    for (const auto& [uuid, spec] : applied) specs.push_back(spec);
    std::string out;
    JsonObjectWriter object(out);
    append_json_unsigned(object.member("format_version"), 1);
    if (auto written = write_specs_field(object, specs); !written) return fail(written.error());
    object.finish();
    return out;
}

Result<std::string> boot_set_json(const BootRuntimeSet& set) {
    std::string out;
    JsonObjectWriter object(out);
    append_json_unsigned(object.member("format_version"), set.format_version);
    // The append fails on text that is not UTF-8; the half-built string is then dropped and the
    // file on disk stays untouched.
    if (!append_json_string(object.member("active_gpu_uuid"), set.active_gpu_uuid)) {
        return fail("active_gpu_uuid contains invalid UTF-8 characters");
    }
    if (!append_json_string(object.member("main_gpu_uuid"), set.main_gpu_uuid)) {
        return fail("main_gpu_uuid contains invalid UTF-8 characters");
    }
    if (auto written = write_specs_field(object, set.specs); !written) return fail(written.error());
    object.finish();
    return out;
}

Result<std::string> spec_json(const RuntimeSpec& spec) {
    std::string out;
    if (auto written = write_runtime_spec(spec, out); !written) return fail(written.error());
    return out;
}

// Builds a document tree from JSON text with the strict pull reader, so that a broken file is
// described like every other state file ("... at line L column C"). A repeated key keeps its
// last value, as in any document tree.
Result<nlohmann::json> document_from_reader(JsonPullReader& reader) {
    // Peeking decides the branch without consuming the value. Arrays and objects call this
    // function again for each element or member, and the first error at any depth is handed up
    // unchanged, so the position in its text is kept.
    auto kind = reader.peek_value();
    if (!kind) return fail(kind.error());
    if (*kind == JsonKind::Array) {
        if (auto begun = reader.begin_array(); !begun) return fail(begun.error());
        nlohmann::json array = nlohmann::json::array();
        for (;;) {
            auto more = reader.next_element();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto element = document_from_reader(reader);
            if (!element) return element;
            array.push_back(std::move(*element));
        }
        if (auto ended = reader.end_array(); !ended) return fail(ended.error());
        return array;
    }
    if (*kind == JsonKind::Object) {
        if (auto begun = reader.begin_object(); !begun) return fail(begun.error());
        nlohmann::json object = nlohmann::json::object();
        for (;;) {
            auto key = reader.next_key();
            if (!key) return fail(key.error());
            if (!*key) break;
            // An owned copy, because the name has to outlast the reads that parse the member's
            // value.
            std::string name(**key);
            if (auto colon = reader.read_colon(); !colon) return fail(colon.error());
            auto member = document_from_reader(reader);
            if (!member) return member;
            object[name] = std::move(*member);
        }
        if (auto ended = reader.end_object(); !ended) return fail(ended.error());
        return object;
    }
    auto scalar = reader.read_scalar();
    if (!scalar) return fail(scalar.error());
    switch (scalar->type) {
        case JsonScalar::Type::Null: return nlohmann::json(nullptr);
        case JsonScalar::Type::Boolean: return nlohmann::json(scalar->boolean);
        case JsonScalar::Type::Unsigned: return nlohmann::json(scalar->unsigned_value);
        case JsonScalar::Type::Negative: return nlohmann::json(scalar->negative_value);
        case JsonScalar::Type::Float: return nlohmann::json(scalar->float_value);
        case JsonScalar::Type::String: return nlohmann::json(std::string(scalar->text));
    }
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> parse_document(std::string_view text) {
    JsonPullReader reader(text);
    auto document = document_from_reader(reader);
    if (!document) return document;
    // A complete value is not enough: the reader's finish has to succeed as well before the
    // document is accepted.
    if (auto finished = reader.finish(); !finished) return fail(finished.error());
    return document;
}

// How a reader message names a value it did not expect.
std::string found_json_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer: return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float: {
            std::string number = plain_decimal_text(value.get<double>());
            // A number whose text has no point gets one, so the float 5 reads as `5.0` and cannot
            // be mistaken for an integer in the message.
            if (number.find('.') == std::string::npos) number += ".0";
            return "floating point `" + number + "`";
        }
        case nlohmann::json::value_t::string:
            // Dumping the excerpt as JSON adds the quotes and escapes control characters; the
            // replace handler keeps bytes that are not UTF-8 from throwing while an error text is
            // being built.
            return "string " + nlohmann::json(text_excerpt(value.get_ref<const std::string&>()))
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array: return "sequence";
        default: return "map";
    }
}

// Accepts 0 to 4294967295 whether the tree stores the number as signed or unsigned. 4294967296 and
// -1 are reported as an invalid value, 1.5 and "1" as an invalid type.
Result<std::uint32_t> read_u32(const nlohmann::json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xffffffffu) {
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer() && !value.is_number_float()) {
        // An unsigned number that gets this far is already known to be too large. It is tested
        // first, so that the signed read after it is not made on a value that may not fit.
        if (value.is_number_unsigned() || value.get<std::int64_t>() < 0) {
            return fail("invalid value: " + found_json_text(value) + ", expected u32");
        }
        if (value.get<std::int64_t>() <= 0xffffffffll) return static_cast<std::uint32_t>(value.get<std::int64_t>());
        return fail("invalid value: " + found_json_text(value) + ", expected u32");
    }
    return fail("invalid type: " + found_json_text(value) + ", expected u32");
}

Result<std::string> json_value_text(const nlohmann::json& value) {
    if (!value.is_string()) return fail("invalid type: " + found_json_text(value) + ", expected a string");
    return value.get<std::string>();
}

// The keyed form of a boot runtime set; the document tree holds each key once.
Result<BootRuntimeSet> boot_runtime_set_from_value(const nlohmann::json& object) {
    static constexpr std::string_view kKeys[] = {"format_version", "active_gpu_uuid", "main_gpu_uuid", "specs"};
    BootRuntimeSet set;
    // main_gpu_uuid has no flag of its own: a set without it is accepted and the member keeps its
    // default.
    bool seen_format = false, seen_active = false, seen_specs = false;
    for (const auto& [key, value] : object.items()) {
        if (key == kKeys[0]) {
            auto version = read_u32(value);
            if (!version) return fail(version.error());
            set.format_version = *version;
            seen_format = true;
        } else if (key == kKeys[1]) {
            auto uuid = json_value_text(value);
            if (!uuid) return fail(uuid.error());
            set.active_gpu_uuid = std::move(*uuid);
            seen_active = true;
        } else if (key == kKeys[2]) {
            auto uuid = json_value_text(value);
            if (!uuid) return fail(uuid.error());
            set.main_gpu_uuid = std::move(*uuid);
        } else if (key == kKeys[3]) {
            auto specs = runtime_specs_from_value(value);
            if (!specs) return fail(specs.error());
            set.specs = std::move(*specs);
            seen_specs = true;
        } else {
            // An unknown key rejects the whole set, so a misspelled optional key is reported and
            // not silently ignored.
            return fail("unknown field `" + text_excerpt(key) +
                        "`, expected one of `format_version`, `active_gpu_uuid`, `main_gpu_uuid`, `specs`");
        }
    }
    if (!seen_format) return fail("missing field `format_version`");
    if (!seen_active) return fail("missing field `active_gpu_uuid`");
    if (!seen_specs) return fail("missing field `specs`");
    return set;
}

// A boot runtime set file: the set object, or one bare spec standing for a set of its own.
Result<BootRuntimeSet> boot_runtime_set_from_document(const nlohmann::json& document) {
    // The presence of specs alone picks the form. An object without it is read as a bare spec, so
    // a set that lacks specs gets the error text of the spec reader.
    if (document.is_object() && !document.empty() && document.contains("specs")) {
        return boot_runtime_set_from_value(document);
    }
    auto spec = runtime_spec_from_value(document);
    if (!spec) return fail(spec.error());
    // format_version and main_gpu_uuid keep their defaults here. The result still goes through
    // check_boot_runtime_set, so the default version has to stay 1 for a bare spec to be accepted.
    BootRuntimeSet set;
    set.active_gpu_uuid = spec->gpu.uuid;
    set.specs.push_back(std::move(*spec));
    return set;
}

// The checks the boot set reader makes after the record was read; the message without path.
Status check_boot_runtime_set(const BootRuntimeSet& set) {
    if (set.format_version != 1) {
        return fail("unsupported boot runtime set format_version: " + std::to_string(set.format_version));
    }
    // Validity and uniqueness come first, so the lookups below can match at most one spec.
    if (auto indexed = index_specs_by_gpu_uuid(set.specs, "boot runtime"); !indexed) return indexed;
    // Compares the uuid exactly as stored, without the trimming that the duplicate check applies.
    auto has_spec = [&](const std::string& uuid) {
        for (const auto& spec : set.specs) {
            if (spec.gpu.uuid == uuid) return true;
        }
        return false;
    };
    // A set without specs is valid, and its active_gpu_uuid is not looked at; only a main GPU is
    // refused, since no spec could belong to it.
    if (set.specs.empty()) {
        if (!set.main_gpu_uuid.empty()) return fail("boot runtime main_gpu_uuid has no saved spec");
        return {};
    }
    if (!has_spec(set.active_gpu_uuid)) return fail("boot runtime active_gpu_uuid has no saved spec");
    if (set.main_gpu_uuid.empty()) return {};
    // The comparison after this one would refuse such a set too, as the active GPU is known to
    // have a spec; this check exists for the more exact message. A main GPU that passes both is
    // the active GPU.
    if (!has_spec(set.main_gpu_uuid)) return fail("boot runtime main_gpu_uuid has no saved spec");
    if (set.main_gpu_uuid != set.active_gpu_uuid) return fail("boot runtime main_gpu_uuid is not active");
    return {};
}

}  // namespace

std::string with_file_extension(const std::string& path, std::string_view extension) {
    std::size_t name_end = path.find_last_not_of('/');
    if (name_end == std::string::npos) return path;
    // The search starts at the end of the name, so trailing slashes are not taken for the
    // separator. A path without a directory has its name at 0.
    std::size_t name_begin = path.rfind('/', name_end);
    name_begin = name_begin == std::string::npos ? 0 : name_begin + 1;
    std::string_view name(path.data() + name_begin, name_end + 1 - name_begin);
    if (name == "." || name == "..") return path;
    std::size_t dot = name.rfind('.');
    // A leading dot belongs to the name: .state becomes .state.game.json. Only the last dot counts
    // otherwise, so a.b.json keeps a.b as its stem.
    std::size_t stem_length = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
    return path.substr(0, name_begin) + std::string(name.substr(0, stem_length)) + "." + std::string(extension);
}

std::string active_runtime_state_path() {
    const char* value = nonempty_env("VUZAZAZIDE_TEST_STATE_FILE");
    return value != nullptr ? value : kDefaultActivePath;
}

std::string applied_history_path() {
    // With the variable set, the history lies next to the active state file and takes its name
    // from it, so one variable moves both.
    if (std::getenv("VUZAZAZIDE_TEST_STATE_FILE") == nullptr) return kDefaultHistoryPath;
    return with_file_extension(active_runtime_state_path(), "history.json");
}

std::string boot_runtime_set_path() {
    const char* value = nonempty_env("VUZAZAZIDE_TEST_BOOT_STATE_FILE");
    return value != nullptr ? value : kDefaultBootPath;
}

void remove_leftover_state_temporaries() {
    std::vector<std::string> directories;
    // The game record and the power limit records need no entry of their own: their paths are in
    // the directory of the active state, by default as well as when derived from it.
    for (const std::string& path : {active_runtime_state_path(), applied_history_path(), boot_runtime_set_path(),
                                    savings_state_path(), savings_live_state_path()}) {
        auto directory = parent_directory_of(path);
        // Several state files share a directory, and each directory is to be swept once.
        if (directory && std::find(directories.begin(), directories.end(), *directory) == directories.end()) {
            directories.push_back(*directory);
        }
    }
    for (const auto& directory : directories) {
        for (const auto& name : remove_leftover_temporary_files(directory)) {
            std::string path = (std::filesystem::path(directory) / name).string();
            log_message("INFO", "removed leftover temporary file " + path);
        }
    }
}

void write_active_runtime_state(const RuntimeSpec& spec) {
    // A failure is logged and not returned, so the caller goes on without learning that the file
    // may still hold an earlier spec.
    if (auto written = replace_state_file(active_runtime_state_path(), spec_json(spec)); !written) {
        log_message("ERROR", written.error());
    }
}

void clear_active_runtime_state() {
    std::string path = active_runtime_state_path();
    // A file that is already gone counts as cleared, so calling this twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log_message("ERROR", "failed to clear active runtime state " + path + ": " + last_os_error_text());
    }
}

void write_applied_runtime_history(const std::map<std::string, RuntimeSpec>& applied) {
    if (auto written = replace_state_file(applied_history_path(), history_json(applied)); !written) {
        log_message("ERROR", written.error());
    }
}

// Hands the failure to its caller, unlike the active state and history writers. The rules of
// check_boot_runtime_set are not applied here: a set that breaks them is written and then refused
// when read back, so the caller has to keep them.
Status write_boot_runtime_set(const std::string& path, const BootRuntimeSet& set) {
    return replace_state_file(path, boot_set_json(set));
}

Result<RuntimeSpec> active_runtime_state_from_text(std::string_view text, const std::string& path) {
    auto spec = runtime_spec_from_json(text);
    if (!spec) return fail("invalid runtime state " + path + ": " + spec.error());
    // Text that parses may still hold values no runtime may have; both kinds of failure share one
    // prefix with the path.
    if (auto valid = validate_runtime_spec(*spec); !valid) {
        return fail("invalid runtime state " + path + ": " + valid.error());
    }
    return spec;
}

Result<std::optional<RuntimeSpec>> read_active_runtime_state(const std::string& path) {
    auto content = read_state_file_text(path);
    if (!content) return fail("failed to read runtime state " + path + ": " + content.error());
    // An empty optional means that no state was saved; a file that exists but is broken takes the
    // error path, so callers can tell the two apart.
    if (!*content) return std::optional<RuntimeSpec>();
    auto spec = active_runtime_state_from_text(**content, path);
    if (!spec) return fail(spec.error());
    return std::optional<RuntimeSpec>(std::move(*spec));
}

Result<std::vector<RuntimeSpec>> applied_runtime_history_from_text(std::string_view text, const std::string& path) {
    auto history = applied_runtime_history_from_json(text);
    if (!history) return fail("invalid applied runtime history " + path + ": " + history.error());
    // The version is checked before the specs, so a file of another format is reported as such and
    // not as a list of bad specs.
    if (history->format_version != 1) {
        return fail("invalid applied runtime history " + path +
                    ": unsupported applied runtime history format_version: " +
                    std::to_string(history->format_version));
    }
    if (auto indexed = index_specs_by_gpu_uuid(history->specs, "applied runtime"); !indexed) {
        return fail("invalid applied runtime history " + path + ": " + indexed.error());
    }
    return std::move(history->specs);
}

Result<std::optional<std::vector<RuntimeSpec>>> read_applied_runtime_history(const std::string& path) {
    auto content = read_state_file_text(path);
    if (!content) return fail("failed to read applied runtime history " + path + ": " + content.error());
    // No file gives an empty optional, while a file with an empty list gives an empty vector.
    if (!*content) return std::optional<std::vector<RuntimeSpec>>();
    auto specs = applied_runtime_history_from_text(**content, path);
    if (!specs) return fail(specs.error());
    return std::optional<std::vector<RuntimeSpec>>(std::move(*specs));
}

Result<BootRuntimeSet> boot_runtime_set_from_text(std::string_view text, const std::string& path) {
    auto document = parse_document(text);
    if (!document) return fail("invalid runtime state " + path + ": " + document.error());
    auto set = boot_runtime_set_from_document(*document);
    if (!set) return fail("invalid runtime state " + path + ": " + set.error());
    // The last of three stages: JSON syntax, then the shape of the set, then the rules between its
    // fields. Each one relies on the stage before it having passed.
    if (auto checked = check_boot_runtime_set(*set); !checked) {
        return fail("invalid runtime state " + path + ": " + checked.error());
    }
    return set;
}

Result<BootRuntimeSet> read_boot_runtime_set(const std::string& path) {
    auto content = read_state_file_text(path);
    if (!content) return fail("failed to read runtime state " + path + ": " + content.error());
    // No boot file reads as a default set, so callers need no separate case for a daemon that
    // never saved one.
    if (!*content) return BootRuntimeSet{};
    return boot_runtime_set_from_text(**content, path);
}

// Despite its name it hands back no index: it validates each spec and stops at the first bad one
// or the first uuid seen twice. kind only words the duplicate message.
Status index_specs_by_gpu_uuid(const std::vector<RuntimeSpec>& specs, std::string_view kind) {
    // Holds views into the uuids of specs, which is sound because specs does not change while the
    // set lives.
    std::set<std::string_view> seen;
    for (const auto& spec : specs) {
        if (auto valid = validate_runtime_spec(spec); !valid) return valid;
        // Surrounding white space does not make a uuid different: "GPU-1" and " GPU-1 " are
        // duplicates.
        std::string_view uuid = trim_unicode_whitespace(spec.gpu.uuid);
        if (!seen.insert(uuid).second) {
            return fail("duplicate " + std::string(kind) + " GPU uuid: " + std::string(uuid));
        }
    }
    return {};
}

void push_unique(std::vector<std::string>& list, std::string_view text) {
    // Bus ids may come from files or the driver; bytes that are not UTF-8 are kept as they are.
    std::string_view trimmed = is_valid_utf8(text) ? trim_unicode_whitespace(text) : text;
    if (trimmed.empty()) return;
    // A plain scan instead of a set keeps the entries in the order they were first added.
    for (const auto& entry : list) {
        if (entry == trimmed) return;
    }
    list.emplace_back(trimmed);
}

bool same_gpu_bus_id(std::string_view a, std::string_view b) {
    // Both sides go through the same normalization, so two spellings of one bus address compare
    // equal.
    return normalize_pci_bus_id(a) == normalize_pci_bus_id(b);
}

std::string game_runtime_record_path() {
    if (std::getenv("VUZAZAZIDE_TEST_STATE_FILE") == nullptr) return kDefaultGameRecordPath;
    return with_file_extension(active_runtime_state_path(), "game.json");
}

const std::string& daemon_instance_id() {
    // Built on the first call and kept for the life of the process, for example "812-45310" for
    // pid 812 started at tick 45310. The start tick tells this daemon from a later process that
    // was given the same pid; it is written as 0 when it cannot be read.
    static const std::string id = [] {
        auto stat = read_proc_stat(static_cast<std::uint32_t>(::getpid()));
        std::optional<std::uint64_t> ticks = stat ? proc_stat_start_ticks(*stat) : std::nullopt;
        return std::to_string(::getpid()) + "-" + (ticks ? std::to_string(*ticks) : std::string("0"));
    }();
    return id;
}

void write_game_runtime_record(const RuntimeSpec& spec) {
    std::string out;
    JsonObjectWriter object(out);
    append_json_unsigned(object.member("format_version"), 1);
    (void)append_json_string(object.member("daemon"), daemon_instance_id());
    // A failure is held back until the object is finished, then passed on as the Result below, so
    // that replace_state_file reports it and writes nothing.
    Status spec_written = write_runtime_spec(spec, object.member("spec"));
    object.finish();
    // Set before the file is replaced, so that clear_own_game_runtime_record called during the
    // write already sees that a record may exist. Should the write fail, the flag stays set.
    g_game_record_written = true;
    Result<std::string> json = spec_written ? Result<std::string>(out) : Result<std::string>(fail(spec_written.error()));
    if (auto replaced = replace_state_file(game_runtime_record_path(), json); !replaced) {
        log_message("ERROR", replaced.error());
    }
}

void clear_game_runtime_record() {
    // From here on clear_own_game_runtime_record does nothing until the next record is written,
    // even if the unlink below fails.
    g_game_record_written = false;
    std::string path = game_runtime_record_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log_message("ERROR", "failed to clear game runtime record " + path + ": " + last_os_error_text());
    }
}

void clear_own_game_runtime_record() {
    // The flag is set only by a write in this process, so a record left by an earlier daemon stays
    // in place for the recovery to read until this one writes its own.
    if (g_game_record_written.load()) clear_game_runtime_record();
}

Result<std::optional<GameRuntimeRecord>> read_game_runtime_record() {
    const std::string path = game_runtime_record_path();
    auto content = read_state_file_text(path);
    if (!content) return fail("failed to read game runtime record " + path + ": " + content.error());
    if (!*content) return std::optional<GameRuntimeRecord>();
    auto invalid = [&](const std::string& why) { return fail("invalid game runtime record " + path + ": " + why); };
    auto document = parse_document(**content);
    if (!document) return invalid(document.error());
    const nlohmann::json& record = *document;
    // The order of the tests matters: operator[] on a const JSON object needs the key to exist, so
    // contains comes before each access. Further keys are tolerated here, unlike in the power
    // limit records.
    if (!record.is_object() || !record.contains("format_version") || record["format_version"] != 1 ||
        !record.contains("daemon") || !record["daemon"].is_string() || !record.contains("spec")) {
        return invalid("expected format_version 1, daemon and spec");
    }
    auto spec = runtime_spec_from_value(record["spec"]);
    if (!spec) return invalid(spec.error());
    if (auto valid = validate_runtime_spec(*spec); !valid) return invalid(valid.error());
    // The daemon text is passed on as stored; comparing it with daemon_instance_id is left to the
    // caller.
    return std::optional<GameRuntimeRecord>(GameRuntimeRecord{record["daemon"].get<std::string>(), *spec});
}

std::string power_limit_records_path() {
    if (std::getenv("VUZAZAZIDE_TEST_STATE_FILE") == nullptr) return kDefaultPowerLimitRecordsPath;
    return with_file_extension(active_runtime_state_path(), "power-limits.json");
}

namespace {

Result<std::map<std::string, PowerLimitRecord>> power_limit_records_from_text(std::string_view text) {
    auto document = parse_document(text);
    if (!document) return fail(document.error());
    const nlohmann::json& file = *document;
    // Accepts whole watts from 1 to 1000000. An unsigned number too large for the signed read
    // turns negative, as 18446744073709551615 becomes -1, and so fails the test against 0.
    const auto is_limit = [](const nlohmann::json& value) {
        return value.is_number_integer() && value.get<std::int64_t>() > 0 &&
               value.get<std::int64_t>() <= kMaxRecordedPowerLimitW;
    };
    // Exactly two members, both of them required, leaves no room for an unknown key.
    if (!file.is_object() || file.size() != 2 || !file.contains("format_version") || file["format_version"] != 1 ||
        !file.contains("gpus") || !file["gpus"].is_array()) {
        return fail("expected format_version 1 and gpus");
    }
    std::map<std::string, PowerLimitRecord> records;
    // One bad entry fails the whole file, so a caller gets all the records or none.
    for (const nlohmann::json& entry : file["gpus"]) {
        if (!entry.is_object() || entry.size() != 3 || !entry.contains("gpu_uuid") || !entry["gpu_uuid"].is_string() ||
            !entry.contains("before_w") || !is_limit(entry["before_w"]) || !entry.contains("written_w") ||
            !is_limit(entry["written_w"])) {
            return fail("expected gpu_uuid, before_w and written_w (1.." + std::to_string(kMaxRecordedPowerLimitW) +
                        " W) for every GPU");
        }
        const std::string& uuid = entry["gpu_uuid"].get_ref<const std::string&>();
        // emplace does not overwrite: for a uuid that is already there it reports false, and the
        // file is refused instead of one of the two records winning.
        if (!records.emplace(uuid, PowerLimitRecord{entry["before_w"].get<std::int64_t>(), entry["written_w"].get<std::int64_t>()}).second) {
            return fail("duplicate power limit record GPU uuid: " + text_excerpt(uuid));
        }
    }
    return records;
}

Result<std::string> power_limit_records_json(const std::map<std::string, PowerLimitRecord>& records) {
    std::string out;
    JsonObjectWriter file(out);
    append_json_unsigned(file.member("format_version"), 1);
    // The array is put together by hand: brackets and commas go straight into the text that member
    // returns, with one object writer per GPU between them. The closing bracket has to be there
    // before file.finish.
    std::string& gpus = file.member("gpus");
    gpus += '[';
    bool first = true;
    for (const auto& [uuid, record] : records) {
        if (!first) gpus += ',';
        first = false;
        JsonObjectWriter entry(gpus);
        // The unfinished text is dropped with this return, so one bad uuid keeps the whole file
        // from being replaced.
        if (!append_json_string(entry.member("gpu_uuid"), uuid)) return fail("GPU uuid is not valid UTF-8");
        append_json_integer(entry.member("before_w"), record.before_w);
        append_json_integer(entry.member("written_w"), record.written_w);
        entry.finish();
    }
    gpus += ']';
    file.finish();
    return out;
}

// Keeps no copy of the records: find and store both read the file anew, so the file alone holds
// the truth and a restarted daemon sees what the last one stored.
class StateFilePowerLimitLedger final : public PowerLimitLedger {
public:
    std::optional<PowerLimitRecord> find(const std::string& gpu_uuid) override {
        std::lock_guard lock(mutex_);
        auto records = readable_records();
        auto found = records.find(gpu_uuid);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
    void store(const std::string& gpu_uuid, const std::optional<PowerLimitRecord>& record) override {
        // Held from the read to the replacement. Without it two stores for different GPUs could
        // both start from the same records, and the later write would lose the earlier change.
        std::lock_guard lock(mutex_);
        bool readable = true;
        auto records = readable_records(&readable);
        if (record) {
            records[gpu_uuid] = *record;
        } else if (records.erase(gpu_uuid) == 0 && readable) {
            // Removing a uuid that has no record leaves a readable file as it is. After a failed
            // read the code goes on instead: records is empty then, and the file is unlinked.
            return;
        }
        const std::string path = power_limit_records_path();
        // No records means no file: erasing the last GPU's record removes the file, and a missing
        // file reads back as an empty map.
        if (records.empty()) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                log_message("ERROR", "failed to clear power limit records " + path + ": " + last_os_error_text());
            }
            return;
        }
        // The caller is not told of a failure; the next find then returns whatever the file still
        // holds.
        if (auto written = replace_state_file(path, power_limit_records_json(records)); !written) {
            log_message("ERROR", written.error());
        }
    }

private:
    // The records in the file; none when it cannot be read (logged), so that the next change
    // replaces it with a readable one.
    std::map<std::string, PowerLimitRecord> readable_records(bool* readable = nullptr) {
        auto records = read_power_limit_records();
        if (records) return std::move(*records);
        log_message("ERROR", records.error());
        // Lets store tell a file without records from one that could not be read; find has no use
        // for the difference and passes no pointer.
        if (readable) *readable = false;
        return {};
    }

    std::mutex mutex_;
};

}  // namespace

// Takes no lock. As the file is replaced by a rename, a caller outside the ledger reads either the
// old records or the new ones, never a mixture.
Result<std::map<std::string, PowerLimitRecord>> read_power_limit_records() {
    const std::string path = power_limit_records_path();
    auto content = read_state_file_text(path);
    if (!content) return fail("failed to read power limit records " + path + ": " + content.error());
    if (!*content) return std::map<std::string, PowerLimitRecord>{};
    auto records = power_limit_records_from_text(**content);
    if (!records) return fail("invalid power limit records " + path + ": " + records.error());
    return records;
}

std::shared_ptr<PowerLimitLedger> state_file_power_limit_ledger() {
    // One instance for the whole process: its mutex orders the changes only because everyone who
    // asks here shares it.
    static const auto ledger = std::make_shared<StateFilePowerLimitLedger>();
    return ledger;
}
