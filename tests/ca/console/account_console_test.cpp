// The console's account manager driven as an operator drives it: answers on
// standard input, the printed text, the key directory and the export file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/ca/console/console_drive.h"
#include "tests/accounts/scoped_workdir.h"
#include "ca/ca.h"
#include "ca/console/console.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "common.pb.h"
#include "common/global.h"
#include "net.pb.h"
#include "net/pack.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "utils/accounts/account_manager.h"
#include "utils/text/compress.h"
#include "utils/accounts/hash.h"
#include "utils/console/qrcode.h"
#include "tests/harness/wait.h"

namespace fs = std::filesystem;

namespace {

// Runs the console's account handlers on scripted answers and checks what they leave behind:
// printed text, account store, own peer record, send buffers, logs and files. The fixture gives
// each of its tests a new working directory and new singletons, so relative names such as cert and
// account_private_key.txt resolve inside that directory. Tests usually prepare accounts through
// the store or the menu, drive a handler, then compare its output with the state on disk and in
// memory. Helpers decode the announcement sent to a peer and rebuild the QR symbol from the
// exported text. The last test needs no fixture and exercises the QR library directly.
const std::string kZeroKey(64, '0');

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps only the nine permission bits, so the file type does not disturb a comparison with 0600. A
// failed stat records a test failure and returns 0, because st starts zeroed. stat follows links,
// so a link reports its target's mode.
unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// A private working directory, a fresh account store and peer table, and a
// trace-level log the test can read back.
class AccountConsole : public ::testing::Test {
protected:
    AccountConsole() {
        // The old singletons go before GetInstance is called, so accounts_ holds the store built
        // for this test. The log directory hangs off work_, which already exists here because
        // members are constructed before the body runs.
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
        LogInit((work_.path() / "logs").string(), false, "trace");
        accounts_ = MagicSingleton<AccountManager>::GetInstance();
        // Remembered once: first_ stays the address of the account the store began with, even
        // after a test switches the default.
        first_ = accounts_->GetDefaultBase58Addr();
    }
    ~AccountConsole() override {
        // Logging ends while the directory holding its files still exists, since members are
        // destroyed only after this body.
        LogFini();
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
    }

    // Runs fn with the answers on standard input; returns what it printed.
    template <typename Fn>
    std::string Drive(const std::string& answers, Fn fn) {
        return DriveConsole(answers, fn);
    }
    // The answers should end with 0 or simply run out; either one ends the menu loop and lets the
    // call return.
    std::string Menu(const std::string& answers) { return Drive(answers, handle_AccountManger); }

    std::string Logs() {
        // Messages may still sit in the sink's buffer, and a search for a leaked secret would miss
        // them without this flush. The result holds everything logged since the fixture started,
        // not just the last call's messages.
        GetSink(LOGMAIN)->flush();
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(work_.path() / "logs")) {
            if (e.is_regular_file()) all += ReadFile(e.path());
        }
        return all;
    }
    std::vector<std::string> Accounts() {
        std::vector<std::string> list;
        accounts_->GetAccountList(list);
        return list;
    }

    // Declared first, so it is constructed before and destroyed after the other members.
    ScopedWorkdir work_;
    std::shared_ptr<AccountManager> accounts_;
    std::string first_;
};

// Counts matches that do not overlap: "aa" occurs once in "aaa". The search text must not be
// empty, since the position advances by its length.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(AccountConsole, MenuRefusesOtherEntriesAndEndsAtZeroOrEndOfInput) {
    // Four entries are refused and the fifth, 0, leaves: four complaints but five prompts. "00" is
    // among the refused, so a choice that merely equals zero as a number does not end the menu.
    const std::string out = Menu("6 00 10 a 0 ");
    EXPECT_EQ(Count(out, "Invalid input.\n"), 4u);
    EXPECT_EQ(Count(out, "Please input your choice: \n"), 5u);
    EXPECT_EQ(out.find(first_ + " [default]\n"), 0u);  // the list once, first
    EXPECT_EQ(Count(out, first_), 1u);
    // End of input leaves the menu instead of looping.
    EXPECT_EQ(Count(Menu("5"), "Please input your choice: "), 2u);
}

TEST_F(AccountConsole, RemovalNeedsExactlyCapitalY) {
    Account other(kBase58Ver_Normal);
    ASSERT_EQ(accounts_->AddAccount(other), 0);
    // Writes the key file, so that the checks below can tell a kept account from a removed one on
    // disk as well as in the store.
    ASSERT_EQ(accounts_->SavePrivateKeyToFile(other.GetBase58()), 0);
    const std::string addr = other.GetBase58();
    const fs::path key = "cert/" + addr + ".private";

    std::string out = Menu("3 " + addr + " y 3 " + addr + " N 0");
    // This text has no full stop, unlike the menu's own "Invalid input.", so refused menu entries
    // are not counted here. Only one of the two answers draws the complaint, yet neither removes
    // the account.
    EXPECT_EQ(Count(out, "Invalid input\n"), 1u);
    EXPECT_TRUE(fs::exists(key));
    EXPECT_EQ(Accounts().size(), 2u);

    // The first removal is confirmed properly but names the default account; the second shows that
    // the menu carries on after that refusal.
    out = Menu("3 " + first_ + " Y 3 " + addr + " Y 0");
    EXPECT_NE(out.find("Default account cannot be deleted "), std::string::npos);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(Accounts(), std::vector<std::string>{first_});
}

TEST_F(AccountConsole, ImportRepeatsAndBadKeysNeverShowTheKey) {
    // The first import succeeds and the second is the repeat. The other three keys fail: one is
    // far too short, and the rest miss the accepted 64 characters by one on either side. The store
    // therefore ends with two accounts, the original and one import.
    const std::string out = Menu("4 " + kZeroKey + " 4 " + kZeroKey + " 4 zz 4 " + std::string(63, '1') + " 4 " +
                                 std::string(65, '1') + " 0");
    EXPECT_EQ(Count(out, "bs58Addr repeat"), 1u);
    EXPECT_EQ(Count(out, "Save PrivateKey failed!"), 3u);
    EXPECT_EQ(Accounts().size(), 2u);
    // Searching for 63 ones also finds the 65-character key, which contains them, so one search
    // covers both rejected keys.
    for (const std::string& secret : {kZeroKey, std::string(63, '1')}) {
        EXPECT_EQ(out.find(secret), std::string::npos);
        EXPECT_EQ(Logs().find(secret), std::string::npos);
    }
}

TEST_F(AccountConsole, GenKeyMakesOwnerOnlyKeyFilesOrNone) {
    std::string out = Drive("3\n", gen_key);
    EXPECT_EQ(Count(out, "Successfully generated account \n"), 1u);
    // Three new accounts join the one the store started with.
    EXPECT_EQ(Accounts().size(), 4u);
    for (const auto& e : fs::directory_iterator("cert")) EXPECT_EQ(Mode(e.path()), 0600u) << e.path();

    // An unreadable count makes nothing and leaves the next prompt readable.
    out = Menu("2 abc junk\n2 1\n0\n");
    // Choice 2 with "abc" makes nothing, and the rest of that line must be dropped or "junk" would
    // be taken as a menu choice. The following "2 1" makes one account, taking the total from four
    // to five.
    EXPECT_EQ(Count(out, "Successfully generated account "), 1u);
    EXPECT_EQ(Accounts().size(), 5u);

    // No account may stay without its key file.
    fs::rename("cert", "cert.saved");
    // A plain file now occupies the directory's name, so key files cannot be created under it. The
    // temporary stream closes at the end of the statement, before the handler runs.
    std::ofstream("cert") << "not a directory";
    out = Drive("2\n", gen_key);
    EXPECT_NE(out.find("Failed to save the key of "), std::string::npos);
    EXPECT_EQ(out.find("Successfully generated account"), std::string::npos);
    // Two accounts were asked for and the total is still five, so an account whose key could not
    // be saved is not left in the store.
    EXPECT_EQ(Accounts().size(), 5u);
}

// Peers with a connection read back from their send caches.
Node ConnectedPeer(const std::string& id, int fd, uint32_t index) {
    Node n(id);
    n.public_ip = 0x0100000A + (index << 24);
    n.public_port = 41000 + index;
    n.fd = fd;
    EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(n));
    // The buffer is registered under the address and port that SentTo later packs into its lookup
    // key, so both places must use the same pair. No socket is opened here; fd is just a number.
    MagicSingleton<BufferCrol>::GetInstance()->add_buffer(n.public_ip, n.public_port, fd);
    return n;
}

NodeBase58AddrChangedReq SentTo(const Node& n) {
    const std::string bytes = MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(
        net_data::pack_port_and_ip(static_cast<uint16_t>(n.public_port), n.public_ip));
    NodeBase58AddrChangedReq req;
    net_pack pack;
    // The unpacker starts after the first four bytes. A buffer shorter than that, or one that does
    // not unpack, yields an empty request, and the length test runs first so the subtraction
    // cannot wrap.
    if (bytes.size() < 4 || !Pack::apart_pack(pack, bytes.data() + 4, static_cast<int>(bytes.size() - 4))) return req;
    CommonMsg envelope;
    envelope.ParseFromString(pack.data);
    EXPECT_EQ(envelope.type(), "NodeBase58AddrChangedReq");
    EXPECT_EQ(pack.flag & 0xF, 15u);
    std::string body = envelope.data();
    // A compressed body has to be expanded first, or the request could not be parsed from it.
    if (envelope.compress() != 0) {
        Compress inflate(body, 1024);
        body = inflate.m_raw_data;
    }
    req.ParseFromString(body);
    return req;
}

// The receiver's rule: each key signs the other account's address hash.
bool ProofsHold(const NodeBase58AddrChangedReq& req, const std::string& old_addr, const std::string& new_addr) {
    Account old_pub, new_pub;
    auto store = MagicSingleton<AccountManager>::GetInstance();
    // The order matters: both public keys must load before either Verify uses them, and && stops
    // at the first failure.
    return store->GetAccountPubByBytes(req.oldsign().pub(), old_pub) &&
           store->GetAccountPubByBytes(req.newsign().pub(), new_pub) &&
           old_pub.Verify(getsha256hash(new_addr), req.oldsign().sign()) &&
           new_pub.Verify(getsha256hash(old_addr), req.newsign().sign());
}

TEST_F(AccountConsole, SetDefaultChecksFirstThenSwitchesAndAnnouncesToEveryPeer) {
    Account other(kBase58Ver_Normal);
    ASSERT_EQ(accounts_->AddAccount(other), 0);
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    peers->set_self_id(first_);

    // Refusals change nothing.
    Account multi(kBase58Ver_MultiSign);
    // A multi-signature address is refused with a printed message. The stranger below has an
    // ordinary address that is absent from the store, and that refusal is looked for in the log.
    std::string out = Drive(multi.GetBase58() + "\n", handle_SetdefaultAccount);
    EXPECT_NE(out.find("The address entered is illegal"), std::string::npos);
    Account stranger(kBase58Ver_Normal);
    out = Drive(stranger.GetBase58() + "\n", handle_SetdefaultAccount);
    EXPECT_EQ(out.find("success"), std::string::npos);
    EXPECT_NE(Logs().find("Set DefaultKeyBs58Addr failed!"), std::string::npos);
    EXPECT_EQ(accounts_->GetDefaultBase58Addr(), first_);

    // With no peer the change still happens.
    out = Drive(first_ + "\n", handle_SetdefaultAccount);
    EXPECT_NE(out.find("Set Default account success"), std::string::npos);

    // The peers join only now, so the announcement read from their buffers cannot stem from the
    // earlier attempts.
    const Node a = ConnectedPeer("peerA", 501, 1);
    const Node b = ConnectedPeer("peerB", 502, 2);
    out = Drive(other.GetBase58() + "\n", handle_SetdefaultAccount);
    EXPECT_NE(out.find("Set Default account success"), std::string::npos);
    EXPECT_EQ(accounts_->GetDefaultBase58Addr(), other.GetBase58());
    // Address and public key must both have moved to the new account; the next test checks that
    // they move together.
    const Node self = peers->get_self_node();
    EXPECT_EQ(self.base58address, other.GetBase58());
    EXPECT_EQ(self.identity, other.GetPubStr());
    for (const Node& n : {a, b}) {
        const NodeBase58AddrChangedReq req = SentTo(n);
        EXPECT_EQ(req.version(), global::kVersion);
        EXPECT_TRUE(ProofsHold(req, first_, other.GetBase58())) << n.base58address;
    }
}

TEST_F(AccountConsole, OwnRecordNeverShowsANewIdWithAnOldIdentity) {
    Account other(kBase58Ver_Normal);
    ASSERT_EQ(accounts_->AddAccount(other), 0);
    Account first;
    ASSERT_EQ(accounts_->FindAccount(first_, first), 0);
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    // The record must start as a matching pair, otherwise the reader could count the starting
    // state as torn before any switch happens.
    peers->set_self_id_and_identity(first_, first.GetPubStr());

    std::string answers;
    // 500 rounds of two addresses make 1000 answers, one for each handler call below. Because the
    // addresses alternate, each call changes the default.
    for (int i = 0; i < 500; ++i) answers += other.GetBase58() + " " + first_ + " ";
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            // Takes one copy and judges both fields from it; two separate reads could straddle a
            // switch and report a mismatch that the record never had.
            const Node self = peers->get_self_node();
            const bool is_first = self.base58address == first_ && self.identity == first.GetPubStr();
            const bool is_other = self.base58address == other.GetBase58() && self.identity == other.GetPubStr();
            if (!is_first && !is_other) ++torn;
        }
    });
    const std::string out = Drive(answers, [] {
        for (int i = 0; i < 1000; ++i) handle_SetdefaultAccount();
    });
    done = true;
    // The reader uses locals by reference and must finish before they go out of scope. Joining
    // first also makes the torn count final.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(Count(out, "Set Default account success"), 1000u);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    // A closing newline adds no extra entry: "a\n" gives one line and "a\n\n" gives two, the
    // second empty. The 50-line checks depend on this.
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// One drawn symbol row: eight blanks, then "██" (dark) or two blanks per
// module. Empty when the row is drawn otherwise.
std::vector<bool> Modules(const std::string& row) {
    // The block character takes three bytes in UTF-8, so a dark module is six bytes wide and a
    // light one two. That is why the loop advances by differing steps and a row's byte length does
    // not reveal its module count.
    const std::string dark = "\u2588\u2588";
    std::vector<bool> out;
    if (row.compare(0, 8, "        ") != 0) return {};
    for (size_t i = 8; i < row.size();) {
        if (row.compare(i, 2, "  ") == 0) {
            out.push_back(false);
            i += 2;
        } else if (row.compare(i, dark.size(), dark) == 0) {
            out.push_back(true);
            i += dark.size();
        } else {
            return {};
        }
    }
    return out;
}

// The symbol as a PBM image, 4 pixels a module, 4-module quiet zone.
void WritePbm(const std::vector<std::vector<bool>>& symbol, const fs::path& path) {
    const int modules = static_cast<int>(symbol.size()), scale = 4, quiet = 4;
    // For 37 modules the side is (37 + 8) * 4 = 180 pixels.
    const int side = (modules + 2 * quiet) * scale;
    std::ofstream out(path);
    out << "P1\n" << side << " " << side << "\n";
    for (int py = 0; py < side; ++py) {
        for (int px = 0; px < side; ++px) {
            // Pixel 15 maps to module -1, still in the quiet zone, and pixel 16 to module 0. With
            // 37 modules, pixel 163 is the last inside the symbol.
            const int x = px / scale - quiet, y = py / scale - quiet;
            // The bounds are tested before indexing. The symbol must be square, because the row
            // count also limits x.
            const bool black = x >= 0 && y >= 0 && x < modules && y < modules && symbol[y][x];
            out << (black ? '1' : '0') << (px + 1 == side ? '\n' : ' ');
        }
    }
}

TEST_F(AccountConsole, ExportWritesTheKeyMaterialOnlyIntoAnOwnerOnlyFile) {
    ASSERT_EQ(Menu("4 " + kZeroKey + " 0").find("Save PrivateKey failed!"), std::string::npos);
    std::vector<std::string> list = Accounts();
    list.erase(std::find(list.begin(), list.end(), first_));
    ASSERT_EQ(list.size(), 1u);
    const std::string zero_addr = list[0];

    // An earlier export with wider permissions stands in the way; the new one must replace its
    // content and also end up readable by the owner only.
    std::ofstream("account_private_key.txt") << "older";
    chmod("account_private_key.txt", 0644);
    const std::string out = Drive(zero_addr + "\n", handle_export_private_key);
    const std::string file = ReadFile("account_private_key.txt");
    EXPECT_EQ(Mode("account_private_key.txt"), 0600u);
    const auto lines = Lines(file);
    // Seven heading lines, 37 symbol rows and six blank lines add up to 50.
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines[0], "Please use Courier New font to view");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Base58 addr: " + zero_addr);
    std::string mnemonic = "Mnemonic: ";
    for (int i = 0; i < 23; ++i) mnemonic += "abandon ";
    EXPECT_EQ(lines[3], mnemonic + "art");
    EXPECT_EQ(lines[4], "Private key: " + kZeroKey);
    EXPECT_EQ(lines[5], "QRCode:");
    EXPECT_EQ(lines[6], "");
    std::vector<std::vector<bool>> symbol;
    for (int i = 7; i < 44; ++i) {
        // Modules returns an empty row for anything drawn differently, so the size check catches a
        // malformed row as well as a short one.
        symbol.push_back(Modules(lines[i]));
        EXPECT_EQ(symbol.back().size(), 37u) << "row " << i - 7;
    }
    for (int i = 44; i < 50; ++i) EXPECT_EQ(lines[i], "");

    // The console names the file, never the secret.
    EXPECT_NE(out.find("Base58 addr: " + zero_addr), std::string::npos);
    EXPECT_NE(out.find("You can also view above in file:account_private_key.txt of current directory."),
              std::string::npos);
    // The block character is searched for because the QR symbol encodes the key: drawing it on the
    // console would disclose the key as surely as printing it.
    for (const std::string& secret : {kZeroKey, std::string("abandon"), std::string("\u2588")}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(Logs().find(secret), std::string::npos) << secret;
    }

    {
        WritePbm(symbol, "qr.pbm");
        // An independent decoder reads the symbol rebuilt from the exported text, which proves the
        // drawn rows and not just the library's output. zbarimg must be installed at this path, or
        // the command returns non-zero and the test stops. It ends the decoded text with a
        // newline.
        const std::string cmd = "/usr/bin/zbarimg -q --raw qr.pbm > qr.txt 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(ReadFile("qr.txt"), kZeroKey + "\n");
    }

    // Same account: same bytes. Another account: only that one. A stranger:
    // the file stays as it was.
    Drive(zero_addr + "\n", handle_export_private_key);
    EXPECT_EQ(ReadFile("account_private_key.txt"), file);
    Drive(first_ + "\n", handle_export_private_key);
    const std::string other_file = ReadFile("account_private_key.txt");
    EXPECT_EQ(Lines(other_file)[2], "Base58 addr: " + first_);
    EXPECT_EQ(other_file.find(kZeroKey), std::string::npos);
    Drive(Account(kBase58Ver_Normal).GetBase58() + "\n", handle_export_private_key);
    EXPECT_EQ(ReadFile("account_private_key.txt"), other_file);

    // A multi-signature account exports like any other.
    Account multi(kBase58Ver_MultiSign);
    ASSERT_EQ(accounts_->AddAccount(multi), 0);
    Drive(multi.GetBase58() + "\n", handle_export_private_key);
    EXPECT_EQ(Lines(ReadFile("account_private_key.txt"))[2], "Base58 addr: " + multi.GetBase58());

    // A link at the name is refused and its target left alone.
    fs::remove("account_private_key.txt");
    std::ofstream("target.txt") << "keep me";
    fs::create_symlink("target.txt", "account_private_key.txt");
    const std::string refused = Drive(zero_addr + "\n", handle_export_private_key);
    EXPECT_NE(refused.find("Failed to write account_private_key.txt"), std::string::npos);
    EXPECT_EQ(ReadFile("target.txt"), "keep me");

    // A FIFO at the name (with or without a reader waiting on it) or a
    // directory is refused at once: the export neither hangs nor hands the
    // key to whoever reads the FIFO.
    for (const bool reader : {false, true}) {
        fs::remove("account_private_key.txt");
        ASSERT_EQ(mkfifo("account_private_key.txt", 0600), 0);
        // Opening a FIFO for reading with O_NONBLOCK returns at once even without a writer. With
        // no reader a blocking open for writing would hang; with one it would succeed and could
        // pass the key on. The two rounds cover both cases.
        const int read_end = reader ? open("account_private_key.txt", O_RDONLY | O_NONBLOCK) : -1;
        ASSERT_EQ(read_end >= 0, reader);
        std::atomic<bool> done{false};
        std::string fifo_out;
        // The export runs in its own thread so that a hang shows up as a failed check and does not
        // stall the test. fifo_out is read only after the join.
        std::thread exporter([&] {
            fifo_out = Drive(zero_addr + "\n", handle_export_private_key);
            done = true;
        });
        zavtest::WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(100));
        // A non-fatal check on purpose: returning here would destroy a thread that has not been
        // joined, which terminates the program.
        EXPECT_TRUE(done) << "the export waits on a FIFO (reader " << reader << ")";
        // Lets a blocked open go on (the page fits the pipe's buffer).
        const int unblock = done ? -1 : open("account_private_key.txt", O_RDONLY | O_NONBLOCK);
        exporter.join();
        if (unblock >= 0) close(unblock);
        EXPECT_NE(fifo_out.find("Failed to write account_private_key.txt"), std::string::npos) << reader;
        if (read_end >= 0) {
            char byte;
            // Zero means end of file and -1 means nothing to read; only a positive count shows
            // that bytes reached the reader.
            EXPECT_LE(read(read_end, &byte, 1), 0) << "the key went into the FIFO";
            close(read_end);
        }
    }
    fs::remove("account_private_key.txt");
    fs::create_directory("account_private_key.txt");
    EXPECT_NE(Drive(zero_addr + "\n", handle_export_private_key).find("Failed to write account_private_key.txt"),
              std::string::npos);
    // Removing a directory this way throws unless it is empty, so this also shows that the refused
    // export left nothing inside.
    fs::remove("account_private_key.txt");
}

// A process killed while it exports a key leaves the previous export whole
// (or the new one whole), never an empty or half file, and the next export
// removes what the killed one left beside it.
TEST_F(AccountConsole, KillsDuringExportLeaveAWholeExport) {
    ASSERT_EQ(Menu("4 " + kZeroKey + " 0").find("Save PrivateKey failed!"), std::string::npos);
    std::vector<std::string> list = Accounts();
    list.erase(std::find(list.begin(), list.end(), first_));
    ASSERT_EQ(list.size(), 1u);
    const std::string zero_addr = list[0];
    fs::remove("account_private_key.txt");
    Drive(first_ + "\n", handle_export_private_key);
    const std::string first_file = ReadFile("account_private_key.txt");
    Drive(zero_addr + "\n", handle_export_private_key);
    const std::string zero_file = ReadFile("account_private_key.txt");
    // The two reference files must differ, or the check after each kill could not tell a completed
    // switch from an untouched file.
    ASSERT_NE(first_file, zero_file);
    ASSERT_EQ(Lines(first_file).size(), 50u);

    for (int kill_no = 0; kill_no < 40; ++kill_no) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never returns to the test framework; it exports until it is killed.
            // Alternating accounts means each export replaces the content with different bytes,
            // giving the kill a real change to interrupt.
            for (int i = 0;; ++i) Drive((i % 2 ? first_ : zero_addr) + "\n", handle_export_private_key);
        }
        // The product is reduced before 500 is added, so the delays spread over roughly 0.5 to
        // 20.5 ms: 500 microseconds for kill 0, 20440 for kill 20, then 1437 for kill 21. The
        // kills thus land at different points of the export.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * kill_no % 20000));
        kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child to be gone ensures that nothing is still writing when the file is
        // read.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string file = ReadFile("account_private_key.txt");
        EXPECT_TRUE(file == first_file || file == zero_file) << "kill " << kill_no << ": " << file.size() << " bytes";
    }
    // One export that runs to its end must both produce the right file and clear the temporaries
    // that killed children may have left.
    Drive(first_ + "\n", handle_export_private_key);
    EXPECT_EQ(ReadFile("account_private_key.txt"), first_file);
    for (const auto& e : fs::directory_iterator(".")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".account_private_key.txt.")) << e.path();
    }
}

// Only the names an export's temporary file can have are swept, and only
// regular files: anything else beside the export is not the node's to
// remove.
TEST_F(AccountConsole, LeftoverSweepRemovesOnlyExportTemporaries) {
    // A removable name is the dotted prefix followed by exactly six letters or digits.
    const std::vector<std::string> leftovers = {".account_private_key.txt.aB3xY9", ".account_private_key.txt.000000"};
    // Each name misses the pattern in one way: five characters, seven, a hyphen, a dot among the
    // six, and no leading dot.
    const std::vector<std::string> kept = {".account_private_key.txt.aB3xY", ".account_private_key.txt.aB3xY9z",
                                           ".account_private_key.txt.aB-xY9", ".account_private_key.txt.keep.1",
                                           "account_private_key.txt.aB3xY9"};
    for (const auto& name : leftovers) std::ofstream(name) << "key material";
    for (const auto& name : kept) std::ofstream(name) << "other";
    // The suffix fits the pattern, so only being a directory protects this entry.
    fs::create_directory(".account_private_key.txt.dirXYZ");
    RemoveExportLeftovers();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(name)) << name;
    EXPECT_TRUE(fs::is_directory(".account_private_key.txt.dirXYZ"));
}

TEST(QrKit, VersionFiveLevelMHoldsSixtyFourBytesAndNoMore) {
    // 37 * 37 modules at one bit each are 1369 bits, which round up to 172 bytes.
    EXPECT_EQ(qrcode_getBufferSize(5), 172);
    // The symbol keeps its modules in this storage, so the vector must outlive the reads through
    // symbol.
    std::vector<uint8_t> modules(qrcode_getBufferSize(5));
    QRCode symbol;
    ASSERT_EQ(qrcode_initText(&symbol, modules.data(), 5, 1, std::string(64, 'a').c_str()), 0);
    EXPECT_EQ(symbol.size, 37);
    // The finder pattern's corner module is dark, the separator light.
    EXPECT_TRUE(qrcode_getModule(&symbol, 0, 0));
    // The finder pattern spans columns 0 to 6, which makes column 7 the separator.
    EXPECT_FALSE(qrcode_getModule(&symbol, 7, 0));
    // Lowercase letters force byte mode, where version 5 at level M holds 84 bytes, so 85 is the
    // first length that fails. The 64 bytes above fit with room to spare.
    EXPECT_EQ(qrcode_initText(&symbol, modules.data(), 5, 1, std::string(85, 'a').c_str()), -1);
}

}  // namespace
