// The runtime state files: paths from the environment (cases run in forked children), atomic
// replacement and the readers' checks and messages.
#include "supervisor/state_files.hpp"

#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using vztest::EnvChanges;
using vztest::read_file;
using vztest::run_in_child;
using vztest::TempDir;
using vztest::write_file;

// A valid spec of the given mode on GPU uuid, as the JSON text a client would send.
nlohmann::json spec_document(const std::string& uuid, const std::string& mode = "static") {
    // Starts from the sample for the mode and changes only the uuid, so specs for two GPUs differ
    // in nothing else. The uuid goes in untrimmed and unchecked, which lets later tests pass
    // padded or blank ones such as " GPU-A\t".
    nlohmann::json spec = vztest::sample_spec(mode);
    spec["gpu"]["uuid"] = uuid;
    return spec;
}

// Gets the typed spec by parsing the JSON from spec_document rather than filling in fields, so it
// passes through the library's own conversion. value() is taken without a check, so the mode must
// be one whose sample parses.
RuntimeSpec spec_for(const std::string& uuid, const std::string& mode = "static") {
    return runtime_spec_from_value(spec_document(uuid, mode)).value();
}

// Gives the exact text expected for a spec inside a state file, without the closing newline. It
// uses EXPECT because a fatal ASSERT needs a function returning void; after a failure the test
// goes on with whatever text is in out.
std::string compact(const RuntimeSpec& spec) {
    std::string out;
    EXPECT_TRUE(write_runtime_spec(spec, out).ok());
    return out;
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Entries of every kind count, subdirectories and links too, but the listing does not go down into
// them, so a forgotten temporary file shows up as an extra name.
std::vector<std::string> directory_entries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each case joins the three paths into one string inside a child process, because environment
// changes made there end with the child and cannot leak into the next case or another test.
TEST(StateFilePaths, FollowTheEnvironmentAtEveryUse) {
    struct Case {
        std::optional<std::string> state_file;
        std::optional<std::string> boot_file;
        std::string expected;  // active | history | boot
    };
    // With no state file set, the history has a default name of its own,
    // applied-runtime-history.json. Once a state file is set, the history name is derived from it:
    // /tmp/t/state.json gives /tmp/t/state.history.json, and /tmp/t/state, having no extension,
    // gives the same. The boot file follows its own variable and is not moved by the state file.
    const Case cases[] = {
        {std::nullopt, std::nullopt,
         "/run/dizizored/active-runtime.json|/run/dizizored/applied-runtime-history.json|"
         "/var/lib/dizizored/boot-runtime.json"},
        {"/tmp/t/state.json", "/tmp/t/boot.json", "/tmp/t/state.json|/tmp/t/state.history.json|/tmp/t/boot.json"},
        {"", "", "/run/dizizored/active-runtime.json|/run/dizizored/active-runtime.history.json|"
                 "/var/lib/dizizored/boot-runtime.json"},
        {"/tmp/t/state", std::nullopt,
         "/tmp/t/state|/tmp/t/state.history.json|/var/lib/dizizored/boot-runtime.json"},
    };
    for (const auto& c : cases) {
        EnvChanges env;
        // An absent value has to be unset explicitly, since the child would otherwise inherit a
        // variable already present in the environment of the test run and the default path would
        // not be tested.
        if (c.state_file) env.set["VUZAZAZIDE_TEST_STATE_FILE"] = *c.state_file;
        else env.unset.push_back("VUZAZAZIDE_TEST_STATE_FILE");
        if (c.boot_file) env.set["VUZAZAZIDE_TEST_BOOT_STATE_FILE"] = *c.boot_file;
        else env.unset.push_back("VUZAZAZIDE_TEST_BOOT_STATE_FILE");
        EXPECT_EQ(run_in_child(env, [] {
                      return active_runtime_state_path() + "|" + applied_history_path() + "|" +
                             boot_runtime_set_path();
                  }),
                  c.expected)
            << c.state_file.value_or("(unset)");
    }
}

TEST(StateFilePaths, ExtensionReplacementKeepsTheTextBeforeTheLastDot) {
    // Only the last path component is searched for a dot, so /run/v1.2/state keeps its directory
    // and gains an extension. A dot that starts the name belongs to the name: .state becomes
    // .state.history.json. A trailing dot is an empty extension and is replaced, not doubled.
    // Paths with no file name to extend, such as / and /run/x/.., come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"/run/x/active-runtime.json", "/run/x/active-runtime.history.json"},
        {"/run/x/a.b.json", "/run/x/a.b.history.json"},
        {"/run/x/.state", "/run/x/.state.history.json"},
        {"/run/x/.state.json", "/run/x/.state.history.json"},
        {"/run/x/state.", "/run/x/state.history.json"},
        {"state", "state.history.json"},
        {"/run/v1.2/state", "/run/v1.2/state.history.json"},
        {"/run/x/..", "/run/x/.."},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(with_file_extension(path, "history.json"), expected) << path;
}

TEST(StateFileWrites, CreateMissingDirectoriesAndWriteCompactJsonLines) {
    TempDir dir;
    std::string state = dir.file("run/dizizored/active.json");
    // The first braces hold the variables to set, the second those to unset. The history path
    // needs no variable because it is derived from the state path, ending up as
    // active.history.json in the same directory.
    EnvChanges env{{{"VUZAZAZIDE_TEST_STATE_FILE", state}}, {}};
    RuntimeSpec a = spec_for("GPU-A");
    RuntimeSpec b = spec_for("GPU-B", "adaptive");

    // The writers take their paths from the environment and umask belongs to the whole process, so
    // both are changed only in the child. The files stay on disk, where the parent examines them.
    std::string logged = run_in_child(env, [&] {
        ::umask(0);  // the directories must not become writable by others anyway
        write_active_runtime_state(b);
        write_applied_runtime_history({{"GPU-B", b}, {"GPU-A", a}});
        return std::string("done");
    });
    ASSERT_EQ(logged, "done");

    EXPECT_EQ(read_file(state), compact(b) + "\n");
    // The history was handed over with GPU-B first, yet GPU-A is expected first: the file is
    // written in uuid order, so the same records give the same bytes.
    EXPECT_EQ(read_file(dir.file("run/dizizored/active.history.json")),
              "{\"format_version\":1,\"specs\":[" + compact(a) + "," + compact(b) + "]}\n");
    // With the umask at 0 these modes can only come from the writer itself: 0755 for a directory
    // it had to create and 0600 for the file. The mask 07777 drops the file type bits but keeps
    // set-id and sticky bits in the comparison.
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(directory_entries(dir.file("run/dizizored")),
              (std::vector<std::string>{"active.history.json", "active.json"}));

    // The readers take an explicit path, so they can run in the parent without the variable.
    // Success wraps an optional, because a missing file is also a successful read; comparing with
    // a filled optional therefore checks that a spec was really found.
    auto read_back = read_active_runtime_state(state);
    ASSERT_TRUE(read_back.ok()) << read_back.error();
    EXPECT_EQ(read_back.value(), std::optional<RuntimeSpec>(b));
    auto history = read_applied_runtime_history(dir.file("run/dizizored/active.history.json"));
    ASSERT_TRUE(history.ok()) << history.error();
    EXPECT_EQ(history.value(), std::optional<std::vector<RuntimeSpec>>({a, b}));

    EXPECT_EQ(run_in_child(env, [] {
                  clear_active_runtime_state();
                  clear_active_runtime_state();  // already gone: not an error
                  return std::string("cleared");
              }),
              "cleared");
    EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(StateFileWrites, FailureKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    // The child may run as another user, who needs search permission on the outer directory to
    // reach the locked one. Without it the failure would come from the wrong directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string locked = dir.file("locked");
    std::filesystem::create_directory(locked);
    write_file(locked + "/boot.json", "old\n");
    // Creating or renaming an entry needs write permission on the directory, not on the file. Mode
    // 0555 therefore stops the writer when it creates its temporary file, before boot.json is
    // involved.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    // Root ignores directory permissions, so the writer runs as nobody.
    std::optional<vztest::ChildUser> nobody;
    // When the tests do not run as root, nobody stays empty and the child keeps the current user,
    // whom mode 0555 already stops.
    if (::getuid() == 0) nobody = vztest::ChildUser{65534, 65534};

    BootRuntimeSet set;
    set.active_gpu_uuid = "GPU-A";
    set.specs.push_back(spec_for("GPU-A"));
    std::string answer = run_in_child(
        {}, [&] {
            auto written = write_boot_runtime_set(locked + "/boot.json", set);
            return written.ok() ? std::string("written") : written.error();
        },
        nobody);
    EXPECT_EQ(answer, "failed to create temporary runtime state in " + locked + ": Permission denied (os error 13)");
    EXPECT_EQ(read_file(locked + "/boot.json"), "old\n");
    EXPECT_EQ(directory_entries(locked), std::vector<std::string>{"boot.json"});

    // A failure after the temporary file was written removes it again.
    std::filesystem::create_directories(dir.file("busy/boot.json/inside"));
    // The target is itself a directory, so the temporary file can be created and written beside it
    // and only the final rename fails, with EISDIR. The listing below then proves the cleanup:
    // boot.json is the sole entry.
    auto over_directory = write_boot_runtime_set(dir.file("busy/boot.json"), set);
    EXPECT_EQ(over_directory.error(),
              "failed to replace runtime state " + dir.file("busy/boot.json") + ": Is a directory (os error 21)");
    EXPECT_EQ(directory_entries(dir.file("busy")), std::vector<std::string>{"boot.json"});

    // The last two failures come before a temporary file exists: / has no parent directory to put
    // one in, and for plain/boot.json the parent is a regular file.
    EXPECT_EQ(write_boot_runtime_set("/", set).error(), "runtime state path has no parent: /");
    write_file(dir.file("plain"), "");
    EXPECT_EQ(write_boot_runtime_set(dir.file("plain/boot.json"), set).error(),
              "failed to create runtime state directory " + dir.file("plain") + ": Not a directory (os error 20)");
}

// Replacing by rename swaps the directory entry, so the link itself gives way to a regular file.
// Opening the path for writing would instead follow the link and overwrite the file it points to,
// which must still hold its old text here.
TEST(StateFileWrites, NeverWriteThroughASymbolicLink) {
    TempDir dir;
    write_file(dir.file("elsewhere"), "precious\n");
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("active.json"));
    RuntimeSpec spec = spec_for("GPU-A");
    ASSERT_EQ(run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}},
                           [&] {
                               write_active_runtime_state(spec);
                               return std::string("done");
                           }),
              "done");
    EXPECT_EQ(read_file(dir.file("elsewhere")), "precious\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("active.json")));
    EXPECT_EQ(read_file(dir.file("active.json")), compact(spec) + "\n");
}

TEST(LeftoverTemporaries, OnlyOurOwnTemporaryFilesAreRemoved) {
    TempDir dir;
    auto make = [&](const std::string& name) { write_file(dir.file(name), "x"); };
    // Only the first two names match the pattern: .tmp followed by exactly six letters or digits.
    // The others each miss it in one way: five characters, seven, a hyphen, a prefix before the
    // dot, upper case, or an ordinary state file name.
    for (const char* name : {".tmpAb3dE9", ".tmp000000", ".tmpAb3dE", ".tmpAb3dE9x", ".tmpAb-dE9", "x.tmpAbcdef",
                             ".TMPAbcdef", "active.json"}) {
        make(name);
    }
    // The next entries all have a matching name, with six characters after .tmp, but must survive
    // for what they are: a symbolic link, a directory and a file owned by another user. Giving a
    // file away with chown needs privilege, so on Linux this test has to run as root or with that
    // capability.
    make("target");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file(".tmpLinkED").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file(".tmpDirect").c_str(), 0700), 0);
    make(".tmpOthers");
    ASSERT_EQ(::chown(dir.file(".tmpOthers").c_str(), 65534, 65534), 0);

    // The result holds bare names, not paths, and is sorted here so that the check does not depend
    // on the order in which the directory was scanned. A directory that does not exist yields an
    // empty list.
    std::vector<std::string> removed = remove_leftover_temporary_files(dir.path());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{".tmp000000", ".tmpAb3dE9"}));
    EXPECT_EQ(directory_entries(dir.path()),
              (std::vector<std::string>{".TMPAbcdef", ".tmpAb-dE9", ".tmpAb3dE", ".tmpAb3dE9x", ".tmpDirect", ".tmpLinkED",
                                        ".tmpOthers", "active.json", "target", "x.tmpAbcdef"}));
    EXPECT_TRUE(remove_leftover_temporary_files(dir.file("missing")).empty());
}

TEST(ActiveRuntimeStateReader, AcceptsOnlyOneValidSpecFollowedByWhiteSpace) {
    TempDir dir;
    std::string path = dir.file("active.json");
    std::string spec = spec_document("GPU-A").dump();
    std::string stale = spec_document("GPU-A").dump();
    // The text replaced is 18 characters long: 16 for the quoted key, one for the colon and one
    // for the digit. This relies on dump() writing no spaces; if the text were not found, replace
    // would throw out_of_range.
    stale.replace(stale.find("\"format_version\":1"), 18, "\"format_version\":2");
    struct Case {
        std::string content;
        std::string expected;  // "spec" or the error
    };
    const Case cases[] = {
        {spec + "\n", "spec"},
        {spec + "\n \t\r\n  ", "spec"},
        {spec + "\nx", "invalid runtime state " + path + ": trailing characters at line 2 column 1"},
        {spec + spec, "invalid runtime state " + path + ": trailing characters at line 1 column " +
                          std::to_string(spec.size() + 1)},
        {stale, "invalid runtime state " + path + ": unsupported runtime spec format_version: 2"},
        {"", "invalid runtime state " + path + ": EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto read = read_active_runtime_state(path);
        EXPECT_EQ(read.ok() ? (read.value() ? "spec" : "none") : read.error(), c.expected) << c.content;
    }
    // A missing file is a normal state, reported as success without a spec. Something present but
    // unreadable as a file, like the directory below, is an error.
    auto absent = read_active_runtime_state(dir.file("missing.json"));
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(absent.value(), std::nullopt);
    EXPECT_EQ(read_active_runtime_state(dir.path()).error(),
              "failed to read runtime state " + dir.path() + ": not a regular file");
}

// Something other than a small regular file in a state file's place is refused at once, never
// waited on or read without end.
TEST(StateFileReaders, ReadOnlySmallRegularFiles) {
    TempDir dir;
    std::string fifo = dir.file("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string zero = dir.file("zero.json");
    // Reading /dev/zero never reaches an end, so a reader that went by the data alone would not
    // return. The link also shows that the refusal holds when the path leads to the device
    // indirectly.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    std::string huge = dir.file("huge.json");
    // The comma expression creates the file before truncate extends it, since truncate fails on a
    // missing path. The size is one byte over the limit, 16777217, and the added part is a hole,
    // so hardly any disk space is used.
    ASSERT_EQ(::truncate((write_file(huge, ""), huge.c_str()), max_state_file_bytes + 1), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "not a regular file"},
        {zero, "not a regular file"},
        {huge, "larger than 16777216 bytes"},
    };
    // All three readers must refuse in the same way; only the start of the message differs, as the
    // history reader names the applied runtime history.
    for (const auto& [path, error] : cases) {
        EXPECT_EQ(read_active_runtime_state(path).error(), "failed to read runtime state " + path + ": " + error);
        EXPECT_EQ(read_applied_runtime_history(path).error(),
                  "failed to read applied runtime history " + path + ": " + error);
        EXPECT_EQ(read_boot_runtime_set(path).error(), "failed to read runtime state " + path + ": " + error);
    }
}

TEST(StateFileWrites, RefuseWhatCouldNotBeReadBack) {
    TempDir dir;
    std::string path = dir.file("boot.json");
    BootRuntimeSet set;
    set.specs.push_back(spec_for("GPU-A"));
    set.active_gpu_uuid = "GPU-A";
    ASSERT_TRUE(write_boot_runtime_set(path, set).ok());
    std::string before = read_file(path);

    // The profile path alone fills the whole limit, so the JSON around it is certain to push the
    // document over. The readers refuse files above the same limit, so writing it would replace a
    // good boot set with one that cannot be loaded; the old bytes must remain.
    set.specs.front().static_profile->path = std::string(max_state_file_bytes, 'p');
    EXPECT_EQ(write_boot_runtime_set(path, set).error(),
              "failed to serialize runtime state: runtime state exceeds 16777216 bytes");
    EXPECT_EQ(read_file(path), before);
}

TEST(AppliedHistoryReader, ChecksVersionAndDuplicateGpus) {
    TempDir dir;
    std::string path = dir.file("history.json");
    auto history = [](int version, const std::vector<nlohmann::json>& specs) {
        return nlohmann::json{{"format_version", version}, {"specs", specs}}.dump();
    };
    struct Case {
        std::string content;
        std::string expected;  // the uuids read, or the error
    };
    // The reader keeps the order of the file, GPU-B before GPU-A, unlike the writer, which sorts.
    // An array in field order is accepted in place of an object. Uuids are trimmed before they are
    // compared, so " GPU-A\t" duplicates GPU-A. The repeated key is written as raw text because a
    // JSON object value cannot hold it twice; column 47 is the closing quote of its second
    // occurrence.
    const Case cases[] = {
        {history(1, {spec_document("GPU-B"), spec_document("GPU-A")}) + "\n", "GPU-B,GPU-A,"},
        {history(1, {}), ""},
        {"[1,[" + spec_document("GPU-A").dump() + "]]", "GPU-A,"},
        {history(2, {}), "invalid applied runtime history " + path +
                             ": unsupported applied runtime history format_version: 2"},
        {history(1, {spec_document("GPU-A"), spec_document(" GPU-A\t")}),
         "invalid applied runtime history " + path + ": duplicate applied runtime GPU uuid: GPU-A"},
        {history(1, {spec_document("  ")}),
         "invalid applied runtime history " + path + ": runtime spec GPU uuid is required"},
        {R"({"format_version":1,"specs":[],"format_version":1})",
         "invalid applied runtime history " + path + ": duplicate field `format_version` at line 1 column 47"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto read = read_applied_runtime_history(path);
        std::string seen;
        if (read.ok()) {
            for (const auto& spec : read.value().value()) seen += spec.gpu.uuid + ",";
        }
        EXPECT_EQ(read.ok() ? seen : read.error(), c.expected) << c.content;
    }
    auto absent = read_applied_runtime_history(dir.file("missing.json"));
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(absent.value(), std::nullopt);
}

// The power limit records beside the active runtime state: written as one compact line in uuid
// order, gone with the last record, read back by the next lookup (a restarted daemon's too).
TEST(PowerLimitRecords, TheLedgerKeepsItsFileBesideTheRuntimeState) {
    TempDir dir;
    const std::string path = dir.file("active.power-limits.json");
    // Everything runs in one child because the ledger finds its file through the environment. Each
    // step adds to a transcript that the parent compares as a whole; the file's own final newline
    // separates its line from the 200/150 that follows.
    const std::string seen = run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}}, [&] {
        std::string out = power_limit_records_path() + "\n";
        auto ledger = state_file_power_limit_ledger();
        ledger->store("GPU-B", PowerLimitRecord{200, 150});
        ledger->store("GPU-A", PowerLimitRecord{350, 300});
        out += read_file(path);
        // Storing nullopt deletes that GPU's record. GPU-B must still be found with 200/150
        // afterwards, and deleting it as the last record removes the file instead of leaving an
        // empty list.
        ledger->store("GPU-A", std::nullopt);
        auto b = ledger->find("GPU-B");
        out += b ? std::to_string(b->before_w) + "/" + std::to_string(b->written_w) + "\n" : "none\n";
        ledger->store("GPU-B", std::nullopt);
        out += std::filesystem::exists(path) ? "kept\n" : "removed\n";
        return out;
    });
    EXPECT_EQ(seen, path + "\n" +
                        R"({"format_version":1,"gpus":[{"gpu_uuid":"GPU-A","before_w":350,"written_w":300},)"
                        R"({"gpu_uuid":"GPU-B","before_w":200,"written_w":150}]})"
                        "\n200/150\nremoved\n");
}

// A records file that does not hold what the ledger writes is an error naming it; the ledger
// then knows no record (and logs why), so nothing is put back on the strength of it.
TEST(PowerLimitRecords, OnlyWellFormedRecordsAreRead) {
    TempDir dir;
    const std::string path = dir.file("active.power-limits.json");
    const std::string invalid = "invalid power limit records " + path + ": ";
    const std::string fields = "expected gpu_uuid, before_w and written_w (1..1000000 W) for every GPU";
    struct Case {
        std::string content;
        std::string expected;  // the records read, or the error
    };
    // Each bad file breaks one rule. The watt values 0 and 1000001 lie just outside the range on
    // either side, and 200.5 is refused because watts must be whole numbers. An unknown key at the
    // top level gives the same message as a wrong version, and one bad GPU entry rejects the
    // entire file.
    const Case cases[] = {
        {R"({"format_version":1,"gpus":[{"gpu_uuid":"GPU-A","before_w":200,"written_w":150}]})", "GPU-A 200/150;"},
        {R"({"format_version":1,"gpus":[]})", ""},
        {R"({"format_version":2,"gpus":[]})", invalid + "expected format_version 1 and gpus"},
        {R"({"format_version":1,"gpus":[],"x":1})", invalid + "expected format_version 1 and gpus"},
        {R"({"format_version":1,"gpus":[{"gpu_uuid":"GPU-A","before_w":0,"written_w":150}]})", invalid + fields},
        {R"({"format_version":1,"gpus":[{"gpu_uuid":"GPU-A","before_w":200,"written_w":1000001}]})", invalid + fields},
        {R"({"format_version":1,"gpus":[{"gpu_uuid":"GPU-A","before_w":200.5,"written_w":150}]})", invalid + fields},
        {R"({"format_version":1,"gpus":[{"gpu_uuid":"GPU-A","before_w":200}]})", invalid + fields},
        {R"({"format_version":1,"gpus":[{"gpu_uuid":"GPU-A","before_w":200,"written_w":150},)"
         R"({"gpu_uuid":"GPU-A","before_w":300,"written_w":150}]})",
         invalid + "duplicate power limit record GPU uuid: GPU-A"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        const std::string seen = run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}}, [] {
            auto records = read_power_limit_records();
            if (!records) return records.error();
            std::string out;
            for (const auto& [uuid, record] : *records) {
                out += uuid + " " + std::to_string(record.before_w) + "/" + std::to_string(record.written_w) + ";";
            }
            return out;
        });
        EXPECT_EQ(seen, c.expected) << c.content;
    }
    // An unreadable file is replaced by the next change, a removal included, so that it is not
    // read (and logged) again at every apply.
    write_file(path, "garbage");
    const std::string found = run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}}, [&] {
        std::string out = state_file_power_limit_ledger()->find("GPU-A") ? "found" : "none";
        // No record for GPU-A is known, so this removal changes nothing in the ledger, yet it must
        // still act on the file: with no records left there should be none. Each call makes a new
        // ledger, so nothing is carried over from the find above.
        state_file_power_limit_ledger()->store("GPU-A", std::nullopt);
        return out + (std::filesystem::exists(path) ? " kept" : " removed");
    });
    EXPECT_EQ(found, "none removed");
}

TEST(BootRuntimeSetReader, ChecksTheSetRules) {
    TempDir dir;
    std::string path = dir.file("boot.json");
    // Leaves main_gpu_uuid out of the document when none is given, as the field is optional, and
    // returns the JSON value instead of text so that a test can alter single fields before dumping
    // it.
    auto set = [](const std::string& active, const std::optional<std::string>& main,
                  const std::vector<nlohmann::json>& specs) {
        nlohmann::json document{{"format_version", 1}, {"active_gpu_uuid", active}, {"specs", specs}};
        if (main) document["main_gpu_uuid"] = *main;
        return document;
    };
    auto invalid = [&](const std::string& message) { return "invalid runtime state " + path + ": " + message; };
    const auto a = spec_document("GPU-A");
    const auto b = spec_document("GPU-B", "stock");
    // These three documents start out valid and get one change each, so the expected error can
    // only come from that change.
    auto v2 = set("GPU-A", std::nullopt, {a});
    v2["format_version"] = 2;
    auto extra = set("GPU-A", std::nullopt, {a});
    extra["note"] = "x";
    auto no_active = set("GPU-A", std::nullopt, {a});
    no_active.erase("active_gpu_uuid");
    struct Case {
        std::string content;
        std::string expected;  // "active|main|uuids" or the error
    };
    // A bare runtime spec is also accepted and becomes a set of one with its GPU active. A main
    // GPU must have a saved spec and be the active one: GPU-B has a spec but fails while GPU-A is
    // active. The missing spec is reported first, as with GPU-C, which is neither saved nor
    // active. Uuids are trimmed before the duplicate check.
    const Case cases[] = {
        {set("GPU-B", std::nullopt, {a, b}).dump() + "\n", "GPU-B||GPU-A,GPU-B,"},
        {set("GPU-A", "GPU-A", {a, b}).dump(), "GPU-A|GPU-A|GPU-A,GPU-B,"},
        {set("", "", {}).dump(), "||"},
        {a.dump(), "GPU-A||GPU-A,"},
        {v2.dump(), invalid("unsupported boot runtime set format_version: 2")},
        {set("GPU-A", std::nullopt, {a, spec_document("GPU-A ")}).dump(),
         invalid("duplicate boot runtime GPU uuid: GPU-A")},
        {set("GPU-C", std::nullopt, {a}).dump(), invalid("boot runtime active_gpu_uuid has no saved spec")},
        {set("GPU-A", "GPU-C", {a}).dump(), invalid("boot runtime main_gpu_uuid has no saved spec")},
        {set("GPU-A", "GPU-B", {a, b}).dump(), invalid("boot runtime main_gpu_uuid is not active")},
        {set("GPU-A", "GPU-A", {}).dump(), invalid("boot runtime main_gpu_uuid has no saved spec")},
        {extra.dump(), invalid("unknown field `note`, expected one of `format_version`, `active_gpu_uuid`, "
                               "`main_gpu_uuid`, `specs`")},
        {no_active.dump(), invalid("missing field `active_gpu_uuid`")},
        {R"({"format_version":"1","active_gpu_uuid":"","specs":[]})",
         invalid("invalid type: string \"1\", expected u32")},
        {R"({"format_version":-1,"active_gpu_uuid":"","specs":[]})",
         invalid("invalid value: integer `-1`, expected u32")},
        {R"({"format_version":1,"active_gpu_uuid":7,"specs":[]})",
         invalid("invalid type: integer `7`, expected a string")},
        {R"({"format_version":1,"active_gpu_uuid":"","specs":{}})",
         invalid("invalid type: map, expected a sequence")},
        {"{}", invalid("missing field `format_version`")},
        {"{\"specs\":", invalid("EOF while parsing a value at line 1 column 9")},
        {"[]", invalid("invalid length 0, expected struct RuntimeSpec with 8 elements")},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto read = read_boot_runtime_set(path);
        std::string seen;
        if (read.ok()) {
            seen = read->active_gpu_uuid + "|" + read->main_gpu_uuid + "|";
            for (const auto& spec : read->specs) seen += spec.gpu.uuid + ",";
        }
        EXPECT_EQ(read.ok() ? seen : read.error(), c.expected) << c.content;
    }
    // Unlike the other two readers, this one reports a missing file as an empty set of version 1,
    // not as nullopt, so a caller can use the set without a further check but cannot tell absence
    // from a saved empty set.
    auto absent = read_boot_runtime_set(dir.file("missing.json"));
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(absent->format_version, 1u);
    EXPECT_TRUE(absent->specs.empty() && absent->active_gpu_uuid.empty() && absent->main_gpu_uuid.empty());
}

// Entries are trimmed before they are compared and stored, so the padded first id and its plain
// repeats become one entry. Text of white space alone is dropped, and the order of first
// appearance is kept.
TEST(StateFileHelpers, PushUniqueKeepsTrimmedFirstSightings) {
    std::vector<std::string> list;
    for (const char* text : {" 0000:01:00.0 ", "", " \t", "0000:01:00.0", "0000:02:00.0\n", "0000:01:00.0"}) {
        push_unique(list, text);
    }
    EXPECT_EQ(list, (std::vector<std::string>{"0000:01:00.0", "0000:02:00.0"}));
}

TEST(StateFileHelpers, SameGpuBusIdComparesNormalForms) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Ids match when they name the same device however they are written: the domain may have four
    // or eight digits or be left out, which means domain 0, and neither letter case nor
    // surrounding space counts. The function digit does count, so .0 and .1 differ. Text that is
    // no bus id does not match a real one.
    const Case cases[] = {
        {"0000:01:00.0", "00000000:01:00.0", true},
        {" 0000:0A:00.0", "0000:0a:00.0 ", true},
        {"01:00.0", "0000:01:00.0", true},
        {"0000:01:00.0", "0000:01:00.1", false},
        {"", "", true},
        {"garbage", "", true},
        {"", "0000:01:00.0", false},
        {"0000:01:00.0", "nonsense", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_gpu_bus_id(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
