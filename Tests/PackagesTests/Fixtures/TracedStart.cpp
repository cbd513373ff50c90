// Starts a program as another account under ptrace and leaves it stopped right after its
// exec, as anyone can with a process of their own under a debugger, and prints its process
// id. Usage: ZorvaneTracedStart UID GID PROGRAM [ARGUMENT...]
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        // It outlives this program: it must not hold on to the output whoever started us reads.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0)
            ::_exit(126);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(126);
        ::execv(argv[3], argv + 3);
        ::_exit(127);
    }
    // The stop after the exec: the process now is the program, and it is let go stopped.
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 1;
    if (::ptrace(PTRACE_DETACH, child, nullptr, reinterpret_cast<void *>(SIGSTOP)) != 0) return 1;
    std::printf("%d\n", static_cast<int>(child));
    return 0;
}
