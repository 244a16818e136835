#include "utils/accounts/account_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "common/global.h"
#include "include/logging.h"
#include "utils/accounts/bip39.h"
#include "common/file_util.h"
#include "utils/text/hex_code.h"

namespace {

std::string KeyFilePath(const std::string& bs58Addr) { return kCertDir + bs58Addr + ".private"; }

// The key directory holds secrets: owner-only access. 0, or the errno of a
// failed creation.
int CreateCertDir() {
    if (mkdir(kCertDir.c_str(), 0700) != 0) return errno == EEXIST ? 0 : errno;
    chmod(kCertDir.c_str(), 0700);
    return 0;
}

// The prefix of the temporary file a key is written through (WriteKeyFile).
constexpr const char* kTempKeyPrefix = ".key-";

std::string Mode(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Takes group and other access away from an open file or directory. A
// notice for the operator when there was any: the secret may have been read
// already, or the access could not be taken away.
void MakeOwnerOnly(int fd, const std::string& path, mode_t owner_bits, std::vector<std::string>& notices) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || (st.st_mode & 077) == 0) return;
    if (fchmod(fd, st.st_mode & owner_bits) == 0) {
        notices.push_back(path + " was open to other users (mode " + Mode(st.st_mode) + "); made owner-only");
    } else {
        notices.push_back(path + " is open to other users (mode " + Mode(st.st_mode) +
                          ") and cannot be made owner-only: " + std::strerror(errno));
    }
}

// Before the keys are read: the directory and every file in it are made
// owner-only, and the temporary files of key writes that a crash cut short
// (each may hold a whole private key) are removed.
void TidyCertDir(std::vector<std::string>& notices) {
    const int dirFd = open(kCertDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;  // the scan reports it
    MakeOwnerOnly(dirFd, kCertDir, 0700, notices);
    DIR* dir = fdopendir(dup(dirFd));
    if (dir == nullptr) {
        close(dirFd);
        return;
    }
    bool removed = false;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = kCertDir + name;
        if (name.rfind(kTempKeyPrefix, 0) == 0) {
            if (unlinkat(dirFd, name.c_str(), 0) == 0) {
                removed = true;
            } else {
                notices.push_back(path + " is left from an interrupted key write and cannot be removed: " +
                                  std::strerror(errno));
            }
            continue;
        }
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // What a link leads to is not this directory's to change.
            if (fstatat(dirFd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
                notices.push_back(path + " leads to a file open to other users (mode " + Mode(st.st_mode) + ")");
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;  // the scan reports a key file it cannot read
        MakeOwnerOnly(fd, path, 0600, notices);
        close(fd);
    }
    closedir(dir);
    if (removed) fsync(dirFd);
    close(dirFd);
}

// The PEM text of a private key, in memory that is wiped when freed.
bool PemOfKey(EVP_PKEY* key, std::string& pem) {
    BIO* bio = BIO_new(BIO_s_secmem());
    if (bio == nullptr) return false;
    bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        ok = len > 0;
        if (ok) pem.assign(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    return ok;
}

// Writes a key file through a temporary file in the same directory that is
// flushed and then renamed over the old one, so a crash leaves either the
// old or the new file whole. Temporary names start with "." and are ignored
// by the directory scan. The file is opened before the key is encoded, as a
// plain open-then-write would: 0, -2 (cannot write) or -3 (cannot encode);
// `why` receives the reason of a failure.
int WriteKeyFile(const std::string& path, EVP_PKEY* key, std::string& why) {
    std::string tmp = kCertDir + kTempKeyPrefix + "XXXXXX";
    const int fd = mkstemp(tmp.data());  // created 0600
    if (fd < 0) {
        why = std::strerror(errno);
        std::cout << "Error:pBioFile err " << std::endl;
        return -2;
    }
    std::string pem;
    if (!PemOfKey(key, pem)) {
        close(fd);
        unlink(tmp.c_str());
        why = "the key cannot be encoded";
        std::cout << "Error:PEM_write_bio_ECPrivateKey err" << std::endl;
        return -3;
    }
    const bool ok = CommitTempFile(fd, pem, tmp, path);
    const int err = errno;
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!ok) {
        why = std::strerror(err);
        std::cout << "Error:pBioFile err " << std::endl;
        return -2;
    }
    // Make the rename itself durable.
    const int dirFd = open(kCertDir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return 0;
}

void LogNotListed(const std::string& bs58Addr) { ERRORLOG("not found bs58Addr {} in the _accountList ", bs58Addr); }

}  // namespace

AccountManager::AccountManager() { _init(); }

int AccountManager::_init() {
    std::error_code ec;
    if (!std::filesystem::exists(kCertDir, ec)) {
        if (const int err = CreateCertDir(); err != 0) {
            initError_ = "the key directory " + kCertDir + " cannot be created: " + std::strerror(err);
            return -2;
        }
    }
    std::vector<std::string> notices;
    TidyCertDir(notices);
    {
        std::unique_lock lock(mutex_);
        notices_ = std::move(notices);
    }

    DIR* dir = opendir(kCertDir.c_str());
    if (dir == nullptr) {
        initError_ = "the key directory " + kCertDir + " cannot be opened: " + std::strerror(errno);
        ERRORLOG("OPEN DIR  ERROR ...");
        return -2;
    }
    int result = 0;
    // Key files that exist but did not load. They are never replaced by a
    // new key: that would change the node's identity (and with it its stake
    // and investments) without a word.
    std::vector<std::string> unloaded;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.empty()) {
            initError_ = "the key directory " + kCertDir + " holds an entry without a name";
            result = -3;
            break;
        }
        // Hidden entries, among them the temporary files of an interrupted
        // key write, are not key files.
        if (name[0] == '.') continue;
        if (name[0] != '1' && name[0] != '3') {
            initError_ = kCertDir + name + ": not a key file (its name must be an address)";
            result = -4;
            break;
        }
        // Only regular files (or links to them) are key files; anything
        // else is refused before it is opened (a FIFO would hang the start).
        struct stat st {};
        if (stat((kCertDir + name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            initError_ = kCertDir + name + ": not a regular file; move it out of " + kCertDir;
            result = -9;
            break;
        }
        const std::string addr = name.substr(0, name.find('.'));
        std::string why;
        Account account(addr, &why);
        if (account.GetKey() == nullptr || account.GetBase58().empty()) {
            ERRORLOG("skipping key file {}: {}", name, why);
            unloaded.push_back(kCertDir + name + ": " + why);
            continue;
        }
        if (AddAccount(account) != 0) {
            initError_ = kCertDir + name + ": a second key file for the account " + addr;
            result = -5;
            break;
        }
    }
    closedir(dir);
    {
        std::unique_lock lock(mutex_);
        unloaded_ = unloaded;
    }
    if (result != 0) return result;

    bool empty;
    {
        std::shared_lock lock(mutex_);
        empty = _accountList.empty();
    }
    if (empty && !unloaded.empty()) {
        initError_ = "no key file of " + kCertDir + " could be loaded";
        return -8;
    }
    if (!empty) {
        // Asked without IsExist, which logs an error for a missing account:
        // most nodes hold no genesis key, and that is no fault.
        bool genesis;
        {
            std::shared_lock lock(mutex_);
            genesis = _accountList.count(global::ca::kInitAccountBase58Addr) != 0;
        }
        if (genesis) {
            SetDefaultAccount(global::ca::kInitAccountBase58Addr);
        } else {
            std::string first;
            {
                std::shared_lock lock(mutex_);
                first = _accountList.begin()->first;
            }
            SetDefaultBase58Addr(first);
        }
        return 0;
    }

    Account account;
    if (AddAccount(account) != 0) {
        initError_ = "a new account could not be made";
        return -6;
    }
    SetDefaultBase58Addr(account.GetBase58());
    std::string why;
    if (SaveKeyFile(account.GetBase58(), why) != 0) {
        // A default account that lives only in memory would be a new one at
        // every start.
        initError_ = "the new key file " + KeyFilePath(account.GetBase58()) + " cannot be written: " + why;
        return -7;
    }
    return 0;
}

std::string AccountManager::InitError() const {
    std::shared_lock lock(mutex_);
    return initError_;
}

std::vector<std::string> AccountManager::UnloadedKeyFiles() const {
    std::shared_lock lock(mutex_);
    return unloaded_;
}

std::vector<std::string> AccountManager::KeyDirNotices() const {
    std::shared_lock lock(mutex_);
    return notices_;
}

int AccountManager::AddAccount(const Account& account) {
    const std::string addr = account.GetBase58();
    if (!CheckBase58Addr(addr, kBase58Ver_All)) {
        ERRORLOG("refusing account with invalid address {}", addr);
        return -2;
    }
    std::unique_lock lock(mutex_);
    if (_accountList.count(addr) != 0) {
        std::cout << "bs58Addr repeat" << std::endl;
        return -1;
    }
    _accountList.emplace(addr, std::make_shared<const Account>(account));
    return 0;
}

void AccountManager::PrintAllAccount() const {
    std::shared_lock lock(mutex_);
    for (const auto& [addr, account] : _accountList) {
        if (addr == defaultBs58Addr_)
            std::cout << addr << " [default]" << std::endl;
        else
            std::cout << addr << std::endl;
    }
}

void AccountManager::DeleteAccount(const std::string& bs58Addr) {
    {
        std::unique_lock lock(mutex_);
        if (bs58Addr == defaultBs58Addr_) {
            std::cout << "Default account cannot be deleted " << std::endl;
            return;
        }
        if (_accountList.erase(bs58Addr) == 0) {
            std::cout << bs58Addr << " not found Delete failed" << std::endl;
            return;
        }
    }
    std::error_code ec;
    if (std::filesystem::remove(KeyFilePath(bs58Addr), ec))
        std::cout << bs58Addr << " deleted successfully" << std::endl;
    else if (ec)
        std::cout << ec.message();
    else
        std::cout << "Failed to delete " << bs58Addr << std::endl;
}

bool AccountManager::ForgetAccount(const std::string& bs58Addr) {
    std::unique_lock lock(mutex_);
    if (bs58Addr == defaultBs58Addr_) return false;
    return _accountList.erase(bs58Addr) != 0;
}

void AccountManager::SetDefaultBase58Addr(const std::string& bs58Addr) {
    std::unique_lock lock(mutex_);
    defaultBs58Addr_ = bs58Addr;
}

std::string AccountManager::GetDefaultBase58Addr() const {
    std::shared_lock lock(mutex_);
    return defaultBs58Addr_;
}

int AccountManager::SetDefaultAccount(const std::string& bs58Addr) {
    std::unique_lock lock(mutex_);
    if (_accountList.empty()) return -1;
    if (bs58Addr.empty()) {
        defaultBs58Addr_ = _accountList.begin()->first;
        return 0;
    }
    if (_accountList.count(bs58Addr) == 0) {
        LogNotListed(bs58Addr);
        return -2;
    }
    defaultBs58Addr_ = bs58Addr;
    return 0;
}

bool AccountManager::IsExist(const std::string& bs58Addr) const {
    std::shared_lock lock(mutex_);
    if (_accountList.count(bs58Addr) != 0) return true;
    LogNotListed(bs58Addr);
    return false;
}

int AccountManager::FindAccount(const std::string& bs58Addr, Account& account) const {
    std::shared_lock lock(mutex_);
    auto it = _accountList.find(bs58Addr);
    if (it == _accountList.end()) {
        LogNotListed(bs58Addr);
        return -1;
    }
    account = *it->second;
    return 0;
}

int AccountManager::GetDefaultAccount(Account& account) const {
    std::shared_lock lock(mutex_);
    auto it = _accountList.find(defaultBs58Addr_);
    if (it == _accountList.end()) {
        ERRORLOG("not found DefaultKeyBs58Addr {} in the _accountList ", defaultBs58Addr_);
        return -1;
    }
    account = *it->second;
    return 0;
}

void AccountManager::GetAccountList(std::vector<std::string>& list) const {
    std::shared_lock lock(mutex_);
    for (const auto& entry : _accountList) list.push_back(entry.first);
}

bool AccountManager::GetAccountPubByBytes(const std::string& pubStr, Account& account) const {
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(pubStr, key)) return false;
    account.SetKey(key);
    return true;
}

int AccountManager::SavePrivateKeyToFile(const std::string& bs58Addr) {
    std::string why;
    return SaveKeyFile(bs58Addr, why);
}

int AccountManager::SaveKeyFile(const std::string& bs58Addr, std::string& why) {
    std::shared_ptr<const Account> account;
    {
        std::shared_lock lock(mutex_);
        auto it = _accountList.find(bs58Addr);
        if (it != _accountList.end()) account = it->second;
    }
    if (!account) {
        ERRORLOG("SavePrivateKeyToFile find account fail: {}", bs58Addr);
        why = "the account is not listed";
        return -1;
    }
    return WriteKeyFile(KeyFilePath(bs58Addr), account->GetKey(), why);
}

std::shared_ptr<const Account> AccountManager::FindOrDefault(const std::string& bs58Addr) const {
    std::shared_lock lock(mutex_);
    auto it = _accountList.find(bs58Addr);
    if (it != _accountList.end()) return it->second;
    LogNotListed(bs58Addr);
    it = _accountList.find(defaultBs58Addr_);
    return it == _accountList.end() ? nullptr : it->second;
}

int AccountManager::GetMnemonic(const std::string& bs58Addr, std::string& mnemonic) const {
    auto account = FindOrDefault(bs58Addr);
    if (!account) return 0;
    const std::string pri = account->GetPriStr();
    if (pri.empty()) return 0;
    char out[1024] = {};
    const int words = mnemonic_from_data(reinterpret_cast<const uint8_t*>(pri.data()), static_cast<int>(pri.size()),
                                         out, sizeof out);
    mnemonic = out;
    OPENSSL_cleanse(out, sizeof out);
    return words;
}

int AccountManager::ImportMnemonic(const std::string& mnemonic) {
    uint8_t entropy[32] = {};
    int length = 0;
    if (mnemonic_check(mnemonic.c_str(), entropy, &length) != 1) return -1;
    std::string hex = Str2Hex(std::string(reinterpret_cast<char*>(entropy), static_cast<size_t>(length)));
    OPENSSL_cleanse(entropy, sizeof entropy);
    const int ret = ImportPrivateKeyHex(hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    return ret == 0 ? 0 : ret - 10;
}

int AccountManager::GetPrivateKeyHex(const std::string& bs58Addr, std::string& hex) const {
    auto account = FindOrDefault(bs58Addr);
    if (!account) return -1;
    const std::string pri = account->GetPriStr();
    if (pri.empty()) return -1;
    hex = Str2Hex(pri);
    return 0;
}

int AccountManager::ImportPrivateKeyHex(const std::string& hex) {
    std::string pri = Hex2Str(hex);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(pri.data()), pri.size());
    if (key == nullptr || pri.size() != 32) {
        EVP_PKEY_free(key);
        OPENSSL_cleanse(pri.data(), pri.size());
        return -1;
    }
    {
        std::shared_lock lock(mutex_);
        auto it = _accountList.find(defaultBs58Addr_);
        if (it != _accountList.end() && it->second->GetPriStr() == pri) std::cout << "is equal" << std::endl;
    }
    OPENSSL_cleanse(pri.data(), pri.size());

    const Account account(key, kBase58Ver_Normal);
    std::cout << "final pubStr " << Str2Hex(account.GetPubStr()) << std::endl;
    const bool added = AddAccount(account) == 0;
    if (SavePrivateKeyToFile(account.GetBase58()) != 0) {
        ERRORLOG("SavePrivateKey failed!");
        // A key without its file would sign for this session only and be
        // gone at the next start: the import is refused whole.
        if (added) ForgetAccount(account.GetBase58());
        return -2;
    }
    return 0;
}
