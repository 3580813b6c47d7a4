#include "protocol/daemon_status.h"
