// Compiled once per executable with that build's deployment values (see src/CMakeLists.txt).
#include "config/settings.h"

#ifndef K9_PATCH_SERVER
#error "K9_PATCH_SERVER must be defined by the build"
#endif

namespace k9 {

Deployment compiled_deployment() { return {K9_PATCH_SERVER, K9_WEB_SITE, K9_DISCORD_INVITE}; }

}  // namespace k9
