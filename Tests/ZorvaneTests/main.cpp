// The tab guard's runner needs a QCoreApplication in the process (never a running one), and
// everything these tests start reaches only loopback addresses: as root they run in a network
// namespace of their own, with nothing but loopback in it.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TestSupport.hpp"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::geteuid() == 0 && (::unshare(CLONE_NEWNET) != 0 || !orvix::testing::bringUpLoopback())) {
        std::fprintf(stderr, "no network namespace of our own: %s\n", std::strerror(errno));
        return 1;
    }
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
