// The peer table: one Node record per known peer, keyed by the peer's id
// (the Base58 address of its default account), and the node's own record.
// One instance per process (MagicSingleton<PeerNode>); every read returns
// copies. Lock order: the table's lock before the socket-buffer table's
// lock and the consensus lock, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

enum ConnKind : unsigned int {
    kConnNone = 0,      // fresh record
    kConnOutbound = 1,  // this node opened the connection
    kConnInbound = 2,   // the peer opened it and registered over it
};

enum NodeType {
    kNodeTypeAll = 0,
    kNodeTypePublic = 1,
};

struct Node {
    std::string base58address;
    std::string pub;
    std::string sign;
    std::string public_base58addr;
    std::string identity;
    std::string name;
    std::string logo;
    std::string version;
    uint32_t local_ip = 0;     // the address an outbound connection dials
    uint32_t local_port = 0;   // the port an outbound connection dials
    uint32_t public_ip = 0;    // with public_port: the connection's key
    uint32_t public_port = 0;
    uint32_t height = 0;
    uint64_t time_stamp = 0;
    ConnKind conn_kind = kConnNone;
    int32_t fd = -1;
    int32_t heart_probes = 3;

    Node() = default;
    explicit Node(const std::string& base58_address) : base58address(base58_address) {}

    bool operator==(const Node& other) const { return base58address == other.base58address; }
    bool is_connected() const { return fd > 0; }
    void ResetHeart() { heart_probes = 3; }
    void set_height(uint32_t h) { height = h; }
    std::string info_str() const;
    void print() const;
};

class PeerNode {
    friend struct CacheDump;  // the developer console's cache report
public:
    PeerNode() = default;
    ~PeerNode() = default;

    // Inserts a copy when the id is not empty, the name and logo pass
    // Config::verify and the id is new; false otherwise.
    bool add(const Node& node);
    // Replaces the record of that id; false when absent.
    bool update(const Node& node);
    // Sets the height of the record of that id in place, leaving its other
    // fields as they are now; false (nothing added) when absent.
    bool update_height(const std::string& base58addr, uint32_t height);
    bool add_or_update(Node node);
    // Removes the peer, closing its socket and dropping its socket buffer.
    void delete_node(std::string base58addr);
    // Removes the peer holding the socket (or just the socket buffer of that
    // descriptor when no record holds it) and closes the socket. A peer
    // with another live connection authenticated as it is kept, bound to
    // that connection.
    void delete_by_fd(int fd);
    // The same for a connection found by a scan, only while its buffer
    // still holds that descriptor: once the connection went, its number may
    // belong to another socket or file, which must not be closed.
    void delete_connection(uint64_t port_and_ip, int fd);

    // The heartbeat's counter, changed in place so no other field of the
    // record is overwritten and a deleted record stays deleted. Lowers it
    // by one: false when the id has no record, else the new value in left.
    bool lower_heart_probes(const std::string& base58addr, int32_t& left);
    // Sets it back to 3; false when the id has no record.
    bool reset_heart(const std::string& base58addr);

    // The node-list threads: the refresh thread runs one seed pass once the
    // listening socket is ready; the switch thread wakes every node-list
    // period and runs a node-list pass, or a seed pass while the table is
    // empty, until stop_nodes_swap. Both are detached. Always true.
    bool nodelist_refresh_thread_init();
    bool nodelist_switch_thread();
    void nodelist_refresh_thread_fun();
    void nodelist_switch_thread_fun();
    // The switch thread ends at its next wake-up; a running pass completes.
    void stop_nodes_swap() { swap_running_ = false; }

    bool find_node(const std::string& base58addr, Node& x);
    bool find_node_by_fd(int fd, Node& node_);
    std::vector<Node> get_nodelist(NodeType type = kNodeTypeAll, bool must_alive = false);
    // Sets map[id] = false for every record (connected ones only when
    // must_alive is true).
    void get_nodelist(std::map<std::string, bool>& node_addrs, NodeType type = kNodeTypeAll,
                      bool must_alive = false);
    uint64_t get_nodelist_size();

    // Opens the record's outbound connection: 0, -1 already connected, -2
    // the connect failed (or the peer's address holds too many connections).
    // timeout_ms bounds the connect's wait.
    int connect_node(Node& node, int timeout_ms = 3000);
    // Closes the socket and drops its buffer; the record is not changed.
    int disconnect_node(Node& node);
    int disconnect_node(uint32_t ip, uint16_t port, int fd);
    // Moves a record to the id of a new key, keeping its connection:
    // 0, -1 empty key, -2 old id unknown, -3 the move was refused (nothing
    // changed).
    int update_base58Addr(const std::string& oldpub, const std::string& newpub);

    void print(const std::vector<Node>& nodelist);
    std::string nodelist_info(const std::vector<Node>& nodelist);

    std::string get_self_id();
    std::string get_base58addr();
    Node get_self_node();
    void set_self_id(const std::string& base58addr);
    void set_self_identity(const std::string& identity);
    // Both in one step, so no reader sees a new id with an old identity.
    void set_self_id_and_identity(const std::string& base58addr, const std::string& identity);
    void set_self_name(const std::string& name);
    void set_self_logo(const std::string& logo);
    void set_self_ver(const std::string& ver);
    void set_self_ip_l(uint32_t ip);
    void set_self_ip_p(uint32_t ip);
    void set_self_port_l(uint16_t port);
    void set_self_port_p(uint16_t port);
    void set_self_height(uint32_t height);
    // Reads the chain height through the registered callback, stores it and
    // announces it; nothing changes when no callback is set or it fails.
    void set_self_height();
    uint32_t get_self_chain_height_newest();

private:
    // Drops the socket buffer of (ip, port), logging a failure (by_id: in
    // the form of delete_node). Caller may hold node_mutex_.
    static void DropBuffer(uint32_t ip, uint32_t port, bool by_id);

    std::shared_mutex node_mutex_;
    std::map<std::string, Node> node_map_;
    std::mutex self_mutex_;
    Node self_node_;
    std::thread refresh_thread_;
    std::thread switch_thread_;
    std::atomic<bool> swap_running_{true};
};
