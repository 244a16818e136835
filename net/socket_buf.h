// Socket buffers: per connection, a read cache that reassembles checksummed
// frames from the byte stream and queues each good one on the work queue,
// and a send cache of whole frames waiting for the write threads. All
// buffers live in one table, BufferCrol (MagicSingleton<BufferCrol>), keyed
// by the connection key (port << 32) | ip. Also: the per-descriptor write
// mutexes and the helpers that build and split connection keys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/frame_limits.h"
#include "net/intake.h"

namespace net_data {
// (port << 32) | ip, ip in network byte order.
uint64_t pack_port_and_ip(uint16_t port, uint32_t ip);
// The same for a dotted IPv4 text; the port is widened with its sign.
uint64_t pack_port_and_ip(int port, const std::string& ip);
// Port (bits 32 to 47) and address (bits 0 to 31) of a key.
std::pair<uint16_t, uint32_t> apack_port_and_ip_to_int(uint64_t port_and_ip);
// Port and the address as dotted text.
std::pair<int, std::string> apack_port_and_ip_to_str(uint64_t port_and_ip);
}  // namespace net_data

// Bounds on what one connection may make the node hold.
struct BufferLimits {
    // Send cache: room for one frame of the largest length plus a little
    // ordinary traffic. A send that would pass it is refused (the peer is
    // dropped, as a reader too slow for what it asks).
    uint64_t send_cache_cap = uint64_t{kMaxFrameLength} + 4 + 1024 * 1024;
    // The same before the connection has registered: answers to queries a
    // client does not read pile up no further.
    uint64_t unregistered_send_cache_cap = 16 * 1024 * 1024;
    // A frame still incomplete this long after its first byte arrived marks
    // its connection as stale; sooner on a connection that has not
    // registered.
    std::chrono::milliseconds partial_frame_timeout{120000};
    std::chrono::milliseconds unregistered_partial_timeout{10000};
    // A frame holding a reservation must arrive at a real rate: at any
    // moment after its first step was granted, its bytes read since then
    // must be at least what frame_rate bytes a second would have brought
    // after this grace, or its connection is closed (so a grant left idle
    // goes after the grace, and the frame is whole within the grace plus
    // its length at the rate; an unregistered one within its time-out).
    // Time waiting in line for a further step is not counted, nor time held
    // back for its address's share of the processors (up to one grace a
    // frame). A sender seen ahead of
    // the rate banks none of it: the count starts anew there, so a frame
    // sent all but its last byte at once and then held still goes after
    // the grace. A peer sending at the rate or faster is never closed.
    std::chrono::milliseconds reserved_frame_grace{10000};
    uint64_t frame_rate = 256ull << 10;
    // A connection that has not registered waits in the intake's line this
    // long at most, then is closed; a registered one the longer time. The
    // frames ahead of it go at their rate, so an honest wait ends well
    // before: the bound only keeps an error in the counts from holding
    // a connection and its bytes for ever.
    std::chrono::milliseconds unregistered_wait{30000};
    std::chrono::milliseconds registered_wait{300000};
    // A connection that has not registered and has sent nothing for this
    // long is closed (a light client opens one per session of queries).
    std::chrono::milliseconds unregistered_idle_timeout{60000};
    // Answers must be read at a real rate: each answer is due this grace
    // after it was queued plus the time it and the answers before it would
    // take to read at unread_answer_rate. While send caches take more than
    // half the intake's send part, one still unread then closes the
    // connection, so readers that take a byte now and then cannot hold the
    // part and honest readers' answers keep flowing.
    std::chrono::milliseconds unread_answer_grace{10000};
    uint64_t unread_answer_rate = 256 << 10;  // bytes a second
    // What a connection may make the node hold: received frames, partial
    // frames and unread answers (see IntakeBudget).
    IntakeBudget::Limits intake;
};

class SocketBuf {
public:
    using Clock = std::chrono::steady_clock;

    // With a budget, every queued frame is charged to it and the limits of
    // an unregistered connection apply (see IntakeBudget).
    explicit SocketBuf(uint64_t send_cache_cap = BufferLimits{}.send_cache_cap,
                       std::shared_ptr<IntakeBudget> budget = nullptr,
                       uint64_t unregistered_send_cache_cap = BufferLimits{}.send_cache_cap);

    // Appends received bytes and queues every complete frame whose checksum
    // holds, in stream order. After a bad frame it drops bytes up to the
    // next end marker and goes on with what follows. Each frame is reserved
    // in the budget as its bytes arrive, a step ahead of them: when the
    // total is taken it waits its turn (parked: the cutting stops there and
    // the caller reads no more); a complete frame past its connection's
    // share is dropped, and one longer than its envelope's type may carry
    // is thrown away as it arrives. False for no
    // bytes or when a frame was discarded. An unregistered connection that
    // announces a frame above its limit, or whose partial frame passes its
    // share (or finds no room even for what it has read), is marked
    // refused: its cache is dropped and the caller closes it.
    bool add_data_to_read_buf(const char* data, uint64_t len);
    // How many bytes the next read may take, at most chunk. While anyone
    // waits in the budget's line, no byte of a frame not yet reserved is
    // read past its length field: a connection that comes to wait holds a
    // length field, not a read's worth of bytes. A small frame that may
    // have the reserve once whole is read only once the socket holds all
    // of it: 0 till then, and the descriptor reports readable only then.
    size_t read_allowance(size_t chunk);
    // Cuts what the cache holds when its front frame was granted its turn
    // since the read that parked it (a read turn begins with it).
    void resume();
    bool refused() const { return refused_; }
    // Frames cut and queued so far (read threads only).
    uint64_t frames_queued() const { return frames_queued_; }
    // Whether the frame begun waits in line for room in the budget: the
    // connection is not read meanwhile.
    bool parked() const;
    // Ends a read turn: arm re-arms the descriptor, for answers only when
    // the connection waits in line or is held back (then take_grant tells
    // when to read); a wait that ended meanwhile is resumed first. arm runs
    // under the lock take_grant takes.
    void end_read_turn(const std::function<void(bool waiting)>& arm, bool held_back = false);
    // The wait ended: true, once, when the caller must re-arm reading
    // (the read turn that parked it is over). Ends a hold for the share.
    bool take_grant();
    // Whether the connection is held back for its address's share of the
    // processors now, and how long it was held back since the frame at the
    // front began: that time is the node's pause, not the sender's, and is
    // not counted against the frame's deadlines.
    bool held_back() const { return held_since_.load() != kNoPartial; }
    Clock::duration held_during_frame(Clock::time_point now) const;
    // When the frame begun started waiting in line; empty when it is not
    // waiting.
    std::optional<Clock::time_point> parked_since() const;
    // The reservation the frame at the front holds (when it was granted,
    // its length, its bytes read since); empty when it holds none.
    std::optional<IntakeBudget::Reservation> reservation() const;
    // Where the frame under way's rate is counted from (see
    // BufferCrol::stale_partial_frames): the frame (its first grant) and
    // the grant as last seen, the moment and bytes from which it must keep
    // the rate, and the time it had been held back for its address's share
    // by then. Guarded by the table's lock.
    struct Pace {
        Clock::time_point begun{};
        Clock::time_point granted_at{};
        Clock::time_point from{};
        uint64_t arrived = 0;
        Clock::duration held{};
    };
    Pace pace;
    // Set once the connection is authenticated as a peer.
    void set_registered(bool registered) { registered_ = registered; }
    bool registered() const { return registered_; }
    // Queues one frame (without its length field) on global::queue_work.
    bool send_pk_to_mess_queue(const std::string& send_data);
    // Resynchronises the read cache when len is above kMaxFrameLength.
    void verify_cache(uint64_t len);
    // Drops the read cache up to and including the first end marker, or all
    // of it when there is none.
    void correct_cache();
    // When the frame at the front of the read cache began to arrive; empty
    // while the read cache is empty.
    std::optional<Clock::time_point> partial_frame_since() const;
    // When the last bytes arrived (or the buffer was made).
    Clock::time_point last_read() const { return Clock::time_point(Clock::duration(last_read_.load())); }

    // What waits to be written (a copy, for inspection).
    std::string get_send_msg();
    bool is_send_cache_empty();
    // Writes what waits straight from the send cache until the socket takes
    // no more: the bytes written (0 when it took none), or -1 with errno
    // kept in error when the connection broke. Written bytes leave the
    // cache; bytes appended meanwhile wait behind the rest.
    int64_t write_to(int fd, int& error);
    enum class Push {
        queued,
        full,  // past the connection's cap or its address's share: a reader too slow, to be dropped
        busy,  // the send part of the intake total is taken: this send is dropped, the connection kept
    };
    // Appends bytes to the send cache (charged to the budget); appends
    // nothing unless queued.
    Push push_send_msg(const std::string& data);
    // Drops the first n bytes of the send cache (all of it if it is shorter).
    void pop_n_send_msg(size_t n);
    // When answers are due (see BufferLimits::unread_answer_grace); rate in
    // bytes a second.
    void set_answer_deadline(std::chrono::milliseconds grace, uint64_t rate);
    // Whether an answer is still unread past its due at the given moment.
    bool reads_too_slowly(Clock::time_point now);

    void printf_cache();
    // Opens the buffer's charges on the budget, once fd and port_and_ip
    // are set (BufferCrol does it).
    void ChargeSlots();

    int32_t fd = 0;
    uint64_t port_and_ip = 0;
    std::string cache;       // read cache, begins with a length field
    std::mutex cache_mutex;
    std::mutex send_mutex;  // guards the send side
    // The peer id this connection is authenticated as; empty until a
    // registration signature has been verified on it. Guarded by the
    // table's mutex.
    std::string authenticated_id;

private:
    // The offset just past the first end marker at or after from, or the
    // cache size when there is none. Caller holds cache_mutex.
    size_t Resync(size_t from) const;
    // Notes when the frame now at the front of the cache began; consumed
    // says whether this pass took bytes off the front. Caller holds
    // cache_mutex.
    void MarkPartial(bool consumed);
    // Queues one frame (without its length field) on the work queue,
    // charged to the budget (with charge when given, else taken now);
    // false when the budget refused it.
    bool QueueFrame(std::string frame, IntakeBudget::Hold charge = nullptr);
    // Cuts and queues the complete frames the read cache holds. Caller
    // holds cache_mutex.
    bool Cut();
    // Drops what the read cache holds and marks the connection refused.
    // Caller holds cache_mutex.
    void Refuse();
    // The frame at the front is done with (cut, dropped or out of step):
    // what was known of it goes. Caller holds cache_mutex.
    void NextFrame();
    // Whether a frame begun is longer than its envelope's type may carry,
    // read from its first bytes (head, after the length field) once they
    // name the type. Caller holds cache_mutex.
    bool PastItsTypesCap(std::string_view head, uint32_t frame_len);
    // Guarded by cache_mutex: the bytes of the frame at the front that its
    // reservation covers (0: none yet), whether its type was looked at,
    // and bytes of a dropped frame still to come and be thrown away.
    uint64_t covered_ = 0;
    bool typed_ = false;
    uint64_t skip_ = 0;
    // Bytes received and not yet read from the socket (0 without one).
    uint64_t Unread() const;
    // Whether the sender shut its side or the connection broke.
    bool Hungup() const;
    // Makes the descriptor report readable only once the socket holds
    // bytes (at least 1). Caller holds cache_mutex.
    void WakeAt(uint64_t bytes);
    std::atomic<int> wake_at_{1};  // set under cache_mutex
    // Gives back what written answers took (an answer mostly written keeps
    // only its rest) and charges the memory the waiting answers take.
    // Caller holds send_mutex.
    void CompactSend();
    // Drops n written bytes from the front. Caller holds send_mutex.
    void DropWritten(size_t n);

    static constexpr int64_t kNoPartial = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> partial_since_{kNoPartial};
    // Held back for the share: since when (kNoPartial when not), the time
    // held back in all by the holds that ended, and the time held back in
    // all when the frame at the front began (clock ticks).
    std::atomic<int64_t> held_since_{kNoPartial};
    std::atomic<int64_t> held_ticks_{0};
    std::atomic<int64_t> held_at_partial_{0};
    int64_t HeldTicks(int64_t now) const;
    std::atomic<int64_t> last_read_{Clock::now().time_since_epoch().count()};
    const uint64_t send_cache_cap_;
    const std::shared_ptr<IntakeBudget> budget_;
    // The partial frame and the unread answers as charged to the budget
    // (null without one); given back when the buffer goes, once.
    std::unique_ptr<IntakeBudget::Slot> partial_charge_;  // guarded by cache_mutex
    std::unique_ptr<IntakeBudget::Slot> sending_charge_;  // guarded by send_mutex
    const uint64_t unregistered_send_cache_cap_;
    std::atomic<bool> registered_{false};
    std::atomic<bool> refused_{false};
    std::atomic<uint64_t> frames_queued_{0};
    // The last cut stopped at a frame waiting in line (set under cache_mutex).
    std::atomic<bool> stalled_{false};
    // The send side, guarded by send_mutex: whole frames waiting, each a
    // piece of its own, the front one written up to send_head_; the bytes
    // not yet written, and the memory the pieces take (as charged).
    std::deque<std::string> send_chunks_;
    size_t send_head_ = 0;
    uint64_t send_pending_ = 0;
    uint64_t send_held_ = 0, send_charged_ = 0;
    // When the cache last drained (clock ticks), and pushed_total_ then.
    int64_t drained_at_ = 0;
    uint64_t pushed_at_drain_ = 0;
    // Counts bytes written and drops the dues they settled. Caller holds
    // send_mutex.
    void Written(uint64_t n);
    // The answers still owed: where each ends in the stream of bytes queued
    // and when it is due (clock ticks), dues rising; guarded by send_mutex.
    struct Owed {
        uint64_t end;
        int64_t due;
    };
    static constexpr size_t kOwedRecords = 4096;
    std::deque<Owed> owed_;
    uint64_t pushed_total_ = 0, written_total_ = 0;
    std::chrono::milliseconds answer_grace_{10000};
    uint64_t answer_rate_ = 256 << 10;
    std::mutex arm_mutex_;
    bool armed_waiting_ = false;  // guarded by arm_mutex_
};

class BufferCrol {
    friend struct CacheDump;  // the developer console's cache report
public:
    explicit BufferCrol(BufferLimits limits = {});
    ~BufferCrol();
    // How the net layer gives a read turn to a connection (descriptor, key)
    // whose frame was granted its turn in the budget's line.
    void set_rearm(std::function<void(int32_t fd, uint64_t port_and_ip)> rearm);
    // Grants are noted where room is given back, under whatever lock the
    // giver holds; they are served here, by the epoll thread, with no lock
    // held. The waker (set once) tells that thread there is work.
    void set_grant_waker(std::function<void()> waker);
    void serve_grants();
    // Gives a read turn to a connection held back from reading once its
    // wait is armed, as a grant does.
    void wake(uint64_t port_and_ip);

    // False for key 0, fd below 1 or a key already present.
    bool add_buffer(uint64_t port_and_ip, int32_t fd);
    bool add_buffer(uint32_t ip, uint16_t port, int32_t fd);
    bool delete_buffer(uint64_t port_and_ip);
    bool delete_buffer(uint32_t ip, uint16_t port);
    // Removes the first buffer (in key order) whose descriptor is fd.
    bool delete_buffer(int32_t fd);
    bool is_exists(uint64_t port_and_ip);
    // Whether the connection's buffer is there and holds descriptor fd.
    bool holds(uint64_t port_and_ip, int32_t fd);
    bool is_exists(uint32_t ip, uint16_t port);
    std::shared_ptr<SocketBuf> get_socket_buf(uint32_t ip, uint16_t port);

    // Appends a frame to the connection's send cache. False for empty bytes,
    // an unknown key, or a send refused by its cap or the budget; then
    // slow_reader (when given) says whether the peer is to be dropped (its
    // cache or its share full) or only this send lost (the total taken).
    bool add_write_pack(uint64_t port_and_ip, const std::string& ios_msg, bool* slow_reader = nullptr);
    bool add_write_pack(uint32_t ip, uint16_t port, const std::string& ios_msg, bool* slow_reader = nullptr);
    std::string get_write_buffer_queue(uint64_t port_and_ip);
    void pop_n_write_buffer_queue(uint64_t port_and_ip, size_t n);
    bool is_cache_empty(uint32_t ip, uint16_t port);

    bool add_read_buffer_queue(uint64_t port_and_ip, const char* buf, uint32_t len);
    bool add_read_buffer_queue(uint32_t ip, uint16_t port, const char* buf, uint32_t len);
    // Whether the connection was marked refused by its read side (see
    // SocketBuf::add_data_to_read_buf); the caller closes it.
    bool is_refused(uint32_t ip, uint16_t port);

    // Connections (key, descriptor) whose read cache has held an incomplete
    // frame for longer than the time-out at the given moment, whose
    // reserved frame arrives slower than its rate (see
    // BufferLimits::reserved_frame_grace), or that have waited in line
    // unregistered longer than BufferLimits::unregistered_wait.
    std::vector<std::pair<uint64_t, int32_t>> stale_partial_frames(SocketBuf::Clock::time_point now);
    // Unregistered connections that have sent nothing for longer than
    // their idle time-out at the given moment.
    std::vector<std::pair<uint64_t, int32_t>> idle_connections(SocketBuf::Clock::time_point now);
    // Connections whose peer reads their answers slower than a real rate
    // (see BufferLimits::unread_answer_grace), while send caches take more
    // than half the intake's send part; none otherwise.
    std::vector<std::pair<uint64_t, int32_t>> slow_readers(SocketBuf::Clock::time_point now);
    // The unregistered connection given up for a newcomer when the table is
    // full (key, descriptor), if any: of the address holding the most
    // unregistered connections, the one silent the longest.
    std::optional<std::pair<uint64_t, int32_t>> longest_idle_unregistered();
    size_t size();

    // Connections whose peer address is ip (a count kept as they come and
    // go, not a walk of the table).
    size_t count_by_ip(uint32_t ip);
    // The id a connection is authenticated as (empty when none or unknown
    // key); setting it on an unknown key returns false.
    bool set_authenticated_id(uint64_t port_and_ip, const std::string& id);
    std::string get_authenticated_id(uint64_t port_and_ip);
    // Authenticates the connection as id unless a connection from another
    // remote address is authenticated as it: an identity speaks from one
    // address at a time. False, changing nothing, then or for an unknown
    // key.
    bool authenticate(uint64_t port_and_ip, const std::string& id);
    // Another live connection (not except) authenticated as id: its key and
    // descriptor, or none.
    std::optional<std::pair<uint64_t, int32_t>> authenticated_elsewhere(const std::string& id, uint64_t except);
    // The budget every connection's received frames are charged to.
    const std::shared_ptr<IntakeBudget>& budget() const { return budget_; }

    void print_bufferes();

private:
    std::shared_ptr<SocketBuf> Find(uint64_t port_and_ip);  // caller holds buffer_mutex
    // A connection's turn in the budget's line ended. Budget bytes are
    // never given back under buffer_mutex, as this takes it.
    void Granted(uint64_t port_and_ip);
    std::mutex grant_mutex_;
    std::vector<uint64_t> granted_;         // guarded by grant_mutex_
    std::function<void()> grant_waker_;     // guarded by grant_mutex_
    std::function<void(int32_t, uint64_t)> rearm_;  // guarded by buffer_mutex

    const BufferLimits limits_;
    const std::shared_ptr<IntakeBudget> budget_;
    std::mutex buffer_mutex;
    std::map<uint64_t, std::shared_ptr<SocketBuf>> BufferMap;
    // Entries of BufferMap per remote address, kept with it (an address
    // goes when its last entry does), so accept counts in constant time.
    std::unordered_map<uint32_t, size_t> per_ip_;  // guarded by buffer_mutex
    // Erases an entry and its count, handing its buffer to gone (let go by
    // the caller after the lock). Caller holds buffer_mutex.
    void Erase(std::map<uint64_t, std::shared_ptr<SocketBuf>>::iterator it, std::shared_ptr<SocketBuf>& gone);
};

// The write mutex of a socket descriptor, created on first use and kept for
// the rest of the run.
std::mutex* get_fd_mutex(int32_t fd);
// Descriptors that have a write mutex.
uint64_t GetMutexSize();
