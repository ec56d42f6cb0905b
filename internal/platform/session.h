// Interactive user sessions: who is logged on at the machine's console, and starting a program
// on that user's desktop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace corvane::platform {

struct UserSession {
  std::string ID;  // the session's identifier
  uid_t UID = 0;
  gid_t GID = 0;
  std::string User;
  std::string Home;
  // The session's environment ("NAME=value"), built for the user without anything of this
  // process's own.
  std::vector<std::string> Environment;
};

class UserSessions {
 public:
  virtual ~UserSessions() = default;
  // The active graphical session on the console seat; nullopt when nobody is logged on there.
  virtual base::Result<std::optional<UserSession>> ActiveConsoleSession() = 0;
  // Starts `program` without arguments as the session's user, with the session's environment,
  // and does not wait for it. Returns its process ID.
  virtual base::Result<int32_t> StartAs(const UserSession& session, const std::string& program) = 0;
};

// The sessions systemd-logind knows of.
std::unique_ptr<UserSessions> NewUserSessions();

}  // namespace corvane::platform
