// The stateless behavioural detectors and their helpers. Internal to internal/ioa.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/ioa/ioa.h"
#include "internal/model/model.h"

namespace corvane::ioa::internal {

// The texts the detectors read: the message lower-cased and the command line trimmed and
// lower-cased ("" when raw_data has no text "command_line"). Letters are lowered in ASCII;
// invalid UTF-8 bytes become U+FFFD so that patterns such as ".*" still reach past them.
std::string lowerText(std::string_view s);
std::string commandLineFor(const model::Log& log);
// The same into `out`, reusing its room.
void lowerTextInto(std::string_view s, std::string& out);
void commandLineInto(const model::Log& log, std::string& out);
// raw_data[key] trimmed when it is text, otherwise "".
std::string_view rawText(const model::Log& log, std::string_view key);

// The indicator of a hacking-tool or scanner list entry: `tool` and `agent` are the entry trimmed.
model::IOA listIndicator(std::string_view entry,
                         std::string_view type,
                         std::string_view severity,
                         std::string_view mitre);
bool isC2Port(int32_t port);

// Whether an access mask ("0x1010", "0x1410 (PROCESS_VM_READ)") grants PROCESS_VM_READ.
bool hasVMRead(std::string_view access);
// Whether a Windows path lies in System32, SysWOW64 or WinSxS of a Windows directory at the root
// of a volume (C:\Windows\System32\..., \\?\C:\Windows\..., \Device\HarddiskVolume3\Windows\...).
bool inSystemDir(std::string_view path);
// "HH:MM" (one- or two-digit hours 0-23, two-digit minutes) as minutes after midnight.
std::optional<int> parseHM(std::string_view s);

// Sysmon event 8: a remote thread into another process.
std::optional<model::IOA> analyzeRemoteThread(const model::Log& log);
// Sysmon event 10: an access to LSASS that may read its memory. `trusted` may be empty.
std::optional<model::IOA> analyzeProcessAccess(const TrustedImageFunc& trusted,
                                               const model::Log& log);

}  // namespace corvane::ioa::internal
