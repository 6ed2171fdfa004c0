#pragma once

#include <string>
#include <system_error>

namespace k9 {

// The system's text for an errno value ("No such file or directory"); safe on any thread,
// unlike std::strerror.
inline std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace k9
