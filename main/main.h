// Start-up of the node: the single-instance guard, the machine check, the
// command-line options, the start-up chain and the genesis check.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The pid file that names the running node's process; the lock that keeps a
// second node from starting on the same machine is on the lock file beside
// it (the same name and kPidLockSuffix), which is never replaced.
inline constexpr const char* kPidFilePath = "/tmp/my_pid_file";
inline constexpr const char* kPidLockSuffix = ".lock";

// 0 when this process may run: it holds the lock file open and locked until
// it ends, and its id is in the pid file. -1 when another process holds the
// lock ("Program already exists, pid=N" with the id that process wrote) or
// a file cannot be used (one line on standard error).
int EnsureSingleInstance(const char* path = kPidFilePath);
// Writes the id into a temporary file beside `path` and renames it over
// `path`: a reader sees a whole id, the old or the new one.
int WritePidToFile(const char* path, int pid);
// Reads a recorded process id: > 0 for a plausible id, 0 when the text is
// empty, not a decimal number, zero, negative or out of range.
long ParseRecordedPid(const std::string& text);

// SIGINT and SIGTERM stop the node cleanly: blocks them in this thread and
// every thread made after it, and starts the thread that waits for them and
// then runs StopNode's stop (removing the pid file). A signal during the
// start-up stops the node once StartupDone is called. False when the
// signals cannot be set up.
bool InstallStopSignals();
// The start-up has finished: a stop asked for by a signal may run.
void StartupDone();
// How long a stop may take before the process ends anyway, with a line on
// standard error.
inline constexpr std::chrono::seconds kStopLimit{60};
// The node's one way to stop, for the menu's exit and the signals: stops
// the chain service and the network, lets the open write batches end (at
// most 30 s) and closes the store, then ends the process with status 0.
// A second caller waits for the first one's end.
[[noreturn]] void StopNode(bool remove_pid_file);

// True when the machine meets the minimum (one processor, 512 MiB); prints
// the machine's figures and the recommended configuration otherwise.
bool MachineCheck(int cpus, uint64_t memory_mib);

// Reads the options in order. Returns -1 to go on with start-up (and sets
// `menu` for -m, -t and -p), otherwise the status the process ends with.
int HandleOptions(int argc, char* argv[], bool& menu);
// Set by -d (builds with the developer console): the developer console
// opens on the main thread before the main menu.
extern bool g_dev_console;

bool init();
// The status a failed init() ends the process with: 5, or the store's
// descriptor-shortage status when the store could not open a file for lack
// of descriptors, which may pass (a service manager starts the node again).
int InitFailureStatus();
bool InitConfig();
bool InitLog();
bool InitAccount();
bool InitRocksDb();
// True when the block stored at height 0 is the built-in genesis block.
bool Check();
// The line a started node prints once its start-up is done: its default
// account, its address and peer port, and its HTTP port (or that the HTTP
// API is off).
std::string StartLine();
void PrintStartLine();
