// WorkThreads: the network's 8 read, 8 write and 128 work threads. Read
// threads read readable sockets into their read caches (which queue every
// complete frame), work threads hand frames to the dispatcher, write
// threads write send caches out. All are detached and run until the
// process ends. One instance per process (MagicSingleton<WorkThreads>).
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "net/global.h"

class WorkThreads {
    friend struct CacheDump;  // the developer console's cache report
public:
    static constexpr int kReadThreads = 8;
    static constexpr int kWriteThreads = 8;
    static constexpr int kWorkThreads = 128;
    static constexpr size_t kReadChunk = 10240;
    // Pieces read in one turn of a read thread: a connection that keeps
    // sending waits for the next turn rather than holding the thread.
    static constexpr int kReadPieces = 64;
    // Frames cut in one turn (checked after each piece, so a turn may cut
    // one piece more): a turn of small frames costs a queue push
    // each, so a flood of tiny frames holds the thread no longer than a
    // few large ones.
    static constexpr uint64_t kTurnFrames = 256;

    void start();

    [[noreturn]] static void work_read(int id);
    [[noreturn]] static void work_write(int id);
    [[noreturn]] static void work(int id);

    // Reads a readable socket until it would block: 0, or -1 when the peer
    // closed or failed and was dropped.
    static int handle_net_read(const msg_data& data);
    // Writes the socket's send cache; false when nothing could be written
    // or the socket failed.
    static bool handle_net_write(const msg_data& data);
    static int handle_network_event(msg_data& data);

private:
    std::vector<std::thread> work_threads;
    std::vector<std::thread> read_threads;
    std::vector<std::thread> write_threads;
};

// Pins the calling thread to the next processor in turn when the machine
// has at least 4 of them.
void bind_cpu();
// The calling thread's kernel thread id.
int sys_get_tid();
