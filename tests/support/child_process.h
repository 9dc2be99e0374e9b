#pragma once

// Running a program the way the faults of a user's machine would meet it:
// under a lowered file-size or address-space limit, in a working folder that
// has been removed, on a file system that cannot create unnamed files, or
// under strace, which can deliver a signal at one chosen system call. Every
// condition is set in the child between fork and exec, so the product needs
// no hook of its own for any of them.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/file_helpers.h"

extern char** environ;

namespace quor::test {

struct ChildOptions {
    std::vector<std::string> args;                    // args[0] is the program's path
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    bool stderr_to_closed_pipe = false;               // stderr a pipe whose reader has gone, instead
    bool stderr_closed = false;                       // no stderr at all (2>&-), instead
    int stderr_fd = -1;                               // stderr this descriptor (a terminal's), instead
    std::optional<std::string> stdin_text;            // stdin a pipe that gives this text, else /dev/null
    std::optional<rlim_t> file_size_limit;            // RLIMIT_FSIZE, bytes
    std::optional<rlim_t> address_space_limit;        // RLIMIT_AS, bytes
    std::optional<rlim_t> open_files_limit;           // RLIMIT_NOFILE
    std::optional<rlim_t> process_limit;              // RLIMIT_NPROC: processes and threads of the user
    std::string working_folder;                       // empty: the test's own
    bool remove_working_folder = false;               // rmdir it once the child is inside
    bool refuse_unnamed_files = false;                // open(O_TMPFILE) fails with EOPNOTSUPP
    std::vector<std::string> environment;             // "NAME=value", replacing the test's own
};

struct ChildResult {
    bool exited = false;   // false: ended by a signal
    int status = -1;       // exit status, or the signal's number
    long max_rss_kib = 0;  // the child's peak resident size
    std::string out;
    std::string err;
};

// What the file system of a network share or a FAT stick answers to O_TMPFILE,
// made real for one process by a seccomp filter on the flag bit.
inline bool install_unnamed_file_refusal() {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // O_TMPFILE includes O_DIRECTORY; its own bit is the rest.
    constexpr unsigned tmpfile_bit = static_cast<unsigned>(O_TMPFILE & ~O_DIRECTORY);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr unsigned low_word = 0;
#else
    constexpr unsigned low_word = 4;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + low_word),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Starts the child; everything it needs is prepared before the fork, since a
// forked copy of a threaded test may only make system calls.
inline pid_t start_child(const ChildOptions& options) {
    std::vector<std::string> args = options.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = options.environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& v : options.environment) replaced = replaced || v.rfind(name, 0) == 0;
        if (!replaced) variables.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    int closed_pipe[2] = {-1, -1};
    if (options.stderr_to_closed_pipe) {
        if (::pipe2(closed_pipe, O_CLOEXEC) != 0) return -1;
        ::close(closed_pipe[0]);  // nobody will read
    }
    int input_pipe[2] = {-1, -1};
    if (options.stdin_text && ::pipe2(input_pipe, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (closed_pipe[1] >= 0) ::close(closed_pipe[1]);
        if (input_pipe[0] >= 0) {
            ::close(input_pipe[0]);
            // The child reads it all, or exits: a write never waits for good.
            const ::sighandler_t previous = std::signal(SIGPIPE, SIG_IGN);
            const std::string& text = *options.stdin_text;
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(input_pipe[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(input_pipe[1]);
            std::signal(SIGPIPE, previous);
        }
        return pid;
    }
    const int in = input_pipe[0] >= 0 ? input_pipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(120);

    const int out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = options.stderr_to_closed_pipe ? closed_pipe[1]
                    : options.stderr_closed       ? ::dup(out)
                    : options.stderr_fd >= 0      ? options.stderr_fd
                                                  : ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(121);
    if (options.stderr_closed) {
        ::close(2);
        ::close(err);
        ::close(out);
    }
    if (options.file_size_limit) {
        const rlimit limit{*options.file_size_limit, *options.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(122);
    }
    if (options.address_space_limit) {
        const rlimit limit{*options.address_space_limit, *options.address_space_limit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(123);
    }
    if (options.open_files_limit) {
        const rlimit limit{*options.open_files_limit, *options.open_files_limit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(123);
    }
    if (options.process_limit) {
        const rlimit limit{*options.process_limit, *options.process_limit};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(123);
    }
    if (!options.working_folder.empty()) {
        if (::chdir(options.working_folder.c_str()) != 0) ::_exit(124);
        if (options.remove_working_folder && ::rmdir(options.working_folder.c_str()) != 0) ::_exit(125);
    }
    if (options.refuse_unnamed_files && !install_unnamed_file_refusal()) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

inline ChildResult finish_child(pid_t pid, const ChildOptions& options) {
    ChildResult result;
    if (pid < 0) return result;
    int status = 0;
    rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return result;
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    result.max_rss_kib = usage.ru_maxrss;
    if (options.stdout_path != "/dev/null") result.out = read_bytes(options.stdout_path);
    if (options.stderr_path != "/dev/null") result.err = read_bytes(options.stderr_path);
    return result;
}

inline ChildResult run_child(const ChildOptions& options) { return finish_child(start_child(options), options); }

// LeakSanitizer cannot work in a traced process and ends it with an error
// of its own; a sanitizer build's child under strace goes without it.
inline std::string without_leak_checks() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0";
}

// strace's fault injection needs ptrace, which some containers forbid.
inline bool strace_can_trace() {
    ChildOptions probe;
    probe.args = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=none", "/bin/true"};
    if (!std::filesystem::exists(probe.args[0])) return false;
    const ChildResult result = run_child(probe);
    return result.exited && result.status == 0;
}

}  // namespace quor::test
