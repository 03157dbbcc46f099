// The program's entry: options, start-up, the outer exception scope and the exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ProcessState.h"

namespace qvt {

// The process priority class an accepted "-priorityclass" value selects (0x40 idle,
// 0x4000 below normal, 0x20 normal), or nothing for a value the table does not hold.
std::optional<uint32_t> PriorityClassOf(const std::string& value);
// Applies it to every thread of the process, and for "0" and "1" raises the calling (main)
// thread by two steps above the others, as the highest thread priority does.
void ApplyPriorityClass(const std::string& value);

// args[0] is the program name. Returns the exit code: -1 for a bad command line, a failed first
// connection, an escaped failure or a report that cannot be sent; 0 otherwise.
int32_t RunProgram(const std::vector<std::string>& args, ProcessState& state, JobEnvironment& env);

}  // namespace qvt
