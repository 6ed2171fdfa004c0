// Compiled once per executable with that build's deployment values (see src/CMakeLists.txt).
#include "config/settings.h"

#ifndef K9_PATCH_SERVER
#error "K9_PATCH_SERVER must be defined by the build"
#endif

#ifndef K9_PATCH_LIST_PUBLIC_KEY
#error "K9_PATCH_LIST_PUBLIC_KEY must be defined by the build (empty for no signature check)"
#endif

namespace k9 {

Deployment compiled_deployment() {
    return {K9_PATCH_SERVER, K9_WEB_SITE, K9_DISCORD_INVITE, K9_PATCH_LIST_PUBLIC_KEY};
}

}  // namespace k9
