#include "protocol/diagnostics.h"
