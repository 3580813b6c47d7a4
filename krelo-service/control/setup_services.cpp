// The one place where setup is bound to the subsystems beside it. Source
// installation and verification, the agents' configuration readers and
// agent status collection are not part of this build yet: their members stay
// empty, so the action loop completes install and verify actions as
// unsupported actions, and the local scan finds no relay port and sends no
// agent status.
#include "krelo-service/control/setup_commands.h"

namespace krelo::service {

const SetupServices& setup_services() {
    static const SetupServices services{};
    return services;
}

}  // namespace krelo::service
