// How this machine names itself towards the backend and local clients: a
// machine id derived from the hardware (or the host name), an installation
// id that is random, and the host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krelo::service {

inline constexpr std::string_view kInstallationIdGenerationFailed = "kri_local_generation_failed";

// "krm_" and the first 32 hex digits of SHA-256 over the seed.
std::string stable_machine_id_from_seed(std::string_view seed);
// From the platform UUID ("macos:" + UUID as reported), none without one.
std::optional<std::string> platform_machine_id();
std::optional<std::string> platform_machine_id_from(const std::optional<std::string>& hardware_uuid);
// From the seed "macos:arm64:" + host name.
std::string fallback_machine_id(std::string_view hostname);
// "kri_" and 32 random hex digits, or kInstallationIdGenerationFailed.
std::string fallback_installation_id();

// HOSTNAME when set and not blank (as set, untrimmed), else the system host
// name trimmed, else "localhost".
std::string local_hostname();
std::string hostname_from(const std::optional<std::string>& env_hostname, const std::optional<std::string>& system_name);

// An identity that may be written to machine.json: a run that could not get
// random bytes answers the failure marker for itself but never stores it, so
// the next start generates a real installation id.
bool installation_id_may_be_saved(std::string_view installation_id);

}  // namespace krelo::service

#include "krelo-core/account_store.h"
#include "protocol/daemon_status.h"
#include "protocol/result.h"

namespace krelo::service {

// Loads machine.json, or makes, saves and returns a new binding when the file
// is missing or holds an identifier that fails its test.
protocol::Result<core::LocalMachineBinding> load_or_create_machine_binding(const core::FileMachineStore& store,
                                                                          std::string_view hostname);
// The identity of this run; never fails (every piece has a fallback).
protocol::MachineIdentity local_machine();

}  // namespace krelo::service
