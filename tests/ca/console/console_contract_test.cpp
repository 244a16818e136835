// The console's contract commands driven as an operator drives them: answers
// on standard input, files under "./contract", the printed text, and the
// transactions that reach the node's admission, built by the real builders
// on a real chain store (blocks saved as every node saves them).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/txbuild/double_spend_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "ca/contract/executor.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "tests/ca/console/console_drive.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/contract/contract_chain.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace {

using nlohmann::json;

using catest::kCount;
using catest::kInc;

// ---- Answer patterns ----

struct PatternCase {
    // Only labels the failure messages; the checks don't depend on it.
    const char* name;
    // A plain function pointer, so the console's matchers go into the table directly, without a
    // wrapper.
    bool (*matches)(const std::string&);
    // The reference language in ECMAScript syntax. The matcher must agree with it on every text
    // the test tries, so a change to one needs the same change in the other.
    const char* expression;
    // Samples for both the matcher and the expression, so a sample sorted into the wrong list
    // fails on its own account instead of hiding behind a matcher with the same mistake.
    std::vector<std::string> pass, fail;
    std::string alphabet;  // for the exhaustive comparison with the expression
};

// Each alphabet holds just enough characters to reach the accepting and the nearly accepting
// shapes within six characters. With "ERC-2", for instance, "ERC-2" and "ERC-22" are accepted,
// while "ERC-" and "ERC-2E" are not. A new row needs an alphabet chosen the same way, and a small
// one, since the number of texts grows with its sixth power.
std::vector<PatternCase> Patterns()
{
    // The url expression has no anchors, yet it must cover the whole text here. Its leading \b
    // makes the first character a word character, so "_a.bc" passes and "-a.com" fails. A port
    // needs two digits, so "a.com:8/p" fails. In the compiler version the dot does not match a
    // newline, which is why "0.8.17\nx" is refused.
    return {
        {"language version", IsContractLanguageVersion,
         R"(^(\d+\.){1,2}(\d+)(-[a-zA-Z0-9]+(\.\d+)?)?(\+[a-zA-Z0-9]+(\.\d+)?)?$)",
         {"1.2", "0.8.17", "0.8.17-beta.1", "1.0.0+commit.3", "10.20.30-rc1+b.7", "1.2+x"},
         {"1", "0.8.17.4", "0.8.17-", "1.2.", ".1.2", "1.2-a.", "1.2-a.b", "1.2+", "1.2-x+y-z", "v1.2"},
         "1.-+a"},
        {"standard", IsContractStandard, R"(^ERC-\d+$)", {"ERC-20", "ERC-0721"}, {"ERC20", "ERC-", "erc-20", "ERC-2a"},
         "ERC-2"},
        {"url", IsContractLogoUrl,
         R"(\b((?:[a-zA-Z0-9]+://)?[^\s]+\.[a-zA-Z]{2,}(?::\d{2,})?(?:/[^\s]*)?))",
         {"https://x.io/logo.png", "a.com", "x.com:8080/p", "_a.bc", "ftp://h.org:21", "a.b.cd/"},
         {"a.b", ".com", "-a.com", "a.com:8/p", "a.com:80x", "a .com", "http://", "a.c0m"},
         "a.:/1 "},
        {"compiler version", IsCompilerVersion, R"(^\d+\.\d+\.\d+.*$)",
         {"0.8.17", "0.8.17+commit.8df45f5f", "1.2.3."},
         {"0.8", "0.8.", "a0.8.17", "0.8.17\nx"},
         "1.a\n"},
    };
}

// Every text over the alphabet up to the given length.
void Texts(const std::string& alphabet, size_t length, std::string& prefix, const std::function<void(const std::string&)>& f)
{
    // Called before the length check, so the starting prefix itself, here the empty text, is
    // visited as well.
    f(prefix);
    // The recursion ends on equality only, so the prefix passed in must not already be longer than
    // the length.
    if (prefix.size() == length) return;
    for (char c : alphabet)
    {
        // One buffer serves the whole walk: each character is appended, explored and taken off
        // again, so the caller gets its prefix back unchanged. A callback that wants to keep a
        // text has to copy it.
        prefix.push_back(c);
        Texts(alphabet, length, prefix, f);
        prefix.pop_back();
    }
}

// Checks each matcher in two ways: against hand-picked samples, which reach longer texts, and
// against the expression on every short text, which finds disagreements nobody thought of.
TEST(ContractPatterns, AcceptExactlyTheLanguageOfTheirExpression)
{
    for (const PatternCase& p : Patterns())
    {
        // The expressions run through regex_match, which demands that the whole text match, so the
        // missing anchors of the url expression make no difference.
        const std::regex expression(p.expression, std::regex::ECMAScript);
        for (const auto& text : p.pass) EXPECT_TRUE(p.matches(text)) << p.name << ": " << text;
        for (const auto& text : p.fail) EXPECT_FALSE(p.matches(text)) << p.name << ": " << text;
        // The same samples against the expression: this guards the table itself, not the matcher.
        for (const auto& text : p.pass) EXPECT_TRUE(std::regex_match(text, expression)) << p.name << ": " << text;
        for (const auto& text : p.fail) EXPECT_FALSE(std::regex_match(text, expression)) << p.name << ": " << text;
        // Short texts exhaustively against the expression itself.
        std::string prefix;
        size_t compared = 0;
        // Length 6 keeps the walk small: four characters give 5461 texts, five give 19531 and six
        // give 55987.
        Texts(p.alphabet, 6, prefix, [&](const std::string& text) {
            ++compared;
            EXPECT_EQ(p.matches(text), std::regex_match(text, expression)) << p.name << ": \"" << text << "\"";
        });
        // Guards against a walk that silently visits next to nothing, for example after an
        // alphabet was left empty, which would yield a single text.
        EXPECT_GT(compared, 1000u);
    }
}

// Feeds each matcher answers of about 500000 characters, the size at which the code file test
// further down sets its limit, and expects the right verdict on them.
TEST(ContractPatterns, LongestAnswersAreDecidedWithoutDeepRecursion)
{
    // Each of these overflows a backtracking matcher's stack; here they are
    // linear.
    std::string version;
    // Gives 500000 characters that fail for two reasons, too many number groups and a trailing
    // dot, so the refusal cannot come from the length alone.
    for (int i = 0; i < 250000; ++i) version += "1.";
    EXPECT_FALSE(IsContractLanguageVersion(version));
    EXPECT_TRUE(IsContractLanguageVersion("1.2-" + std::string(499990, 'a')));
    EXPECT_TRUE(IsContractStandard("ERC-" + std::string(499996, '7')));
    // Grows "a.b/.b/.b/" and so on to 499990 characters. Each label after a dot has one letter
    // where the expression wants two, so there is a possible start of an ending at every dot and
    // none of them works.
    std::string url = "a";
    while (url.size() < 499990) url += ".b/";
    EXPECT_FALSE(IsContractLogoUrl(url));
    // Five more characters supply the one valid ending, ".com", at the very end; everything before
    // it counts as the part in front of the dot.
    EXPECT_TRUE(IsContractLogoUrl(url + "x.com"));
    EXPECT_TRUE(IsContractLogoUrl("a.com/" + std::string(499990, '/')));
    EXPECT_TRUE(IsCompilerVersion("1.2.3" + std::string(499995, '.')));
}

// ---- The two dialogues on a chain ----

// The answers of the deployment dialogue, in the order it asks for them.
enum Step {
    // The values index the word list in Deploy(), so their order is the order of the input. A
    // prompt added to the dialogue needs its enumerator at the same place, or every later answer
    // goes to the wrong question.
    kAddr, kType, kName, kLanguage, kLanguageVersion, kStandard, kLogo, kSource, kAbi, kUserDoc, kDevDoc,
    // kSteps is no prompt but the number of them; it must stay last because Deploy() sizes its
    // list with it.
    kCompilerVersion, kCompilerOptions, kSrcMap, kSrcMapRuntime, kMetadata, kOther, kCode, kInput, kSteps
};

// Gives each test a fresh store with a genesis block, one funded default account and a recorder in
// place of the node's admission. Transactions a command builds land in handed_ and reach the chain
// only when a test passes them to Extend(), so a test decides itself what the next command finds
// on the chain.
class ConsoleContract : public ::testing::Test {
protected:
    // Five days after genesis. Blocks are stamped kT0 plus a small serial while the test clock
    // stands 3600 seconds later, so the newest block is nearly an hour old for the builders.
    static constexpr uint64_t kT0 = global::ca::kGenesisTime + 5 * 86400ULL * kSecond;
    void SetUp() override
    {
        // Comes before the relative "contract" directory and the store are created, and is
        // released last in TearDown().
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        std::filesystem::create_directories("contract");
        ASSERT_TRUE(InitRocksDb());
        // The genesis block becomes the first top, so the first Extend() links to its hash at the
        // next height.
        ASSERT_TRUE(top_.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        ASSERT_EQ(accounts->AddAccount(me_), 0);
        // The account must be known to the manager before it can be made the default.
        ASSERT_EQ(accounts->SetDefaultAccount(me_.GetBase58()), 0);
        // Long after the newest block: this node packages its own.
        ca_clock::SetForTest([] { return kT0 + 3600 * kSecond; });
        // Gives the account something to spend: 1000000000000 units, or 10000 coins at 100000000
        // units each, enough for the deployments and calls of a test.
        CTransaction mint;
        mint.set_time(kT0);
        mint.set_type(global::ca::kGenesisTransactionType);
        mint.set_txtype(static_cast<uint32_t>(global::ca::kTxTypeGenesis));
        CTxOutput* out = mint.mutable_utxo()->add_vout();
        out->set_addr(Me());
        out->set_value(1000000000000);
        // Taken after the other fields are filled in, so that it belongs to the finished
        // transaction. A later test registers the mint under this hash.
        mint.set_hash(ca_algorithm::CalcTransactionHash(mint));
        mint_ = mint;
        Extend({mint});

        ConsoleHandOver record;
        // Stands in for admission. It returns 0, the "ret:0" the log test looks for, and captures
        // this, so it has to be removed before the fixture goes away.
        record.admit = [this](const std::shared_ptr<TxMsgReq>& msg, CTransaction&) {
            CTransaction tx;
            EXPECT_TRUE(tx.ParseFromString(msg->txmsginfo().tx()));
            handed_.push_back(tx);
            return 0;
        };
        SetConsoleHandOverForTest(record);
    }
    // The recorder and the clock go first, then the store, then the singletons. Accounts, held
    // outputs and cached blocks live in those singletons and would otherwise leak into the next
    // test of the same process.
    void TearDown() override
    {
        SetConsoleHandOverForTest({});
        ca_clock::SetForTest({});
        DBDestory();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<BlockHelper>::DesInstance();
        MagicSingleton<BounsAddrCache>::DesInstance();
        log_.reset();
        dir_.reset();
    }

    std::string Me() const { return me_.GetBase58(); }

    void Extend(const std::vector<CTransaction>& txs)
    {
        // The serial gives every block its own time, and the link to top_ keeps height and
        // previous hash consistent, so blocks can only be added through here.
        CBlock block = blockfix::MakeBlock(top_.height() + 1, top_.hash(), kT0 + ++serial_, txs, {&blockfix::Key(100)});
        DBReadWriter writer;
        // An ASSERT in a helper leaves the helper, not the test. On a failed save top_ therefore
        // stays at the last block that was really stored.
        ASSERT_EQ(ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::Broadcast,
                                          global::ca::BlockObtainMean::Normal),
                  0);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        top_ = block;
    }

    // Runs the command with the answers on standard input; what it printed.
    static std::string Drive(const std::string& answers, void (*command)()) { return DriveConsole(answers, command); }

    // The deployment dialogue answered "0" wherever it can be, with the
    // given answers (one or more words each) in place of those.
    std::string Deploy(const std::map<Step, std::string>& answers = {})
    {
        // "0" takes the default or skips, but the address and the name need real text. The type
        // and language choices are also "0", which selects Solidity.
        std::vector<std::string> words(kSteps, "0");
        words[kAddr] = Me();
        words[kName] = "Counter";
        // An answer may hold several words, such as "ERC20 ERC-20" for a refused try and its
        // retry. The count must match what the prompt consumes: one word too few or too many
        // shifts all the answers after it.
        for (const auto& [step, text] : answers) words[step] = text;
        std::string input;
        for (const auto& w : words) input += w + "\n";
        return Drive(input, handle_deploy_contract);
    }
    // The at() calls throw when a member is absent, so a malformed record fails the test instead
    // of comparing as null.
    static json Info(const CTransaction& tx) { return TxInfo(tx).at("Info"); }
    static json TxInfo(const CTransaction& tx) { return json::parse(tx.data()).at("TxInfo"); }

    // Deploys the counter through the console and saves it in a block.
    CTransaction DeployedCounter()
    {
        ScratchDir::Write("contract/contract", catest::Bin("Counter"));
        Deploy();
        // Expects a recorder that was empty before, so call this ahead of anything else that hands
        // over a transaction.
        EXPECT_EQ(handed_.size(), 1u);
        // Without a transaction the caller gets an empty one, which shows as an empty hash.
        if (handed_.empty()) return {};
        const CTransaction tx = handed_.back();
        // Leaves the recorder empty, so a test counts only what it causes afterwards.
        handed_.clear();
        // Saving the block is what makes the deployment visible to the call dialogue and to
        // Read().
        Extend({tx});
        return tx;
    }
    std::string Call(const std::string& deployHash, const std::string& args, const std::string& tip = "0",
                     const std::string& transfer = "0")
    {
        // The own address is given twice; the second one answers the "to addr" prompt that follows
        // the list of deployers. Then come the deployment's hash, the input, the tip and the
        // transfer.
        return Drive(Me() + "\n" + Me() + "\n" + deployHash + "\n" + args + "\n" + tip + "\n" + transfer + "\n",
                     handle_call_contract);
    }
    std::string Read(const CTransaction& deploy, const std::string& input)
    {
        // Goes straight to the executor with a host of its own and builds no transaction, so it
        // shows the state as the saved blocks left it and leaves handed_ alone.
        ZavHost host;
        std::string output;
        int64_t gas = 0;
        const std::string evm = evm_utils::generateEvmAddr(me_.GetPubStr());
        EXPECT_EQ(Evmone::CallContract(Me(), evm, Me(), deploy.hash(), input, output, host, gas, 0), 0);
        return output;
    }
    std::string LogText() const { return log_->Text(); }
    // A plain substring search: brackets and dots in the expected text have no special meaning.
    static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    Account me_{kBase58Ver_Normal};
    // The block the next Extend() builds on; it moves only after a successful commit.
    CBlock top_;
    // Kept as a stored transaction that is certainly no deployment.
    CTransaction mint_;
    uint64_t serial_ = 0;
    // Grows with every hand-over and is not cleared between commands, so a test that counts per
    // command must clear it itself.
    std::vector<CTransaction> handed_;
};

TEST_F(ConsoleContract, DefaultsWithOnlyTheCodeFileGiveAnEmptyInformationRecord)
{
    ScratchDir::Write("contract/contract", catest::Bin("Counter"));
    const std::string out = Deploy();
    ASSERT_EQ(handed_.size(), 1u) << out;
    const CTransaction& tx = handed_[0];
    EXPECT_EQ(tx.txtype(), static_cast<uint32_t>(global::ca::kTxTypeDeployContract));
    // Every member is expected to be present, with an empty text where nothing was given.
    // Comparing whole objects also catches a member too many.
    json expected = json::object();
    for (const char* member : {"languageVersion", "standard", "logo", "source", "ABI", "userDoc", "developerDoc",
                               "compilerVersion", "compilerOptions", "srcMap", "srcMapRuntime", "metadata", "other"})
        expected[member] = "";
    expected["name"] = "Counter";
    expected["language"] = "Solidity";
    EXPECT_EQ(Info(tx), expected);
    EXPECT_EQ(TxInfo(tx).at("Code"), catest::Bin("Counter"));
    EXPECT_TRUE(Has(out, "\ncode :" + catest::Bin("Counter") + "\n"));
    EXPECT_TRUE(Has(out, "Please enter contract Standard:  (0 to skip)\n\nStandard should start with \"ERC-\", e.g. "
                         "ERC-20 \n"));
    EXPECT_TRUE(Has(LogText(), "Transaction result,ret:0  txHash:" + tx.hash()));
}

TEST_F(ConsoleContract, InformationFromAnswersAndFiles)
{
    ScratchDir::Write("contract/contract", catest::Bin("Counter"));
    ScratchDir::Write("contract/source.sol", "contract Counter {}");
    // The text breaks off after a key, so the dialogue finds the default file but cannot use it.
    ScratchDir::Write("contract/abi.json", "[{\"type\":");  // does not parse
    ScratchDir::Write("contract/userdoc.json", R"({"notice":"counts"})");
    ScratchDir::Write("contract/srcmap.txt", "1:2:3");
    // Lies outside "contract" to show that an answer is taken as a path of its own, not as a name
    // within that directory.
    ScratchDir::Write("meta.json", "[1,2]");
    // Two-word answers feed a refused try and then its retry: "1" is no version, so it is asked
    // again and "0.8.17-beta.1" is taken. For the ABI the first "0" picks the default file and the
    // second skips it after the parse failure.
    const std::string out = Deploy({{kLanguageVersion, "1 0.8.17-beta.1"},
                                    {kStandard, "ERC20 ERC-20"},
                                    {kLogo, "https://x.io/c.png"},
                                    {kSource, "nofile 0"},  // the default file is there, but not taken
                                    {kAbi, "0 0"},          // the default does not parse: skipped
                                    {kCompilerVersion, "0.8.17+commit.8df45f5f"},
                                    {kSrcMap, "0"},
                                    {kMetadata, "meta.json"}});
    ASSERT_EQ(handed_.size(), 1u) << out;
    const json info = Info(handed_[0]);
    EXPECT_EQ(info["languageVersion"], "0.8.17-beta.1");
    EXPECT_EQ(info["standard"], "ERC-20");
    EXPECT_EQ(info["logo"], "https://x.io/c.png");
    EXPECT_EQ(info["source"], "");
    EXPECT_EQ(info["ABI"], "");
    // Documents are stored as parsed JSON, whereas the source map two checks below stays plain
    // text.
    EXPECT_EQ(info["userDoc"], json::parse(R"({"notice":"counts"})"));
    EXPECT_EQ(info["compilerVersion"], "0.8.17+commit.8df45f5f");
    EXPECT_EQ(info["srcMap"], "1:2:3");
    EXPECT_EQ(info["metadata"], json::parse("[1,2]"));
    EXPECT_TRUE(Has(out, "invalid contract language version, please enter again :(0 to skip, 1 to exit)\n"));
    EXPECT_TRUE(Has(out, "invalid contract Standard, please enter again :(0 to skip, 1 to exit)\n"));
    EXPECT_TRUE(Has(out, "\"nofile\" doesn't exist! please enter again: (0 to skip, 1 to exit)\n"));
    // The next prompt follows on the same line because the typed answer is not part of the
    // captured output.
    EXPECT_TRUE(Has(out, "json parse fail, enter 0 to skip : (other key to exit)Please enter contract user document"));
}

TEST_F(ConsoleContract, StopsAndRefusalsReturnToTheMenuWithOneLine)
{
    ScratchDir::Write("contract/contract", catest::Bin("Counter"));
    ScratchDir::Write("contract/abi.json", "{");
    struct Case {
        std::map<Step, std::string> answers;
        std::string last;       // what the dialogue shows last
        // Empty when the refusal comes only after all the prompts, so there is none to rule out.
        std::string notAsked;   // a prompt it never reaches
    };
    // A well-formed address whose key the account manager does not hold, so the refusal concerns
    // the account and not the format.
    const std::string stranger = Account().GetBase58();
    // The second word decides at a retry prompt: "1 1" is an invalid version followed by the
    // choice to exit. The first rows stop inside the dialogue; the last two answer everything and
    // are refused afterwards, one for an unknown account and one because the code file holds only
    // "{".
    const std::vector<Case> cases = {
        {{{kAddr, Me().substr(1)}}, "Input addr error!\n", "contract type"},
        {{{kLanguage, "1"}}, "error contract language choice\n", "language version"},
        {{{kLanguage, "x"}}, "error contract language choice\n", "language version"},
        {{{kLanguageVersion, "1 1"}}, "please enter again :(0 to skip, 1 to exit)\n", "Standard"},
        {{{kSource, "nofile 1"}}, "(0 to skip, 1 to exit)\n", "ABI"},
        {{{kAbi, "0 1"}}, "(other key to exit)", "user document"},
        {{{kType, "1"}}, "Please enter other info you wanna preservation, only accept string in json format: (enter 0 "
                         "use default path ./contract/otherdata.json) \ncontract type not supported\n",
         "contract path"},
        {{{kType, "zero"}}, "contract type not supported\n", "contract path"},
        {{{kAddr, stranger}}, "Failed to find account " + stranger + "\n", ""},
        {{{kCode, "contract/abi.json"}, {kAbi, "0 0"}},
         "Failed to create DeployContract transaction! The error code is:", ""},
    };
    for (const Case& c : cases)
    {
        std::map<Step, std::string> answers = c.answers;
        // The other stops assume the ABI default is answered "0" twice.
        if (!answers.count(kAbi)) answers[kAbi] = "0 0";
        const std::string out = Deploy(answers);
        // The line it ends with (a refusal's code may follow it).
        const size_t at = out.rfind(c.last);
        // The last occurrence counts, since a retry text may have been shown earlier too.
        ASSERT_NE(at, std::string::npos) << out;
        // Eight characters leave room for an error code and its newline, but not for another
        // prompt.
        EXPECT_LE(out.size() - at - c.last.size(), 8u) << out;
        if (!c.notAsked.empty())
        {
            EXPECT_FALSE(Has(out, c.notAsked)) << c.notAsked << "\n" << out;
        }
    }
    // Nothing is cleared in the loop, so this one check covers every case.
    EXPECT_TRUE(handed_.empty());
}

TEST_F(ConsoleContract, CodeFileOfTheLimitIsTakenOneMoreByteIsNot)
{
    // Exactly the limit, so it must still be taken; the file written further down has 500001
    // characters and must not.
    const std::string code(500000, '0');
    ScratchDir::Write("contract/contract", code);
    const std::string taken = Deploy();
    // The echoed code shows that the file was accepted. Whether such code can be deployed is not
    // the question here.
    EXPECT_TRUE(Has(taken, "\ncode :" + code + "\n"));
    EXPECT_FALSE(Has(taken, "Input cannot exceed"));

    ScratchDir::Write("contract/contract", code + "0");
    const std::string refused = Deploy();
    EXPECT_TRUE(Has(refused, "Input cannot exceed 500000 characters\n"));
    EXPECT_FALSE(Has(refused, "code :"));

    // An empty or missing code file builds nothing either.
    ScratchDir::Write("contract/contract", "");
    EXPECT_TRUE(Has(Deploy(), "contract code not found\n"));
    std::filesystem::remove("contract/contract");
    EXPECT_TRUE(Has(Deploy(), "contract code not found\n"));
}

TEST_F(ConsoleContract, InputDataIsAppendedWithOrWithoutItsPrefix)
{
    ScratchDir::Write("contract/contract", catest::Bin("Counter"));
    // The prefix is cut before appending, so "0x" alone adds nothing and "0x6001" gives the same
    // code as "6001".
    for (const auto& [input, appended] :
         std::vector<std::pair<std::string, std::string>>{{"0x", ""}, {"0x6001", "6001"}, {"6001", "6001"}})
    {
        // Each round expects exactly one transaction.
        handed_.clear();
        Deploy({{kInput, input}});
        ASSERT_EQ(handed_.size(), 1u) << input;
        EXPECT_EQ(TxInfo(handed_[0]).at("Code"), catest::Bin("Counter") + appended) << input;
    }
}

// Follows the counter's value through the chain: 1 after the deployment, then one more for each
// saved call, so two calls give 3.
TEST_F(ConsoleContract, CounterDeployedAndCalledTwiceThroughTheConsole)
{
    const CTransaction deploy = DeployedCounter();
    ASSERT_FALSE(deploy.hash().empty());
    EXPECT_EQ(Read(deploy, kCount), catest::Word(1));

    const std::string banner = "=====================deployed utxos=====================\n";
    // The same call with and without "0x"; both must be stored without the prefix.
    for (const std::string& args : {"0x" + std::string(kInc), std::string(kInc)})
    {
        const std::string out = Call(deploy.hash(), args);
        EXPECT_TRUE(Has(out, "deployer: " + Me() + "\n")) << out;
        EXPECT_TRUE(Has(out, banner + "deployed utxo: " + deploy.hash() + "\n" + banner)) << out;
        ASSERT_EQ(handed_.size(), 1u) << out;
        const json txInfo = TxInfo(handed_[0]);
        EXPECT_EQ(txInfo.at("Input"), kInc);
        EXPECT_EQ(txInfo.at("contractTip"), 0);
        EXPECT_EQ(txInfo.at("contractTransfer"), 0);
        // Saves the call so that the next round, and the final read, work on the state it
        // produced.
        Extend({handed_[0]});
        handed_.clear();
    }
    EXPECT_EQ(Read(deploy, kCount), catest::Word(3));
}

TEST_F(ConsoleContract, CallListsOnlyRegisteredDeploymentsAndRefusesWhatIsNoDeployment)
{
    // No deployment on the chain: the two banners with nothing between.
    const std::string none = Call("unknown", kInc);
    EXPECT_TRUE(Has(none, "=====================deployers=====================\n"
                          "=====================deployers=====================\nPlease enter to addr:\n"));
    EXPECT_TRUE(Has(none, "get contract transaction failed!!\n"));

    // Listed for the deployer, but no contract registered under it.
    {
        // The scope closes the writer before the command opens the store for itself.
        DBReadWriter writer;
        ASSERT_EQ(writer.SetDeployerAddr(Me()), DB_SUCCESS);
        // Registers the mint as a deployment by hand, without any contract behind it: the deployer
        // is listed, but the hash is not.
        ASSERT_EQ(writer.SetDeployUtxoByDeployerAddr(Me(), mint_.hash()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    const std::string out = Call(mint_.hash(), kInc);
    EXPECT_TRUE(Has(out, "deployer: " + Me() + "\n"));
    EXPECT_FALSE(Has(out, "deployed utxo: "));
    // The mint is no deployment.
    EXPECT_TRUE(Has(out, "not an EVM contract deployment\n"));
    EXPECT_TRUE(handed_.empty());
}

TEST_F(ConsoleContract, CallAmountsMustBePlainDecimals)
{
    const CTransaction deploy = DeployedCounter();
    // Each text lacks a digit on one side of the dot or carries a sign. The transfer is tried with
    // a valid tip of "0", because the tip is checked first and would otherwise hide it.
    for (const char* bad : {".5", "1.", "-1"})
    {
        EXPECT_TRUE(Has(Call(deploy.hash(), kInc, bad, "0"), "input contract tip error ! \n")) << bad;
        EXPECT_TRUE(Has(Call(deploy.hash(), kInc, "0", bad), "input contract transfer error ! \n")) << bad;
    }
    EXPECT_TRUE(handed_.empty());
    // A tip that passes the pattern but is below the gas: the builder's
    // refusal is told on the console too.
    EXPECT_TRUE(Has(Call(deploy.hash(), kInc, "0.00000001", "0"), "Create call contract transaction failed! ret:"));
    EXPECT_TRUE(handed_.empty());
}

}  // namespace
