// quorbi-codesign check-client PID|FILE: the helper's checks of a client,
// each with its outcome, for an administrator finding out why a program is
// not served (the helper itself says nothing to a refused peer).
#pragma once

#include <string_view>

// operand is the PID or FILE. Exit status 0 when every check passes, 1 when
// one fails, 2 for bad usage.
int runCheckClient(std::string_view operand);
