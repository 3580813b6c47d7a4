#include "protocol/collector_health.h"
