// The rules by which a replacing save narrows what it cannot carry over of
// the old file's protections, case by case and without privileges: the
// tests that replace real files with ACLs and other owners need root, while
// these are the arithmetic those cases rest on.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imageio/testing/protection_rules.h"

namespace {

using quor::imageio::detail::AclEntry;
using quor::imageio::detail::acl_without_group;
using quor::imageio::detail::mode_without_acl;
using quor::imageio::detail::parse_acl;
using quor::imageio::detail::stored_acl;
using Acl = std::vector<AclEntry>;

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
}

// The attribute's bytes written out by hand: little-endian version 2, then
// tag, permissions, id per entry.
const std::string header("\x02\x00\x00\x00", 4);
std::string entry(std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e;
    for (int i = 0; i < 2; ++i) e += static_cast<char>((tag >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) e += static_cast<char>((perm >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) e += static_cast<char>((id >> (8 * i)) & 0xFF);
    return e;
}
constexpr std::uint32_t undefined_id = 0xFFFFFFFF;  // what the kernel stores for the unnamed entries

TEST(ProtectionRules, AclAsTheKernelStoresIt) {
    const std::string minimal = header + entry(AclEntry::user_obj, 6, undefined_id) +
                                entry(AclEntry::group_obj, 4, undefined_id) + entry(AclEntry::other, 4, undefined_id);
    const std::string named = header + entry(AclEntry::user_obj, 7, undefined_id) + entry(AclEntry::named_user, 6, 1001) +
                              entry(AclEntry::group_obj, 5, undefined_id) + entry(AclEntry::named_group, 4, 2002) +
                              entry(AclEntry::mask, 6, undefined_id) + entry(AclEntry::other, 0, undefined_id);
    const struct {
        const char* name;
        std::string bytes;
        std::optional<Acl> parsed;
    } cases[] = {
        {"minimal", minimal,
         Acl{{AclEntry::user_obj, 6, undefined_id}, {AclEntry::group_obj, 4, undefined_id}, {AclEntry::other, 4, undefined_id}}},
        {"named entries and a mask", named,
         Acl{{AclEntry::user_obj, 7, undefined_id},
             {AclEntry::named_user, 6, 1001},
             {AclEntry::group_obj, 5, undefined_id},
             {AclEntry::named_group, 4, 2002},
             {AclEntry::mask, 6, undefined_id},
             {AclEntry::other, 0, undefined_id}}},
        {"no entries", header, Acl{}},
        {"bits beyond rwx dropped", header + entry(AclEntry::other, 0xFF, undefined_id),
         Acl{{AclEntry::other, 7, undefined_id}}},
        {"another version", std::string("\x01\x00\x00\x00", 4) + entry(AclEntry::other, 4, undefined_id), std::nullopt},
        {"a version's high byte", std::string("\x02\x00\x00\x01", 4), std::nullopt},
        {"an entry cut short", minimal.substr(0, minimal.size() - 1), std::nullopt},
        {"a byte too many", minimal + '\0', std::nullopt},
        {"shorter than the version", header.substr(0, 3), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Acl> parsed = parse_acl(c.bytes);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (!parsed) continue;
        EXPECT_EQ(*parsed, *c.parsed);
        // Stored again, every entry keeps its place and its id.
        EXPECT_EQ(parse_acl(stored_acl(*parsed)), parsed);
        if (c.bytes == minimal || c.bytes == named) {
            EXPECT_EQ(stored_acl(*parsed), c.bytes);
        }
    }
}

TEST(ProtectionRules, ModeWithoutAclGivesNoOneMore) {
    const Acl named_reader{{AclEntry::user_obj, 6, undefined_id}, {AclEntry::named_user, 6, 1001},
                           {AclEntry::group_obj, 5, undefined_id}, {AclEntry::mask, 4, undefined_id},
                           {AclEntry::other, 4, undefined_id}};
    const Acl named_nothing{{AclEntry::user_obj, 7, undefined_id}, {AclEntry::named_group, 0, 2002},
                            {AclEntry::group_obj, 7, undefined_id}, {AclEntry::mask, 7, undefined_id},
                            {AclEntry::other, 5, undefined_id}};
    const Acl minimal{{AclEntry::user_obj, 6, undefined_id}, {AclEntry::group_obj, 6, undefined_id},
                      {AclEntry::other, 4, undefined_id}};
    const struct {
        const char* name;
        mode_t mode;
        std::optional<Acl> acl;
        bool group_kept;
        mode_t expected;
    } cases[] = {
        // Without an ACL the mode stands while the group is kept.
        {"plain, group kept", 0644, std::nullopt, true, 0644},
        {"group-writable, group kept", 0664, std::nullopt, true, 0664},
        // A group not kept gets nothing, and "other" (the old group's
        // members now) no more than the old group had.
        {"plain, group lost", 0644, std::nullopt, false, 0604},
        {"group-writable, group lost", 0666, std::nullopt, false, 0606},
        {"others more than the group, group lost", 0606, std::nullopt, false, 0600},
        {"others less than the group, group lost", 0670, std::nullopt, false, 0600},
        // The mask limits the owning group; a named entry's rights, through
        // the mask, limit both classes it could fall back to.
        {"named reader under a read mask", 0640, named_reader, true, 0644},
        {"named reader, group lost", 0640, named_reader, false, 0604},
        {"a named group with nothing", 0775, named_nothing, true, 0700},
        {"a minimal ACL is the mode", 0660, minimal, true, 0664},
        // The owner keeps its bits; special bits stay, except set-group-ID
        // without the group.
        {"setgid folder-style bits, group kept", 02775, std::nullopt, true, 02775},
        {"setgid, group lost", 02775, std::nullopt, false, 0705},
        {"setuid and sticky, group lost", 05755, std::nullopt, false, 05705},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(octal(mode_without_acl(c.mode, c.acl, c.group_kept)), octal(c.expected));
    }
}

TEST(ProtectionRules, AclWithoutGroupGivesTheNewGroupNothing) {
    const struct {
        const char* name;
        Acl acl;
        Acl expected;
    } cases[] = {
        {"other limited by the group entry and the mask",
         {{AclEntry::user_obj, 7, undefined_id}, {AclEntry::named_user, 7, 1001}, {AclEntry::group_obj, 5, undefined_id},
          {AclEntry::mask, 6, undefined_id}, {AclEntry::other, 7, undefined_id}},
         {{AclEntry::user_obj, 7, undefined_id}, {AclEntry::named_user, 7, 1001}, {AclEntry::group_obj, 0, undefined_id},
          {AclEntry::mask, 6, undefined_id}, {AclEntry::other, 4, undefined_id}}},
        {"no mask: the group entry alone limits other",
         {{AclEntry::user_obj, 6, undefined_id}, {AclEntry::group_obj, 2, undefined_id}, {AclEntry::other, 6, undefined_id}},
         {{AclEntry::user_obj, 6, undefined_id}, {AclEntry::group_obj, 0, undefined_id}, {AclEntry::other, 2, undefined_id}}},
        {"other already less than the group keeps its own",
         {{AclEntry::user_obj, 6, undefined_id}, {AclEntry::group_obj, 6, undefined_id}, {AclEntry::named_group, 6, 7},
          {AclEntry::mask, 6, undefined_id}, {AclEntry::other, 0, undefined_id}},
         {{AclEntry::user_obj, 6, undefined_id}, {AclEntry::group_obj, 0, undefined_id}, {AclEntry::named_group, 6, 7},
          {AclEntry::mask, 6, undefined_id}, {AclEntry::other, 0, undefined_id}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acl_without_group(c.acl), c.expected);
    }
}

}  // namespace
