// The program: parse, check, choose the output mode, dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "krelo-cli/invocation.h"

namespace krelo::cli {

int krelo_main(const std::vector<std::string>& args);
std::uint32_t run(Invocation invocation);
std::uint32_t run_claude_code_statusline(bool json);
std::uint32_t run_uninstall(OutputMode mode);

}  // namespace krelo::cli
