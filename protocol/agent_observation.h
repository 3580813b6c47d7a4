// The agent observation family in one include: what the daemon observes
// about each agent, and the filter that makes a snapshot safe to upload.
#pragma once

#include "protocol/agent_account.h"
#include "protocol/agent_context.h"
#include "protocol/agent_credit_balance.h"
#include "protocol/agent_installation.h"
#include "protocol/agent_model_status.h"
#include "protocol/agent_plan_observation.h"
#include "protocol/agent_quota_window.h"
#include "protocol/agent_runtime_defaults.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/backend_safety.h"
#include "protocol/descriptors.h"
#include "protocol/detected_use.h"
#include "protocol/personal_meter.h"
#include "protocol/shared_enums.h"
