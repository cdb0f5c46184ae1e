// The fuzzers' edge seeds (fuzz/edge_seeds.hpp): their base documents are valid, so a seed that
// changes one number reaches what that number feeds; and every numeric leaf of the request,
// spec and state file corpora is seeded both negative and large.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../../fuzz/edge_seeds.hpp"
#include "engine/savings.hpp"
#include "front/api.hpp"
#include "spec/runtime_spec.hpp"
#include "supervisor/state_files.hpp"

namespace {


std::string seed_file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string lacking_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(FuzzSeeds, BaseDocumentsAreValid) {
    for (const auto& base : edge_seeds::bases("request_line")) {
        SCOPED_TRACE(base.name);
        const nlohmann::json request = nlohmann::json::parse(edge_seeds::dump(base.document));
        const Result<std::string> method = check_request_object(request);
        ASSERT_TRUE(method.ok()) << method.error();
        if (!request.contains("spec")) continue;
        const Result<RuntimeSpec> spec = request_runtime_spec(&request.at("spec"));
        EXPECT_TRUE(spec.ok()) << spec.error();
        if (request.contains("watch_pid")) {
            const Result<std::uint32_t> pid = request_watch_pid(&request.at("watch_pid"));
            EXPECT_TRUE(pid.ok()) << pid.error();
        }
    }
    for (const auto& base : edge_seeds::bases("runtime_spec")) {
        SCOPED_TRACE(base.name);
        const std::string text = edge_seeds::dump(base.document);
        const Result<RuntimeSpec> from_text = runtime_spec_from_json(text);
        ASSERT_TRUE(from_text.ok()) << from_text.error();
        const Status valid = validate_runtime_spec(*from_text);
        EXPECT_TRUE(valid.ok()) << valid.error();
        const Result<RuntimeSpec> from_value = runtime_spec_from_value(nlohmann::json::parse(text));
        ASSERT_TRUE(from_value.ok()) << from_value.error();
        EXPECT_EQ(*from_value, *from_text);
    }
    for (const auto& base : edge_seeds::bases("state_files")) {
        SCOPED_TRACE(base.name);
        const std::string text = edge_seeds::dump(base.document);
        if (base.name.starts_with("active-")) {
            const auto read = active_runtime_state_from_text(text, "state.json");
            EXPECT_TRUE(read.ok()) << read.error();
        } else if (base.name.starts_with("history-")) {
            const auto read = applied_runtime_history_from_text(text, "state.json");
            EXPECT_TRUE(read.ok()) << read.error();
        } else if (base.name.starts_with("boot-")) {
            const auto read = boot_runtime_set_from_text(text, "state.json");
            EXPECT_TRUE(read.ok()) << read.error();
        } else {
            const SavingsTotals totals = savings_totals_from_text(text);
            EXPECT_EQ(totals.active_seconds, 12.5);
            EXPECT_EQ(totals.saved_watt_seconds, 406.25);
        }
    }
}

// Whether a leaf of a request counts: it is in a field its method accepts, and a leaf of a spec
// is a field of the runtime spec (not a stray member a seed of a refusal adds).
bool counted_request_leaf(const std::string& leaf, const std::vector<std::string>& spec_leaves) {
    const std::size_t colon = leaf.find(':');
    if (colon == std::string::npos) return false;
    const std::string method = leaf.substr(0, colon);
    const std::string path = leaf.substr(colon + 1);
    const std::string field = path.substr(0, path.find_first_of(".["));
    const std::vector<std::string_view> accepted = accepted_request_fields(method);
    if (std::find(accepted.begin(), accepted.end(), field) == accepted.end()) return false;
    if (field != "spec") return true;
    return std::binary_search(spec_leaves.begin(), spec_leaves.end(), leaf);
}

// The corpora fuzz/corpus/<target>/ as committed, with the edge seeds scripts/fuzz.sh adds.
// Seeds of broken documents put numbers where no field is (long keys, nesting, unknown
// members): a request's leaves count in the fields its method accepts, a spec's and a state
// file's where the full documents of edge_seeds.hpp have them.
TEST(FuzzSeeds, EveryNumericLeafIsSeededNegativeAndLarge) {
    const std::filesystem::path corpora = std::filesystem::path(VZ_SOURCE_DIR) / "fuzz" / "corpus";
    for (const char* target : {"request_line", "runtime_spec", "state_files"}) {
        SCOPED_TRACE(target);
        const bool requests = std::string_view(target) == "request_line";
        edge_seeds::LeafEdges edges;
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(corpora / target)) {
            const std::string text = seed_file_text(entry.path());
            requests ? edges.note_lines(text) : edges.note_text(text);
            ++files;
        }
        ASSERT_GT(files, 0u);
        for (const auto& seed : edge_seeds::seeds(target)) {
            requests ? edges.note_lines(seed.text) : edges.note_text(seed.text);
        }
        const std::vector<std::string> known = edge_seeds::base_leaf_names(target);
        EXPECT_GT(known.size(), 100u);
        std::size_t counted_leaves = 0;
        const auto counted = [&](const std::string& leaf) {
            const bool counts = requests ? counted_request_leaf(leaf, known)
                                         : std::binary_search(known.begin(), known.end(), leaf);
            counted_leaves += counts ? 1 : 0;
            return counts;
        };
        EXPECT_EQ(lacking_lines(edges.lacking(counted)), "");
        EXPECT_GE(counted_leaves, known.size());
    }
}

// What the check names: a numeric leaf never negative or never large, by its place in the
// document; a place some seed fills with a text is a text field, not a numeric leaf.
TEST(FuzzSeeds, LeafCheckNamesWhatEachLeafLacks) {
    edge_seeds::LeafEdges edges;
    edges.note_lines(R"({"method":"m","spec":{"curve":[[40,-1],[60,5000000000]],"plan":[{"index":-3},[7]]}}
{"method":"m","spec":{"curve":[[-40,0]],"plan":[{"index":4294967296},[-7]]},"uuid":5}
not json
[1.5,{"profiles":{"a":{"w":-2},"b":{"w":18446744073709551615}}}]
{"method":"m","uuid":"GPU-1"}
{"method":"n","spec":{"plan":[{"index":1}]}})");
    EXPECT_EQ(lacking_lines(edges.lacking()),
              "[0] has no negative value\n"
              "[0] has no value of 2^32 or above\n"
              "m:spec.curve[][0] has no value of 2^32 or above\n"
              "m:spec.plan[1][0] has no value of 2^32 or above\n"
              "n:spec.plan[].index has no negative value\n"
              "n:spec.plan[].index has no value of 2^32 or above\n");
}

}  // namespace
