// The single-instance guard: only one node may run on a host, because its ports,
// its DNS-SD name and its backup file are fixed. Every node leaves a PID file
// holding its command line in a directory shared by the nodes of the host.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace cmd {

// The directory of the PID files of every node on this host.
inline constexpr const char* kPidDirectory = "/tmp/pelvor/app/vorneth/proc-mutex";

// Writes this process's PID file into kPidDirectory, deletes stale files, and
// returns when no other node runs on the host. When another node runs it logs
// "本机上有其它 Vorneth 进行在运行" and exits with status 1; when the directory or
// a needed file or record cannot be used it logs the error and exits with status
// 1. Runs on the start-up thread before any other thread exists.
void AssertNoOtherVornethInstance();

enum class GuardVerdict { kAlone, kOtherRunning };

// The guard's work in `pid_dir`: creates the directory, writes "<own pid>.pid"
// holding this process's command line, then scans every "*.pid" file in name
// order. A file whose process is alive and runs the command line the file holds
// is another node (kOtherRunning, the scan stops there); every other file but
// the own one is deleted as stale. Files without the ".pid" suffix are left
// alone. Errors are the failures that must end the process.
platform::Result<GuardVerdict> checkPidDirectory(const std::string& pid_dir);

}  // namespace cmd
