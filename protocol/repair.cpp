#include "protocol/repair.h"

namespace krelo::protocol {

std::string repair_plan_id(SourceKind source) { return "repair_" + std::string(wire_name(source)); }

}  // namespace krelo::protocol
