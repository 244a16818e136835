#include "main/main.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "ca/ca.h"
#include "common/config.h"
#include "common/file_util.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/global_data.h"
#include "net/net_api.h"

long ParseRecordedPid(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end == 0 || end > 10) return 0;
    long pid = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        pid = pid * 10 + (text[i] - '0');
    }
    return pid > INT_MAX ? 0 : pid;
}

namespace {

// The lock file of this process, open and locked until the process ends.
int g_lock_fd = -1;

// Whether `name` is a temporary file of a pid-file write: `base` and a dot
// and six letters or digits, as mkstemp makes them.
bool IsPidTempName(const std::string& name, const std::string& base) {
    if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return false;
    for (size_t i = base.size() + 1; i < name.size(); ++i) {
        if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// A kill between the temporary file and its rename leaves the temporary
// behind: the next start, holding the lock, removes this user's own.
void RemovePidTemps(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    const int dfd = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (!IsPidTempName(e->d_name, base)) continue;
        struct stat st {};
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid()) {
            unlinkat(dfd, e->d_name, 0);
        }
    }
    closedir(d);
}

// The id a running node wrote into its pid file (0 when there is none, it
// is unreadable, or another user wrote it: the node may be between its lock
// and its write, and an id planted by someone else is not worth printing).
long RecordedPid(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    char buf[64] = {0};
    ssize_t n = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        n = pread(fd, buf, sizeof(buf) - 1, 0);
    close(fd);
    return n <= 0 ? 0 : ParseRecordedPid(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

int WritePidToFile(const char* path, int pid) {
    char buf[32];
    const int len = snprintf(buf, sizeof(buf), "%d", pid);
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        fprintf(stderr, "%s cannot be written: %s\n", path, strerror(errno));
        return -1;
    }
    fchmod(fd, 0644);  // readable by all, whatever the umask
    // The new file replaces the old one whole: a reader sees the old id or
    // the new one, never a part.
    if (!CommitTempFile(fd, std::string_view(buf, static_cast<size_t>(len)), tmp, path)) {
        fprintf(stderr, "%s cannot be written: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

int EnsureSingleInstance(const char* path) {
    const int pid = static_cast<int>(getpid());
    // The running node holds an exclusive lock on the lock file for its
    // whole life, and the system drops the lock when the process ends,
    // however it ends: the lock, not the id in the pid file, says whether a
    // node runs. The lock file is never replaced or removed, so every node
    // locks the same file; the pid file beside it is replaced whole at each
    // start. A pid file left by a killed node, or naming an id that another
    // process now has, never refuses a start.
    const std::string lock_path = std::string(path) + kPidLockSuffix;
    // The lock file is made here, readable by this user only, so nobody
    // else can take a lock on it; one found in place is used as it is (its
    // mode never changed: a name linked to another file must not make that
    // file readable), and only when it is this user's own plain file.
    int fd = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s cannot be opened: %s\n", lock_path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s is not a regular file\n", lock_path.c_str());
        close(fd);
        return -1;
    }
    if (st.st_uid != geteuid() || st.st_nlink != 1) {
        fprintf(stderr, "%s is not this user's own file (owner %u, %lu names): remove it\n", lock_path.c_str(),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned long>(st.st_nlink));
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            printf("Program already exists, pid=%d\n", static_cast<int>(RecordedPid(path)));
            fflush(stdout);
        } else {
            fprintf(stderr, "%s cannot be locked: %s\n", lock_path.c_str(), strerror(errno));
        }
        close(fd);
        return -1;
    }
    // Something other than a file at the pid file's name (a link, a
    // directory, a FIFO) is no pid file of a node: left as it is.
    struct stat named {};
    if (lstat(path, &named) == 0 && !S_ISREG(named.st_mode)) {
        fprintf(stderr, "%s is not a regular file\n", path);
        close(fd);
        return -1;
    }
    RemovePidTemps(path);
    if (WritePidToFile(path, pid) != 0) {
        close(fd);
        return -1;
    }
    g_lock_fd = fd;
    return 0;
}

namespace {

std::atomic<bool> g_stopping{false};
// Set once the start-up has finished: a stop asked for during the start
// waits for it, so that the stop never tears down what is being built.
// Made once and never destroyed: a start that returns early ends the
// process through exit(), whose destructors would wait for the stop
// thread still waiting on them.
std::mutex& g_start_mutex = *new std::mutex;
std::condition_variable& g_start_done = *new std::condition_variable;
bool g_started = false;

// The first caller owns the stop and ends the process; the others find it
// taken.
bool ClaimStop() { return !g_stopping.exchange(true); }

// However the stop goes, the process ends within kStopLimit.
void StartStopLimit() {
    // Without a thread to spare the stop goes on without its limit.
    try {
        std::thread([] {
        std::this_thread::sleep_for(kStopLimit);
        static const char line[] =
            "stop: not finished after 60 s; ending without closing the store (its write-ahead log keeps every "
            "saved block)\n";
        static_assert(kStopLimit == std::chrono::seconds(60));
        if (write(STDERR_FILENO, line, sizeof(line) - 1) < 0) {
            // Nothing more can be said.
        }
        _exit(0);
        }).detach();
    } catch (const std::exception&) {
    }
}

[[noreturn]] void FinishStop(bool remove_pid_file) {
#ifdef ZAV_TEST_GENESIS
    // A test build holds its stop here when ZAV_TEST_STOP_HOLD is set, so
    // that a test sees the time limit end the process.
    if (std::getenv("ZAV_TEST_STOP_HOLD") != nullptr) {
        for (;;) pause();
    }
#endif
    // Nothing the stop waits for may sit out a peer's time-out: every wait
    // for peers' answers ends now with what it has, and none begins.
    for (GlobalDataManager* waits : {GlobalDataManager::GetGlobalDataManager(),
                                     GlobalDataManager::GetGlobalDataManager2(),
                                     GlobalDataManager::GetGlobalDataManager3()})
        waits->Shut();
    // Stops the chain service and the network, lets the batch in hand end
    // and closes the store, its memory tables written out.
    ca_cleanup();
    if (remove_pid_file) unlink(kPidFilePath);
    std::cout.flush();
    if (auto sink = GetSink(LOGMAIN)) sink->flush();
    // The detached threads still run: static destructors must not tear down
    // what they use, so the process ends here.
    _exit(0);
}

// Never runs: the stop signals are blocked in every thread and taken by
// sigwait. Installed so that a signal ignored by the starting shell (a
// background job ignores SIGINT) is still delivered.
void NoteStopSignal(int) {}

void WaitForStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (!ClaimStop()) return;  // the menu's exit is under way
    {
        std::unique_lock<std::mutex> lock(g_start_mutex);
        g_start_done.wait(lock, [] { return g_started; });
    }
    // The limit counts from the end of the start: a long start (a large
    // write-ahead log replayed) is no part of the stop.
    StartStopLimit();
    FinishStop(true);
}

}  // namespace

bool InstallStopSignals() {
    // Every thread made from here on inherits the mask: only the stop
    // thread takes the signals, outside any handler, and may run the whole
    // stop. Blocked before the handler is set, so that no signal between
    // the two runs the empty handler and is lost.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    struct sigaction action {};
    action.sa_handler = NoteStopSignal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) return false;
    try {
        std::thread(WaitForStopSignal).detach();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void StartupDone() {
    std::lock_guard<std::mutex> lock(g_start_mutex);
    g_started = true;
    g_start_done.notify_all();
}

void StopNode(bool remove_pid_file) {
    if (!ClaimStop()) {
        // A signal's stop is under way and ends the process.
        for (;;) pause();
    }
    StartStopLimit();
    FinishStop(remove_pid_file);
}

bool MachineCheck(int cpus, uint64_t memory_mib) {
    if (cpus > 0 && static_cast<double>(memory_mib) >= 512.0) return true;
    std::cout << "Current machine configuration:\n"
              << "The number of processors currently online (available): " << cpus << "\n"
              << "The memory size: " << memory_mib << " MB" << std::endl;
    std::cout << "\033[31m"
              << "Zav basic configuration:\n"
              << "The number of processors currently online (available): 8\n"
              << "The memory size: 16,384 MB"
              << "\033[0m" << std::endl;
    return false;
}
