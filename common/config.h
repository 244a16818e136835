// The node's settings from "config.json" in the working directory, read
// once at start. When the file cannot be read, the built-in default is
// written first. The only setting ever written back is the node's own IPv4
// address, which the network detects when the file leaves it empty.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct Node;

class Config {
public:
    struct Info {
        std::string logo;
        std::string name;
    };
    struct Log {
        bool console = false;
        std::string level;
        std::string path;
    };
    struct HttpCallback {
        std::string ip;
        std::string path;
        uint32_t port = 0;
    };

    // Loads and checks the file; the result is ignored (used by `-c`).
    Config();
    // The same; `ok` becomes true only when loading and checking succeeded.
    explicit Config(bool& ok);

    // 0 when loaded and checked; -1 unreadable and not creatable or a name
    // or logo of the wrong form; -2 wrong version or over-long name or logo;
    // -101 the document is null; -102 not JSON, a missing key or a wrong type.
    int InitFile();
    // Copies the keys of a parsed document into the members: 0, -1 (null
    // document) or -2 (missing key or wrong type, reported on stderr).
    int _Parse(const nlohmann::json& doc);
    // Checks this node's version, name and logo: 0, -1 or -2.
    int verify();
    // Checks a peer's name and logo with the same rules; the messages name
    // the peer's public address (network byte order) when it is not 0.
    static int VerifyPeerInfo(const std::string& name, const std::string& logo,
                              uint32_t public_ip);
    // VerifyPeerInfo of a peer record's name, logo and public address.
    static int verify(const Node& node);
    // Stores a new own address in the file and in memory: 0, -1 (file not
    // readable or not JSON), -2 (file not writable).
    int SetIP(const std::string& ip);

    uint32_t GetServerPort() const { return server_port_; }
    uint32_t GetHttpPort() const { return http_port_; }
    bool GetRpc() const { return rpc_; }
    // The optional "http_debug" key (false when absent): opens the HTTP
    // diagnostic and test-driver routes to requests from this machine.
    bool GetHttpDebug() const { return http_debug_; }
    // The optional "remote_signer" key: the IPv4 address of the signing
    // service for multi-signature owners; empty (absent) means none.
    std::string GetRemoteSigner() const { return remote_signer_; }
    std::string GetIP() const { return ip_; }
    std::set<std::string> GetServer() const { return server_; }
    std::string GetVersion() const { return version_; }
    int GetInfo(Info& info) const;
    int GetLog(Log& log) const;
    int GetHttpCallback(HttpCallback& cb) const;

    // The name rule, applied to bytes: ASCII letters, digits, underscore and
    // every byte from 0x80 to 0xE9 (so every character up to U+9FFF).
    static bool NameMatches(std::string_view name);
    // The logo rule: an http, https or ftp URL with optional user and
    // password, a dotted IPv4 or domain host, optional port and path.
    // Runs in time linear in the length of the text.
    static bool LogoMatches(std::string_view logo);

    static constexpr const char* kFileName = "config.json";
    static constexpr size_t kMaxNameLength = 45;
    static constexpr size_t kMaxLogoLength = 512;

private:
    static int VerifyInfo(const std::string& name, const std::string& logo,
                          const std::string& where);

    Info info_;
    std::string ip_;
    Log log_;
    bool rpc_ = false;
    bool http_debug_ = false;
    std::string remote_signer_;
    HttpCallback http_callback_;
    uint32_t http_port_ = 0;
    std::set<std::string> server_;
    uint32_t server_port_ = 0;
    std::string version_;
};

// Writes `doc` to `path` pretty-printed (indent 4, keys sorted, no final
// newline) through a temporary file and a rename, so that a crash never
// leaves a half-written file behind. A symlink is followed (the link stays)
// and an existing file keeps its permission bits; a file this process may
// not write is left alone. False when anything fails.
bool WriteJsonFileAtomically(const std::string& path, const nlohmann::json& doc);
