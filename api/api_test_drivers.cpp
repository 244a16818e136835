/*
 * Drives the operator's test routes: an on/off switch for the transaction generator, a bandwidth
 * probe to one peer, and a broadcast echo whose replies are read later. The generator runs on a
 * detached thread and is steered only by ThreadTest's stop flag, while two booleans under one
 * mutex remember whether the next start call starts or stops it. The bandwidth and echo handlers
 * keep no state here: they send a message, and a later request reads the outcome from the netTest
 * and echoTest singletons.
 */
#include "api/api_test_drivers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_api.h"
#include "ca/console/tx_generator.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "net/net_test_tools.h"
#include "net/peer_node.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/clock/time_util.h"

namespace {

// The generator switch of these routes. Idle: no generator started here is
// held as running. Armed: the next start starts one; disarmed, it stops it.
// Both are read and changed only under the mutex.
std::mutex switch_mutex;
// Cleared just before the loop's thread is made and set again by EndLocked. While it is false and
// the switch is still armed, a further start is turned away.
bool bAutoTxIdle = true;
// Cleared only after the settle time, once the loop is seen going. Starts therefore alternate: the
// first runs the loop, the second ends it and re-arms, the third runs it again.
bool bAutoTxArmed = true;

// How long a start lets the new loop run before it tells whether it runs.
constexpr std::chrono::seconds kStartSettle{1};

// The bandwidth test's payload: 10 MiB of "*".
constexpr size_t kTestDataBytes = 10 * 1024 * 1024;

void AnswerText(HttpResponse& res, const std::string& text) { res.set_content(text, "text/plain"); }

// Ends the generator; the caller holds switch_mutex.
void EndLocked(HttpResponse& res)
{
    bAutoTxIdle = true;
    // This only asks the loop to stop. Nobody joins the detached thread, so the answer can go out
    // before the loop has returned.
    ThreadTest::set_StopTx_flag(true);
    AnswerText(res, "end auto tx:\n");
}

// The node's accounts but the default one, in ascending order.
std::vector<std::string> GeneratorAccounts()
{
    const auto accounts = MagicSingleton<AccountManager>::GetInstance();
    std::vector<std::string> list;
    accounts->GetAccountList(list);
    // The default account may be missing from the list, and erasing end() is undefined, hence the
    // test before the erase.
    const auto self = std::find(list.begin(), list.end(), accounts->GetDefaultBase58Addr());
    if (self != list.end()) list.erase(self);
    return list;
}

}  // namespace

// Reads the stop flag alone, without switch_mutex, so it can be called with or without the lock
// held. It also writes the answer, which is how a successful start gets its text.
bool api_status_autotx_test(HttpResponse& res)
{
    bool stopped = true;
    ThreadTest::get_StopTx_flag(stopped);
    AnswerText(res, stopped ? "auto tx is end!:\n" : "auto tx is going :\n");
    return !stopped;
}

void api_end_autotx_test(HttpResponse& res)
{
    std::lock_guard<std::mutex> lock(switch_mutex);
    EndLocked(res);
}

void api_start_autotx(const HttpRequest& req, HttpResponse& res)
{
    const int interval = static_cast<int>(ParamToLong(req, "Interval", 0));
    // A missing parameter counts as 0. A negative value wraps in the unsigned casts below: -1
    // becomes 4294967295.
    const int frequency = static_cast<int>(ParamToLong(req, "Interval_frequency", 0));
    {
        // Testing both flags and claiming the switch is one step, so two
        // starts at the same time cannot both start a loop.
        std::lock_guard<std::mutex> lock(switch_mutex);
        if (!bAutoTxArmed)
        {
            // The disarmed case comes before the idle test, because after a successful start both
            // flags are false and this call has to stop the loop, not report that it is going.
            EndLocked(res);
            bAutoTxArmed = true;
            return;
        }
        if (!bAutoTxIdle)
        {
            // Reached when another start has claimed the switch but is still in its settle time.
            // Only the console is told; the response is left untouched.
            std::cout << "flag =" << 0 << std::endl << "api_start_autotx is going " << std::endl;
            return;
        }
        // Refused here, before the switch moves, so that it never sticks.
        if (!ThreadTest::ParamsInRange(static_cast<uint32_t>(frequency), interval))
        {
            AnswerText(res, "autotx parameters out of range");
            return;
        }
        // The figures come from the client: the log takes them, not the
        // terminal.
        DEBUGLOG("Interval ={} Interval_frequency ={}", interval, frequency);
        bAutoTxIdle = false;
        // The flag is cleared before the thread exists, so that the new loop does not meet the
        // stop left by an earlier end.
        ThreadTest::set_StopTx_flag(false);
        // Both listing the accounts and creating the thread can throw. EndLocked then takes back
        // the two settings above, and the switch stays armed, so the next start tries again.
        try
        {
            // The arguments are evaluated here and moved or copied into the thread, so the
            // detached loop holds no reference to this request's locals.
            std::thread(ThreadTest::test_createTx, static_cast<uint32_t>(frequency), GeneratorAccounts(), interval)
                .detach();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("the test transaction loop cannot start: {}", e.what());
            EndLocked(res);
            return;
        }
    }
    // The wait is outside the lock, so an end request can get in meanwhile. The status check then
    // finds the flag set and the switch stays armed.
    std::this_thread::sleep_for(kStartSettle);
    if (api_status_autotx_test(res))
    {
        std::lock_guard<std::mutex> lock(switch_mutex);
        bAutoTxArmed = false;
    }
}

void api_end_autotx(const HttpRequest&, HttpResponse& res) { api_end_autotx_test(res); }

void api_status_autotx(const HttpRequest&, HttpResponse& res) { api_status_autotx_test(res); }

void api_get_real_bandwidth(const HttpRequest& req, HttpResponse& res)
{
    const std::string id = req.get_param_value("base58");
    if (id.empty()) return AnswerText(res, "base58 error");
    if (!CheckBase58Addr(id, kBase58Ver_All)) return AnswerText(res, "Check Base58Addr failed!");
    const auto test = MagicSingleton<netTest>::GetInstance();
    // Tested before the result flag, so a call during a running test neither reads a result nor
    // sends a second large message.
    if (!test->getSignal()) return AnswerText(res, "Please wait. It's still being processed");
    if (test->getflag())
    {
        std::ostringstream text;
        text << "base58addresss:" << id << "\n"
             << "bandwidth:" << std::fixed << std::setprecision(6) << test->getTime() << "MB/s";
        return AnswerText(res, text.str());
    }

    TestNetReq testReq;
    testReq.set_data(std::string(kTestDataBytes, '*'));
    testReq.set_hash(getsha256hash(testReq.data()));
    testReq.set_time(test->now_ms());
    testReq.set_id(MagicSingleton<PeerNode>::GetInstance()->get_self_id());
    // Compression is off because a run of one repeated character would shrink to almost nothing,
    // and the transfer would no longer measure bandwidth.
    if (!net_com::send_message(id, testReq, net_com::kCompress_False, net_com::kEncrypt_False,
                               net_com::kPriority_Low))
    {
        return AnswerText(res, "broadcast TestReq failed!");
    }
    // Reached only when the message was handed over; a failed send returns earlier and registers
    // no test.
    test->netTestRegister();
    AnswerText(res, "message has sent: ");
}

// An order other than the four below leaves the response untouched.
void api_test_echo(const HttpRequest& req, HttpResponse& res)
{
    const std::string order = req.get_param_value("order");
    const auto echo = MagicSingleton<echoTest>::GetInstance();
    if (order == "send")
    {
        EchoReq echoReq;
        echoReq.set_id(MagicSingleton<PeerNode>::GetInstance()->get_self_id());
        // The send time as decimal text is the whole message. "print" shows such texts as "time",
        // and "clear" takes one back to choose the entry to delete.
        echoReq.set_message(std::to_string(MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp()));
        const bool sent =
            net_com::broadcast_message(echoReq, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Low);
        AnswerText(res, sent ? "EchoReq success!" : ":broadcast EchoReq failed!");
    }
    else if (order == "print")
    {
        std::ostringstream text;
        for (const auto& [message, ids] : echo->get_echo_catch())
        {
            text << "time: " << message << "\tnum: " << ids.size() << "\n";
            for (const std::string& id : ids) text << "IP: " << id << "\n";
            text << std::string(69, '-') << "\n";
        }
        AnswerText(res, text.str());
    }
    else if (order == "clear")
    {
        // Going through a number gives the same form "send" produces: "0123" becomes "123". A
        // missing or non-numeric time becomes "0".
        const std::string message = std::to_string(ParamToLong(req, "time", 0));
        AnswerText(res, echo->delete_echo_catch(message) ? "delete success" : "time error");
    }
    else if (order == "all_clear")
    {
        echo->all_clear();
        AnswerText(res, "all_clear success");
    }
}
