// Start-up of the node: the single-instance guard, the machine check, the
// command-line options, the start-up chain and the genesis check.
#pragma once

#include <cstdint>
#include <string>

// The pid file that keeps a second node from starting on the same machine.
inline constexpr const char* kPidFilePath = "/tmp/my_pid_file";

// 0 when this process may run: its id is now in the pid file, which it
// keeps open and locked until it ends. -1 when another process holds the
// lock ("Program already exists, pid=N" with the id that process wrote) or
// the file cannot be used.
int EnsureSingleInstance(const char* path = kPidFilePath);
// Writes the id at offset 0 and cuts the file to its length.
int WritePidToFile(int fd, int pid);
// Reads a recorded process id: > 0 for a plausible id, 0 when the text is
// empty, not a decimal number, zero, negative or out of range.
long ParseRecordedPid(const std::string& text);

// Removes the pid file and ends the process at once (SIGINT, SIGTERM).
void HandleExitSignal(int sig);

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
