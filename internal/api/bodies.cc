/*
 * Turns request bodies into typed values in steps: size check, JSON parse, shape check, then field
 * by field until the first error. Most decoders pass a small field-reading lambda to one shared
 * template, while the action body goes straight from the parsed document to its own reader. Errors
 * come back as values, and a partly filled body is not returned.
 */
#include "internal/api/bodies.h"

#include <fmt/format.h>

#include "internal/base/json.h"

namespace corvane::api {

namespace {

using base::Error;
using base::json::FieldReader;

// Decodes a body and reads it as an object with `read`.
template <typename T, typename Read>
base::Result<T> decodeWith(std::string_view body, size_t limit, Read read) {
  auto doc = DecodeBody(body, limit);
  if (!doc.ok()) {
    return doc.error();
  }
  if (!doc->is_object() && !doc->is_null()) {
    return Error(fmt::format("s'esperava un objecte JSON, no {}", base::json::TypeName(*doc)),
                 base::Code::kInvalidArgument);
  }
  // Starts from the struct's defaults, which stay for absent keys: an empty object sent to the
  // kill route decodes to PID 0 and empty strings. Success therefore does not mean that a field
  // was present.
  T out;
  FieldReader fields(*doc);
  // An Error tests true when it holds a failure, so this branch is the failing one.
  if (Error err = read(fields, out)) {
    return err;
  }
  return out;
}

}  // namespace

base::Result<nlohmann::ordered_json> DecodeBody(std::string_view body, size_t limit) {
  // A body of exactly the limit passes: for the mode route 1024 bytes are accepted and 1025
  // refused.
  if (body.size() > limit) {
    return Error(fmt::format("el cos passa de {} bytes", limit), base::Code::kInvalidArgument);
  }
  return base::json::ParseOrdered(body);
}

base::Result<actions::Request> DecodeActionBody(std::string_view body) {
  auto doc = DecodeBody(body, kActionsBodyLimit);
  if (!doc.ok()) {
    return doc.error();
  }
  // The object-or-null check of the template is not applied here; the request reader receives
  // whatever JSON value was parsed.
  return actions::RequestFromJSON(*doc);
}

base::Result<ScanBody> DecodeScanBody(std::string_view body) {
  return decodeWith<ScanBody>(body, kScanBodyLimit, [](const FieldReader& f, ScanBody& out) {
    return f.String("path", out.Path);
  });
}

base::Result<ModeBody> DecodeModeBody(std::string_view body) {
  return decodeWith<ModeBody>(body, kModeBodyLimit, [](const FieldReader& f, ModeBody& out) {
    return f.String("mode", out.Mode);
  });
}

base::Result<APIKeyBody> DecodeAPIKeyBody(std::string_view body) {
  return decodeWith<APIKeyBody>(
      body, kAPIKeyBodyLimit, [](const FieldReader& f, APIKeyBody& out) -> Error {
        if (Error err = f.String("key", out.Key)) {
          return err;
        }
        return f.Bool("force", out.Force);
      });
}

base::Result<EnableBody> DecodeEnableBody(std::string_view body) {
  return decodeWith<EnableBody>(body, kEnableBodyLimit, [](const FieldReader& f, EnableBody& out) {
    return f.Bool("enabled", out.Enabled);
  });
}

base::Result<KillBody> DecodeKillBody(std::string_view body) {
  return decodeWith<KillBody>(body, kKillBodyLimit, [](const FieldReader& f, KillBody& out) {
    // Fields are read in this order and the first bad one ends the read, so a body with a wrong
    // pid and a wrong image reports just the pid.
    if (Error err = f.Int32("pid", out.PID)) {
      return err;
    }
    if (Error err = f.String("image", out.Image)) {
      return err;
    }
    return f.String("reason", out.Reason);
  });
}

base::Result<RestoreBody> DecodeRestoreBody(std::string_view body) {
  return decodeWith<RestoreBody>(
      body, kRestoreBodyLimit, [](const FieldReader& f, RestoreBody& out) {
        return f.String("hash", out.Hash);
      });
}

}  // namespace corvane::api
