#include "protocol/account_records.h"
