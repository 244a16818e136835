#include "main/main.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "ca/ca.h"
#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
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

int WritePidToFile(int fd, int pid) {
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%d", pid);
    if (lseek(fd, 0, SEEK_SET) < 0) return -1;
    ssize_t n = write(fd, buf, static_cast<size_t>(len));
    if (n == -1) {
        perror("Write /tmp/my_pid_file fail\n");
        return -1;
    }
    if (n <= 0) return -1;
    // A shorter id must not leave digits of an older, longer one behind.
    if (ftruncate(fd, n) != 0) return -1;
    return 0;
}

namespace {

// The pid file of this process, open and locked until the process ends.
int g_pid_fd = -1;

// The id a running node wrote into the file it holds (0 when unreadable).
long RecordedPid(int fd) {
    char buf[64] = {0};
    const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    return n <= 0 ? 0 : ParseRecordedPid(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

int EnsureSingleInstance(const char* path) {
    const int pid = static_cast<int>(getpid());
    // The running node holds an exclusive lock on its pid file for its whole
    // life, and the system drops the lock when the process ends, however it
    // ends: the lock, not the id in the file, says whether a node runs. A
    // file left by a killed node, or naming an id that another process now
    // has, never refuses a start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // another node created it meanwhile
            if (fd < 0) {
                perror("Create /tmp/my_pid_file fail\n");
                return -1;
            }
            fchmod(fd, 0644);  // whatever the umask
        } else if (fd < 0) {
            perror("open /tmp/my_pid_file fail\n");
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "/tmp/my_pid_file is not a regular file\n");
            close(fd);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                printf("Program already exists, pid=%d\n", static_cast<int>(RecordedPid(fd)));
                fflush(stdout);
            } else {
                perror("flock /tmp/my_pid_file fail\n");
            }
            close(fd);
            return -1;
        }
        // A stopping node removes its file: the one locked here must still
        // be the one the path names, or a third start would make its own.
        struct stat named {};
        if (stat(path, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
            close(fd);
            continue;
        }
        if (WritePidToFile(fd, pid) != 0) {
            close(fd);
            return -1;
        }
        g_pid_fd = fd;
        return 0;
    }
    return -1;
}

void HandleExitSignal(int) {
    unlink(kPidFilePath);
    _exit(0);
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
