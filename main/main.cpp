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

int CheckPidFile(int fd, int pid) {
    if (flock(fd, LOCK_EX) != 0) {
        perror("flock /tmp/my_pid_file fail\n");
        return -1;
    }
    int ret = -1;
    char buf[64] = {0};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    if (n < 0) {
        perror("read from /tmp/my_pid_file fail\n");
    } else {
        long recorded = n == 0 ? 0 : ParseRecordedPid(std::string(buf, static_cast<size_t>(n)));
        // An empty file, a text that is no process id, or our own id (left
        // by an earlier process that had the same id) is stale.
        if (recorded <= 0 || recorded == pid) {
            ret = WritePidToFile(fd, pid);
        } else if (kill(static_cast<pid_t>(recorded), 0) == 0) {
            printf("Program already exists, pid=%d\n", static_cast<int>(recorded));
            fflush(stdout);
        } else if (errno == ESRCH) {
            ret = WritePidToFile(fd, pid);
        } else {
            perror("send signal fail\n");
        }
    }
    flock(fd, LOCK_UN);
    return ret;
}

int CreatePidFile(const char* path, int pid) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return 1;  // another node created it meanwhile
        perror("Create /tmp/my_pid_file fail\n");
        return -1;
    }
    fchmod(fd, 0644);  // whatever the umask
    if (flock(fd, LOCK_EX) != 0) {
        perror("flock /tmp/my_pid_file fail\n");
        close(fd);
        return -1;
    }
    int ret = WritePidToFile(fd, pid);
    flock(fd, LOCK_UN);
    close(fd);
    return ret;
}

int EnsureSingleInstance(const char* path) {
    const int pid = static_cast<int>(getpid());
    // Two nodes starting at the same moment may both miss the file; the
    // loser of the exclusive create then checks the winner's file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) {
                perror("open /tmp/my_pid_file fail\n");
                return -1;
            }
            int ret = CreatePidFile(path, pid);
            if (ret == 1) continue;
            return ret;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "/tmp/my_pid_file is not a regular file\n");
            close(fd);
            return -1;
        }
        int ret = CheckPidFile(fd, pid);
        close(fd);
        return ret;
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
