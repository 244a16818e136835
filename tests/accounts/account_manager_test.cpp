// The account manager: key directory and files, default account, key and
// mnemonic import and export.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#include "common/global.h"
#include "scoped_workdir.h"
#include "utils/accounts/account_manager.h"
#include "utils/text/hex_code.h"

namespace fs = std::filesystem;

namespace {

// Tests an AccountManager from the outside: they put key files into cert/ under the current
// directory, construct a manager, and compare its answers and return codes with what is then on
// disk. Constructing the manager is the step that scans the directory, so files have to be in
// place before it, and a restart is played by constructing a second manager over the same
// directory. The cert/ paths are relative, so the current directory is state shared by the
// helpers, the manager and the fixture. The helpers turn that directory into values that can be
// compared: permission bits, sorted names and the path of an address.
unsigned Mode(const fs::path& p) {
    struct stat st {};
    // ASSERT macros cannot be used in a function that returns a value, so a failed stat is
    // recorded and the function goes on with the zero-initialised st.
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // st_mode also carries the file type; the mask turns 0100600 of a regular file into 0600.
    return st.st_mode & 0777;
}

// Lists whatever is in cert/, dot files included, so comparing the result or its size also catches
// leftover temporary files. The iteration order is unspecified, hence the sort. The iterator
// throws if cert/ does not exist.
std::vector<std::string> KeyFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("cert")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string KeyPath(const std::string& addr) { return "cert/" + addr + ".private"; }

class AccountManagerTest : public ::testing::Test {
protected:
    // As a fixture member it is built before the test body and destroyed after the body's locals,
    // so the managers live entirely inside its lifetime.
    ScopedWorkdir work_;
};

TEST_F(AccountManagerTest, FirstStartCreatesPrivateKeyFileAndRestartKeepsDefault) {
    std::string first;
    {
        AccountManager manager;
        first = manager.GetDefaultBase58Addr();
        ASSERT_TRUE(CheckBase58Addr(first, kBase58Ver_Normal));
        EXPECT_EQ(Mode("cert"), 0700u);
        // An empty start makes exactly one key file, named after the default address.
        ASSERT_EQ(KeyFiles(), std::vector<std::string>{first + ".private"});
        EXPECT_EQ(Mode(KeyPath(first)), 0600u);
    }
    // The first manager is gone by now, so the address can only come back from the key file.
    AccountManager restarted;
    EXPECT_EQ(restarted.GetDefaultBase58Addr(), first);
    Account account;
    ASSERT_EQ(restarted.GetDefaultAccount(account), 0);
    EXPECT_EQ(account.GetBase58(), first);
    std::string sig;
    // Signing needs the private half, so this shows that more than the address was restored.
    EXPECT_TRUE(account.Sign("abc", sig));
    // A restart that finds a key must not make another one.
    EXPECT_EQ(KeyFiles().size(), 1u);
}

TEST_F(AccountManagerTest, SmallestAddressBecomesDefaultAndBadFilesAreSkipped) {
    fs::create_directory("cert");
    std::vector<std::string> addrs;
    for (int i = 0; i < 3; ++i) {
        const Account a;
        WritePem(KeyPath(a.GetBase58()), a.GetKey());
        addrs.push_back(a.GetBase58());
    }
    // A key under another account's name, garbage, an empty file and the
    // leftover of an interrupted write are all passed over.
    const Account stray, owner;
    WritePem(KeyPath(stray.GetBase58()), owner.GetKey());
    // The temporary stream is flushed and closed at the end of the statement, before the manager
    // reads the directory.
    std::ofstream(KeyPath(owner.GetBase58())) << "garbage";
    // Opening the stream is enough to create a file of zero bytes.
    std::ofstream(KeyPath(Account().GetBase58()));
    std::ofstream("cert/.key-abc123") << "partial";

    AccountManager manager;
    // The existing entry shows that GetAccountList appends to the vector instead of clearing it.
    std::vector<std::string> list{"keep"};
    manager.GetAccountList(list);
    // Accounts are expected in ascending address order. After the insert below, addrs[0] is "keep"
    // and addrs[1] is the smallest address, which is the one expected as default.
    std::sort(addrs.begin(), addrs.end());
    addrs.insert(addrs.begin(), "keep");
    EXPECT_EQ(list, addrs);
    EXPECT_EQ(manager.GetDefaultBase58Addr(), addrs[1]);
    EXPECT_FALSE(manager.IsExist(stray.GetBase58()));
    EXPECT_FALSE(manager.IsExist(""));
    // Three good files are enough for a successful start; the bad ones do not count as a start
    // error.
    EXPECT_EQ(manager.InitError(), "");
    // Each file that did not load is reported with its reason.
    auto unloaded = manager.UnloadedKeyFiles();
    std::sort(unloaded.begin(), unloaded.end());
    // Three, not four: the mismatched, the garbage and the empty file are listed, while the
    // leftover dot file is removed without an entry.
    ASSERT_EQ(unloaded.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const auto& line : unloaded) EXPECT_EQ(line.rfind("./cert/", 0), 0u) << line;
    EXPECT_NE(std::find(unloaded.begin(), unloaded.end(),
                        "./cert/" + stray.GetBase58() + ".private: holds the key of another address"),
              unloaded.end());
    // The leftover may hold a whole private key: it goes.
    EXPECT_FALSE(fs::exists("cert/.key-abc123"));
}

// Keys that other users may read are made owner-only at start, and the
// operator is told which, since they may have been read already.
TEST_F(AccountManagerTest, OpenKeyDirectoryAndFilesAreMadeOwnerOnly) {
    fs::create_directory("cert");
    // The mode of a new directory depends on the umask, so it is set explicitly; the notice below
    // quotes it.
    chmod("cert", 0755);
    const Account open, closed;
    WritePem(KeyPath(open.GetBase58()), open.GetKey());
    chmod(KeyPath(open.GetBase58()).c_str(), 0644);
    WritePem(KeyPath(closed.GetBase58()), closed.GetKey());
    // This file is the counterexample: it is owner-only already and must not show up in the
    // notices.
    chmod(KeyPath(closed.GetBase58()).c_str(), 0600);

    AccountManager manager;
    EXPECT_EQ(Mode("cert"), 0700u);
    EXPECT_EQ(Mode(KeyPath(open.GetBase58())), 0600u);
    EXPECT_EQ(Mode(KeyPath(closed.GetBase58())), 0600u);
    EXPECT_TRUE(manager.IsExist(open.GetBase58()));
    // The exact comparison fixes the order too: the directory comes first, then the file.
    EXPECT_EQ(manager.KeyDirNotices(),
              (std::vector<std::string>{"./cert/ was open to other users (mode 0755); made owner-only",
                                        "./cert/" + open.GetBase58() +
                                            ".private was open to other users (mode 0644); made owner-only"}));
    EXPECT_TRUE(AccountManager().KeyDirNotices().empty()) << "nothing left to mend";
}

// Key files exist but none loads: no new key is made (it would become the
// node's identity), nothing is rewritten, and the manager says why.
TEST_F(AccountManagerTest, NoNewKeyWhenNoKeyFileLoads) {
    fs::create_directory("cert");
    const Account lost;
    std::ofstream(KeyPath(lost.GetBase58())) << "garbage";
    AccountManager manager;
    EXPECT_EQ(manager.GetDefaultBase58Addr(), "");
    EXPECT_EQ(manager.InitError(), "no key file of ./cert/ could be loaded");
    // Must be an ASSERT, since indexing an empty vector on the next line would be undefined
    // behaviour.
    ASSERT_EQ(manager.UnloadedKeyFiles().size(), 1u);
    EXPECT_EQ(manager.UnloadedKeyFiles()[0].rfind("./cert/" + lost.GetBase58() + ".private: ", 0), 0u);
    EXPECT_EQ(KeyFiles(), std::vector<std::string>{lost.GetBase58() + ".private"});
    std::ifstream in(KeyPath(lost.GetBase58()));
    // istreambuf_iterator reads every byte, whitespace included, and the empty braces give the end
    // iterator. The bad file has to keep its exact content.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "garbage");
}

// Encrypted key files simply do not load; no pass phrase is asked for.
TEST_F(AccountManagerTest, EncryptedKeyFileDoesNotLoad) {
    fs::create_directory("cert");
    const Account a;
    BIO* bio = BIO_new_file(KeyPath(a.GetBase58()).c_str(), "wb");
    ASSERT_NE(bio, nullptr);
    // The pass phrase is given directly with its length 2, so the callback and its argument can
    // stay null.
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, a.GetKey(), EVP_aes_256_cbc(), "pw", 2, nullptr, nullptr), 1);
    // Freeing the BIO flushes and closes the file, which has to happen before the account reads
    // it.
    BIO_free(bio);
    std::string why;
    const Account loaded(a.GetBase58(), &why);
    EXPECT_EQ(loaded.GetKey(), nullptr);
    // Only the start of the reason is compared, so text that follows it may vary.
    EXPECT_EQ(why.rfind("holds no readable unencrypted PEM private key", 0), 0u) << why;
}

#ifdef ZAV_TEST_GENESIS
TEST_F(AccountManagerTest, GenesisKeyIsPreferredOverSmallerAddresses) {
    const std::string genesis = global::ca::kInitAccountBase58Addr;
    fs::create_directory("cert");
    fs::copy_file(fs::path(ZAV_SOURCE_DIR) / "tests/data/genesis/cert" / (genesis + ".private"), KeyPath(genesis));
    // Starts at genesis and can only move down, so it differs from genesis afterwards exactly when
    // one of the three random addresses sorts before it.
    std::string smallest = genesis;
    for (int i = 0; i < 3; ++i) {
        const Account a;
        WritePem(KeyPath(a.GetBase58()), a.GetKey());
        smallest = std::min(smallest, a.GetBase58());
    }
    // Without a smaller competitor plain address order would choose genesis too, and the test
    // would prove nothing.
    ASSERT_NE(smallest, genesis) << "no smaller address to compete with";

    AccountManager manager;
    EXPECT_EQ(manager.GetDefaultBase58Addr(), genesis);
}
#endif

TEST_F(AccountManagerTest, StrayNameStopsScanWithoutDefault) {
    fs::create_directory("cert");
    std::ofstream("cert/notes.txt") << "x";
    AccountManager manager;
    // Unlike a .private file that does not load, which is passed over when others are good, a
    // foreign name leaves the manager without a default, and GetDefaultAccount answers -1.
    EXPECT_EQ(manager.GetDefaultBase58Addr(), "");
    Account account;
    EXPECT_EQ(manager.GetDefaultAccount(account), -1);
}

TEST_F(AccountManagerTest, DefaultSelectionAndDeletion) {
    AccountManager manager;
    const std::string def = manager.GetDefaultBase58Addr();
    const Account extra;
    ASSERT_EQ(manager.AddAccount(extra), 0);
    // Adding an address that is already listed is refused.
    EXPECT_EQ(manager.AddAccount(extra), -1);
    // The file is needed further down, where deletion has to remove it.
    ASSERT_EQ(manager.SavePrivateKeyToFile(extra.GetBase58()), 0);
    EXPECT_EQ(manager.SavePrivateKeyToFile("1NotListedAddressXXXXXXXXXXXXXXXX"), -1);

    // An unknown address gives -2 and leaves the current default in place.
    EXPECT_EQ(manager.SetDefaultAccount("1NotListedAddressXXXXXXXXXXXXXXXX"), -2);
    EXPECT_EQ(manager.GetDefaultBase58Addr(), def);
    // The empty string selects the smallest listed address. Both keys are random, so either may
    // win, hence std::min in the check.
    ASSERT_EQ(manager.SetDefaultAccount(""), 0);
    EXPECT_EQ(manager.GetDefaultBase58Addr(), std::min(def, extra.GetBase58()));
    // Puts def back as default, because the deletion checks below rely on def being the default
    // and extra not.
    ASSERT_EQ(manager.SetDefaultAccount(def), 0);

    testing::internal::CaptureStdout();
    manager.PrintAllAccount();
    const std::string listing = testing::internal::GetCapturedStdout();
    EXPECT_NE(listing.find(def + " [default]\n"), std::string::npos);
    // The newline directly after the address shows that the line carries no mark.
    EXPECT_NE(listing.find(extra.GetBase58() + "\n"), std::string::npos);
    EXPECT_EQ(listing.find(extra.GetBase58() + " [default]"), std::string::npos);

    // Deleting the default account is refused: both the list entry and the key file stay.
    manager.DeleteAccount(def);
    EXPECT_TRUE(manager.IsExist(def));
    EXPECT_TRUE(fs::exists(KeyPath(def)));

    testing::internal::CaptureStdout();
    manager.DeleteAccount(extra.GetBase58());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), extra.GetBase58() + " deleted successfully\n");
    EXPECT_FALSE(manager.IsExist(extra.GetBase58()));
    EXPECT_FALSE(fs::exists(KeyPath(extra.GetBase58())));

    Account found;
    EXPECT_EQ(manager.FindAccount(extra.GetBase58(), found), -1);
    ASSERT_EQ(manager.FindAccount(def, found), 0);
    EXPECT_EQ(found.GetBase58(), def);
}

TEST_F(AccountManagerTest, RewrittenKeyFileIsTightenedAndReplacedWhole) {
    AccountManager manager;
    const std::string def = manager.GetDefaultBase58Addr();
    // Loosened after the manager has started, so the tightening seen below comes from the save and
    // not from the scan at start.
    chmod(KeyPath(def).c_str(), 0644);
    const auto before = fs::file_size(KeyPath(def));
    ASSERT_EQ(manager.SavePrivateKeyToFile(def), 0);
    EXPECT_EQ(Mode(KeyPath(def)), 0600u);
    // An equal size shows that the same key was written once, neither appended to the old content
    // nor cut short.
    EXPECT_EQ(fs::file_size(KeyPath(def)), before);
    EXPECT_EQ(KeyFiles().size(), 1u);  // no temporary file left behind
}

// A listed account without a private key cannot be encoded (-3); when the
// key directory is gone the file cannot be opened, which is reported first
// (-2). Neither leaves a file behind.
TEST_F(AccountManagerTest, SaveFailuresGiveTheirCodesInOrder) {
    AccountManager manager;
    Account pubOnly;
    ASSERT_TRUE(manager.GetAccountPubByBytes(Account().GetPubStr(), pubOnly));
    // Emptying the private part leaves an account that can be listed but has nothing to encode
    // into a file.
    pubOnly.SetPriStr("");
    ASSERT_EQ(manager.AddAccount(pubOnly), 0);
    const std::string addr = pubOnly.GetBase58();

    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.SavePrivateKeyToFile(addr), -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error:PEM_write_bio_ECPrivateKey err\n");
    EXPECT_EQ(KeyFiles().size(), 1u);  // only the default account's file

    fs::remove_all("cert");
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.SavePrivateKeyToFile(addr), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error:pBioFile err \n");
}

TEST_F(AccountManagerTest, ImportingTheDefaultKeyAgainRewritesIt) {
    AccountManager manager;
    const std::string def = manager.GetDefaultBase58Addr();
    std::string hex;
    ASSERT_EQ(manager.GetPrivateKeyHex(def, hex), 0);
    // 32 key bytes give 64 hex digits.
    EXPECT_EQ(hex.size(), 64u);

    testing::internal::CaptureStdout();
    // Importing a key that is already listed succeeds, although AddAccount answers -1 for a
    // duplicate; only the printed messages tell of the repeat.
    EXPECT_EQ(manager.ImportPrivateKeyHex(hex), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is equal"), std::string::npos);
    EXPECT_NE(out.find("bs58Addr repeat"), std::string::npos);
    EXPECT_EQ(out.find(hex), std::string::npos) << "private key printed";

    // "abcd" is proper hex but only 2 bytes long, and "zz" is not hex at all; both give the same
    // code.
    EXPECT_EQ(manager.ImportPrivateKeyHex("abcd"), -1);
    EXPECT_EQ(manager.ImportPrivateKeyHex("zz"), -1);
}

TEST_F(AccountManagerTest, ImportedKeyBecomesAnAccountWithItsFile) {
    AccountManager manager;
    // RFC 8032 test 1 secret; its address is fixed.
    ASSERT_EQ(manager.ImportPrivateKeyHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"), 0);
    const std::string addr = "1FpYCPpkvQuezTD47JbY6LVg3kvQJuQnFi";
    EXPECT_TRUE(manager.IsExist(addr));
    EXPECT_EQ(Mode(KeyPath(addr)), 0600u);
    // The second manager knows the key only if the import wrote a file that loads again.
    AccountManager restarted;
    EXPECT_TRUE(restarted.IsExist(addr));
}

// A key that could sign only until the next start is refused whole.
TEST_F(AccountManagerTest, ImportWhoseFileCannotBeWrittenIsForgotten) {
    AccountManager manager;
    // Removed after the start, so the manager works in memory but cannot write the imported key.
    fs::remove_all("cert");
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.ImportPrivateKeyHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"), -2);
    // Ends the capture; the text itself does not matter here.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(manager.IsExist("1FpYCPpkvQuezTD47JbY6LVg3kvQJuQnFi"));
    Account account;
    // The failed import must not disturb the default account already held in memory.
    EXPECT_EQ(manager.GetDefaultAccount(account), 0);
}

TEST_F(AccountManagerTest, MnemonicRoundTripsAndFailedImportsFail) {
    AccountManager manager;
    const std::string def = manager.GetDefaultBase58Addr();
    std::string words;
    // An unlisted address falls back to the default account.
    ASSERT_EQ(manager.GetMnemonic("1NotListedAddressXXXXXXXXXXXXXXXX", words), 24);
    std::string direct;
    // 32 key bytes make 32 * 3 / 4 = 24 words.
    ASSERT_EQ(manager.GetMnemonic(def, direct), 24);
    EXPECT_EQ(words, direct);

    // Only the file goes; the account is still listed in the manager, so the import has to restore
    // the file of a known account.
    fs::remove(KeyPath(def));
    EXPECT_EQ(manager.ImportMnemonic(words), 0);
    EXPECT_TRUE(fs::exists(KeyPath(def)));

    // The same words in a fresh node give the same account.
    fs::remove_all("cert");
    // Starts on an absent directory and therefore makes its own key, while the first manager keeps
    // its accounts in memory.
    AccountManager other;
    ASSERT_NE(other.GetDefaultBase58Addr(), def);
    ASSERT_EQ(other.ImportMnemonic(words), 0);
    EXPECT_TRUE(other.IsExist(def));

    std::string upper = words;
    // Words are matched case-sensitively, so one capital letter is enough for a refusal.
    upper[0] = static_cast<char>(toupper(upper[0]));
    EXPECT_EQ(manager.ImportMnemonic(upper), -1);
    EXPECT_EQ(manager.ImportMnemonic("abandon  " + words.substr(words.find(' ') + 1)), -1);
    // Twelve valid words carry only 16 bytes: not an Ed25519 key.
    const std::string twelve =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
    EXPECT_LT(manager.ImportMnemonic(twelve), 0);
    // Eighteen words carry 18 * 4 / 3 = 24 bytes, which is also short of the 32 needed.
    const std::string eighteen =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon abandon abandon abandon abandon agent";
    EXPECT_LT(manager.ImportMnemonic(eighteen), 0);
}

TEST_F(AccountManagerTest, VerifyOnlyAccountFromPublicKey) {
    AccountManager manager;
    Account def;
    ASSERT_EQ(manager.GetDefaultAccount(def), 0);
    std::string sig;
    ASSERT_TRUE(def.Sign("message", sig));

    Account verifier(kBase58Ver_Normal);
    // Replaces the key of verifier with the default account's public key, so a signature made by
    // def is accepted.
    ASSERT_TRUE(manager.GetAccountPubByBytes(def.GetPubStr(), verifier));
    EXPECT_TRUE(verifier.Verify("message", sig));
    EXPECT_FALSE(manager.GetAccountPubByBytes("", verifier));
    // 44 zero bytes have the right length, so it is the content that gets them refused.
    EXPECT_FALSE(manager.GetAccountPubByBytes(std::string(44, '\0'), verifier));
}

}  // namespace
