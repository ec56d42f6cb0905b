// The tray icon's images: the embedded shield with a coloured status dot in its bottom-right
// corner.
#pragma once

#include <cstdint>

#include "internal/base/result.h"
#include "internal/platform/shell.h"

namespace corvane::tray {

enum class IconState : int {
  kActive = 0,    // the agent answers, no recent alert
  kNoAnswer = 1,  // the agent does not answer, or the icon was just created
  kAlert = 2,     // a new alert was notified less than a minute ago
};

struct RGB {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const RGB&) const = default;
};

// The dot's colour for `state`; a state it does not know is drawn as kActive.
RGB DotColour(IconState state);
inline constexpr RGB kDotOutline{24, 24, 24};

// The icon for `state` at the desktop's small-icon size `icon_px`: the 32-pixel image above 31
// pixels, else the 16-pixel one, each at its own size.
base::Result<platform::IconImage> MakeIcon(int icon_px, IconState state);

}  // namespace corvane::tray
