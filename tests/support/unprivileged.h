// Runs a check as a user without privileges. Permission bits do not bind root,
// and the tests also run as root (in CI), so a check that needs a refusal runs
// in a forked child that first gives up root for the user "nobody". Run as any
// other user, the child keeps that user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The user and group a check runs as when the tests run as root: nobody/nogroup.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// In a child just forked: when running as root, drops the supplementary
// groups, then the group, then the user, to kUnprivilegedUid/Gid. Returns
// false when one of the calls fails or root could be regained.
bool drop_privileges();

// Runs `check` in a forked child after drop_privileges() and returns the text
// it returned. nullopt when the child could not drop its privileges or died
// before answering; gtest assertions inside `check` are lost with the child,
// so the check reports through its text.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& check);

// Makes `path` and everything below it readable (and directories traversable)
// by the unprivileged user, as a fixture must be before the bits of one file
// are taken away.
void open_to_everyone(const std::string& path);

}  // namespace testing_support
