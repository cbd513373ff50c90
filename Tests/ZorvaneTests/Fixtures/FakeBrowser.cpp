// A stand-in browser process: it only waits to be killed, so that its command line (the
// switches that say where a browser's DevTools endpoint is) can be read from /proc.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
