// The program's version texts.
#pragma once

#include <string>
#include <string_view>

namespace corvane::version {

inline constexpr std::string_view kVersion = "2.28.0";
inline constexpr std::string_view kAlias = "Dusk Finch";

// The time the program was linked ("2026-08-24T12:51Z", UTC), written into it by the build after
// each link; empty in a program the build did not stamp (a test).
std::string_view BuildTime();
// The commit the build was configured with; empty when none was given.
std::string_view Commit();

// "2.28.0", then "+<commit>" when a commit is set, then " (<build time>)" when one is set.
std::string Text(std::string_view build_time, std::string_view commit);
std::string Text();
// "Corvane " followed by Text().
std::string Full();

}  // namespace corvane::version
