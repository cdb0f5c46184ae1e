// delete_auto_uv_profiles on a real tree: every check, links at every level, duplicates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/in_child.hpp"
#include "worker/delete.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// home/.config/Dizizored/auto-uv-profiles ("D" in the cases) with profiles and traps; the
// layout switch puts a link or a file in place of one level of the directory path.
enum class Layout {
    // home_link and no_home change only the home path that make_tree returns. The other layouts,
    // apart from plain, alter the real tree after it has been filled.
    plain, home_link, config_link, product_link, profiles_link, no_profiles, no_home, config_file, profiles_file
};

// Builds the full tree first, then applies the layout, and returns the path to use as
// DIZIZORED_HOME.
std::string make_tree(const std::string& root, Layout layout) {
    const std::string real_home = root + "/real-home";
    const std::string d = real_home + "/.config/Dizizored/auto-uv-profiles";
    fs::create_directories(d + "/sub");
    // A directory with a profile's name, which passes the check of the name and must be caught by
    // the check for a regular file. The FIFO below plays the same part.
    fs::create_directories(d + "/dir.json");
    // B.JSON counts as a profile because the extension is matched in any letter case. ".json" has
    // no name before the extension and, like a.json.bak and noext, must be refused.
    for (const char* name : {"a.json", "B.JSON", ".json", "a.json.bak", "noext", "sub/c.json"}) {
        vztest::write_file(d + "/" + name, "{}");
    }
    // Lies one level above the profiles directory, where both D/../outside.json and the link
    // link-out.json lead.
    vztest::write_file(real_home + "/.config/Dizizored/outside.json", "{}");
    ::mkfifo((d + "/fifo.json").c_str(), 0600);
    fs::create_symlink(d + "/a.json", d + "/link-in.json");
    // A relative link target is resolved from the directory that holds the link, so this one means
    // D/../outside.json.
    fs::create_symlink("../outside.json", d + "/link-out.json");
    fs::create_directory_symlink(real_home, root + "/home-link");

    // The old path keeps working after the move, but now passes through a link. The files can
    // therefore still be found, and a refusal must come from noticing the link.
    auto move_behind_link = [&](const std::string& path) {
        fs::rename(path, path + ".real");
        fs::create_directory_symlink(path + ".real", path);
    };
    switch (layout) {
        case Layout::plain: break;
        // A home that is itself a link is accepted and the profile is deleted. Links at the levels
        // below the home are refused.
        case Layout::home_link: return root + "/home-link";
        case Layout::config_link: move_behind_link(real_home + "/.config"); break;
        case Layout::product_link: move_behind_link(real_home + "/.config/Dizizored"); break;
        case Layout::profiles_link: move_behind_link(d); break;
        case Layout::no_profiles: fs::remove_all(d); break;
        case Layout::no_home: return root + "/missing-home";
        case Layout::config_file:
            // With a file in place of .config the path to the profiles directory cannot be walked,
            // so resolving it fails with ENOTDIR.
            fs::remove_all(real_home + "/.config");
            vztest::write_file(real_home + "/.config", "");
            break;
        case Layout::profiles_file:
            // Here the last level is a file, so the path still resolves and the failure comes only
            // when it is opened as a directory. That is why this case expects "cannot open" where
            // the one above expects "cannot resolve".
            fs::remove_all(d);
            vztest::write_file(d, "");
            break;
    }
    return real_home;
}

TEST(DeleteProfiles, ChecksEveryPathBeforeRemovingAny) {
    struct Case {
        Layout layout;
        std::string paths;     // JSON; "D" stands for the profiles directory
        std::string expected;  // the answer, or "error: ..."
        // Which of a.json and B.JSON must have been removed. An empty list also demands that a
        // refused request removed neither.
        std::vector<std::string> gone;
    };
    const std::string enoent = "No such file or directory (os error 2)";
    const std::string enotdir = "Not a directory (os error 20)";
    // The empty list succeeds even without a home, so it is answered before the home is resolved.
    // In the list with D/a.json and profiles/a.json the first path is valid, yet a.json must
    // survive because the second is refused. In the duplicate case the link, the double slash and
    // sub/.. all lead to a.json, so four paths give two deletions, in the order of their first
    // mention. The NUL byte is built as a separate string because a plain literal would end there.
    const Case cases[] = {
        {Layout::plain, "null", "error: profile paths must be a JSON string list", {}},
        {Layout::plain, R"("D/a.json")", "error: profile paths must be a JSON string list", {}},
        {Layout::plain, R"(["D/a.json", 1])", "error: profile paths must be a JSON string list", {}},
        {Layout::no_home, "[]", R"({"deleted":[]})", {}},
        {Layout::plain, R"(["D/a.json", "profiles/a.json"])", "error: profile path must be absolute: profiles/a.json", {}},
        {Layout::plain, R"([""])", "error: profile path must be absolute: ", {}},
        {Layout::plain, R"(["D/a\u0000.json"])",
         "error: profile path must not contain a NUL byte: D/a" + std::string(1, '\0') + ".json", {}},
        {Layout::plain, R"(["D/sub/c.json"])",
         "error: refusing to delete a path outside the Auto-UV profiles directory: D/sub/c.json", {}},
        {Layout::plain, R"(["D/../outside.json"])",
         "error: refusing to delete a path outside the Auto-UV profiles directory: D/../outside.json", {}},
        {Layout::plain, R"(["D/link-out.json"])",
         "error: refusing to delete a path outside the Auto-UV profiles directory: D/link-out.json", {}},
        {Layout::plain, R"(["D/.json"])", "error: refusing to delete a non-profile file: D/.json", {}},
        {Layout::plain, R"(["D/a.json.bak"])", "error: refusing to delete a non-profile file: D/a.json.bak", {}},
        {Layout::plain, R"(["D/noext"])", "error: refusing to delete a non-profile file: D/noext", {}},
        {Layout::plain, R"(["D/missing.json"])", "error: cannot resolve profile path D/missing.json: " + enoent, {}},
        {Layout::plain, R"(["D/fifo.json"])", "error: profile path is not a regular file: D/fifo.json", {}},
        {Layout::plain, R"(["D/dir.json"])", "error: profile path is not a regular file: D/dir.json", {}},
        // Through a link, twice, and in another letter case: each file removed once.
        {Layout::plain, R"(["D/B.JSON", "D/link-in.json", "D//a.json", "D/sub/../a.json"])",
         R"({"deleted":["D/B.JSON","D/a.json"]})", {"B.JSON", "a.json"}},
        {Layout::home_link, R"(["D/a.json"])", R"({"deleted":["D/a.json"]})", {"a.json"}},
        {Layout::config_link, R"(["D/a.json"])",
         "error: Auto-UV profiles directory must not resolve through a symlink: D", {}},
        {Layout::product_link, R"(["D/a.json"])",
         "error: Auto-UV profiles directory must not resolve through a symlink: D", {}},
        {Layout::profiles_link, R"(["D/a.json"])",
         "error: Auto-UV profiles directory must not resolve through a symlink: D", {}},
        {Layout::no_profiles, R"(["D/a.json"])", "error: cannot resolve the Auto-UV profiles directory: " + enoent, {}},
        {Layout::config_file, R"(["D/a.json"])", "error: cannot resolve the Auto-UV profiles directory: " + enotdir, {}},
        {Layout::profiles_file, R"(["D/a.json"])", "error: cannot open the Auto-UV profiles directory: " + enotdir, {}},
        {Layout::no_home, R"(["/x.json"])", "error: cannot resolve the effective home directory: " + enoent, {}},
    };
    for (const auto& c : cases) {
        // Each case gets its own tree, because a successful request removes files that other cases
        // need.
        vztest::TempDir dir;
        std::string home = make_tree(dir.path(), c.layout);
        const std::string real_d = dir.file("real-home/.config/Dizizored/auto-uv-profiles");
        // Requests name the directory through the configured home; answers name it canonically.
        const std::string request_d = home + "/.config/Dizizored/auto-uv-profiles";
        // "D" as a whole path component: followed by "/", a quote or the end.
        auto with_d = [](std::string text, const std::string& d) {
            for (auto at = text.find('D'); at != std::string::npos; at = text.find('D', at + 1)) {
                // A "D" at the very end of the text, as in "through a symlink: D", has no next
                // character and is treated as if a slash followed.
                char next = at + 1 < text.size() ? text[at + 1] : '/';
                if (next != '/' && next != '"') continue;
                text.replace(at, 1, d);
                // Moves to the last inserted character, so the search goes on behind the new path.
                // Otherwise a "D" inside the inserted path would be looked at again.
                at += d.size() - 1;
            }
            return text;
        };
        std::string paths = with_d(c.paths, request_d);
        std::string answer = vztest::run_in_child({{{"DIZIZORED_HOME", home}}, {}}, [&] {
            Json parsed = Json::parse(paths);
            auto result = delete_auto_uv_profiles(&parsed);
            return result ? result->dump() : "error: " + result.error();
        });
        // Messages name the path as the request wrote it; the deleted list holds canonical paths.
        bool refused = c.expected.rfind("error", 0) == 0;
        // For D/link-in.json a refusal would quote the link's name, while the deleted list has
        // D/a.json. With a linked home the two prefixes differ as well: home-link in a message,
        // real-home in the list.
        std::string expected = with_d(c.expected, refused ? request_d : real_d);
        EXPECT_EQ(answer, expected) << c.paths;
        for (const char* name : {"a.json", "B.JSON"}) {
            bool removed = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
            // Some of the other layouts have already removed the whole tree, so a missing file
            // there would not show that the request deleted it.
            if (c.layout == Layout::plain || c.layout == Layout::home_link) {
                EXPECT_EQ(fs::exists(real_d + "/" + name), !removed) << c.paths << " " << name;
            }
        }
    }
    // A null pointer gets the same answer as the JSON null in the first case.
    EXPECT_EQ(delete_auto_uv_profiles(nullptr).error(), "profile paths must be a JSON string list");
}

// The daemon is root, the client is not: whether a file exists in a directory only root may
// read must not change the answer, whichever way the request names it.
TEST(DeleteProfiles, AFileOutsideAnswersTheSameWhetherItExistsOrNot) {
    // Root passes the permission checks of the 0700 directory, so the code under test can tell
    // whether the file exists. That difference must not reach the answer, and it would not arise
    // in the same way for another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for the daemon";
    vztest::TempDir dir;
    const std::string home = make_tree(dir.path(), Layout::plain);
    const std::string d = home + "/.config/Dizizored/auto-uv-profiles";
    const std::string secret = dir.file("root-only");
    fs::create_directory(secret);
    ::chmod(secret.c_str(), 0700);
    const std::string target = secret + "/x.json";
    // The links reach the same file by an absolute target, by a relative one and through a second
    // link; the last one makes a directory in the middle of the path the link. All of them may
    // dangle, since a link can be created without its target.
    fs::create_symlink(target, d + "/to-secret.json");
    // The four steps up lead from auto-uv-profiles past Dizizored, .config and real-home to the
    // root of the tree, where root-only lies.
    fs::create_symlink("../../../../root-only/x.json", d + "/up-to-secret.json");
    fs::create_symlink("to-secret.json", d + "/chain.json");
    fs::create_symlink(secret + "/sub", d + "/to-secret-dir.json");

    const std::string outside = "refusing to delete a path outside the Auto-UV profiles directory: ";
    // Each expected answer quotes the path as it was requested and not the place it leads to, so a
    // link's target is not revealed either.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {target, outside + target},
        {d + "/../../../../root-only/x.json", outside + d + "/../../../../root-only/x.json"},
        {d + "/to-secret.json", outside + d + "/to-secret.json"},
        {d + "/up-to-secret.json", outside + d + "/up-to-secret.json"},
        {d + "/chain.json", outside + d + "/chain.json"},
        {d + "/to-secret-dir.json/x.json", outside + d + "/to-secret-dir.json/x.json"},
    };
    // The order matters: the first pass creates the files and the second removes them again, which
    // leaves the links dangling. Both passes compare with the same texts, so an answer such as "No
    // such file or directory" in the second would fail.
    for (bool exists : {true, false}) {
        if (exists) {
            fs::create_directory(secret + "/sub");
            vztest::write_file(target, "{}");
            vztest::write_file(secret + "/sub/x.json", "{}");
        } else {
            fs::remove_all(secret + "/sub");
            fs::remove(target);
        }
        for (const auto& c : cases) {
            std::string answer = vztest::run_in_child({{{"DIZIZORED_HOME", home}}, {}}, [&] {
                Json paths = Json::array({c.path});
                auto result = delete_auto_uv_profiles(&paths);
                return result ? result->dump() : result.error();
            });
            EXPECT_EQ(answer, c.expected) << c.path << (exists ? " (exists)" : " (missing)");
        }
        // The refused requests must not have touched the file: it is still there after the first
        // pass and still missing after the second.
        EXPECT_EQ(fs::exists(target), exists);
    }
}

}  // namespace
