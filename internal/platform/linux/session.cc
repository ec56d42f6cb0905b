/*
 * Finds the user at the machine's own screen and starts programs as that user.
 * ActiveConsoleSession asks logind for the active session, accepts it only if it is graphical and
 * of class "user", and fills a UserSession from the account database. The environment is layered:
 * fixed defaults, then logind's display, then chosen variables of the session leader, where a
 * later source overrides an earlier one. StartAs takes that record, adds the user's groups and
 * hands it to StartDetached. An empty console is a normal empty result, whereas an account that
 * cannot be resolved is an error.
 */
#include "internal/platform/session.h"

#include <grp.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "internal/base/file.h"
#include "internal/platform/exec.h"

namespace corvane::platform {

namespace {

using base::Errorf;

// The seat whose screen and keyboard are the machine's own.
constexpr const char* kConsoleSeat = "seat0";

// Variables taken over from the session leader's environment when it sets them: what a
// desktop program needs to reach its display, bus and language.
constexpr std::string_view kFromLeader[] = {
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "XDG_CURRENT_DESKTOP",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
};

// Takes ownership of a string that sd-login allocated: the text is copied before the memory is
// freed, and null becomes an empty string.
std::string takeString(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

bool graphical(const std::string& type) {
  return type == "x11" || type == "wayland" || type == "mir";
}

void setVar(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  for (std::string& e : env) {
    // The '=' test stops "LANG" from matching an entry such as "LANGUAGE=ca", which begins with
    // the same letters.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::string(name) + "=" + std::string(value);
      return;
    }
  }
  env.push_back(std::string(name) + "=" + std::string(value));
}

// The session's leader as logind records it ("LEADER=" in its state file); 0 when unknown.
pid_t sessionLeader(const std::string& id) {
  auto state = base::ReadFile("/run/systemd/sessions/" + id);
  if (!state.ok()) {
    return 0;
  }
  std::string_view rest = *state;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("LEADER=")) {
      // atol gives 0 for text that is not a number, which falls together with the value for an
      // unknown leader.
      return static_cast<pid_t>(std::atol(std::string(line.substr(7)).c_str()));
    }
  }
  return 0;
}

class LogindSessions final : public UserSessions {
 public:
  base::Result<std::optional<UserSession>> ActiveConsoleSession() override {
    char* raw_id = nullptr;
    uid_t uid = 0;
    // No seat, no logind, nobody at the console: all mean there is no session to use.
    if (sd_seat_get_active(kConsoleSeat, &raw_id, &uid) < 0 || raw_id == nullptr) {
      std::free(raw_id);
      return std::optional<UserSession>();
    }
    std::string id = takeString(raw_id);
    // The session may have ended or lost the screen since the previous call; 0 means inactive and
    // a negative value an error, and both count as no session.
    if (sd_session_is_active(id.c_str()) <= 0) {
      return std::optional<UserSession>();
    }
    // The results of the next two queries can be ignored: on failure the pointer stays null, the
    // string becomes empty, and the check below refuses the session.
    char* raw = nullptr;
    (void)sd_session_get_type(id.c_str(), &raw);
    std::string type = takeString(raw);
    // takeString has freed the old string. Without this reset, a call that fails without writing
    // the pointer would lead to a second free.
    raw = nullptr;
    (void)sd_session_get_class(id.c_str(), &raw);
    std::string cls = takeString(raw);
    // The class test leaves out the login screen, which is itself a graphical session but has
    // class "greeter".
    if (!graphical(type) || cls != "user") {
      return std::optional<UserSession>();
    }

    UserSession s;
    s.ID = id;
    s.UID = uid;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return Errorf(base::Code::kNotFound, "usuari {} de la sessió {} desconegut", uid, id);
    }
    // The fields of pw point into buf, so they are copied into the session while buf is alive.
    s.User = pw.pw_name;
    s.GID = pw.pw_gid;
    s.Home = pw.pw_dir;
    std::string shell = pw.pw_shell != nullptr ? pw.pw_shell : "/bin/sh";
    std::string runtime = "/run/user/" + std::to_string(uid);

    auto& env = s.Environment;
    setVar(env, "HOME", s.Home);
    setVar(env, "USER", s.User);
    setVar(env, "LOGNAME", s.User);
    setVar(env, "SHELL", shell);
    setVar(env, "PATH", "/usr/local/bin:/usr/bin:/bin");
    setVar(env, "XDG_RUNTIME_DIR", runtime);
    setVar(env, "XDG_SESSION_ID", id);
    setVar(env, "XDG_SESSION_TYPE", type);
    setVar(env, "XDG_SEAT", kConsoleSeat);
    // The customary address of the user's bus; the leader's own value replaces it below if there
    // is one.
    setVar(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
    raw = nullptr;
    if (sd_session_get_display(id.c_str(), &raw) >= 0) {
      std::string display = takeString(raw);
      if (!display.empty()) {
        setVar(env, "DISPLAY", display);
      }
    }
    // The leader (the display manager's session process) carries what the desktop set up.
    pid_t leader = sessionLeader(id);
    // Reading the leader's environment is a best effort: without a leader or with an unreadable
    // file, the values set so far stand.
    if (leader > 0) {
      auto environ_text = base::ReadFile("/proc/" + std::to_string(leader) + "/environ");
      if (environ_text.ok()) {
        std::string_view rest = *environ_text;
        while (!rest.empty()) {
          size_t end = rest.find('\0');
          std::string_view entry = rest.substr(0, end);
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          size_t eq = entry.find('=');
          if (eq == std::string_view::npos) {
            continue;
          }
          for (std::string_view name : kFromLeader) {
            // Names must match in full, and a leader's PATH, for example, is ignored because it is
            // not listed. The value starts after the first '=', so "unix:path=/run/user/1000/bus"
            // keeps its own.
            if (entry.substr(0, eq) == name) {
              setVar(env, name, entry.substr(eq + 1));
            }
          }
        }
      }
    }
    return std::optional<UserSession>(std::move(s));
  }

  base::Result<int32_t> StartAs(const UserSession& session, const std::string& program) override {
    DetachedOptions opts;
    opts.Env = session.Environment;
    opts.UID = session.UID;
    opts.GID = session.GID;
    opts.Dir = session.Home;
    int n = 64;
    std::vector<gid_t> groups(n);
    // With too little room getgrouplist returns -1 and sets n to the number needed. A user in 80
    // groups fails here with n at 80, and the second call then has the space.
    if (::getgrouplist(session.User.c_str(), session.GID, groups.data(), &n) < 0) {
      groups.resize(n);
      if (::getgrouplist(session.User.c_str(), session.GID, groups.data(), &n) < 0) {
        n = 0;
      }
    }
    // n now holds the count actually found, so the unused zero entries, which would mean the root
    // group, are cut off.
    groups.resize(n);
    // If both lookups fail the list is empty, and the primary group alone is used in its place.
    if (groups.empty()) {
      groups.push_back(session.GID);
    }
    opts.Groups = std::move(groups);
    return StartDetached({program}, opts);
  }
};

}  // namespace

std::unique_ptr<UserSessions> NewUserSessions() { return std::make_unique<LogindSessions>(); }

}  // namespace corvane::platform
