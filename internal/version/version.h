// The program's version texts.
#pragma once

#include <string>
#include <string_view>

namespace corvane::version {

inline constexpr std::string_view kVersion = "2.28.0";
inline constexpr std::string_view kAlias = "Dusk Finch";

// Set when the program is linked (empty when the build did not set them).
std::string_view BuildTime();
std::string_view Commit();

// "2.28.0", then "+<commit>" when a commit is set, then " (<build time>)" when one is set.
std::string Text(std::string_view build_time, std::string_view commit);
std::string Text();
// "Corvane " followed by Text().
std::string Full();

}  // namespace corvane::version
