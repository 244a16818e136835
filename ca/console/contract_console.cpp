// The console's contract commands: deploying an EVM contract from one of the
// node's accounts, with its descriptive information gathered from answers
// and from files under "./contract", and calling a deployed contract. Both
// let the builder run the contract and hand the transaction over like every
// console transaction. Answers are read one word at a time; no exception
// leaves a command, and a command that gives up says why on one line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "utils/text/json_bounds.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/console/console.h"
#include "utils/accounts/evm_utils.h"

namespace {

using nlohmann::json;

// The most characters (bytes) an answer or an input file may hold.
constexpr size_t kMaxInput = 500000;

void PrintTooLong() { std::cout << "Input cannot exceed " << kMaxInput << " characters" << std::endl; }

// A refusal that the log and the console both carry.
template <typename... Args>
void Refuse(fmt::format_string<Args...> text, Args&&... args)
{
    const std::string line = fmt::format(text, std::forward<Args>(args)...);
    ERRORLOG("{}", line);
    std::cout << line << std::endl;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsDigit(c) || IsLetter(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The end of the run of digits that starts at i.
size_t SkipDigits(const std::string& s, size_t i)
{
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i;
}

// Moves i over one or more digits; false when there is none.
bool Number(const std::string& s, size_t& i)
{
    const size_t end = SkipDigits(s, i);
    if (end == i) return false;
    i = end;
    return true;
}

// How one optional answer of the dialogue ended.
enum class Answer { kValue, kSkipped, kStopped };

// An answer tested against its pattern: "0" skips; a mismatch is asked again
// until it matches, "0" skips or "1" (or the end of the input) stops.
Answer ReadValidated(bool (*matches)(const std::string&), const char* label, std::string& value)
{
    std::string word = ReadConsoleWord();
    if (word == "0") return Answer::kSkipped;
    while (!matches(word))
    {
        std::cout << "invalid " << label << ", please enter again :(0 to skip, 1 to exit)" << std::endl;
        word = ReadConsoleWord();
        if (word == "0") return Answer::kSkipped;
        if (word == "1" || word.empty()) return Answer::kStopped;
    }
    if (word.size() > kMaxInput)
    {
        PrintTooLong();
        return Answer::kStopped;
    }
    value = std::move(word);
    return Answer::kValue;
}

// A path whose existence cannot be determined counts as missing.
bool Exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

// The whole regular file, at most kMaxInput bytes of it.
Answer ReadWholeFile(const std::string& path, std::string& content)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        if (fd >= 0) close(fd);
        std::cout << "\"" << path << "\" cannot be read" << std::endl;
        return Answer::kStopped;
    }
    content.clear();
    char buffer[65536];
    while (content.size() <= kMaxInput)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0)
        {
            if (errno == EINTR) continue;
            close(fd);
            std::cout << "\"" << path << "\" cannot be read" << std::endl;
            return Answer::kStopped;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (content.size() > kMaxInput)
    {
        PrintTooLong();
        return Answer::kStopped;
    }
    return Answer::kValue;
}

// A file named at the prompt: "0" takes `defaultName` in "./contract"
// (skipped when it is not there); another word is a path, asked for again
// while it does not exist.
Answer ReadFileStep(const std::string& defaultName, std::string& content)
{
    std::string path = ReadConsoleWord();
    if (path == "0")
    {
        path = "./contract/" + defaultName;
        if (!Exists(path)) return Answer::kSkipped;
        return ReadWholeFile(path, content);
    }
    while (!Exists(path))
    {
        std::cout << "\"" << path << "\" doesn't exist! please enter again: (0 to skip, 1 to exit)" << std::endl;
        path = ReadConsoleWord();
        if (path == "0") return Answer::kSkipped;
        if (path == "1" || path.empty()) return Answer::kStopped;
    }
    return ReadWholeFile(path, content);
}

// A file step whose content must be JSON; skipped gives the string "".
Answer ReadJsonFileStep(const std::string& defaultName, json& value)
{
    std::string text;
    const Answer answer = ReadFileStep(defaultName, text);
    if (answer == Answer::kStopped) return answer;
    value = "";
    if (answer == Answer::kSkipped) return answer;
    json parsed = json_bounds::ParseOrDiscard(text);
    if (parsed.is_discarded())
    {
        std::cout << "json parse fail, enter 0 to skip : (other key to exit)" << std::flush;
        return ReadConsoleWord() == "0" ? Answer::kSkipped : Answer::kStopped;
    }
    value = std::move(parsed);
    return Answer::kValue;
}

// The contract's descriptive information, asked in its fixed order; false
// when a step stopped the deployment.
bool ReadContractInfo(json& info)
{
    std::cout << "Please enter contract name: " << std::endl;
    std::string name = ReadConsoleWord();
    if (name.size() > kMaxInput)
    {
        PrintTooLong();
        return false;
    }

    std::cout << "Please enter contract language: (0: Solidity) " << std::endl;
    long long language = -1;
    if (!ReadConsoleNumber(language) || language != 0)
    {
        std::cout << "error contract language choice" << std::endl;
        return false;
    }

    std::string languageVersion, standard, logo, source, compilerVersion, srcMap, srcMapRuntime;
    json abi, userDoc, developerDoc, compilerOptions, metadata, other;
    const auto validated = [](const char* prompt, bool (*matches)(const std::string&), const char* label,
                              std::string& value) {
        std::cout << prompt << std::endl;
        return ReadValidated(matches, label, value) != Answer::kStopped;
    };
    const auto file = [](const char* prompt, const char* defaultName, std::string& value) {
        std::cout << prompt << std::endl;
        return ReadFileStep(defaultName, value) != Answer::kStopped;
    };
    const auto jsonFile = [](const char* prompt, const char* defaultName, json& value) {
        std::cout << prompt << std::endl;
        return ReadJsonFileStep(defaultName, value) != Answer::kStopped;
    };

    const bool complete =
        validated("Please enter contract language version: (0 to skip) e.g. 0.5.0", IsContractLanguageVersion,
                  "contract language version", languageVersion) &&
        validated("Please enter contract Standard:  (0 to skip)\n"
                  "\n"
                  "Standard should start with \"ERC-\", e.g. ERC-20 ",
                  IsContractStandard, "contract Standard", standard) &&
        validated("Please enter contract logo url: (0 to skip) ", IsContractLogoUrl, "url", logo) &&
        file("Please enter contract source code path: (enter 0 use default path ./contract/source.sol) ",
             "source.sol", source) &&
        jsonFile("Please enter contract ABI, only accept string in json format: (enter 0 use default path "
                 "./contract/abi.json) ",
                 "abi.json", abi) &&
        jsonFile("Please enter contract user document, only accept string in json format: (enter 0 use default "
                 "path ./contract/userdoc.json) ",
                 "userdoc.json", userDoc) &&
        jsonFile("Please enter contract developer document, only accept string in json format: (enter 0 use "
                 "default path ./contract/devdoc.json)  ",
                 "devdoc.json", developerDoc) &&
        validated("Please enter compiler Version: (0 to skip) ", IsCompilerVersion, "compiler version",
                  compilerVersion) &&
        jsonFile("Please enter compiler options, only accept string in json format: (enter 0 use default path "
                 "./contract/compiler_options.json) ",
                 "compiler_options.json", compilerOptions) &&
        file("Please enter contract SrcMap path: (enter 0 use default path ./contract/srcmap.txt) ", "srcmap.txt",
             srcMap) &&
        file("Please enter contract SrcMapRuntime path : (enter 0 use default path ./contract/srcmap_runtime.txt) ",
             "srcmap_runtime.txt", srcMapRuntime) &&
        jsonFile("Please enter contract metadata, only accept string in json format: (enter 0 use default path "
                 "./contract/metadata.json) ",
                 "metadata.json", metadata) &&
        jsonFile("Please enter other info you wanna preservation, only accept string in json format: (enter 0 use "
                 "default path ./contract/otherdata.json) ",
                 "otherdata.json", other);
    if (!complete) return false;

    info = json::object();
    info["name"] = std::move(name);
    info["language"] = "Solidity";
    info["languageVersion"] = std::move(languageVersion);
    info["standard"] = std::move(standard);
    info["logo"] = std::move(logo);
    info["source"] = std::move(source);
    info["ABI"] = std::move(abi);
    info["userDoc"] = std::move(userDoc);
    info["developerDoc"] = std::move(developerDoc);
    info["compilerVersion"] = std::move(compilerVersion);
    info["compilerOptions"] = std::move(compilerOptions);
    info["srcMap"] = std::move(srcMap);
    info["srcMapRuntime"] = std::move(srcMapRuntime);
    info["metadata"] = std::move(metadata);
    info["other"] = std::move(other);
    return true;
}

// Hexadecimal input as the operator may type it, with or without "0x".
std::string WithoutHexPrefix(const std::string& word)
{
    return word.rfind("0x", 0) == 0 ? word.substr(2) : word;
}

// Reads and checks an address; false after "Input addr error!".
bool ReadAddress(const char* prompt, std::string& addr)
{
    std::cout << prompt << std::endl;
    addr = ReadConsoleWord();
    if (CheckBase58Addr(addr, kBase58Ver_All)) return true;
    std::cout << "Input addr error!" << std::endl;
    return false;
}

// The issuer's EVM address; false, logged and printed, when the address is
// not one of the node's accounts.
bool IssuerEvmAddr(const std::string& addr, std::string& evmAddr)
{
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->FindAccount(addr, account) != 0)
    {
        Refuse("Failed to find account {}", addr);
        return false;
    }
    evmAddr = evm_utils::generateEvmAddr(account.GetPubStr());
    return true;
}

void PrintAccounts()
{
    std::cout << std::endl << std::endl << "AddrList : " << std::endl;
    MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();
}

void DeployContract()
{
    PrintAccounts();
    std::string addr;
    if (!ReadAddress("Please enter your addr:", addr)) return;
    uint64_t top = 0;
    if (!ReadConsoleTop(top)) return;

    std::cout << "Please enter contract type: (0: EVM) " << std::endl;
    long long contractType = -1;
    const bool typeRead = ReadConsoleNumber(contractType);
    json info;
    if (!ReadContractInfo(info)) return;
    if (!typeRead || contractType != 0)
    {
        std::cout << "contract type not supported" << std::endl;
        return;
    }

    std::cout << "Please enter contract path : (enter 0 use default path ./contract/contract) " << std::endl;
    std::string code;
    const Answer codeAnswer = ReadFileStep("contract", code);
    if (codeAnswer == Answer::kStopped) return;
    if (codeAnswer == Answer::kSkipped || code.empty())
    {
        std::cout << "contract code not found" << std::endl;
        return;
    }
    std::cout << "code :" << code << std::endl;

    std::cout << "Please enter input data (enter 0 to skip):" << std::endl;
    const std::string input = ReadConsoleWord();
    if (input != "0") code += WithoutHexPrefix(input);

    std::string evmAddr;
    if (!IssuerEvmAddr(addr, evmAddr)) return;
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    if (const int ret = TxHelper::CreateEvmDeployContractTransaction(addr, evmAddr, code, top + 1, info, tx, type, vrf);
        ret != 0)
    {
        Refuse("Failed to create DeployContract transaction! The error code is:{}", ret);
        return;
    }
    SubmitConsoleTx(tx, type, vrf, top, true);
}

// True when the stored transaction is an EVM contract deployment.
bool IsEvmDeployment(const CTransaction& tx)
{
    const json data = json_bounds::ParseOrDiscard(tx.data());
    if (!data.is_object()) return false;
    const auto txInfo = data.find("TxInfo");
    if (txInfo == data.end() || !txInfo->is_object()) return false;
    const auto vmType = txInfo->find("VmType");
    return vmType != txInfo->end() && vmType->is_number_integer() && vmType->get<int64_t>() == 0;
}

void CallContract()
{
    PrintAccounts();
    std::string addr;
    if (!ReadAddress("Please enter your addr:", addr)) return;

    DBReader reader;
    const std::string deployersBanner = "=====================deployers=====================";
    std::vector<std::string> deployers;
    reader.GetAllDeployerAddr(deployers);
    std::cout << deployersBanner << std::endl;
    for (const std::string& deployer : deployers) std::cout << "deployer: " << deployer << std::endl;
    std::cout << deployersBanner << std::endl;

    std::string deployer;
    if (!ReadAddress("Please enter to addr:", deployer)) return;

    const std::string utxosBanner = "=====================deployed utxos=====================";
    std::vector<std::string> deployments;
    reader.GetDeployUtxoByDeployerAddr(deployer, deployments);
    std::cout << utxosBanner << std::endl;
    for (const std::string& hash : deployments)
    {
        std::string deployHash;
        const std::string contract = evm_utils::generateContractAddr(deployer + hash);
        if (reader.GetContractDeployUtxoByContractAddr(contract, deployHash) == DB_SUCCESS)
            std::cout << "deployed utxo: " << hash << std::endl;
    }
    std::cout << utxosBanner << std::endl;

    std::cout << "Please enter tx hash:" << std::endl;
    const std::string deployHash = ReadConsoleWord();
    std::cout << "Please enter args:" << std::endl;
    const std::string input = WithoutHexPrefix(ReadConsoleWord());

    uint64_t tip = 0, transfer = 0;
    std::cout << "input contract tip amount :" << std::endl;
    if (!ConsoleAmountToUnits(ReadConsoleWord(), ConsoleRounding::kNearest, tip))
    {
        std::cout << "input contract tip error ! " << std::endl;
        return;
    }
    std::cout << "input contract transfer amount :" << std::endl;
    if (!ConsoleAmountToUnits(ReadConsoleWord(), ConsoleRounding::kNearest, transfer))
    {
        std::cout << "input contract transfer error ! " << std::endl;
        return;
    }

    uint64_t top = 0;
    if (!ReadConsoleTop(top)) return;
    std::string raw;
    if (reader.GetTransactionByHash(deployHash, raw) != DB_SUCCESS)
    {
        Refuse("get contract transaction failed!!");
        return;
    }
    CTransaction deployTx;
    if (!deployTx.ParseFromString(raw))
    {
        Refuse("contract transaction parse failed!!");
        return;
    }
    if (!IsEvmDeployment(deployTx))
    {
        Refuse("not an EVM contract deployment");
        return;
    }

    std::string evmAddr;
    if (!IssuerEvmAddr(addr, evmAddr)) return;
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    if (const int ret = TxHelper::CreateEvmCallContractTransaction(addr, deployer, deployHash, input, evmAddr, top + 1,
                                                                   tx, type, vrf, tip, transfer);
        ret != 0)
    {
        Refuse("Create call contract transaction failed! ret:{}", ret);
        return;
    }
    SubmitConsoleTx(tx, type, vrf, top, true);
}

// Runs a console command so that no exception reaches the menu.
void Guarded(const char* what, void (*command)())
{
    try
    {
        command();
    }
    catch (const std::exception& e)
    {
        Refuse("{} failed: {}", what, e.what());
    }
}

}  // namespace

bool IsContractLanguageVersion(const std::string& s)
{
    // (digits ".") 1 or 2 times, digits, then optional "-" and "+" parts,
    // each alphanumerics with an optional "." digits. No part can end in a
    // character that the next one starts with, so one pass decides.
    size_t i = 0;
    if (!Number(s, i) || i == s.size() || s[i] != '.') return false;
    ++i;
    if (!Number(s, i)) return false;
    if (i < s.size() && s[i] == '.')
    {
        ++i;
        if (!Number(s, i)) return false;
    }
    const auto part = [&](char lead) {
        if (i == s.size() || s[i] != lead) return true;
        const size_t start = ++i;
        while (i < s.size() && IsAlnum(s[i])) ++i;
        if (i == start) return false;
        if (i < s.size() && s[i] == '.')
        {
            ++i;
            return Number(s, i);
        }
        return true;
    };
    return part('-') && part('+') && i == s.size();
}

bool IsContractStandard(const std::string& s)
{
    if (s.rfind("ERC-", 0) != 0) return false;
    size_t i = 4;
    return Number(s, i) && i == s.size();
}

bool IsContractLogoUrl(const std::string& s)
{
    // The whole answer must be: a word character first, then any non-blank
    // text X, "." and two or more letters, optionally ":" and two or more
    // digits, optionally "/" and any non-blank rest (an optional "scheme://"
    // is part of X). So it matches when the whole text, or the text before
    // some "/", ends in ".LL" or ".LL:DD" with something before the point.
    const size_t n = s.size();
    if (n == 0 || !(IsAlnum(s[0]) || s[0] == '_')) return false;
    // dotLetters[k]: s[0, k) ends in X "." and two or more letters.
    std::vector<char> dotLetters(n + 1, 0);
    size_t letters = 0, digits = 0;
    const auto hostEnds = [&](size_t k) {
        if (dotLetters[k]) return true;
        return digits >= 2 && k >= digits + 1 && s[k - digits - 1] == ':' && dotLetters[k - digits - 1];
    };
    for (size_t k = 0; k <= n; ++k)
    {
        if (k > 0)
        {
            const char c = s[k - 1];
            if (IsBlank(c)) return false;
            letters = IsLetter(c) ? letters + 1 : 0;
            digits = IsDigit(c) ? digits + 1 : 0;
        }
        dotLetters[k] = letters >= 2 && k >= letters + 2 && s[k - letters - 1] == '.';
        if ((k == n || s[k] == '/') && hostEnds(k))
        {
            if (k == n) return true;
            // The rest after "/" only has to be free of blanks.
            for (size_t j = k + 1; j < n; ++j)
                if (IsBlank(s[j])) return false;
            return true;
        }
    }
    return false;
}

bool IsCompilerVersion(const std::string& s)
{
    size_t i = 0;
    if (!Number(s, i) || i == s.size() || s[i] != '.') return false;
    ++i;
    if (!Number(s, i) || i == s.size() || s[i] != '.') return false;
    ++i;
    if (!Number(s, i)) return false;
    for (; i < s.size(); ++i)
        if (s[i] == '\n' || s[i] == '\r') return false;
    return true;
}

void handle_deploy_contract() { Guarded("Deploy contract", DeployContract); }

void handle_call_contract() { Guarded("Call contract", CallContract); }
