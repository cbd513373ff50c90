// Stands in for OrvixWeb in the package tests. Like the real service it holds its record,
// /run/org.zorvane.web.pid, locked with its process id while it runs, in service and restore
// mode alike, and a second one exits with status 3. It records in $ZORVANE_STANDIN_LOG whether
// it was started as the service, stopped with SIGTERM, or run with --restore. With
// $ZORVANE_STANDIN_FAIL set, --restore fails and so does the restoration on SIGTERM (exit 1).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t terminated = 0;

void record(const char *line) {
    const char *path = std::getenv("ZORVANE_STANDIN_LOG");
    if (path == nullptr) return;
    std::ofstream(path, std::ios::app) << line << '\n';
}

bool holdRecord() {
    const int fd = ::open("/run/org.zorvane.web.pid", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    const std::string pid = std::to_string(::getpid()) + "\n";
    return ::ftruncate(fd, 0) == 0 && ::write(fd, pid.data(), pid.size()) > 0;
}

}  // namespace

int main(int argc, char **argv) {
    const bool failing = std::getenv("ZORVANE_STANDIN_FAIL") != nullptr;
    if (!holdRecord()) return 3;
    if (argc == 2 && std::strcmp(argv[1], "--restore") == 0) {
        record("restore");
        return failing ? 1 : 0;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { terminated = 1; };
    sigaction(SIGTERM, &action, nullptr);
    record("started");
    while (!terminated) pause();
    record("terminated");
    return failing ? 1 : 0;
}
