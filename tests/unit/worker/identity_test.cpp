// The worker's user, program, interpreter and environment, decided from the daemon's
// environment. Cases run in forked children with their own variables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/in_child.hpp"
#include "worker/identity.hpp"

namespace {

using vztest::EnvChanges;
using vztest::TempDir;
namespace fs = std::filesystem;

// The test loop unsets whichever of these a case leaves out, so a value inherited from the test's
// own run, such as SUDO_USER under sudo, cannot decide the case.
const std::vector<std::string> kIdentitySources = {"DIZIZORED_D2ADU_UID", "DIZIZORED_D2ADU_GID",
                                                   "DIZIZORED_DAEMON_ALLOWED_UID", "SUDO_USER"};

// Folds the three outcomes into one text that a child can hand back: an error, no identity, or
// name, uid and gid. The Result must be checked before the optional inside it, since an error
// holds no optional to look into.
std::string identity_summary(const Result<std::optional<WorkerIdentity>>& identity) {
    if (!identity) return "error: " + identity.error();
    if (!*identity) return "none";
    const WorkerIdentity& user = **identity;
    return user.user_name + " " + std::to_string(user.uid) + " " + std::to_string(user.gid);
}

// A source that is set decides even when it yields no identity: uid 0 gives "none" and a bad
// number gives an error, and neither falls through to SUDO_USER. A blank value counts as unset, so
// there SUDO_USER does decide. The cases that expect a user need the tests to run as root and a
// passwd entry nobody with uid and gid 65534.
TEST(WorkerIdentity, TheFirstSetSourceDecides) {
    struct Case {
        std::map<std::string, std::string> set;
        std::string expected;
    };
    // Two large numbers fail at different steps: 4294967296 is 2^32, one more than 32 bits can
    // hold, and is refused as a value, while 4000000000 fits and fails only at the passwd lookup.
    const Case cases[] = {
        {{}, "none"},
        {{{"DIZIZORED_D2ADU_UID", "65534"}}, "nobody 65534 65534"},
        {{{"DIZIZORED_D2ADU_UID", "+65534"}, {"DIZIZORED_D2ADU_GID", "100"}}, "nobody 65534 100"},
        {{{"DIZIZORED_D2ADU_UID", " 65534 "}, {"SUDO_USER", "root"}}, "nobody 65534 65534"},
        {{{"DIZIZORED_D2ADU_UID", "0"}, {"SUDO_USER", "nobody"}}, "none"},
        {{{"DIZIZORED_D2ADU_UID", "abc"}, {"SUDO_USER", "nobody"}}, "error: invalid DIZIZORED_D2ADU_UID value: \"abc\""},
        {{{"DIZIZORED_D2ADU_UID", "-1"}}, "error: invalid DIZIZORED_D2ADU_UID value: \"-1\""},
        {{{"DIZIZORED_D2ADU_UID", "+"}}, "error: invalid DIZIZORED_D2ADU_UID value: \"+\""},
        {{{"DIZIZORED_D2ADU_UID", "4294967296"}}, "error: invalid DIZIZORED_D2ADU_UID value: \"4294967296\""},
        {{{"DIZIZORED_D2ADU_UID", "65534"}, {"DIZIZORED_D2ADU_GID", "x\"y"}},
         "error: invalid DIZIZORED_D2ADU_GID value: \"x\\\"y\""},
        // The worker never runs with group root, as the desktop identity never takes gid 0.
        {{{"DIZIZORED_D2ADU_UID", "65534"}, {"DIZIZORED_D2ADU_GID", "0"}},
         "error: invalid DIZIZORED_D2ADU_GID value: \"0\""},
        {{{"DIZIZORED_D2ADU_UID", "4000000000"}}, "error: no passwd entry for uid 4000000000"},
        // The gid variable counts only with the uid variable.
        {{{"DIZIZORED_DAEMON_ALLOWED_UID", "65534"}, {"DIZIZORED_D2ADU_GID", "100"}}, "nobody 65534 65534"},
        {{{"DIZIZORED_DAEMON_ALLOWED_UID", "0"}, {"SUDO_USER", "nobody"}}, "none"},
        {{{"DIZIZORED_DAEMON_ALLOWED_UID", "1.5"}}, "error: invalid DIZIZORED_DAEMON_ALLOWED_UID value: \"1.5\""},
        {{{"SUDO_USER", "nobody"}, {"DIZIZORED_D2ADU_GID", "100"}}, "nobody 65534 65534"},
        {{{"SUDO_USER", "root"}}, "none"},
        {{{"SUDO_USER", "vz-no-such-user"}}, "error: no passwd entry for SUDO_USER \"vz-no-such-user\""},
        {{{"DIZIZORED_D2ADU_UID", "   "}, {"SUDO_USER", "nobody"}}, "nobody 65534 65534"},
    };
    for (const auto& c : cases) {
        EnvChanges env{c.set, {}};
        for (const auto& name : kIdentitySources) {
            if (!c.set.count(name)) env.unset.push_back(name);
        }
        EXPECT_EQ(vztest::run_in_child(env, [] { return identity_summary(resolve_worker_identity()); }), c.expected)
            << c.expected;
    }
    // A daemon that is not root runs the worker as itself, whatever the variables say.
    EXPECT_EQ(vztest::run_in_child({{{"DIZIZORED_D2ADU_UID", "65534"}}, {}},
                                   [] { return identity_summary(resolve_worker_identity()); },
                                   vztest::ChildUser{65534, 65534}),
              "none");
}

// The user's own variables point into the home of the record, while the private directories follow
// DIZIZORED_HOME, here /desk/home.
TEST(WorkerIdentity, EnvironmentAndPrivateDirectoriesOfTheUser) {
    TempDir dir;
    vztest::write_file(dir.file(".Xauthority"), "");
    UserRecord user{"desk", 4321, 4321, dir.path()};
    // Joins variables and directories in the order they are returned, so the comparisons below
    // check the order as well: the .config directory has to come before the Dizizored directory
    // inside it.
    auto additions = [&](const EnvChanges& env) {
        return vztest::run_in_child(env, [&] {
            auto identity = worker_identity_for(user, 65534);
            if (!identity) return "error: " + identity.error();
            std::string text;
            for (const auto& [name, value] : identity->environment) text += name + "=" + value + "\n";
            for (const auto& private_dir : identity->private_dirs) text += private_dir + "\n";
            return text;
        });
    };
    const std::string h = dir.path();
    const std::string common = "HOME=" + h + "\nUSER=desk\nLOGNAME=desk\nXDG_CONFIG_HOME=" + h +
                               "/.config\nXDG_DATA_HOME=" + h + "/.local/share\nXDG_CACHE_HOME=" + h + "/.cache\n";
    // No /run/user/4321 here: no XDG_RUNTIME_DIR.
    EXPECT_EQ(additions({{{"DIZIZORED_HOME", "/desk/home"}}, {"XAUTHORITY"}}),
              common + "XAUTHORITY=" + h + "/.Xauthority\n/desk/home/.config\n/desk/home/.config/Dizizored\n");
    // An XAUTHORITY that is set but empty differs from an unset one: nothing is added for it,
    // although the .Xauthority file exists in the home.
    EXPECT_EQ(additions({{{"DIZIZORED_HOME", "/desk/home"}, {"XAUTHORITY", ""}}, {}}),
              common + "/desk/home/.config\n/desk/home/.config/Dizizored\n");

    UserRecord root_group{"desk", 4321, 0, dir.path()};
    EXPECT_EQ(worker_identity_for(root_group, 0).error(), "refusing group id 0 for worker user \"desk\"");
    // The explicit length 5 keeps the bytes after the NUL; built from the literal alone, the
    // string would end at "de" and the name would pass as an ordinary one.
    UserRecord nul_name{std::string("de\0sk", 5), 4321, 4321, dir.path()};
    EXPECT_EQ(worker_identity_for(nul_name, 4321).error(), "child user name contains NUL: \"de\\0sk\"");
}

TEST(WorkerIdentity, EnvironmentDropsElevenVariablesSetsTheUsersAndEndsWithTheJobMark) {
    // A daemon started from inside a job inherits that job's mark: it is never passed on.
    std::vector<std::string> inherited_text = {"PATH=/bin", "LD_PRELOAD=x", "HOME=/root", "container=y", "NOEQUALS",
                                               "DIZIZORED_WORKER_JOB=0123456789abcdef0123456789abcdef",
                                               "LISTEN_PID=1", "KEEP=1=2", "DIZIZORED_WORKER_JOB"};
    // Built like environ: pointers into inherited_text, closed by a null pointer. The strings must
    // stay alive and unmoved while the array is in use.
    std::vector<char*> inherited;
    for (auto& entry : inherited_text) inherited.push_back(entry.data());
    inherited.push_back(nullptr);
    const std::string mark = "fedcba9876543210fedcba9876543210";
    // Without an identity the inherited HOME stays. The old mark goes both with a value and as a
    // bare name, while NOEQUALS is kept and KEEP=1=2 keeps its second equals sign.
    EXPECT_EQ(worker_environment(inherited.data(), std::nullopt, mark),
              (std::vector<std::string>{"PATH=/bin", "HOME=/root", "NOEQUALS", "KEEP=1=2",
                                        "DIZIZORED_WORKER_JOB=" + mark}));
    WorkerIdentity identity;
    identity.environment = {{"HOME", "/home/d"}, {"USER", "d"}};
    // The identity's HOME replaces /root instead of standing beside it, and its variables follow
    // the inherited ones, with the mark last.
    EXPECT_EQ(worker_environment(inherited.data(), identity, mark),
              (std::vector<std::string>{"PATH=/bin", "NOEQUALS", "KEEP=1=2", "HOME=/home/d", "USER=d",
                                        "DIZIZORED_WORKER_JOB=" + mark}));
    // The sample above holds only some of the removed names, so this count is what notices one
    // added or lost.
    EXPECT_EQ(worker_removed_variables().size(), 11u);
}

// The interpreter is looked for from the program's directory upwards, so the tree holds two
// candidates: w, which is usable, and the nearer app/sub, whose python3 cannot be executed.
TEST(WorkerIdentity, ProgramFileAndInterpreter) {
    TempDir dir;
    const std::string venv = dir.file("w");
    fs::create_directories(venv + "/app/sub");
    fs::create_directories(venv + "/bin");
    vztest::write_file(venv + "/pyvenv.cfg", "");
    vztest::write_file(venv + "/bin/python3", "");
    vztest::write_file(venv + "/app/worker.py", "");
    fs::create_directories(venv + "/app/sub/bin");
    vztest::write_file(venv + "/app/sub/pyvenv.cfg", "");
    vztest::write_file(venv + "/app/sub/bin/python3", "");  // no execute bit: skipped
    ::chmod((venv + "/app/sub/bin/python3").c_str(), 0644);
    ::chmod((venv + "/bin/python3").c_str(), 0700);
    // The link lies outside w, so w's interpreter is found only if the link is followed first.
    fs::create_symlink(venv + "/app/worker.py", dir.file("link.py"));

    auto resolved = [](const EnvChanges& env) {
        return vztest::run_in_child(env, [] {
            std::string program = worker_program_file();
            return program + " | " + worker_interpreter(program);
        });
    };
    const std::vector<std::string> unset = {"DIZIZORED_DAEMON_PYTHON"};
    EXPECT_EQ(resolved({{{"DIZIZORED_DAEMON_PROGRAM_FILE", " " + dir.file("link.py") + " "}}, unset}),
              venv + "/app/worker.py | " + venv + "/bin/python3");
    // x.py does not exist, yet its path is returned and the search starts beside it, passes over
    // app/sub and ends at w.
    EXPECT_EQ(resolved({{{"DIZIZORED_DAEMON_PROGRAM_FILE", venv + "/app/sub/x.py"}}, unset}),
              venv + "/app/sub/x.py | " + venv + "/bin/python3");
    // A relative path is kept as given and gets plain python3.
    EXPECT_EQ(resolved({{{"DIZIZORED_DAEMON_PROGRAM_FILE", "rel/x.py"}}, unset}), "rel/x.py | python3");
    EXPECT_EQ(resolved({{{"DIZIZORED_DAEMON_PROGRAM_FILE", "/x.py"}}, unset}), "/x.py | python3");
    // A blank DIZIZORED_DAEMON_PYTHON counts as unset, and without a program file the program is
    // empty.
    EXPECT_EQ(resolved({{{"DIZIZORED_DAEMON_PYTHON", "  "}}, {"DIZIZORED_DAEMON_PROGRAM_FILE"}}), " | python3");
    // A named interpreter, trimmed to "py", wins over the one in w that the same program would
    // otherwise get.
    EXPECT_EQ(resolved({{{"DIZIZORED_DAEMON_PROGRAM_FILE", venv + "/app/worker.py"}, {"DIZIZORED_DAEMON_PYTHON", " py "}},
                        {}}),
              venv + "/app/worker.py | py");
}

}  // namespace
