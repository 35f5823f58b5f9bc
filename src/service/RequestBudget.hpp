#pragma once

// How much memory the service lets its clients' requests take beyond each
// connection's small allowance (see TIdBufferAccount).

#include <cstdint>

#include "platform/SysUtils.hpp"

namespace hopgate {

// The environment variable that sets the budget, in MiB (a whole number of
// at least 1); tests and operators with unusual machines set it.
inline constexpr const char* kRequestBudgetVariable = "HOPGATE_REQUEST_BUDGET_MIB";

// The budget in bytes: the setting when it is a whole number of MiB of at
// least 1, else an eighth of the machine's memory, at most 1 GiB and at least
// 16 MiB (16 MiB too when the memory is not known).
int64_t RequestBudgetSize(uint64_t physicalMemory, const String& setting);

// Sizes the process's budget from this machine and the environment. Main
// thread, before any server exists.
void ApplyRequestBudget();

}  // namespace hopgate
