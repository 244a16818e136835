// Developer tools of the network: test messages, the echo test, the peer
// table, removing a peer and the received-message statistics.
#include <iomanip>
#include <iostream>
#include <mutex>

#include "ca/console/dev_tools.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net.pb.h"
#include "net/global.h"
#include "net/net_api.h"
#include "net/net_test_tools.h"
#include "net/peer_node.h"
#include "utils/console/console.h"
#include "utils/clock/time_util.h"

void send_message_to_user() {
    if (net_com::input_send_one_message() == 0) {
        DEBUGLOG("send one msg Succ.");
    } else {
        DEBUGLOG("send one msg Fail.");
    }
}

void show_my_k_bucket() {
    std::cout << "The K bucket is being displayed..." << std::endl;
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    peers->print(peers->get_nodelist());
}

void kick_out_node() {
    std::cout << "input id:" << std::endl;
    const std::string id = ReadConsoleWord();
    MagicSingleton<PeerNode>::GetInstance()->delete_node(id);
    std::cout << "Kick out node succeed!" << std::endl;
}

void test_echo() {
    std::cout << "please input message:" << std::endl;
    const std::string word = ReadConsoleWord();
    EchoReq req;
    req.set_id(MagicSingleton<PeerNode>::GetInstance()->get_self_id());
    // The timestamp after the underscore lets two echoes of the same word be told apart when they
    // are sent at different times.
    req.set_message(word + "_" + std::to_string(MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp()));
    // A failed broadcast is logged and not shown on the console, and no answer is waited for here.
    if (!net_com::broadcast_message<EchoReq>(req, net_com::Compress::kCompress_True, net_com::Encrypt::kEncrypt_False,
                                             net_com::Priority::kPriority_Low)) {
        ERRORLOG(":broadcast EchoReq failed!");
    }
}

void print_req_and_ack() {
    // Held until the last line is printed, so code that takes the same mutex waits while the
    // console writes.
    std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
    const std::string dashes(42, '-');
    std::cout << dashes << std::endl;
    double total = 0;
    for (const auto& [name, counts] : global::reqCntMap) {
        // Three significant digits, not three decimals. The setting stays on the stream, so the
        // total below follows it once the map has an entry.
        std::cout << std::setprecision(3);
        // The second count is in bytes: 1572864 / 1024 / 1024 prints as "1.5 MB".
        std::cout << name << ": " << counts.first << " size: " << static_cast<double>(counts.second) / 1024 / 1024
                  << " MB" << std::endl;
        // Summed in bytes and divided once at the end, so the rounding of the printed lines does
        // not add up.
        total += static_cast<double>(counts.second);
    }
    std::cout << dashes << std::endl;
    std::cout << "Total: " << total / 1024 / 1024 << " MB" << std::endl;
}
