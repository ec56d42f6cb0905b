// Facts about this machine and process that several components read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace corvane::platform {

// The machine's host name.
base::Result<std::string> Hostname();

// The full path of this program's executable.
base::Result<std::string> ExecutablePath();

// The value of an environment variable; empty when unset.
std::string Getenv(std::string_view name);

// Where programs are installed: the value of ProgramFiles, or /opt when it is unset or empty.
std::string ProgramFilesDir();

// The user's own application data: the value of LOCALAPPDATA, else $XDG_DATA_HOME, else
// ~/.local/share; empty when none of them is set.
std::string LocalAppDataDir();

// The directories that hold the operating system itself, which nothing may move files out of:
// on Linux /usr, /bin, /sbin, /lib, /lib64, /boot and /etc.
std::vector<std::string> SystemDirs();

// Sets an environment variable of this process unless it is set already (to anything, empty
// included), so a value the user chose wins. For a program's start, before any thread runs.
void SetenvDefault(std::string_view name, std::string_view value);

// gRPC writes diagnostics of its own to standard error (a refused TLS handshake, a port in use),
// in the middle of the program's messages: they stay off unless the user sets GRPC_VERBOSITY.
// Call first thing in main, before gRPC starts.
inline void QuietGRPCUnlessAsked() { SetenvDefault("GRPC_VERBOSITY", "NONE"); }

// Keeps the allocator from holding memory an agent that mostly waits never uses again. It gives
// each thread that allocates an arena of its own, up to eight per core, each keeping what was
// freed in it: two arenas are plenty for the agent's few busy threads. And once a large block
// (a rule compiler's buffers) is freed it would serve every block up to that size from the heap,
// whose freed pages stay with the process: large blocks keep coming straight from the system
// and going back to it. Call first thing in main, before threads start.
void KeepHeapSmall();

}  // namespace corvane::platform
