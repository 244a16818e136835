// The harness itself: nodes on a Lan reach each other, and only there.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/harness/node_harness.h"

namespace zavtest {

namespace {

// A stand-in "node" that accepts one TCP connection on port 41516 and
// answers "hi".
NodeOptions Listener(Lan* lan) {
    NodeOptions o;
    o.lan = lan;
    o.program = "/usr/bin/python3";
    o.args = {"-c",
              "import socket\n"
              "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('0.0.0.0', 41516)); s.listen(1); print('listening', flush=True)\n"
              "c, _ = s.accept(); c.sendall(b'hi'); c.close()\n"};
    return o;
}

NodeOptions Sleeper(Lan* lan) {
    NodeOptions o;
    o.lan = lan;
    o.program = "/bin/sleep";
    o.args = {"60"};
    return o;
}

TEST(Harness, NodesOnALanReachEachOther) {
    Lan lan;
    ASSERT_TRUE(lan.ok());
    NodeProcess server(Listener(&lan));
    NodeProcess client(Sleeper(&lan));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(server.WaitForOutput("listening")) << server.Stderr();
    EXPECT_NE(server.ip(), client.ip());

    // The address is not reachable from a namespace outside the Lan.
    NodeProcess outsider(Sleeper(nullptr));
    ASSERT_TRUE(outsider.Start());
    usleep(300000);
    EXPECT_EQ(outsider.ConnectTcp(server.ip(), 41516), -1);

    int fd = -1;
    for (int i = 0; i < 400 && fd < 0; ++i) {  // generous on a loaded machine
        fd = client.ConnectTcp(server.ip(), 41516);
        if (fd < 0) usleep(50000);
    }
    ASSERT_GE(fd, 0);
    char buf[8] = {0};
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "hi");
    close(fd);
    auto status = server.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace zavtest
