#include "protocol/control_replies.h"
