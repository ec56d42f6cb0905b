// Names the calling thread, so a look at the process's threads (ps -L, /proc/<pid>/task/*/comm,
// a debugger) tells which task each one runs.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// The longest name the system keeps, in bytes.
inline constexpr size_t kThreadNameMax = 15;

// `name` cut to kThreadNameMax bytes, never inside a UTF-8 sequence.
std::string ThreadName(std::string_view name);

// Gives the calling thread ThreadName(name). A failure is ignored: the name is only a label.
void SetThreadName(std::string_view name);

// The calling thread's name ("" where the system keeps none).
std::string CurrentThreadName();

}  // namespace corvane::base
