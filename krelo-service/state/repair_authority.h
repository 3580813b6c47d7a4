// Who may approve a configuration repair on this machine, and the backup
// facts every configuration repair carries.
#pragma once

#include <optional>
#include <string>

#include "protocol/repair.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

struct DaemonState;

// From the account state and the setup-run connection; the caller holds
// the state lock.
protocol::RepairAuthority repair_authority_for_state(const DaemonState& state);

// Terminal approval only when the authority is server-backed and allows the
// terminal; browser approval otherwise.
protocol::RepairActionApproval write_config_approval(const protocol::RepairAuthority& authority);

protocol::RepairBackupMetadata config_backup_metadata(protocol::SourceKind source,
                                                      std::optional<std::string> backup_id,
                                                      std::optional<std::string> target_fingerprint);

}  // namespace krelo::service
