// Desktop user identity, directories, hand-over and stop markers, on real files and real users.
// The code reads the environment, so cases run in forked children (support/in_child.hpp).
// Runs as root; user nobody (65534) stands in for the desktop user.
#include "desktop/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/in_child.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using vztest::EnvChanges;
using vztest::run_in_child;
using Vars = std::map<std::string, std::string>;

// Used as a group id too, since the group of nobody has the same number here.
constexpr uid_t kNobodyUid = 65534;

// The child starts with none of the variables the desktop lookups read, then gets vars.
EnvChanges desktop_env(Vars vars) {
    // The second list names the variables to remove. HOME or SUDO_USER from the shell that started
    // the tests would otherwise decide the cases that leave them out.
    return {std::move(vars), {"DIZIZORED_HOME", "SUDO_USER", "DIZIZORED_D2ADU_USER", "DIZIZORED_D2ADU_UID",
                              "DIZIZORED_D2ADU_GID", "SUDO_UID", "SUDO_GID", "HOME"}};
}

// The overloads turn each kind of result into text, because the function run in the child hands
// its answer back as a string. An empty result reads as none.
std::string text_of(const std::optional<fs::path>& path) { return path ? path->string() : "none"; }
// The brackets make outer blanks visible and tell an empty text, [], from an absent one.
std::string text_of(const std::optional<std::string>& text) { return text ? "[" + *text + "]" : "none"; }
std::string text_of(const std::optional<DesktopIdentity>& id) {
    return id ? std::to_string(id->uid) + ":" + std::to_string(id->gid) : "none";
}
// A failed status reads as its error text, so one comparison covers both the outcome and the
// message.
std::string text_of(const Status& status) { return status ? "ok" : status.error(); }

std::string owner_of(const std::string& path) {
    struct stat info{};
    // lstat looks at a link itself and not at its target, so a link that changed owner would show.
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
}

// Owner of every entry below root (links not followed), plus / and /tmp.
std::map<std::string, std::string> owners_around(const std::string& root) {
    // / and /tmp are recorded as well because some cases below name them as the home, where a
    // wrong hand-over could reach them.
    std::map<std::string, std::string> owners{{"/", owner_of("/")}, {"/tmp", owner_of("/tmp")}, {root, owner_of(root)}};
    for (const auto& entry : fs::recursive_directory_iterator(root)) owners[entry.path()] = owner_of(entry.path());
    return owners;
}

// A temp tree that nobody can traverse, with a home directory owned by nobody:root (so a
// hand-over of the home itself would show in its group).
struct DesktopTree {
    vztest::TempDir dir;
    // Must stay below dir: members are initialised in the order of declaration, and this one calls
    // dir.file.
    std::string home = dir.file("home");

    DesktopTree() {
        ::chmod(dir.path().c_str(), 0755);
        add_dir("home", kNobodyUid, 0);
    }
    // Makes one level only, so the parent must exist already. The name is relative to the tree,
    // and the owner is root unless given, which makes a later hand-over visible.
    std::string add_dir(const std::string& name, uid_t uid = 0, gid_t gid = 0) {
        std::string path = dir.file(name);
        ::mkdir(path.c_str(), 0755);
        ::chown(path.c_str(), uid, gid);
        return path;
    }
    std::string add_file(const std::string& name, const std::string& content = "", uid_t uid = 0, gid_t gid = 0) {
        std::string path = dir.file(name);
        // The file is written first and changes owner afterwards, since a new file belongs to the
        // process that creates it.
        vztest::write_file(path, content);
        ::chown(path.c_str(), uid, gid);
        return path;
    }
    // The target is stored as plain text and need not exist. The link itself stays with root.
    void add_link(const std::string& name, const std::string& target) const {
        ::symlink(target.c_str(), dir.file(name).c_str());
    }
    // A complete configuration directory owned by nobody.
    std::string add_config_dir() {
        // The outer directory comes first because add_dir does not create parents.
        add_dir("home/.config", kNobodyUid, kNobodyUid);
        return add_dir("home/.config/Dizizored", kNobodyUid, kNobodyUid);
    }
    EnvChanges nobody_env(Vars extra = {}) const {
        Vars vars{{"DIZIZORED_HOME", home}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
        // Values in extra win over the three defaults. With DIZIZORED_HOME set to /tmp, the home
        // changes and the ids still name nobody.
        for (auto& [name, value] : extra) vars[name] = value;
        return desktop_env(std::move(vars));
    }
};

// /run/user/<uid> for a uid no one else uses, owned by that uid:root; removed afterwards.
struct RunUserDir {
    // Adding the process id modulo a million keeps runs side by side apart. The result lies
    // between 3000000000 and 3000999999, which fits a 32-bit uid.
    uid_t uid = 3000000000u + static_cast<uid_t>(::getpid() % 1000000);
    std::string path = "/run/user/" + std::to_string(uid);
    bool made_run_user = false;

    RunUserDir() {
        // mkdir gives 0 only when it made the directory. If /run/user was there before, the flag
        // stays false and the destructor leaves the directory alone.
        made_run_user = ::mkdir("/run/user", 0755) == 0;
        ::mkdir(path.c_str(), 0700);
        ::chown(path.c_str(), uid, 0);
    }
    ~RunUserDir() {
        std::error_code ignored;
        // This overload reports failures through the error code, since an exception leaving a
        // destructor would end the program.
        fs::remove_all(path, ignored);
        // rmdir removes only an empty directory, so entries that others have put into /run/user in
        // the meantime keep it in place.
        if (made_run_user) ::rmdir("/run/user");
    }
};

// ---- Text helpers and user lookups ----

TEST(DesktopText, ParsesUidTexts) {
    // Empty braces mean that the text is refused. The largest value is 4294967295, and one more no
    // longer fits; a single plus and leading zeros are allowed.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"1000", 1000},       {"+7", 7},           {"00012", 12},          {"4294967295", 4294967295u},
        {"4294967296", {}},   {"99999999999", {}}, {"+", {}},              {"-1", {}},
        {"", {}},             {" 1", {}},          {"1a", {}},             {"++1", {}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(parse_uid_text(input), expected) << input;
}

TEST(DesktopText, EnvTextIsTrimmedAndBlankOrBrokenCountsAsUnset) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"  /srv/x  ", "[/srv/x]"}, {" \t ", "none"}, {"", "none"}, {"\xfe/x", "none"}, {std::nullopt, "none"},
    };
    for (const auto& [value, expected] : cases) {
        // The variable is removed first and set only when the case has a value, so the last case
        // really runs with it unset.
        EnvChanges env{{}, {"VZ_TEST_VALUE"}};
        if (value) env.set["VZ_TEST_VALUE"] = *value;
        EXPECT_EQ(run_in_child(env, [] { return text_of(env_text("VZ_TEST_VALUE")); }), expected);
    }
}

TEST(DesktopUsers, LooksUpThePasswordDatabase) {
    auto nobody = user_by_name("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->name, "nobody");
    EXPECT_EQ(nobody->uid, kNobodyUid);
    EXPECT_EQ(nobody->gid, 65534u);
    EXPECT_EQ(nobody->home_dir, "/nonexistent");
    EXPECT_EQ(user_by_uid(0)->name, "root");
    EXPECT_FALSE(user_by_name("vz-no-such-user"));
    // The text is eight bytes long with a NUL after the sixth. A C function would stop there and
    // find nobody, so the lookup has to refuse the name as a whole.
    EXPECT_FALSE(user_by_name(std::string("nobody\0x", 8)));
    EXPECT_FALSE(user_by_uid(4000000000u));
    // A buffer too small for the entry is grown until it fits.
    auto grown = paths_detail::user_by_uid_with_buffer(kNobodyUid, 1);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->home_dir, "/nonexistent");
}

// ---- Identity and directories from the environment ----

struct EnvCase {
    const char* name;
    // These are all the desktop variables that the child sees; desktop_env removes the others.
    Vars vars;
    std::string expected;
};

TEST(DesktopDirs, EffectiveHomeTakesTheFirstSourceThatGivesAPath) {
    // The home setting comes first, then a sudo or desktop user with a known entry, then HOME, and
    // last the home of the real uid. A name or uid that leads to no entry passes the choice on.
    // The home setting is trimmed and its tilde expanded, so ~/x with HOME=/home/a gives
    // /home/a/x, while HOME is used with its blanks.
    const EnvCase cases[] = {
        {"home setting trimmed", {{"DIZIZORED_HOME", "  /srv/x  "}, {"SUDO_USER", "nobody"}}, "/srv/x"},
        {"blank home setting is unset", {{"DIZIZORED_HOME", "  "}, {"HOME", "/home/h"}}, "/home/h"},
        {"tilde alone", {{"DIZIZORED_HOME", "~"}, {"HOME", "/home/a"}}, "/home/a"},
        {"tilde slash", {{"DIZIZORED_HOME", "~/x"}, {"HOME", "/home/a"}}, "/home/a/x"},
        {"tilde without HOME is the real uid's home", {{"DIZIZORED_HOME", "~/x"}}, "/root/x"},
        {"tilde user", {{"DIZIZORED_HOME", "~nobody/x/y"}}, "/nonexistent/x/y"},
        {"tilde user alone", {{"DIZIZORED_HOME", "~nobody"}}, "/nonexistent"},
        {"tilde unknown user kept", {{"DIZIZORED_HOME", "~vz-no-such-user/x"}}, "~vz-no-such-user/x"},
        {"sudo user", {{"SUDO_USER", "nobody"}, {"HOME", "/home/h"}}, "/nonexistent"},
        {"unknown sudo user falls through",
         {{"SUDO_USER", "vz-no-such-user"}, {"DIZIZORED_D2ADU_USER", "nobody"}, {"HOME", "/home/h"}},
         "/nonexistent"},
        {"desktop uid", {{"DIZIZORED_D2ADU_UID", "+65534"}, {"HOME", "/home/h"}}, "/nonexistent"},
        {"bad desktop uid", {{"DIZIZORED_D2ADU_UID", "abc"}, {"HOME", "/home/h"}}, "/home/h"},
        {"HOME exactly as set", {{"HOME", " /home/h "}}, " /home/h "},
        {"nothing set", {}, "/root"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_in_child(desktop_env(c.vars), [] { return effective_home_dir().string(); }), c.expected) << c.name;
    }
    // The configuration directory is built on the same effective home.
    EXPECT_EQ(run_in_child(desktop_env({{"DIZIZORED_HOME", "/srv/x"}}), [] { return config_dir().string(); }),
              "/srv/x/.config/Dizizored");
}

TEST(DesktopDirs, IdentityComesFromIdsCompletedByTheUserEntry) {
    // A SUDO_GID of 0 counts as missing: with SUDO_USER=nobody the uid stays 1000 and the gid
    // 65534 comes from the user entry, and without a user there is no identity. A desktop uid that
    // cannot be read still keeps SUDO_UID out. The user entry may then supply the uid while
    // SUDO_GID keeps supplying the gid, which gives 65534:1000.
    const EnvCase cases[] = {
        {"sudo ids", {{"SUDO_UID", "1000"}, {"SUDO_GID", " +1001 "}}, "1000:1001"},
        {"desktop ids win",
         {{"DIZIZORED_D2ADU_UID", "2000"}, {"DIZIZORED_D2ADU_GID", "3000"}, {"SUDO_UID", "1"}, {"SUDO_GID", "1"}},
         "2000:3000"},
        {"gid 0 taken from the entry", {{"SUDO_UID", "1000"}, {"SUDO_GID", "0"}, {"SUDO_USER", "nobody"}}, "1000:65534"},
        {"gid 0 without a user", {{"SUDO_UID", "1000"}, {"SUDO_GID", "0"}}, "none"},
        {"bad desktop uid is not replaced by SUDO_UID",
         {{"DIZIZORED_D2ADU_UID", "abc"}, {"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}},
         "none"},
        {"bad desktop uid completed by the user",
         {{"DIZIZORED_D2ADU_UID", "abc"}, {"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}, {"SUDO_USER", "nobody"}},
         "65534:1000"},
        {"root entry accepted", {{"SUDO_USER", "root"}}, "0:0"},
        {"desktop user before sudo user", {{"DIZIZORED_D2ADU_USER", "nobody"}, {"SUDO_USER", "root"}}, "65534:65534"},
        {"unknown desktop user does not fall back",
         {{"DIZIZORED_D2ADU_USER", "vz-no-such-user"}, {"SUDO_USER", "nobody"}},
         "none"},
        {"nothing set", {}, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_in_child(desktop_env(c.vars), [] { return text_of(desktop_identity()); }), c.expected) << c.name;
    }
}

TEST(DesktopDirs, CacheDirComesFromHomeOrTheSudoUser) {
    // HOME is trimmed here and counts unless it is blank, broken UTF-8 or /root. Then the entry
    // for SUDO_UID is tried, and after it the one for SUDO_USER: uid 99999 has none, so nobody's
    // home is used. The sign in +65534 is refused, although parse_uid_text accepts it.
    const EnvCase cases[] = {
        {"home", {{"HOME", " /home/a "}, {"SUDO_USER", "nobody"}}, "/home/a/.cache/dizizored"},
        {"root's home uses the sudo user", {{"HOME", "/root"}, {"SUDO_USER", "nobody"}}, "/nonexistent/.cache/dizizored"},
        {"blank home, sudo uid", {{"HOME", "  "}, {"SUDO_UID", "65534"}}, "/nonexistent/.cache/dizizored"},
        {"broken home, sudo uid", {{"HOME", "\xff"}, {"SUDO_UID", "65534"}}, "/nonexistent/.cache/dizizored"},
        {"unknown sudo uid, sudo user", {{"HOME", "/root"}, {"SUDO_UID", "99999"}, {"SUDO_USER", "nobody"}},
         "/nonexistent/.cache/dizizored"},
        {"sudo uid must be digits only", {{"SUDO_UID", "+65534"}}, "none"},
        {"nothing set", {}, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_in_child(desktop_env(c.vars), [] { return text_of(desktop_cache_dir()); }), c.expected) << c.name;
    }
}

TEST(DesktopDirs, RuntimeDirNeedsRootAndAnExistingUserRuntimeDir) {
    // Lives to the end of the test, because the children look for this directory on the real file
    // system.
    RunUserDir run_user;
    const std::string uid = std::to_string(run_user.uid);
    // The next uid stands for a user whose runtime directory does not exist.
    const std::string missing_uid = std::to_string(run_user.uid + 1);
    // The sudo-user rule needs a real user: nobody's runtime dir, made when absent and left in
    // place (it lives on /run, and removing it could pull it away from a concurrent run).
    ::mkdir("/run/user/65534", 0700);

    struct RuntimeCase {
        const char* name;
        // Passed on as the argument of desktop_runtime_dir, so the answer for other users needs no
        // change of the child's user.
        bool as_root;
        Vars vars;
        // The text of SUDO_UID becomes part of the path as it is written. With a leading zero it
        // is the same number but names a directory that does not exist, so the answer is none.
        std::string expected;
    } const cases[] = {
        {"not root", false, {{"SUDO_UID", uid}}, "none"},
        {"sudo uid", true, {{"SUDO_UID", uid}}, run_user.path + "/dizizored"},
        {"sudo uid text kept unchanged", true, {{"SUDO_UID", "0" + uid}}, "none"},
        {"sudo uid with sign", true, {{"SUDO_UID", "+" + uid}}, "none"},
        {"missing dir, sudo user", true, {{"SUDO_UID", missing_uid}, {"SUDO_USER", "nobody"}},
         "/run/user/65534/dizizored"},
        {"missing dir, unknown user", true, {{"SUDO_UID", missing_uid}, {"SUDO_USER", "vz-no-such-user"}}, "none"},
        {"nothing set", true, {}, "none"},
    };
    for (const auto& c : cases) {
        bool as_root = c.as_root;
        EXPECT_EQ(run_in_child(desktop_env(c.vars), [as_root] { return text_of(desktop_runtime_dir(as_root)); }),
                  c.expected)
            << c.name;
    }
}

// ---- Hand-over ----

TEST(DesktopHandOver, GivesPathsBelowTheHomeButNeverTheHome) {
    for (bool with_parents : {false, true}) {
        // Each round needs a tree of its own, because a hand-over changes the owners. The entries
        // below the home start out as root's, so every change comes from the call.
        DesktopTree tree;
        tree.add_dir("home/.cache");
        tree.add_dir("home/.cache/dizizored");
        std::string overlay = tree.add_file("home/.cache/dizizored/overlay");
        // The answer "done" shows that the child got past the call; the owners are then read in
        // the parent.
        ASSERT_EQ(run_in_child(tree.nobody_env(), [&] {
                      hand_path_to_desktop_user(overlay, with_parents);
                      return "done";
                  }),
                  "done");
        // With parents, the two directories between the home and the file change as well. The walk
        // stops below the home, whose group 0 would otherwise become 65534.
        const std::string parent_owner = with_parents ? "65534:65534" : "0:0";
        EXPECT_EQ(owner_of(overlay), "65534:65534") << with_parents;
        EXPECT_EQ(owner_of(tree.home + "/.cache/dizizored"), parent_owner) << with_parents;
        EXPECT_EQ(owner_of(tree.home + "/.cache"), parent_owner) << with_parents;
        EXPECT_EQ(owner_of(tree.home), "65534:0") << with_parents;
        EXPECT_EQ(owner_of(tree.dir.path()), "0:0") << with_parents;
    }
}

TEST(DesktopHandOver, GivesPathsBelowTheUserRuntimeDirWithoutParents) {
    RunUserDir run_user;
    const std::string uid = std::to_string(run_user.uid);
    const std::string dir = run_user.path + "/dizizored";
    const std::string deep = run_user.path + "/a/b";
    // Creates a and b as root, so that the parent of a deeper path can be watched too.
    fs::create_directories(deep);
    ::mkdir(dir.c_str(), 0755);
    vztest::write_file(dir + "/latency.sock", "");
    DesktopTree tree;  // a home elsewhere: /run/user/<uid> is its own base
    // The sudo ids make the identity uid:uid, which matches the owner of the runtime directory.
    auto env = desktop_env({{"DIZIZORED_HOME", tree.home}, {"SUDO_UID", uid}, {"SUDO_GID", uid}});
    ASSERT_EQ(run_in_child(env,
                           [&] {
                               hand_path_to_desktop_user(dir, true);
                               hand_path_to_desktop_user(dir + "/latency.sock", false);
                               // Parents are asked for here, yet a stays with root: below the
                               // runtime directory only the named path changes owner.
                               hand_path_to_desktop_user(deep, true);
                               // The runtime directory itself is treated like the home and keeps
                               // its group 0.
                               hand_path_to_desktop_user(run_user.path, true);
                               return "done";
                           }),
              "done");
    const std::string user = uid + ":" + uid;
    EXPECT_EQ(owner_of(dir), user);
    EXPECT_EQ(owner_of(dir + "/latency.sock"), user);
    EXPECT_EQ(owner_of(deep), user);
    EXPECT_EQ(owner_of(run_user.path + "/a"), "0:0");
    EXPECT_EQ(owner_of(run_user.path), uid + ":0");
}

// Each attack must leave every owner in the tree, /tmp and / as it was.
TEST(DesktopHandOver, RefusesPathsThatCouldReachRootsFiles) {
    struct Attack {
        const char* name;
        // Builds the tree; gives the path to hand over and the environment.
        std::function<std::pair<std::string, EnvChanges>(DesktopTree&)> prepare;
        // Without parents where a faulty hand-over would reach /tmp itself.
        bool with_parents = true;
    } const attacks[] = {
        {"a directory below the home links outside",
         [](DesktopTree& t) {
             // Seen as text, the path lies below the home, but following .cache would lead to
             // root's file in outside.
             t.add_dir("outside");
             t.add_dir("outside/dizizored");
             t.add_file("outside/dizizored/overlay");
             t.add_link("home/.cache", t.dir.file("outside"));
             return std::pair{t.home + "/.cache/dizizored/overlay", t.nobody_env()};
         }},
        {"the final component links outside",
         [](DesktopTree& t) {
             // Here the directories are real and only the last name is a link, so changing the
             // owner through it would give away secret.
             t.add_file("secret");
             t.add_dir("home/.cache");
             t.add_link("home/.cache/overlay", t.dir.file("secret"));
             return std::pair{t.home + "/.cache/overlay", t.nobody_env()};
         }},
        {"the final file is a hard link to a file outside",
         [](DesktopTree& t) {
             // A hard link is another name for the same file, so refusing symbolic links does not
             // catch it. The file does have a link count of 2.
             std::string secret = t.add_file("secret");
             ::link(secret.c_str(), (t.home + "/overlay").c_str());
             return std::pair{t.home + "/overlay", t.nobody_env()};
         }},
        {"dot-dot walks out of the home",
         [](DesktopTree& t) {
             // The path begins with the text of the home, so comparing beginnings alone would
             // accept it.
             t.add_dir("outside");
             t.add_file("outside/overlay");
             return std::pair{t.home + "/../outside/overlay", t.nobody_env()};
         }},
        {"the home is /",
         [](DesktopTree& t) {
             // The identity is 0:65534, so / belongs to the user and its owner gives no reason to
             // refuse. A hand-over would still show, as a group of 65534.
             t.add_dir("outside");
             t.add_file("outside/overlay");
             auto env = desktop_env(
                 {{"DIZIZORED_HOME", "/"}, {"DIZIZORED_D2ADU_USER", "root"}, {"DIZIZORED_D2ADU_GID", "65534"}});
             return std::pair{t.dir.file("outside/overlay"), env};
         },
         false},
        {"the home is /tmp",
         [](DesktopTree& t) {
             t.add_dir("outside");
             t.add_file("outside/overlay");
             return std::pair{t.dir.file("outside/overlay"), t.nobody_env({{"DIZIZORED_HOME", "/tmp"}})};
         }},
        {"the home is not the user's",
         [](DesktopTree& t) {
             // The path is plain and lies below the home that is set. What is wrong is that this
             // home belongs to root while the ids name nobody.
             t.add_dir("roothome");
             t.add_dir("roothome/.cache");
             t.add_file("roothome/.cache/overlay");
             return std::pair{t.dir.file("roothome/.cache/overlay"),
                              t.nobody_env({{"DIZIZORED_HOME", t.dir.file("roothome")}})};
         }},
        {"the home itself", [](DesktopTree& t) { return std::pair{t.home, t.nobody_env()}; }},
        {"a path outside the home",
         [](DesktopTree& t) {
             t.add_dir("outside");
             t.add_file("outside/overlay");
             return std::pair{t.dir.file("outside/overlay"), t.nobody_env()};
         }},
        {"a relative path",
         [](DesktopTree& t) {
             // Home and path are both relative and agree with each other, and the child enters the
             // tree first, so the file could really be found.
             t.add_file("home/overlay");
             return std::pair{std::string("home/overlay"), t.nobody_env({{"DIZIZORED_HOME", "home"}})};
         }},
    };
    for (const auto& attack : attacks) {
        DesktopTree tree;
        auto [path, env] = attack.prepare(tree);
        // Taken after the tree is built and before the child runs. Comparing whole maps also shows
        // entries that were added or removed.
        auto before = owners_around(tree.dir.path());
        // An ordinary variable can be captured by the lambda below in any standard, a structured
        // binding only from C++20 on.
        std::string target = path;
        std::string cwd = tree.dir.path();
        bool with_parents = attack.with_parents;
        std::string result = run_in_child(env, [&] {
            // Only the relative path depends on this. The parent keeps its own working directory,
            // and a failure shows because the answer is then not "done".
            if (::chdir(cwd.c_str()) != 0) return "cannot enter the tree";
            hand_path_to_desktop_user(target, with_parents);
            return "done";
        });
        EXPECT_EQ(result, "done") << attack.name;
        EXPECT_EQ(owners_around(tree.dir.path()), before) << attack.name;
    }
}

// The name is swapped back and forth between a file of the home and a hard link to a file of
// root's while the hand-over runs again and again: the file that was checked is the one handed
// over, so root's file never changes owner however the swaps fall.
TEST(DesktopHandOver, AFileSwappedAfterTheCheckIsNeverHandedOver) {
    DesktopTree tree;
    const std::string secret = tree.add_file("secret");
    const std::string overlay = tree.add_file("home/overlay");
    const std::string staged = tree.home + "/staged";
    // A second name for root's file, placed beside overlay, so that the two names can be exchanged
    // within one directory.
    ASSERT_EQ(::link(secret.c_str(), staged.c_str()), 0);
    std::string result = run_in_child(tree.nobody_env(), [&] {
        std::atomic<bool> stop{false};
        // The thread is started inside the child, since fork carries over only the thread that
        // calls it.
        std::thread swapper([&] {
            // RENAME_EXCHANGE swaps both names in one step, so overlay exists at every moment and
            // is either the file of the home or root's.
            while (!stop.load()) {
                (void)::renameat2(AT_FDCWD, overlay.c_str(), AT_FDCWD, staged.c_str(), RENAME_EXCHANGE);
            }
        });
        for (int round = 0; round < 20000; ++round) hand_path_to_desktop_user(overlay, false);
        // Must come before join, which would otherwise wait for a loop that does not end.
        stop.store(true);
        swapper.join();
        return "done";
    });
    EXPECT_EQ(result, "done");
    // Asked through the name outside the home, which belongs to root's file wherever the last swap
    // left the other two.
    EXPECT_EQ(owner_of(secret), "0:0");
}

// ---- Safe directories ----

std::string inode_of(int fd) {
    // Device and inode together identify a file, so an open descriptor can be compared with a
    // path.
    struct stat info{};
    if (::fstat(fd, &info) != 0) return "bad";
    return std::to_string(info.st_dev) + "/" + std::to_string(info.st_ino);
}

std::string inode_of(const std::string& path) {
    struct stat info{};
    // stat follows links, unlike owner_of. Its failure word differs from the one for descriptors,
    // so two failures cannot pass for a match.
    if (::stat(path.c_str(), &info) != 0) return "missing";
    return std::to_string(info.st_dev) + "/" + std::to_string(info.st_ino);
}

TEST(SafeDirs, OpenDirNofollowWalksWithoutFollowingLinks) {
    DesktopTree tree;
    tree.add_dir("a");
    std::string b = tree.add_dir("a/b");
    tree.add_file("a/file");
    tree.add_link("link", tree.dir.file("a"));
    const std::string root = tree.dir.path();
    // The second text is either the identity of the directory that must be opened or the failure.
    // Doubled slashes, a dot inside the path and a slash at the end make no difference, while a
    // leading dot and any dot-dot are refused. A link is refused in the middle of the path as well
    // as at its end.
    const std::pair<std::string, std::string> cases[] = {
        {root + "/a/b", inode_of(b)},
        {root + "//a/./b/", inode_of(b)},
        {root.substr(1) + "/a/b", inode_of(b)},  // relative paths are walked from "/"
        {"/", inode_of("/")},
        {root + "/link/b", "Not a directory (os error 20)"},
        {root + "/link", "Not a directory (os error 20)"},
        {root + "/a/file", "Not a directory (os error 20)"},
        {root + "/missing", "No such file or directory (os error 2)"},
        {root + "/a/../a/b", "path component is not a plain name: .."},
        {"./a", "path component is not a plain name: ."},
        {root + std::string("/a\0b", 4), "path component contains NUL"},
    };
    for (const auto& [path, expected] : cases) {
        auto opened = open_dir_nofollow(path);
        EXPECT_EQ(opened ? inode_of(opened->get()) : opened.error(), expected) << path;
        if (opened) {
            // The descriptor must close on exec, or a program started later would inherit the open
            // directory.
            EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    // The descriptor -1 makes the inspection itself fail, and the third argument gives the name
    // used in the message.
    EXPECT_EQ(text_of(check_dir_owner(-1, 0, ".config directory")),
              "cannot inspect .config directory: Bad file descriptor (os error 9)");
    // The descriptor is invalid here too, yet the answer is about the name, so the name is checked
    // before the descriptor is used.
    EXPECT_EQ(open_dir_component(-1, std::string("a\0b", 3)).error(), "directory name contains NUL");
}

TEST(SafeDirs, ConfigDirIsOpenedOnlyWhenEveryLevelBelongsToTheUser) {
    struct ConfigCase {
        const char* name;
        // The home is returned because some cases pass another path than the home of the tree.
        std::function<std::string(DesktopTree&)> prepare;  // gives the home to pass
        std::string expected;  // "config dir", "none" or the failure ({home} is the home passed)
    } const cases[] = {
        {"complete", [](DesktopTree& t) { t.add_config_dir(); return t.home; }, "config dir"},
        {"home reached through a link",
         [](DesktopTree& t) {
             // A link may lead to the home itself. Links are refused from .config downwards.
             t.add_config_dir();
             t.add_link("home-link", t.home);
             return t.dir.file("home-link");
         },
         "config dir"},
        {"no .config", [](DesktopTree& t) { return t.home; }, "none"},
        {"no Dizizored",
         [](DesktopTree& t) {
             t.add_dir("home/.config", kNobodyUid, kNobodyUid);
             return t.home;
         },
         "none"},
        {".config is a link",
         [](DesktopTree& t) {
             // Everything behind the link belongs to nobody, so the link is the one reason to
             // refuse.
             t.add_dir("elsewhere", kNobodyUid, kNobodyUid);
             t.add_dir("elsewhere/Dizizored", kNobodyUid, kNobodyUid);
             t.add_link("home/.config", t.dir.file("elsewhere"));
             return t.home;
         },
         "refusing unsafe .config directory: Not a directory (os error 20)"},
        {".config is a file",
         [](DesktopTree& t) {
             t.add_file("home/.config", "", kNobodyUid, kNobodyUid);
             return t.home;
         },
         "refusing unsafe .config directory: Not a directory (os error 20)"},
        {"Dizizored is a link",
         [](DesktopTree& t) {
             t.add_dir("elsewhere", kNobodyUid, kNobodyUid);
             t.add_dir("home/.config", kNobodyUid, kNobodyUid);
             t.add_link("home/.config/Dizizored", t.dir.file("elsewhere"));
             return t.home;
         },
         "refusing unsafe Dizizored config directory: Not a directory (os error 20)"},
        {"Dizizored owned by root",
         [](DesktopTree& t) {
             // The outer level is in order, so the check has to look at the owner of the inner
             // directory too.
             t.add_dir("home/.config", kNobodyUid, kNobodyUid);
             t.add_dir("home/.config/Dizizored");
             return t.home;
         },
         "refusing unsafe Dizizored config directory: expected uid 65534, found uid 0"},
        {".config owned by root",
         [](DesktopTree& t) {
             // The inner directory belongs to nobody, but it lies in one that does not, and the
             // outer level is reported first.
             t.add_dir("home/.config");
             t.add_dir("home/.config/Dizizored", kNobodyUid, kNobodyUid);
             return t.home;
         },
         "refusing unsafe .config directory: expected uid 65534, found uid 0"},
        {"home owned by root",
         [](DesktopTree& t) {
             ::chown(t.home.c_str(), 0, 0);
             // The levels below are complete, so only the owner of the home can be the reason.
             t.add_config_dir();
             return t.home;
         },
         "refusing unsafe desktop home: expected uid 65534, found uid 0"},
        {"home missing", [](DesktopTree& t) { return t.dir.file("gone"); },
         "cannot resolve desktop home {home}: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        DesktopTree tree;
        std::string home = c.prepare(tree);
        // There are three outcomes: a failure, a success without a directory because a level does
        // not exist, and a success with an open descriptor.
        auto opened = open_config_dir_safely(home, kNobodyUid);
        std::string got;
        if (!opened) {
            got = opened.error();
        } else if (!*opened) {
            got = "none";
        } else {
            // Compared with the directory in the real home, not below the path that was passed, so
            // the linked home has to end at the same inode.
            got = inode_of(opened->value().get()) == inode_of(tree.home + "/.config/Dizizored") ? "config dir"
                                                                                                : "another dir";
        }
        std::string expected = c.expected;
        // The home lies in a temporary tree and is known only now, so it replaces the six
        // characters of {home} in the message.
        if (auto at = expected.find("{home}"); at != std::string::npos) expected.replace(at, 6, home);
        EXPECT_EQ(got, expected) << c.name;
    }
}

// ---- Stop markers ----

std::string mode_of(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    // The mask drops the file type and keeps the permission, set-id and sticky bits. Four octal
    // digits and the final NUL fit the eight bytes.
    std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
    return text;
}

TEST(StopMarkers, RootInstallsWholeMarkersOwnedByTheUser) {
    DesktopTree tree;
    std::string config = tree.add_config_dir();
    // A temporary file left by an earlier installation must neither stop this one nor remain
    // afterwards.
    tree.add_file("home/.config/Dizizored/.stop.tmp", "stale", 0, 0);
    // An older marker is there already, so the installation has to replace its content.
    tree.add_file("home/.config/Dizizored/stop", "old", kNobodyUid, kNobodyUid);
    std::string result = run_in_child(tree.nobody_env(), [] {
        // The directory part is ignored as root: the marker goes to the checked config dir.
        return text_of(install_stop_marker("/vz-nowhere/stop", "new\n"));
    });
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(vztest::read_file(config + "/stop"), "new\n");
    EXPECT_EQ(owner_of(config + "/stop"), "65534:65534");
    EXPECT_EQ(mode_of(config + "/stop"), "0600");
    EXPECT_EQ(owner_of(config + "/.stop.tmp"), "missing");
    EXPECT_FALSE(fs::exists("/vz-nowhere"));

    result = run_in_child(tree.nobody_env(), [] {
        // The second removal finds no marker and still answers ok, so a removal can be repeated.
        return text_of(remove_stop_marker("/vz-nowhere/stop")) + " " + text_of(remove_stop_marker("/vz-nowhere/stop"));
    });
    EXPECT_EQ(result, "ok ok");
    EXPECT_EQ(owner_of(config + "/stop"), "missing");
}

TEST(StopMarkers, RootRefusesOrSkipsWithoutASafeConfigDir) {
    struct MarkerCase {
        const char* name;
        // Returns the environment and not just a path, because the missing identity is one of the
        // cases.
        std::function<EnvChanges(DesktopTree&)> prepare;
        std::string marker;
        std::string expected;  // "<install result> | <remove result>"
    } const cases[] = {
        {"no desktop identity", [](DesktopTree& t) { return desktop_env({{"DIZIZORED_HOME", t.home}}); }, "/x/stop",
         "desktop user identity is unavailable | desktop user identity is unavailable"},
        {"no config dir: nothing is created", [](DesktopTree& t) { return t.nobody_env(); }, "/x/stop", "ok | ok"},
        {"config dir is a link",
         [](DesktopTree& t) {
             // The target belongs to nobody, so both calls refuse because of the link and not
             // because of an owner.
             t.add_dir("elsewhere", kNobodyUid, kNobodyUid);
             t.add_dir("home/.config", kNobodyUid, kNobodyUid);
             t.add_link("home/.config/Dizizored", t.dir.file("elsewhere"));
             return t.nobody_env();
         },
         "/x/stop",
         "refusing unsafe Dizizored config directory: Not a directory (os error 20) | "
         "refusing unsafe Dizizored config directory: Not a directory (os error 20)"},
        {"no file name",
         [](DesktopTree& t) {
             t.add_config_dir();
             return t.nobody_env();
         },
         "/", "ok | marker path has no file name"},
        {"NUL in the name",
         [](DesktopTree& t) {
             t.add_config_dir();
             return t.nobody_env();
         },
         std::string("/x/st\0op", 8), "marker name contains NUL | marker name contains NUL"},
    };
    for (const auto& c : cases) {
        DesktopTree tree;
        EnvChanges env = c.prepare(tree);
        // An answer of ok can also mean that there was nothing to do. The comparison of owners
        // shows that no missing directory was created.
        auto before = owners_around(tree.dir.path());
        fs::path marker = c.marker;
        std::string got = run_in_child(env, [&] {
            return text_of(install_stop_marker(marker, "stop")) + " | " + text_of(remove_stop_marker(marker));
        });
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(owners_around(tree.dir.path()), before) << c.name << ": a file was created or changed";
    }
}

TEST(StopMarkers, UserWritesAndRemovesThePathDirectly) {
    DesktopTree tree;
    // Belongs to nobody, so the child can create entries here, while the tree around it belongs to
    // root.
    std::string user_dir = tree.add_dir("userdir", kNobodyUid, kNobodyUid);
    // Neither a nor b exists yet, so the first installation has to create them.
    std::string marker = user_dir + "/a/b/stop";
    std::string root_file = tree.add_file("rootfile", "keep");
    std::string got = run_in_child(
        desktop_env({}),
        [&] {
            // The elements of a braced list are evaluated from left to right, so the steps run in
            // the order written. The second marker is shorter than the first: writing over "one"
            // without cutting it off would read back as "2ne". Removing root's file is denied
            // because nobody may not write in the directory that holds it.
            std::vector<std::string> steps{
                text_of(install_stop_marker(marker, "one")),
                text_of(install_stop_marker(marker, "2")),
                vztest::read_file(marker),
                text_of(remove_stop_marker(marker)),
                text_of(remove_stop_marker(marker)),
                text_of(remove_stop_marker(root_file)),
                text_of(install_stop_marker(tree.dir.file("denied/stop"), "x")),
            };
            // One line for each step, so the comparison below shows which step answered
            // differently.
            std::string joined;
            for (const auto& step : steps) joined += step + "\n";
            return joined;
        },
        vztest::ChildUser{kNobodyUid, kNobodyUid});
    EXPECT_EQ(got,
              "ok\nok\n2\nok\nok\nPermission denied (os error 13)\nNo such file or directory (os error 2)\n");
    // Removing the marker leaves the directories that were created for it.
    EXPECT_TRUE(fs::is_directory(user_dir + "/a/b"));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(vztest::read_file(root_file), "keep");
}

}  // namespace
