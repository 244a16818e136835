// The console's wallet commands: the account header, transfer (also from a
// multi-signature address), stake, unstake, invest, disinvest and the bonus
// claim, with the rules they share for reading amounts, the top height and
// handing a built transaction on. Each command reads its answers one word at
// a time from standard input and returns to the menu without waiting for a
// block; a refusal is told on the console, a submission's outcome is logged.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/global.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/console/console.h"

namespace {

// Units in one coin: 1.5 coins are 150000000 units. It is a double because amounts are scaled in
// floating point.
constexpr double kUnitsPerCoin = 100000000.0;
// 2^63: the first unit count a signed 64-bit number cannot hold.
constexpr double kUnitsLimit = 9223372036854775808.0;

std::mutex hand_over_mutex;
ConsoleHandOver hand_over;

// Returns a copy, so the replacement runs outside the lock and a test may exchange the hand-over
// while a call is under way.
ConsoleHandOver CurrentHandOver()
{
    std::lock_guard<std::mutex> lock(hand_over_mutex);
    return hand_over;
}

// An empty member falls back to the node's own function, so a test may replace one road and leave
// the others as they are. Forward and HandOverMultiSign follow the same rule.
int Admit(const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx)
{
    const ConsoleHandOver current = CurrentHandOver();
    return current.admit ? current.admit(msg, tx) : DoHandleTx(msg, tx);
}

int Forward(const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx)
{
    const ConsoleHandOver current = CurrentHandOver();
    return current.forward ? current.forward(msg, tx) : DropshippingTx(msg, tx);
}

int HandOverMultiSign(const std::shared_ptr<MultiSignTxReq>& msg)
{
    const ConsoleHandOver current = CurrentHandOver();
    if (current.multiSign) return current.multiSign(msg);
    msg_data local;
    local.fd = -1;  // made here: there is no connection to answer on
    return HandleMultiSignTxReq(msg, local);
}

// A refusal that the log and the console both carry.
template <typename... Args>
void Refuse(fmt::format_string<Args...> text, Args&&... args)
{
    // Formatted once and then passed to the log as an argument, so braces inside an address or a
    // hash are not read as placeholders.
    const std::string line = fmt::format(text, std::forward<Args>(args)...);
    ERRORLOG("{}", line);
    std::cout << line << std::endl;
}

void PrintResult(int ret, const std::string& hash)
{
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, hash);
    // The console shows negative results alone; zero and positive ones are found in the log.
    if (ret < 0) std::cout << "Transaction result,ret:" << ret << "  txHash:" << hash << std::endl;
}

void RecomputeHash(CTransaction& tx) { tx.set_hash(ca_algorithm::CalcTransactionHash(tx)); }

// The two co-signers of a transfer from addr: the first two addresses of its
// declaration whose keys this node holds. False when there are not two.
bool FindCoSigners(const std::string& addr, std::vector<std::string>& coSigners)
{
    std::vector<std::string> signers;
    uint64_t threshold = 0;
    const int ret = GetMultiSignDeclaration(addr, signers, threshold);
    if (ret != 0)
    {
        ERRORLOG("the declaration of {} cannot be read: {}", addr, ret);
        return false;
    }
    const auto accounts = MagicSingleton<AccountManager>::GetInstance();
    // Cleared after the declaration was read, so entries the caller left in the list do not count
    // towards the two.
    coSigners.clear();
    for (const std::string& signer : signers)
    {
        Account account;
        if (accounts->FindAccount(signer, account) == 0) coSigners.push_back(signer);
        // Stops at the second match, in the order of the declaration: with signers A, B, C and
        // keys for A and C here, the pair is A and C. With fewer than two matches the result is
        // false, though the list may then hold one address.
        if (coSigners.size() == 2) return true;
    }
    return false;
}

// The transfer's road for a multi-signature sender: both co-signatures,
// then the address's signature of the whole transaction made anew over them
// and the hash, then the node's multi-signature handler.
void SubmitMultiSign(CTransaction& tx, const std::vector<std::string>& coSigners, uint64_t top)
{
    // Each call adds to the same transaction, so the co-signers are handled one after another. The
    // first failure ends the command with nothing handed over.
    for (const std::string& signer : coSigners)
    {
        if (const int ret = TxHelper::AddMutilSign(signer, tx); ret != 0)
        {
            Refuse("AddMutilSign error!! ret:{}", ret);
            return;
        }
    }
    if (const int ret = TxHelper::AddOwnerSigns(tx); ret != 0)
    {
        Refuse("AddOwnerSigns error!! ret:{}", ret);
        return;
    }
    // Comes after the last signature and before the serialization below, so the raw bytes carry
    // the hash of the finished transaction.
    RecomputeHash(tx);
    auto req = std::make_shared<MultiSignTxReq>();
    req->set_version(global::kVersion);
    req->set_height(top);
    req->set_txraw(tx.SerializeAsString());
    const int ret = HandOverMultiSign(req);
    if (ret < 0) std::cout << "Transaction result,ret:" << ret << "  txHash:" << tx.hash() << std::endl;
}

// The own and the target address of invest and disinvest, each of either
// version; the target is asked for only when the own address passes.
bool ReadAddressPair(const char* targetPrompt, bool logRefusal, std::string& own, std::string& target)
{
    // Prompts for one address and checks it. The && below stops at the first refusal, and the
    // caller then returns to the menu instead of asking again.
    const auto read = [&](const char* prompt, std::string& addr) {
        std::cout << prompt << std::endl;
        addr = ReadConsoleWord();
        if (CheckBase58Addr(addr, kBase58Ver_All)) return true;
        // Invest asks for the refusal to be logged as well; disinvest has it on the console alone.
        if (logRefusal) ERRORLOG("Input addr error!");
        std::cout << "Input addr error!" << std::endl;
        return false;
    };
    return read("Please enter your addr:", own) && read(targetPrompt, target);
}

// The common end of the commands but the transfer: read the top, have
// build make the transaction for the block after it, then submit it with
// 100 taken off a failure. refused(code) tells a builder's refusal.
template <typename Build, typename Refused>
void BuildAndSubmit(Build build, Refused refused)
{
    uint64_t top = 0;
    if (!ReadConsoleTop(top)) return;
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    // With a top of 500 the transaction is built for height 501, while the submission below is
    // still given 500, the top it was built on.
    if (const int ret = build(top + 1, tx, type, vrf); ret != 0)
    {
        refused(ret);
        return;
    }
    // With false, a hand-over result of -3 is reported as -103, whereas a builder's -3 goes to
    // refused unchanged, so the two stages can be told apart.
    SubmitConsoleTx(tx, type, vrf, top, false);
}

}  // namespace

// ---- Shared rules ----

bool IsConsoleAmount(const std::string& text)
{
    // digits ( "." digits )? : one pass, no backtracking.
    size_t i = 0;
    // Moves i past a run of digits and tells whether there was at least one. That is why ".5" and
    // "5." are refused along with the empty text, while "007" and "12.50" pass.
    const auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (!digits()) return false;
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
    // The end test refuses whatever follows the fraction, such as the second point in "1.2.3" or
    // the exponent in "1.5e3".
    return digits() && i == text.size();
}

bool ConsoleAmountToUnits(const std::string& text, ConsoleRounding rounding, uint64_t& units)
{
    // Checked before strtod, which would also take signs, exponents, hexadecimal, "inf" and "nan",
    // and would silently ignore trailing text.
    if (!IsConsoleAmount(text)) return false;
    const double value = std::strtod(text.c_str(), nullptr);
    // kNearest adds half a unit before the cast cuts the fraction off. "0.123456789" scales to
    // about 12345679.4 and gives 12345679 units; kDown scales it to about 12345678.9 and gives
    // 12345678.
    const double scaled =
        rounding == ConsoleRounding::kNearest ? (value + 0.000000005) * kUnitsPerCoin : value * kUnitsPerCoin;
    // A very long row of digits becomes infinity in strtod and is refused here, as is 100000000000
    // coins, which would be 10^19 units. The limit also keeps the callers' casts to int64_t in
    // range. On every refusal units keeps the value it had.
    if (!std::isfinite(scaled) || !(scaled < kUnitsLimit)) return false;
    units = static_cast<uint64_t>(scaled);
    return true;
}

bool ReadConsoleTop(uint64_t& top)
{
    DBReader reader;
    // The builders are given the height after this top, so a command cannot go on without it; on
    // failure it returns to the menu.
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        Refuse("db get top failed!!");
        return false;
    }
    return true;
}

int HandOverConsoleTx(CTransaction& tx, TxHelper::vrfAgentType type, const Vrf& vrf, uint64_t top)
{
    const std::shared_ptr<TxMsgReq> msg = MakeTxMsgReq(tx, top, vrf, type);
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    // Both conditions are needed for forwarding: a vrf type and an identity other than this node's
    // default address. Any other transaction is admitted on this node.
    if (type == TxHelper::vrfAgentType_vrf && tx.identity() != self) return Forward(msg, tx);
    return Admit(msg, tx);
}

int SubmitConsoleTx(CTransaction& tx, TxHelper::vrfAgentType type, const Vrf& vrf, uint64_t top, bool keepResult)
{
    int ret = HandOverConsoleTx(tx, type, vrf, top);
    // Applies to every result but zero, so -3 becomes -103 and zero still means success. The
    // shifted value is the one that is printed, logged and returned.
    if (!keepResult && ret != 0) ret -= 100;
    PrintResult(ret, tx.hash());
    return ret;
}

void SetConsoleHandOverForTest(ConsoleHandOver handOver)
{
    std::lock_guard<std::mutex> lock(hand_over_mutex);
    hand_over = std::move(handOver);
}

// ---- Commands ----

void ca_print_basic_info()
{
    const std::string stars(81, '*');
    const std::string address = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    uint64_t balance = 0;
    // The results of this read and of the top's are not tested; both values start at 0, which is
    // what the header shows if a read leaves them untouched.
    GetBalanceByUtxo(address, balance);
    uint64_t top = 0;
    DBReader().GetBlockTop(top);

    // A stream of its own keeps the fixed, eight-decimal format from staying on std::cout. A
    // balance of 150000000 units prints as "1.50000000".
    std::ostringstream coins;
    coins << std::fixed << std::setprecision(8) << static_cast<double>(balance) / kUnitsPerCoin;
    std::cout << stars << std::endl
              << "Version: " << global::kVersion << std::endl
              << "Base58: " << address << std::endl
              << "Balance: " << coins.str() << std::endl
              << "Block top: " << top << std::endl
              << stars << std::endl;
}

void handle_transaction()
{
    std::cout << std::endl << std::endl;
    std::cout << "input FromAddr :" << std::endl;
    const std::string fromAddr = ReadConsoleWord();
    std::cout << "input ToAddr :" << std::endl;
    const std::string toAddr = ReadConsoleWord();
    std::cout << "input amount :" << std::endl;
    uint64_t units = 0;
    // A transfer rounds to the nearest unit, while stake and invest cut the rest off. Text that is
    // not a plain decimal number ends the command before anything is read from the chain.
    if (!ConsoleAmountToUnits(ReadConsoleWord(), ConsoleRounding::kNearest, units))
    {
        std::cout << "input amount error ! " << std::endl;
        return;
    }
    const std::vector<std::string> from{fromAddr};
    // The cast keeps the value, because ConsoleAmountToUnits accepts nothing from 2^63 units up.
    const std::map<std::string, int64_t> to{{toAddr, static_cast<int64_t>(units)}};

    // The co-signers are found before anything is built, so a transfer that
    // could never be co-signed holds none of the sender's outputs.
    const bool multiSign = CheckBase58Addr(fromAddr, kBase58Ver_MultiSign);
    std::vector<std::string> coSigners;
    if (multiSign && !FindCoSigners(fromAddr, coSigners))
    {
        std::cout << "multi-sign co-signer accounts not found" << std::endl;
        return;
    }

    uint64_t top = 0;
    if (!ReadConsoleTop(top)) return;
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    if (const int ret = TxHelper::CreateTxTransaction(from, to, top + 1, tx, type, vrf); ret != 0)
    {
        Refuse("CreateTxTransaction error!! ret:{}", ret);
        return;
    }
    if (multiSign)
    {
        // A multi-signature transfer takes its own road and must not reach SubmitConsoleTx as
        // well, or it would be handed over twice.
        SubmitMultiSign(tx, coSigners, top);
        return;
    }
    // With true the result is reported as the hand-over gave it: -3 stays -3, where the other
    // commands show -103.
    SubmitConsoleTx(tx, type, vrf, top, true);
}

void handle_stake()
{
    std::cout << std::endl << std::endl;
    const std::string addr = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    std::cout << "stake addr: " << addr << std::endl;
    std::cout << "Please enter the amount to stake:" << std::endl;
    uint64_t units = 0;
    // Rounded down, so digits beyond the eighth decimal do not raise the stake above what was
    // typed.
    if (!ConsoleAmountToUnits(ReadConsoleWord(), ConsoleRounding::kDown, units))
    {
        std::cout << "input stake amount error " << std::endl;
        return;
    }
    BuildAndSubmit(
        [&](uint64_t height, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateStakeTransaction(addr, units, height, TxHelper::kPledgeType_Node, tx, type, vrf);
        },
        [](int ret) { std::cout << "Failed to create stake transaction! The error code is:" << ret << std::endl; });
}

void handle_unstake()
{
    std::cout << std::endl << std::endl;
    std::cout << "Please enter unstake addr:" << std::endl;
    const std::string addr = ReadConsoleWord();

    DBReader reader;
    std::vector<std::string> stakes;
    reader.GetStakeAddressUtxo(addr, stakes);
    // Reverses the order in which the database lists the stakes; the printed list is the sole
    // thing that depends on it.
    std::reverse(stakes.begin(), stakes.end());
    std::cout << "-- Current pledge amount: -- " << std::endl;
    for (const std::string& hash : stakes)
    {
        std::string raw;
        CTransaction stakeTx;
        // The transaction is a new, empty one for each hash, so a stake that cannot be read is
        // still listed, with value 0, and does not repeat the figure of the one before it.
        if (reader.GetTransactionByHash(hash, raw) == DB_SUCCESS) stakeTx.ParseFromString(raw);
        uint64_t value = 0;
        for (const CTxOutput& out : stakeTx.utxo().vout())
        {
            // A stake transaction can have other outputs too; the first one paid to the virtual
            // stake address holds the pledged amount, and the search ends there.
            if (out.addr() == global::ca::kVirtualStakeAddr)
            {
                value = static_cast<uint64_t>(out.value());
                break;
            }
        }
        std::cout << "utxo: " << hash << " value: " << value << std::endl;
    }
    // The prompt has no line end, so it is flushed to be visible before the read waits.
    std::cout << std::endl << "utxo:" << std::flush;
    const std::string utxo = ReadConsoleWord();

    BuildAndSubmit(
        [&](uint64_t height, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreatUnstakeTransaction(addr, utxo, height, tx, type, vrf);
        },
        [](int ret) { std::cout << "Failed to create unstake transaction! The error code is:" << ret << std::endl; });
}

void handle_invest()
{
    std::cout << std::endl << std::endl;
    std::cout << "AddrList:" << std::endl;
    MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();

    std::string fromAddr, toAddr;
    // The address check comes before the amount prompt, so a wrong address ends the command
    // without asking for more.
    if (!ReadAddressPair("Please enter the addr you want to delegate to:", true, fromAddr, toAddr)) return;
    std::cout << "Please enter the amount to delegate:" << std::endl;
    uint64_t units = 0;
    if (!ConsoleAmountToUnits(ReadConsoleWord(), ConsoleRounding::kDown, units))
    {
        ERRORLOG("Input invest fee error!");
        std::cout << "Input delegate fee error!" << std::endl;
        return;
    }
    BuildAndSubmit(
        [&](uint64_t height, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateInvestTransaction(fromAddr, toAddr, units, height, TxHelper::kInvestType_Normal,
                                                     tx, type, vrf);
        },
        [](int ret) { Refuse("Failed to create investment transaction! The error code is:{}", ret); });
}

void handle_disinvest()
{
    std::cout << std::endl << std::endl;
    std::cout << "AddrList : " << std::endl;
    MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();

    std::string fromAddr, toAddr;
    if (!ReadAddressPair("Please enter the addr you want to withdraw from:", false, fromAddr, toAddr)) return;

    std::vector<std::string> investments;
    // The target address goes first and the investor's own address second, the reverse of the
    // order in which they were typed and in which the builder below takes them.
    DBReader().GetBonusAddrInvestUtxosByBonusAddr(toAddr, fromAddr, investments);
    std::reverse(investments.begin(), investments.end());
    const std::string rule(39, '=');
    std::cout << rule << " Current delegate amount: " << rule << std::endl;
    for (const std::string& hash : investments) std::cout << "Utxo: " << hash << std::endl;
    std::cout << std::string(102, '=') << std::endl;
    std::cout << "Please enter the utxo you want to withdraw:" << std::flush;
    // Passed to the builder as typed; the list above is there for the developer to copy from.
    const std::string utxo = ReadConsoleWord();

    BuildAndSubmit(
        [&](uint64_t height, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateDisinvestTransaction(fromAddr, toAddr, utxo, height, tx, type, vrf);
        },
        [](int ret) { Refuse("Create withdraw transaction error!:{}", ret); });
}

// Asks nothing: the claim is made for the node's default address, and a builder's refusal is both
// logged and printed.
void handle_bonus()
{
    const std::string addr = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    BuildAndSubmit(
        [&](uint64_t height, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf) {
            return TxHelper::CreateBonusTransaction(addr, height, tx, type, vrf);
        },
        [](int ret) { Refuse("Failed to create bonus transaction! The error code is:{}", ret); });
}
