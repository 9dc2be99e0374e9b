#pragma once

// The pure rules by which a replacing save narrows what it cannot carry over
// of the old file's protections (protections.cpp): the POSIX ACL as the
// kernel stores it, and the mode or ACL that gives nobody more access than
// the old file did. No system call is made here, so each rule can be tested
// by its table of cases without privileges. The library's own insides,
// among its testing headers for that table: no program includes it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::imageio::detail {

// One entry of an access ACL: a tag, permissions (rwx as in the mode) and
// the user or group id of a named entry.
struct AclEntry {
    enum Tag : std::uint16_t {
        user_obj = 0x01,
        named_user = 0x02,
        group_obj = 0x04,
        named_group = 0x08,
        mask = 0x10,
        other = 0x20,
    };
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
    friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

// The ACL of the attribute system.posix_acl_access: a little-endian 32-bit
// version (2), then entries of a 16-bit tag, 16-bit permissions and a 32-bit
// id. Nothing for bytes of another form; permission bits beyond rwx are
// dropped.
std::optional<std::vector<AclEntry>> parse_acl(const std::string& bytes);

// The attribute's bytes for `entries`.
std::string stored_acl(const std::vector<AclEntry>& entries);

// The mode for a new file that has no ACL, in place of an old file with
// `acl` (or none) and `mode`, whose group is kept or not. Without the ACL a
// named user or group falls back to the group class or to "other", so both
// take no more than the narrowest named entry allowed; the owning group
// gets what its entry and the mask together allowed. When the group cannot
// be kept, the file's new group (this process's) must not inherit the old
// group's rights, so the group class gets nothing, and the old group's
// members, who now count as "other", must not gain by that either. The
// set-group-ID bit goes with the group.
mode_t mode_without_acl(mode_t mode, const std::optional<std::vector<AclEntry>>& acl, bool group_kept);

// The old ACL for a file whose group could not be kept: the owning-group
// entry gives nothing (it would name this process's group now), and "other",
// which the old group's members now fall under, no more than that entry and
// the mask allowed them. Named entries name their users and groups by id and
// keep their meaning.
std::vector<AclEntry> acl_without_group(std::vector<AclEntry> entries);

}  // namespace quor::imageio::detail
