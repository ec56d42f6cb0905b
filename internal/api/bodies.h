// The request bodies of the local API and their decoders. Every body is one JSON object (or
// null, read as an empty one) no longer than its route's limit; keys are matched whatever their
// letter case, keys not listed are ignored, null counts as absent, and a value of the wrong type,
// an integer out of range or anything after the object is an error. Nothing is decoded from a
// body over the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/actions/actions.h"
#include "internal/base/result.h"

namespace corvane::api {

// Body limits of the routes that read one.
inline constexpr size_t kActionsBodyLimit = 64 * 1024;
inline constexpr size_t kScanBodyLimit = 8 * 1024;
inline constexpr size_t kModeBodyLimit = 1024;
inline constexpr size_t kAPIKeyBodyLimit = 4 * 1024;
inline constexpr size_t kEnableBodyLimit = 1024;
inline constexpr size_t kKillBodyLimit = 8 * 1024;
inline constexpr size_t kRestoreBodyLimit = 4 * 1024;

// POST /yara/scan
struct ScanBody {
  std::string Path;
};
// POST /yara/mode
struct ModeBody {
  std::string Mode;
};
// POST /config/apikey
struct APIKeyBody {
  std::string Key;
  bool Force = false;
};
// POST /update/enable, /sysmon/enable, /containment/enable
struct EnableBody {
  bool Enabled = false;
};
// POST /containment/kill
struct KillBody {
  int32_t PID = 0;
  std::string Image;
  std::string Reason;
};
// POST /quarantine/restore
struct RestoreBody {
  std::string Hash;
};

// The one JSON reader of request bodies: refuses a body longer than `limit` before reading it.
base::Result<nlohmann::ordered_json> DecodeBody(std::string_view body, size_t limit);

base::Result<actions::Request> DecodeActionBody(std::string_view body);
base::Result<ScanBody> DecodeScanBody(std::string_view body);
base::Result<ModeBody> DecodeModeBody(std::string_view body);
base::Result<APIKeyBody> DecodeAPIKeyBody(std::string_view body);
base::Result<EnableBody> DecodeEnableBody(std::string_view body);
base::Result<KillBody> DecodeKillBody(std::string_view body);
base::Result<RestoreBody> DecodeRestoreBody(std::string_view body);

}  // namespace corvane::api
