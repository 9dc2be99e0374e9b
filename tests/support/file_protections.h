#pragma once

// What protects a file, as the system's own tools report it (stat, getfacl,
// getfattr), so that a replace can be compared before and after without
// trusting the code under test to read it. Also running those tools to set
// ACLs and attributes up, and running a program as an unprivileged user.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/file_helpers.h"

namespace quor::test {

struct FileProtections {
    unsigned mode = 0;  // permission bits, set-id and sticky bits included
    uid_t uid = 0;
    gid_t gid = 0;
    std::string acl;         // getfacl, numeric ids, without the file's name
    std::string attributes;  // getfattr: every attribute, the ACL's included, in hex

    bool operator==(const FileProtections&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FileProtections& p) {
    return out << "mode " << std::oct << p.mode << std::dec << ", owner " << p.uid << ":" << p.gid << "\n"
               << p.acl << p.attributes;
}

// Runs a tool quietly; its standard output, when `out` names a file, lands
// there. True when it exits with 0.
inline bool run_tool(std::vector<std::string> args, const std::string& out = "/dev/null") {
    ChildOptions options;
    options.args = std::move(args);
    options.stdout_path = out;
    const ChildResult result = run_child(options);
    return result.exited && result.status == 0;
}

// A tool's report on `path` without its first line, "# file: <path>".
inline std::string report_without_name(std::vector<std::string> args, const std::string& scratch) {
    if (!run_tool(std::move(args), scratch)) return "(the tool failed)";
    const std::string text = read_bytes(scratch);
    const std::size_t first_line = text.find('\n');
    return first_line == std::string::npos ? text : text.substr(first_line + 1);
}

// `scratch` is a file the tools' reports may be written to.
inline FileProtections protections_of(const std::string& path, const std::string& scratch) {
    FileProtections p;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        p.mode = info.st_mode & 07777;
        p.uid = info.st_uid;
        p.gid = info.st_gid;
    }
    p.acl = report_without_name({"/usr/bin/getfacl", "-n", "-p", path}, scratch);
    p.attributes = report_without_name({"/usr/bin/getfattr", "-d", "-m", "-", "-e", "hex", "--absolute-names", path}, scratch);
    return p;
}

// Empty when setfacl and setfattr work on files in `folder`; otherwise why
// not, for a skip message.
inline std::string acl_tools_missing(const std::filesystem::path& folder) {
    for (const char* tool : {"/usr/bin/setfacl", "/usr/bin/getfacl", "/usr/bin/setfattr", "/usr/bin/getfattr"})
        if (!std::filesystem::exists(tool)) return std::string(tool) + " is missing (Debian packages acl and attr)";
    const std::string probe = (folder / "probe").string();
    write_bytes(probe, "probe");
    const bool acl = run_tool({"/usr/bin/setfacl", "-m", "u:0:r", probe});
    const bool attr = run_tool({"/usr/bin/setfattr", "-n", "user.probe", "-v", "1", probe});
    std::filesystem::remove(probe);
    if (!acl) return "the file system of " + folder.string() + " has no POSIX ACLs";
    if (!attr) return "the file system of " + folder.string() + " has no user.* extended attributes";
    return "";
}

inline uid_t user_id(const char* name, uid_t otherwise) {
    const passwd* entry = ::getpwnam(name);
    return entry != nullptr ? entry->pw_uid : otherwise;
}

inline gid_t group_id(const char* name, gid_t otherwise) {
    const group* entry = ::getgrnam(name);
    return entry != nullptr ? entry->gr_gid : otherwise;
}

// The command line that runs `args` as user `uid` with group `gid` and no
// other groups (setpriv, from util-linux); needs root.
inline std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
    std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

// Runs the child, but kills it should it still run after `limit`: a test of
// something that must not hang ends either way, and says which.
inline ChildResult run_child_within(const ChildOptions& options, std::chrono::milliseconds limit, bool& hung) {
    const pid_t pid = start_child(options);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    hung = false;
    while (true) {
        siginfo_t info {};
        // WNOWAIT: the child stays a zombie, so its pid cannot be reused
        // before finish_child collects it.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return finish_child(pid, options);
}

}  // namespace quor::test
