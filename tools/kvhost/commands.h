#pragma once

#include "tools/kvhost/options.h"

// Exit codes: 0 done (loopback: and the check passed), 1 a driver is missing
// or refused a call, 2 a usage error, 3 the loopback check found faults.
constexpr int kExitOk = 0;
constexpr int kExitDriverFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCheckFailed = 3;

int ListCommand();
int InfoCommand(const Options& options);
int PlayCommand(const Options& options);
int RecordCommand(const Options& options);
int LoopbackCommand(const Options& options);
