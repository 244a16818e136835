// The node's accounts by address, its default account (the node identity)
// and one PEM key file per account under kCertDir.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "utils/accounts/account.h"

class AccountManager {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Makes kCertDir and its files owner-only and removes what interrupted
    // key writes left, then loads every key file, or creates the directory
    // and a first account when it holds no key file at all. Key files that
    // exist but do not load are left as they are (see UnloadedKeyFiles).
    AccountManager();

    // Why loading the key directory failed; empty when it succeeded (a key
    // file that did not load beside others that did is no failure).
    std::string InitError() const;
    // "<path>: <reason>" for every key file that exists but did not load.
    std::vector<std::string> UnloadedKeyFiles() const;
    // What the start found amiss in the key directory and mended or could
    // not mend: access for other users taken away (or not), temporary files
    // of interrupted key writes that could not be removed. One line each,
    // naming the file.
    std::vector<std::string> KeyDirNotices() const;

    int AddAccount(const Account& account);
    void PrintAllAccount() const;
    void DeleteAccount(const std::string& bs58Addr);
    // Takes a non-default account out of the store without touching key
    // files; false when it is not listed or is the default.
    bool ForgetAccount(const std::string& bs58Addr);

    void SetDefaultBase58Addr(const std::string& bs58Addr);
    std::string GetDefaultBase58Addr() const;
    int SetDefaultAccount(const std::string& bs58Addr);

    bool IsExist(const std::string& bs58Addr) const;
    int FindAccount(const std::string& bs58Addr, Account& account) const;
    int GetDefaultAccount(Account& account) const;
    void GetAccountList(std::vector<std::string>& list) const;
    // Makes a verify-only account from a DER Ed25519 public key.
    bool GetAccountPubByBytes(const std::string& pubStr, Account& account) const;

    int SavePrivateKeyToFile(const std::string& bs58Addr);

    int GetMnemonic(const std::string& bs58Addr, std::string& mnemonic) const;
    // 0; -1 when the mnemonic fails the BIP-39 test; otherwise a failed
    // import gives its ImportPrivateKeyHex code minus 10 (-11, -12).
    int ImportMnemonic(const std::string& mnemonic);
    int GetPrivateKeyHex(const std::string& bs58Addr, std::string& hex) const;
    // 0; -1 when the text is no Ed25519 private key; -2 when its key file
    // cannot be written (a new account is then forgotten again).
    int ImportPrivateKeyHex(const std::string& hex);

private:
    int _init();
    int SaveKeyFile(const std::string& bs58Addr, std::string& why);
    // The named account, else the default one; null when neither is listed.
    std::shared_ptr<const Account> FindOrDefault(const std::string& bs58Addr) const;

    mutable std::shared_mutex mutex_;
    std::string defaultBs58Addr_;
    std::string initError_;
    std::vector<std::string> unloaded_;
    std::vector<std::string> notices_;
    std::map<std::string, std::shared_ptr<const Account>> _accountList;
};
