// Seeds that hold one numeric leaf of an otherwise valid document at an edge value, and the check
// that every numeric leaf of a corpus has been seen negative and large.
//
// A fault that hangs on one value of a nested number (a fan limit, a profile clock, a watched
// pid) is only reached when the rest of the request is valid: a mutation of one number rarely
// leaves everything else intact. So every numeric leaf of a full runtime spec, in every document
// that carries one (the request methods, the runtime spec reader's texts, the state files), gets seeds of
// its own at -1, 0, 65536, 2^31, 2^32 and the 64-bit limits, with every other field as in the
// valid base document. scripts/fuzz.sh writes them into the working corpora (edge_seeds_main.cpp);
// the unit test FuzzSeeds checks that the bases are valid and that no numeric leaf of the
// committed and written seeds lacks a negative and a large value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace edge_seeds {

using Json = nlohmann::ordered_json;

// The values each leaf is seeded with.
inline std::vector<Json> edge_values() {
    return {Json(-1),
            Json(0),
            Json(65536),
            Json(std::uint64_t{1} << 31),
            Json(std::uint64_t{1} << 32),
            Json(std::numeric_limits<std::int64_t>::min()),
            Json(std::numeric_limits<std::int64_t>::max()),
            Json(std::numeric_limits<std::uint64_t>::max())};
}

// A runtime spec with every optional number present: mode static, its plan in both point forms.
inline constexpr std::string_view static_spec = R"({"format_version":1,
"gpu":{"uuid":"GPU-1234","index_at_resolution":0,"pci_bus_id":"0000:01:00.0","name":"RTX é"},
"mode":"static",
"static_profile":{"path":"/p/uv-1.json","profile_id":"uv-1","profile_tier":"Balanced","profile_tier_key":"balanced",
 "plan":[{"index":10,"voltage_mv":800,"base_mhz":1500,"target_mhz":1600,"new_offset_mhz":100},[11,850,1600,1700,-20]],
 "lock_clock_mhz":1800,"candidate_voltage_mv":900,"memory_offset_mhz":500,"power_limit_w":200,
 "avg_power_w":150.5,"base_avg_power_w":100.0,
 "flatten_target":{"source":"auto","lock_clock_mhz":1800,"lock_voltage_mv":900,"end_voltage_mv":950,
  "tail_point_count":4,"ceiling_clock_mhz":1900,"tail_rise_bins":2}},
"adaptive":null,
"fan":{"enabled":true,"config":{"poll_interval_s":1.0,"curve":[[40,30],[60,50],[80,100]],"hysteresis_c":3,
 "mode":"linear","min_fan_speed_pct":30,"max_fan_speed_pct":100,"max_step_up_pct_per_s":10,
 "max_step_down_pct_per_s":5,"manual_enable_temp_c":50,"auto_restore_temp_c":40,
 "emergency_auto_override_temp_c":90,"emergency_auto_resume_temp_c":80,"force_update_every_poll":false,
 "curve_source":"preset","curve_source_path":null},"notice":""},
"policy":{"enable_persistence_mode":true},
"overlay":{"enabled":true,"update_interval_s":2}})";

// Mode adaptive with one tier and every threshold of its policy written out.
inline constexpr std::string_view adaptive_spec = R"({"format_version":1,
"gpu":{"uuid":"GPU-1234","index_at_resolution":1,"pci_bus_id":"0000:01:00.0","name":"RTX é"},
"mode":"adaptive",
"static_profile":null,
"adaptive":{"initial_tier":"balanced",
 "profiles":{"balanced":{"path":"/p/uv-b.json","profile_id":"uv-b","profile_tier":"Balanced","profile_tier_key":"balanced",
  "plan":[{"index":10,"voltage_mv":800,"base_mhz":1500,"target_mhz":1600,"new_offset_mhz":100},[11,850,1600,1700,-20]],
  "lock_clock_mhz":1800,"candidate_voltage_mv":900,"memory_offset_mhz":500,"power_limit_w":200,
  "avg_power_w":150.5,"base_avg_power_w":100.0,
  "flatten_target":{"source":"auto","lock_clock_mhz":1800,"lock_voltage_mv":900,"end_voltage_mv":950,
   "tail_point_count":4,"ceiling_clock_mhz":1900,"tail_rise_bins":2}}},
 "policy":{"target_fps":60,"target_slow_windows":3,"near_slow_windows":2,"comfort_windows":5,
  "performance_comfort_windows":8,"demote_dwell_s":10,"performance_demote_dwell_s":20,
  "cpu_bound_gpu_util_max_pct":70,"cpu_bound_peak_thread_min_pct":90,"cpu_bound_process_util_min_pct":50,
  "frame_cap_enter_gpu_pct":55,"frame_cap_exit_gpu_pct":85,"frame_cap_confirm_windows":4,
  "frame_cap_exit_pacing_pct":12,"desktop_idle_gpu_pct":15,"desktop_idle_after_s":30}},
"fan":{"enabled":true,"config":{"poll_interval_s":2,"curve":[[40,30],[60,50],[80,100]],"hysteresis_c":3,
 "mode":"step","min_fan_speed_pct":20,"max_fan_speed_pct":90,"max_step_up_pct_per_s":10,
 "max_step_down_pct_per_s":5,"manual_enable_temp_c":50,"auto_restore_temp_c":40,
 "emergency_auto_override_temp_c":90,"emergency_auto_resume_temp_c":80,"force_update_every_poll":true,
 "curve_source":"preset","curve_source_path":null},"notice":""},
"policy":{"enable_persistence_mode":false},
"overlay":{"enabled":false,"update_interval_s":1}})";

// The static spec in positional form (arrays in declaration order), which only the runtime spec reader
// and the state files take.
inline constexpr std::string_view positional_spec = R"([1,["GPU-1234",0,"0000:01:00.0","RTX é"],"static",
[ "/p/uv-1.json","uv-1","Balanced","balanced",[[10,800,1500,1600,100],[11,850,1600,1700,-20]],1800,900,500,200,150.5,100.0,
 ["auto",1800,900,950,4,1900,2]],
null,
[true,[1.0,[[40,30],[60,50],[80,100]],3,"linear",30,100,10,5,50,40,90,80,false,"preset",null],""],
[true],
[true,2]])";

// One base document of a corpus: a name for its seeds' files and the document.
struct Base {
    std::string name;
    Json document;
};

// The valid documents whose numeric leaves a corpus's seeds change. Targets: "request_line"
// (request lines of the methods that take a spec, and of the raw GPU writes), "runtime_spec"
// (spec texts) and "state_files" (the active state, history, boot set and savings files).
inline std::vector<Base> bases(std::string_view target) {
    const Json specs[] = {Json::parse(static_spec), Json::parse(adaptive_spec)};
    const char* spec_names[] = {"static", "adaptive"};
    std::vector<Base> found;
    for (std::size_t at = 0; at < 2; ++at) {
        const Json& spec = specs[at];
        const std::string kind = spec_names[at];
        if (target == "request_line") {
            found.push_back({"apply-" + kind, Json{{"method", "apply_runtime_spec"}, {"spec", spec}}});
            found.push_back({"boot-" + kind, Json{{"method", "set_boot_runtime_spec"}, {"spec", spec}}});
            found.push_back({"game-" + kind, Json{{"method", "start_game_runtime_profile"},
                                                  {"spec", spec},
                                                  {"watch_pid", 4321},
                                                  {"app_id", "steam:570"}}});
        } else if (target == "runtime_spec") {
            found.push_back({"spec-" + kind, spec});
        } else if (target == "state_files") {
            found.push_back({"active-" + kind, spec});
            found.push_back({"history-" + kind, Json{{"format_version", 1}, {"specs", Json::array({spec})}}});
            found.push_back({"boot-" + kind, Json{{"format_version", 1},
                                                  {"active_gpu_uuid", "GPU-1234"},
                                                  {"main_gpu_uuid", "GPU-1234"},
                                                  {"specs", Json::array({spec})}}});
        }
    }
    if (target == "request_line") {
        // The raw GPU writes, each with the values of an ordinary call.
        const char* writes[][2] = {
            {"power-limit", R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":200})"},
            {"clock-offsets",
             R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"gpc_clk_vf_offset_mhz":100,"mem_clk_vf_offset_mhz":50})"},
            {"locked-clock", R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1900,)"
                             R"("prefer_not_above":true,"snap_to_supported":false})"},
            {"locked-range", R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"min_mhz":300,"max_mhz":1900})"},
            {"vf-offsets", R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[10,-15000],[11,-15000]]})"},
            {"reset-locked", R"({"method":"gpu_reset_locked_core_clocks","gpu_index":0})"},
            {"reset-fans", R"({"method":"gpu_reset_fans","gpu_index":0})"},
            {"persistence", R"({"method":"gpu_enable_persistence_mode","gpu_index":0})"},
        };
        for (const auto& [name, request] : writes) found.push_back({name, Json::parse(request)});
    }
    if (target == "runtime_spec") found.push_back({"spec-positional", Json::parse(positional_spec)});
    if (target == "state_files") {
        found.push_back({"savings", Json{{"format_version", 1}, {"active_seconds", 12.5}, {"saved_watt_seconds", 406.25}}});
    }
    return found;
}

// The JSON pointers of every number in a document, in document order.
inline void collect_numbers(const Json& value, const Json::json_pointer& at, std::vector<Json::json_pointer>& found) {
    if (value.is_number()) {
        found.push_back(at);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) collect_numbers(member, at / key, found);
    } else if (value.is_array()) {
        for (std::size_t index = 0; index < value.size(); ++index) collect_numbers(value[index], at / index, found);
    }
}

inline std::vector<Json::json_pointer> numeric_leaves(const Json& document) {
    std::vector<Json::json_pointer> found;
    collect_numbers(document, Json::json_pointer(), found);
    return found;
}

// The name of a leaf, the same for the same field wherever a document holds it: members by key
// (the tiers of an adaptive spec's profiles as "*", they are one record each), array elements
// by position, except in lists of records of one shape (curve points, specs), whose elements
// all read as "[]". A request's leaves are prefixed with its method.
inline std::string leaf_name(const Json& document, const Json::json_pointer& pointer) {
    std::string name;
    if (document.is_object() && document.contains("method") && document["method"].is_string()) {
        name = document["method"].get<std::string>() + ":";
    }
    // The pointer's reference tokens, unescaped.
    std::vector<std::string> tokens;
    const std::string text = pointer.to_string();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('/', at + 1), text.size());
        std::string token;
        for (std::size_t c = at + 1; c < end; ++c) {
            if (text[c] == '~' && c + 1 < end) {
                token += text[c + 1] == '1' ? '/' : '~';
                ++c;
            } else {
                token += text[c];
            }
        }
        tokens.push_back(std::move(token));
        at = end;
    }
    const Json* at = &document;
    std::string parent_key;
    for (const std::string& token : tokens) {
        if (at->is_array()) {
            const std::size_t index = std::stoul(token);
            bool one_shape = !at->empty();
            for (const Json& element : *at) {
                one_shape = one_shape && element.is_structured() && element.type() == at->front().type();
            }
            name += one_shape ? "[]" : "[" + token + "]";
            at = &(*at)[index];
            parent_key.clear();
        } else {
            name += (name.empty() || name.back() == ':' ? "" : ".") + (parent_key == "profiles" ? "*" : token);
            parent_key = token;
            at = &(*at)[token];
        }
    }
    return name;
}

// One seed: a file name and its bytes.
struct Seed {
    std::string file;
    std::string text;
};

inline std::string dump(const Json& document) {
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A leaf's name as a piece of a file name.
inline std::string file_piece(std::string_view leaf) {
    std::string piece;
    for (char c : leaf) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (plain) {
            piece += c;
        } else if (!piece.empty() && piece.back() != '-') {
            piece += '-';
        }
    }
    return piece;
}

// The edge seeds of a target. For "request_line" one file per leaf holds a line per value
// (served one after the other on one connection); "request_dispatch" takes the same lines one
// per file; the other targets take one document per file.
inline std::vector<Seed> seeds(std::string_view target) {
    const bool requests = target == "request_line" || target == "request_dispatch";
    std::vector<Seed> written;
    for (const Base& base : bases(requests ? "request_line" : target)) {
        const std::vector<Json::json_pointer> leaves = numeric_leaves(base.document);
        for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
            const std::string stem = "edge-" + base.name + "-" + std::to_string(leaf) + "-" +
                                     file_piece(leaf_name(base.document, leaves[leaf]));
            std::string lines;
            std::size_t value_number = 0;
            for (const Json& value : edge_values()) {
                Json changed = base.document;
                changed[leaves[leaf]] = value;
                const std::string text = dump(changed);
                const std::string value_stem = stem + "-" + std::to_string(value_number++);
                if (target == "request_line") {
                    lines += text + "\n";
                } else if (target == "request_dispatch") {
                    written.push_back({value_stem + ".txt", text + "\n"});
                } else {
                    written.push_back({value_stem + ".json", text});
                }
            }
            if (target == "request_line") written.push_back({stem + ".txt", std::move(lines)});
        }
    }
    return written;
}

// What a corpus holds of each numeric leaf: whether some seed has it negative and whether some
// seed has it at 2^32 or above. A place that some seed fills with a text or a truth value is a
// field of another kind, whose seeds put a number there only to see it refused: it is no
// numeric leaf.
class LeafEdges {
public:
    void note(const Json& document) { note_value(document, document, Json::json_pointer()); }

    // Every line of a text that parses as JSON; lines that do not (seeds of broken requests) are
    // left out.
    void note_lines(std::string_view text) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            note_text(text.substr(0, end));
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    }

    void note_text(std::string_view text) {
        const Json document = Json::parse(text, nullptr, false);
        if (!document.is_discarded()) note(document);
    }

    // The numeric leaves for which `counted` holds that lack a negative or a large value, with
    // what they lack.
    template <class Counted>
    std::vector<std::string> lacking(Counted counted) const {
        std::vector<std::string> found;
        for (const auto& [leaf, seen] : leaves_) {
            if (!seen.number || seen.other_kind || !counted(leaf)) continue;
            if (!seen.negative) found.push_back(leaf + " has no negative value");
            if (!seen.large) found.push_back(leaf + " has no value of 2^32 or above");
        }
        return found;
    }

    std::vector<std::string> lacking() const {
        return lacking([](const std::string&) { return true; });
    }

private:
    struct Seen {
        bool number = false;
        bool other_kind = false;
        bool negative = false;
        bool large = false;
    };

    void note_value(const Json& document, const Json& value, const Json::json_pointer& at) {
        if (value.is_object()) {
            for (const auto& [key, member] : value.items()) note_value(document, member, at / key);
            return;
        }
        if (value.is_array()) {
            for (std::size_t index = 0; index < value.size(); ++index) note_value(document, value[index], at / index);
            return;
        }
        if (value.is_null()) return;
        Seen& seen = leaves_[leaf_name(document, at)];
        if (!value.is_number()) {
            seen.other_kind = true;
            return;
        }
        seen.number = true;
        const double large = 4294967296.0;
        if (value.is_number_unsigned()) {
            seen.large = seen.large || value.get<std::uint64_t>() >= (std::uint64_t{1} << 32);
        } else if (value.is_number_integer()) {
            seen.negative = seen.negative || value.get<std::int64_t>() < 0;
            seen.large = seen.large || value.get<std::int64_t>() >= static_cast<std::int64_t>(large);
        } else {
            seen.negative = seen.negative || value.get<double>() < 0;
            seen.large = seen.large || value.get<double>() >= large;
        }
    }

    std::map<std::string, Seen> leaves_;
};

// The names of the numeric leaves of a target's base documents.
inline std::vector<std::string> base_leaf_names(std::string_view target) {
    std::vector<std::string> names;
    for (const Base& base : bases(target)) {
        for (const Json::json_pointer& leaf : numeric_leaves(base.document)) {
            names.push_back(leaf_name(base.document, leaf));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace edge_seeds
