// The account manager of the console: list, default-account change with its
// announcement to the peers, new accounts, removal, import and export of a
// private key. Key material is never printed or logged: the export file is
// the only place that holds it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "common/file_util.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "net/peer_node.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/bip39.h"
#include "utils/console/console.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/console/qrcode.h"

namespace {

const char* const kExportFile = "account_private_key.txt";

// Overwrites a text that held key material before it is released.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// The temporary files of an export are named "." + the export file + "."
// and the six letters or digits that mkstemp puts in place of "XXXXXX".
std::string ExportTempPrefix(const char* path) { return std::string(".") + path + "."; }

bool IsExportTemp(std::string_view name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Writes the whole text into the export file, owner-only from the first
// byte: into a temporary file beside it that is flushed and then renamed
// over it, so a kill or a full disk leaves the previous export whole, never
// an empty or half file. A link, FIFO, device or directory at the name, or
// another user's file, is refused at once and left alone (a FIFO would hang
// the console or hand the key to its reader). The temporaries of exports
// cut short earlier hold key material: they are removed first.
bool WriteOwnerOnly(const char* path, const std::string& text) {
    RemoveExportLeftovers();
    const std::string prefix = ExportTempPrefix(path);
    struct stat st {};
    if (lstat(path, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) return false;
    std::string tmp = prefix + "XXXXXX";
    const int fd = mkstemp(tmp.data());  // created 0600
    if (fd < 0) return false;
    if (!CommitTempFile(fd, text, tmp, path)) return false;
    // The rename itself made durable.
    const int dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return true;
}

// The default-account change announcement, signed by both accounts; false
// when either signature cannot be made.
bool BuildAddrChange(const Account& previous, const Account& next, NodeBase58AddrChangedReq& req) {
    req.set_version(global::kVersion);
    std::string old_sign, new_sign;
    if (!previous.Sign(getsha256hash(next.GetBase58()), old_sign)) return false;
    if (!next.Sign(getsha256hash(previous.GetBase58()), new_sign)) return false;
    req.mutable_oldsign()->set_pub(previous.GetPubStr());
    req.mutable_oldsign()->set_sign(old_sign);
    req.mutable_newsign()->set_pub(next.GetPubStr());
    req.mutable_newsign()->set_sign(new_sign);
    return true;
}

}  // namespace

void RemoveExportLeftovers() {
    const std::string prefix = ExportTempPrefix(kExportFile);
    DIR* dir = opendir(".");
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        if (!IsExportTemp(entry->d_name, prefix)) continue;
        struct stat st {};
        if (lstat(entry->d_name, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(entry->d_name);
    }
    closedir(dir);
}

void handle_SetdefaultAccount() {
    std::cout << "Please enter the address you want to set :" << std::endl;
    const std::string addr = ReadConsoleWord();
    if (!CheckBase58Addr(addr, kBase58Ver_Normal)) {
        std::cout << "The address entered is illegal" << std::endl;
        return;
    }
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    Account previous;
    if (accounts->GetDefaultAccount(previous) != 0) {
        ERRORLOG("not found DefaultKeyBs58Addr  in the _accountList");
        return;
    }
    // Everything that can fail happens before anything changes.
    Account next;
    if (accounts->FindAccount(addr, next) != 0) {
        ERRORLOG("Set DefaultKeyBs58Addr failed!");
        return;
    }
    if (!CheckBase58Addr(previous.GetBase58(), kBase58Ver_Normal) ||
        !CheckBase58Addr(next.GetBase58(), kBase58Ver_Normal)) {
        std::cout << "The default account was not changed" << std::endl;
        return;
    }
    NodeBase58AddrChangedReq req;
    if (!BuildAddrChange(previous, next, req)) {
        std::cout << "Signing the announcement failed; the default account was not changed" << std::endl;
        return;
    }
    if (accounts->SetDefaultAccount(addr) != 0) {
        ERRORLOG("Set DefaultKeyBs58Addr failed!");
        return;
    }
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    peers->set_self_id_and_identity(next.GetBase58(), next.GetPubStr());
    for (const Node& node : peers->get_nodelist(kNodeTypeAll, false)) {
        net_com::send_message(node, req, net_com::kCompress_True, net_com::kEncrypt_False,
                              net_com::kPriority_Control);
    }
    std::cout << "Set Default account success" << std::endl;
}

void gen_key() {
    std::cout << "Please enter the number of accounts to be generated: ";
    const long long count = ReadConsoleNumber();
    if (count <= 0) return;
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    for (long long i = 0; i < count; ++i) {
        const Account account(kBase58Ver_Normal);
        accounts->AddAccount(account);
        if (accounts->SavePrivateKeyToFile(account.GetBase58()) != 0) {
            // No account may live without its key file: the next start
            // would not know it.
            accounts->ForgetAccount(account.GetBase58());
            std::cout << "Failed to save the key of " << account.GetBase58() << std::endl;
            return;
        }
    }
    std::cout << "Successfully generated account " << std::endl;
}

void handle_export_private_key() {
    std::cout << "\n\n" << "please input the addr you want to export" << std::endl;
    const std::string addr = ReadConsoleWord();
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->FindAccount(addr, account) != 0) return;

    Wiped raw{account.GetPriStr()};
    Wiped hex{Str2Hex(raw.text)};
    Wiped mnemonic{std::string(1024, '\0')};
    mnemonic_from_data(reinterpret_cast<const uint8_t*>(raw.text.data()), static_cast<int>(raw.text.size()),
                       mnemonic.text.data(), static_cast<int>(mnemonic.text.size()));

    const uint8_t version = 5;
    std::vector<uint8_t> modules(qrcode_getBufferSize(version));
    QRCode symbol;
    const bool drawn = qrcode_initText(&symbol, modules.data(), version, 1, hex.text.c_str()) == 0;

    // Reserved for the whole page (a version-5 symbol takes at most 37 rows
    // of 8 + 37 * 6 + 1 bytes), so that no growth leaves an unwiped copy;
    // key material is only ever appended, never joined in a temporary.
    Wiped file;
    file.text.reserve(16384);
    file.text += "Please use Courier New font to view\n\n";
    file.text += "Base58 addr: " + addr + "\n";
    file.text += "Mnemonic: ";
    file.text += mnemonic.text.c_str();
    file.text += "\n";
    file.text += "Private key: ";
    file.text += hex.text;
    file.text += "\n";
    file.text += "QRCode:\n\n";
    for (uint8_t y = 0; drawn && y < symbol.size; ++y) {
        file.text += "        ";
        for (uint8_t x = 0; x < symbol.size; ++x) file.text += qrcode_getModule(&symbol, x, y) ? "\u2588\u2588" : "  ";
        file.text += "\n";
    }
    file.text += std::string(6, '\n');
    OPENSSL_cleanse(modules.data(), modules.size());

    std::cout << "Base58 addr: " << addr << std::endl;
    if (!drawn || !WriteOwnerOnly(kExportFile, file.text)) {
        std::cout << "Failed to write " << kExportFile << std::endl;
        return;
    }
    ca_console red(kConsoleColor_Red, kConsoleColor_Black, true);
    std::cout << red.color() << "You can also view above in file:" << kExportFile << " of current directory."
              << red.reset() << std::endl;
}

void handle_AccountManger() {
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    accounts->PrintAllAccount();
    std::cout << std::endl << std::endl;
    static const std::regex kEntry("^[0-6]$");
    while (true) {
        std::cout << "0.Exit" << std::endl
                  << "1. Set Default Account" << std::endl
                  << "2. Add Account" << std::endl
                  << "3. Remove " << std::endl
                  << "4. Import PrivateKey" << std::endl
                  << "5. Export PrivateKey" << std::endl
                  << "Please input your choice: " << std::endl;
        const std::string word = ReadConsoleWord();
        if (word.empty()) return;  // end of input leaves the menu
        if (!std::regex_match(word, kEntry) || word[0] - '0' > 5) {
            std::cout << "Invalid input." << std::endl;
            continue;
        }
        switch (word[0] - '0') {
            case 0:
                return;
            case 1:
                handle_SetdefaultAccount();
                break;
            case 2:
                gen_key();
                break;
            case 3: {
                std::cout << "Please enter the address you want to remove :" << std::endl;
                const std::string addr = ReadConsoleWord();
                std::cout << "Are you sure to delete (Y / N) " << std::endl;
                const std::string answer = ReadConsoleWord();
                if (answer == "Y") {
                    accounts->DeleteAccount(addr);
                } else if (answer != "N") {
                    std::cout << "Invalid input" << std::endl;
                }
                break;
            }
            case 4: {
                std::cout << "Please input private key :" << std::endl;
                Wiped key{ReadConsoleWord()};
                if (accounts->ImportPrivateKeyHex(key.text) != 0) std::cout << "Save PrivateKey failed!" << std::endl;
                break;
            }
            case 5:
                handle_export_private_key();
                break;
        }
    }
}
