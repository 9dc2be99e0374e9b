// The window's command line: Qt takes its own options; anything else, a
// picture's name or --help included, is answered with one line on the
// standard error stream, and the window opens as it always does.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string notice =
    "quor: the window opens no file named on its command line: open pictures with Ctrl+O or by dropping them on "
    "the window\n";

struct Started {
    bool running = false;  // still running when it was stopped: the window was open
    std::string err;
};

// Starts the window program with `args` (on the platform the tests run
// on), reads its standard error stream until `until` shows in it or the
// time is up, then ends it.
Started start_window(const std::vector<std::string>& args, const std::string& until, std::chrono::seconds patience) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
    std::vector<std::string> words{QUOR_WINDOW_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    Started started;
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return started;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline && (until.empty() || started.err.find(until) == std::string::npos)) {
        pollfd p{pipe_ends[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n <= 0) break;
        started.err.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    started.running = ::waitpid(pid, &status, WNOHANG) == 0;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    ::close(pipe_ends[0]);
    return started;
}

TEST(WindowCommandLine, AnyArgumentIsAnsweredInOneLineAndTheWindowOpens) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"m31.fits"}, {"--help"}, {"--version"}, {"-h", "two.png", "three.tif"}}) {
        SCOPED_TRACE(args.front());
        const Started started = start_window(args, notice, std::chrono::seconds(60));
        EXPECT_TRUE(started.running) << started.err;
        std::size_t lines = 0;
        for (std::size_t at = started.err.find(notice); at != std::string::npos; at = started.err.find(notice, at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << started.err;
    }
}

TEST(WindowCommandLine, QtsOwnOptionsAreQts) {
    // Qt's offscreen platform says this once the window is shown, which is
    // after the command line has been answered.
    const Started started =
        start_window({"-platform", "offscreen"}, "does not support propagateSizeHints", std::chrono::seconds(60));
    EXPECT_TRUE(started.running) << started.err;
    EXPECT_EQ(started.err.find("quor:"), std::string::npos) << started.err;
}

// Started with stderr closed (quor 2>&-), the window makes descriptor 2
// /dev/null before anything opens a file: otherwise the next file it opens
// gets that number, and whatever is written to stderr lands in that file (a
// picture being saved).
TEST(WindowCommandLine, AClosedStderrIsNullNotTheNextFile) {
#ifdef QUOR_WINDOW_EMULATED
    GTEST_SKIP() << "in the emulator, the descriptors and the mappings looked at are the emulator's";
#endif
    std::vector<std::string> words{QUOR_WINDOW_BINARY, "-platform", "offscreen"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Once the platform's plugin is loaded (the program is well into its
    // start, past the loader's own transient opens), what descriptor 2 is.
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        std::ifstream maps(proc + "/maps");
        for (std::string line; !started && std::getline(maps, line);) started = line.find("libqoffscreen") != std::string::npos;
        if (!started) ::usleep(10000);
    }
    std::string target;
    char buffer[4096];
    const ssize_t n = ::readlink((proc + "/fd/2").c_str(), buffer, sizeof buffer);
    if (n > 0) target.assign(buffer, static_cast<std::size_t>(n));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(started) << "the window did not start";
    EXPECT_EQ(target, "/dev/null");
}

}  // namespace
