// Developer tools of keys and addresses: the mnemonic check of the default
// account and conversions between Base58, EVM and contract addresses.
#include <algorithm>
#include <iostream>
#include <limits>

#include <openssl/crypto.h>

#include "ca/console/dev_tools.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/console/console.h"
#include "utils/accounts/evm_utils.h"
#include "utils/text/hex_code.h"

namespace {

// Removes a leading "0x"; true when there was one.
bool StripHexPrefix(std::string& text) {
    // Comparing from position 0 is valid on short text too: an empty string or a lone "0" just
    // does not match. The match is exact, so "0X" is left in place.
    if (text.compare(0, 2, "0x") != 0) return false;
    text.erase(0, 2);
    return true;
}

}  // namespace

// Creates no phrase. It compares a typed mnemonic with the one stored for the default account,
// reports differences, and then imports the stored one again through the account manager.
void gen_mnemonic() {
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    Account account;
    std::string stored;
    // The two calls signal failure in opposite ways: GetDefaultAccount succeeds with 0, while 0
    // from GetMnemonic counts as nothing found. The order matters, because the second call needs
    // the account filled in by the first.
    if (manager->GetDefaultAccount(account) != 0 || manager->GetMnemonic(account.GetBase58(), stored) == 0 ||
        stored.empty()) {
        std::cout << "The default account has no mnemonic." << std::endl;
        return;
    }
    std::cout << "pubStr : " << Str2Hex(account.GetPubStr()) << std::endl;
    std::cout << "input mnemonic:" << std::endl;
    // Drops the rest of the current input line. Any remainder, even a bare newline, would
    // otherwise be taken by getline as the typed mnemonic.
    std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    std::string typed;
    if (!std::getline(std::cin, typed)) {
        // This early way out must wipe the stored phrase as well. Clearing the stream state
        // afterwards lets later reads try the input again.
        OPENSSL_cleanse(stored.data(), stored.size());
        std::cin.clear();
        std::cout << "Input invalid." << std::endl;
        return;
    }
    bool differs = false;
    // Runs to the longer of the two lengths, and the length tests come before the indexing, so
    // neither string is read past its end. One line is printed per differing position: "abc"
    // against "abcd" prints one.
    for (size_t i = 0; i < std::max(stored.size(), typed.size()); ++i) {
        if (i >= stored.size() || i >= typed.size() || stored[i] != typed[i]) {
            std::cout << "not equal!" << std::endl;
            differs = true;
        }
    }
    if (differs) std::cout << "mnemonic error !!! " << std::endl;
    manager->ImportMnemonic(stored);
    // Wiped only now because the import above still needs the text. OPENSSL_cleanse is used since
    // a compiler may drop an ordinary overwrite of memory that is about to be released.
    OPENSSL_cleanse(stored.data(), stored.size());
    OPENSSL_cleanse(typed.data(), typed.size());
}

void evmAddrConversion() {
    std::cout << "Please enter non-checksummed version addr:" << std::endl;
    std::string addr = ReadConsoleWord();
    // The prefix is taken off before the conversion and put back on output only if it was typed,
    // so the answer has the same form as the question.
    const bool prefixed = StripHexPrefix(addr);
    std::cout << (prefixed ? "0x" : "") << evm_utils::EvmAddrToChecksum(addr) << std::endl;
}

void evmAddrToBase58() {
    std::cout << "Please md160 addr:" << std::endl;
    std::string addr = ReadConsoleWord();
    // The result is not needed here, because a Base58 address carries no such prefix.
    StripHexPrefix(addr);
    std::cout << evm_utils::EvmAddrToBase58(addr) << std::endl;
}

// Derives an EVM address from a deployer and a transaction hash. The lists printed on the way show
// the user which values the database holds for the next answer.
void generateEvmAddr() {
    std::cout << "\n\nAddrList : " << std::endl;
    MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();
    std::cout << "Please enter your addr:" << std::endl;
    // This answer is only checked, not kept; the derived address depends on the two later answers
    // alone.
    if (!CheckBase58Addr(ReadConsoleWord(), kBase58Ver_All)) {
        std::cout << "Input addr error!" << std::endl;
        return;
    }
    DBReader reader;
    std::vector<std::string> deployers;
    reader.GetAllDeployerAddr(deployers);
    const std::string deployersBanner = "=====================deployers=====================";
    std::cout << deployersBanner << std::endl;
    for (const auto& deployer : deployers) std::cout << "deployer: " << deployer << std::endl;
    std::cout << deployersBanner << std::endl;

    std::cout << "Please enter to addr:" << std::endl;
    const std::string deployer = ReadConsoleWord();
    if (!CheckBase58Addr(deployer, kBase58Ver_All)) {
        std::cout << "Input addr error!" << std::endl;
        return;
    }
    std::vector<std::string> hashes;
    reader.GetDeployUtxoByDeployerAddr(deployer, hashes);
    const std::string utxosBanner = "=====================deployed utxos=====================";
    std::cout << utxosBanner << std::endl;
    for (const auto& hash : hashes) std::cout << "deployed utxo: " << hash << std::endl;
    std::cout << utxosBanner << std::endl;

    std::cout << "Please enter tx hash:" << std::endl;
    const std::string txHash = ReadConsoleWord();
    // The deployer comes first and the hash follows with no separator. This order is part of the
    // result: swapping them would give a different address.
    std::cout << evm_utils::EvmAddrToChecksum(evm_utils::generateEvmAddr(deployer + txHash)) << std::endl;
}
