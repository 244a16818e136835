#include "net/socket_buf.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/envelope.h"
#include "net/global.h"
#include "net/pack.h"
#include "utils/text/util.h"

namespace {

uint32_t ReadU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

std::string DottedIp(uint32_t ip) {
    char text[INET_ADDRSTRLEN] = {0};
    in_addr addr{};
    addr.s_addr = ip;
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

}  // namespace

namespace net_data {

uint64_t pack_port_and_ip(uint16_t port, uint32_t ip) { return (static_cast<uint64_t>(port) << 32) | ip; }

uint64_t pack_port_and_ip(int port, const std::string& ip) {
    in_addr addr{};
    inet_pton(AF_INET, ip.c_str(), &addr);
    return (static_cast<uint64_t>(static_cast<int64_t>(port)) << 32) | addr.s_addr;
}

std::pair<uint16_t, uint32_t> apack_port_and_ip_to_int(uint64_t port_and_ip) {
    return {static_cast<uint16_t>(port_and_ip >> 32), static_cast<uint32_t>(port_and_ip)};
}

std::pair<int, std::string> apack_port_and_ip_to_str(uint64_t port_and_ip) {
    auto [port, ip] = apack_port_and_ip_to_int(port_and_ip);
    return {port, DottedIp(ip)};
}

}  // namespace net_data

// ---------------------------------------------------------------- SocketBuf

namespace {
// What a queued record costs beyond its bytes (record, task, message object).
constexpr uint64_t kRecordOverhead = 512;
// Most bytes, and most answers, handed to one write call.
constexpr size_t kWriteChunk = 1 << 20;
constexpr int kWritePieces = 64;
// A written front smaller than this stays with its answer until the rest
// of it is written.
constexpr size_t kKeptSendFront = 4096;
// What keeping one waiting answer costs beyond its bytes: its string in the
// queue and the allocator's header and rounding. Small answers unread would
// otherwise hold about twice what they are charged.
constexpr uint64_t kPieceOverhead = sizeof(std::string) + 16;
// Room the read cache may keep past what it holds or awaits: a read's worth.
constexpr size_t kKeptReadRoom = 16 << 10;
// A frame's room goes a step ahead of what has arrived of it: at least
// this, and asked again once a read could pass it.
constexpr uint64_t kFirstStep = 16 << 10;
constexpr uint64_t kReadAhead = 10240;

// How long bytes take at rate bytes a second, to the nanosecond.
SocketBuf::Clock::duration AtRate(uint64_t bytes, uint64_t rate) {
    rate = std::max<uint64_t>(rate, 1);
    // Past a century the figure is never reached either way; kept in range.
    const auto seconds = static_cast<int64_t>(std::min<uint64_t>(bytes / rate, uint64_t{1} << 32));
    const auto part = static_cast<int64_t>(static_cast<unsigned __int128>(bytes % rate) * 1000000000u / rate);
    return std::chrono::duration_cast<SocketBuf::Clock::duration>(std::chrono::seconds(seconds) +
                                                                  std::chrono::nanoseconds(part));
}
}  // namespace

SocketBuf::SocketBuf(uint64_t send_cache_cap, std::shared_ptr<IntakeBudget> budget,
                     uint64_t unregistered_send_cache_cap)
    : send_cache_cap_(send_cache_cap),
      budget_(std::move(budget)),
      unregistered_send_cache_cap_(std::min(send_cache_cap, unregistered_send_cache_cap)) {}

void SocketBuf::ChargeSlots() {
    if (budget_ && !partial_charge_) {
        partial_charge_ = budget_->partial_slot(port_and_ip);
        sending_charge_ = budget_->sending_slot(port_and_ip);
    }
}

void SocketBuf::NextFrame() {
    covered_ = 0;
    typed_ = false;
}

bool SocketBuf::PastItsTypesCap(std::string_view head, uint32_t frame_len) {
    std::string_view type;
    switch (ScanEnvelopeType(head, type)) {
        case EnvelopePrefix::more: return false;  // asked again with more bytes
        case EnvelopePrefix::unordered: typed_ = true; return false;
        case EnvelopePrefix::type: typed_ = true; break;
    }
    const uint64_t cap = ProtobufDispatcher::size_cap(std::string(type));
    // A compressed payload may pass its cap by zlib's few bytes in a
    // thousand; the envelope and the trailer come on top.
    const uint64_t most = cap + cap / 1024 + 64 + kMaxEnvelopeExtraBytes + 12;
    return frame_len > most;
}

void SocketBuf::Refuse() {
    NextFrame();
    skip_ = 0;
    stalled_ = false;
    cache.clear();
    cache.shrink_to_fit();
    refused_ = true;
    partial_since_ = kNoPartial;
    if (partial_charge_) partial_charge_->hold(registered_, 0);
}

size_t SocketBuf::Resync(size_t from) const {
    for (size_t i = from; i + 4 <= cache.size(); ++i)
        if (ReadU32(cache, i) == net_pack::kEndFlag) return i + 4;
    return cache.size();
}

void SocketBuf::MarkPartial(bool consumed) {
    if (cache.empty()) {
        partial_since_ = kNoPartial;
    } else if (consumed || partial_since_ == kNoPartial) {
        // What is left began with this read.
        const int64_t now = Clock::now().time_since_epoch().count();
        partial_since_ = now;
        held_at_partial_ = HeldTicks(now);
    }
}

int64_t SocketBuf::HeldTicks(int64_t now) const {
    const int64_t since = held_since_.load();
    return held_ticks_.load() + (since == kNoPartial || now < since ? 0 : now - since);
}

SocketBuf::Clock::duration SocketBuf::held_during_frame(Clock::time_point now) const {
    return Clock::duration(std::max<int64_t>(0, HeldTicks(now.time_since_epoch().count()) - held_at_partial_.load()));
}

bool SocketBuf::add_data_to_read_buf(const char* data, uint64_t len) {
    if (data == nullptr || len == 0) {
        ERRORLOG("add_data_to_read_buf error: data == NULL or len == 0");
        return false;
    }
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (refused_) return false;
    last_read_ = Clock::now().time_since_epoch().count();
    cache.append(data, len);
    return Cut();
}

void SocketBuf::resume() {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (!refused_ && stalled_) Cut();
}

bool SocketBuf::Cut() {
    const bool registered = registered_;
    // Before registration a connection may announce small frames only.
    const uint64_t frame_limit =
        budget_ && !registered ? budget_->limits().unregistered_frame + 12 : uint64_t{kMaxFrameLength};

    // Frames are cut at an advancing offset and the cache is trimmed once at
    // the end, so a read that carries many frames costs one move.
    bool all_good = true;
    bool waiting = false, unread = false;
    size_t pos = 0;
    uint64_t awaited = 0;  // the whole of a frame begun but not complete
    while (cache.size() - pos > 3 || (skip_ > 0 && cache.size() > pos)) {
        if (skip_ > 0) {
            // The rest of a frame dropped as it arrives: never held.
            const uint64_t n = std::min<uint64_t>(skip_, cache.size() - pos);
            pos += n;
            skip_ -= n;
            continue;
        }
        const uint32_t frame_len = ReadU32(cache, pos);
        // An unregistered connection that announces more than its limit
        // goes.
        if (budget_ && !registered && frame_len > frame_limit) {
            Refuse();
            return false;
        }
        if (frame_len > kMaxFrameLength) {
            NextFrame();
            pos = Resync(pos);
            continue;
        }
        const uint64_t whole = uint64_t{frame_len} + 4;
        const bool complete = cache.size() - pos >= whole;
        if (!complete && !typed_ && PastItsTypesCap(std::string_view(cache).substr(pos + 4), frame_len)) {
            // Its type may carry far less: dropped as it arrives, so that
            // no room ever follows it.
            DEBUGLOG("frame of {} bytes from {} dropped: above its type's cap", frame_len, port_and_ip);
            skip_ = whole - (cache.size() - pos);
            pos = cache.size();
            NextFrame();
            all_good = false;
            continue;
        }
        if (partial_charge_) {
            // A frame's room follows what has arrived of it: the record its
            // bytes will make, a step ahead of them (a quarter of what came,
            // at least kFirstStep), so that an announcement holds little
            // and a large frame asks the budget a few dozen times. A small
            // frame is reserved whole at once; a frame is reserved whole
            // once all of it is at hand.
            const uint64_t whole_want = 2 * uint64_t{frame_len} + kRecordOverhead;
            const uint64_t holding = cache.size() - pos;
            auto ask = [&](uint64_t at_hand) {
                const uint64_t reach = std::max(holding, at_hand);
                uint64_t target = covered_;
                if (covered_ < whole && (covered_ == 0 || holding + kReadAhead > covered_))
                    target = reach >= whole ? whole : std::min(whole, reach + std::max(kFirstStep, reach / 4));
                const uint64_t want = target >= whole ? whole_want : 2 * (target - 4) + kRecordOverhead;
                const auto verdict = partial_charge_->reserve(registered, want, whole, holding, at_hand, whole_want);
                if (verdict == IntakeBudget::Verdict::ok) covered_ = target;
                return verdict;
            };
            // A small frame may take the reserve once it is all here: the
            // bytes waiting in the socket count. One that waited to arrive
            // whole is asked with them at once, lest it be refused for a
            // full waiting part while it is all there.
            uint64_t at_hand = partial_charge_->unread() ? holding + Unread() : 0;
            auto verdict = ask(at_hand);
            if (verdict == IntakeBudget::Verdict::unread && at_hand == 0) {
                at_hand = holding + Unread();
                if (at_hand >= whole) verdict = ask(at_hand);
            }
            if (verdict == IntakeBudget::Verdict::unread) {
                // Not read on until its sender has sent it whole; what was
                // read stays charged as it is.
                unread = true;
                break;
            }
            if (verdict == IntakeBudget::Verdict::waiting) {
                // The total is taken: the frame waits its turn, unread.
                waiting = true;
                break;
            }
            if (verdict == IntakeBudget::Verdict::over_share && complete) {
                DEBUGLOG("frame of {} bytes from {} dropped: intake budget", frame_len, port_and_ip);
                NextFrame();
                pos += whole;
                continue;
            }
            if (verdict != IntakeBudget::Verdict::ok) {
                DEBUGLOG("connection {} refused: its frame of {} bytes passes the intake budget", port_and_ip,
                         frame_len);
                Refuse();
                return false;
            }
        }
        if (!complete) {
            // Room in the cache for what the frame's reservation covers:
            // the string doubles as it grows, so the bytes move about once.
            awaited = std::max<uint64_t>(covered_, cache.size() - pos);
            break;
        }
        const size_t body = pos + 4;
        NextFrame();
        if (frame_len < 12 ||
            Util::adler32(reinterpret_cast<const unsigned char*>(cache.data() + body), frame_len - 12) !=
                ReadU32(cache, body + frame_len - 12)) {
            all_good = false;
            pos = Resync(body);
            if (partial_charge_) partial_charge_->hold(registered, cache.size() - pos);
            continue;
        }
        // The reservation passes to the queued record; the bytes read past
        // the frame stay charged as partial.
        IntakeBudget::Hold charge;
        if (partial_charge_) charge = partial_charge_->settle(registered, cache.size() - (body + frame_len));
        QueueFrame(cache.substr(body, frame_len), std::move(charge));
        pos = body + frame_len;
    }
    cache.erase(0, pos);
    MarkPartial(pos > 0);
    // A large frame comes in many reads: the cache takes room as the
    // frame's reservation grows. Room a frame cut from the cache leaves
    // behind goes back at once: the charge counts the frame now begun, or
    // only what was read of it while it waits in line, and a large frame's
    // room is all written by the time it is cut.
    const size_t needed = std::max<size_t>(awaited, cache.size());
    if (needed > cache.capacity()) {
        cache.reserve(needed);
    } else if (cache.capacity() > 2 * needed + kKeptReadRoom) {
        std::string kept;
        kept.reserve(needed);
        kept.append(cache);
        cache.swap(kept);
    }
    // Less than a length field left: held as it is.
    if (partial_charge_ && awaited == 0 && !waiting && !unread) partial_charge_->hold(registered, cache.size());
    stalled_ = waiting;
    return all_good;
}

uint64_t SocketBuf::Unread() const {
    int n = 0;
    if (fd <= 0 || ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<uint64_t>(n);
}

bool SocketBuf::Hungup() const {
    // A sender that shut its side (or reset) makes the descriptor readable
    // whatever the low mark says: the rest will never come, and only reading
    // sees the end.
    if (fd <= 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void SocketBuf::WakeAt(uint64_t bytes) {
    const int want = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(bytes, 1), INT32_MAX));
    if (want == wake_at_) return;
    if (fd > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof(want)) == 0) wake_at_ = want;
}

size_t SocketBuf::read_allowance(size_t chunk) {
    if (!partial_charge_ || !budget_->lined_up()) {
        if (wake_at_ != 1) {
            std::lock_guard<std::mutex> lock(cache_mutex);
            WakeAt(1);
        }
        return chunk;
    }
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cache.size() < 4) return 4 - cache.size();
    if (partial_charge_->unread()) {
        // The frame is read on only once the socket holds the rest of it:
        // till then the descriptor reports nothing to read.
        const uint64_t whole = uint64_t{ReadU32(cache, 0)} + 4;
        const uint64_t left = whole > cache.size() ? whole - cache.size() : 0;
        if (Unread() < left && !Hungup()) {
            WakeAt(left);
            return 0;
        }
        WakeAt(1);
        return static_cast<size_t>(std::min<uint64_t>(chunk, left));
    }
    WakeAt(1);
    if (!partial_charge_->reservation()) return chunk;
    // The rest of the reserved frame and the next length field.
    const uint64_t whole = uint64_t{ReadU32(cache, 0)} + 4;
    const uint64_t left = whole > cache.size() ? whole - cache.size() : 0;
    return static_cast<size_t>(std::min<uint64_t>(chunk, left + 4));
}

bool SocketBuf::parked() const { return partial_charge_ && partial_charge_->waiting(); }

std::optional<SocketBuf::Clock::time_point> SocketBuf::parked_since() const {
    if (!partial_charge_) return std::nullopt;
    return partial_charge_->waiting_since();
}

std::optional<IntakeBudget::Reservation> SocketBuf::reservation() const {
    if (!partial_charge_) return std::nullopt;
    return partial_charge_->reservation();
}

void SocketBuf::end_read_turn(const std::function<void(bool waiting)>& arm, bool held_back) {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(arm_mutex_);
            // Read once: a grant landing between two looks would arm the
            // descriptor for reading while nobody is told to cut what the
            // parked read left, and the connection would sit until its
            // frame timed out. Granted after this look, take_grant (which
            // waits for this lock) sees the wait armed and re-arms it.
            const bool waiting = parked();
            // Granted after the read that parked it: what that read left in
            // the cache is cut now, as no byte may arrive to do it.
            if (!stalled_ || waiting) {
                if (held_back && held_since_.load() == kNoPartial)
                    held_since_ = Clock::now().time_since_epoch().count();
                armed_waiting_ = waiting || held_back;
                arm(armed_waiting_);
                return;
            }
        }
        resume();
    }
}

bool SocketBuf::take_grant() {
    std::lock_guard<std::mutex> lock(arm_mutex_);
    if (!armed_waiting_) return false;
    armed_waiting_ = false;
    if (const int64_t since = held_since_.load(); since != kNoPartial) {
        const int64_t now = Clock::now().time_since_epoch().count();
        held_ticks_ += std::max<int64_t>(0, now - since);
        held_since_ = kNoPartial;
    }
    return true;
}

bool SocketBuf::send_pk_to_mess_queue(const std::string& send_data) { return QueueFrame(send_data); }

bool SocketBuf::QueueFrame(std::string frame, IntakeBudget::Hold charge) {
    msg_data data;
    data.type = 1;
    data.fd = fd;
    auto [port, ip] = net_data::apack_port_and_ip_to_int(port_and_ip);
    data.port = port;
    data.ip = ip;
    if (budget_) {
        // The record holds the frame twice (packet and frame data).
        data.intake = charge ? std::move(charge)
                             : budget_->take(port_and_ip, registered_, 2 * uint64_t{frame.size()} + kRecordOverhead);
        if (!data.intake) {
            DEBUGLOG("frame of {} bytes from {} dropped: intake budget", frame.size(), port_and_ip);
            return false;
        }
    }
    data.packet = std::move(frame);
    Pack::apart_pack(data.frame, data.packet.data(), static_cast<int>(data.packet.size()));
    // An address's own frames leave the queue by priority: the sender's
    // mark counts only up to what its frame's type is worth.
    data.frame.flag = ProtobufDispatcher::served_flag(data.frame.data, data.frame.flag);
    ++frames_queued_;
    return global::queue_work.push(data);
}

void SocketBuf::verify_cache(uint64_t len) {
    if (len > kMaxFrameLength) correct_cache();
}

void SocketBuf::correct_cache() {
    std::lock_guard<std::mutex> lock(cache_mutex);
    NextFrame();
    cache.erase(0, Resync(0));
    MarkPartial(true);
}

std::optional<SocketBuf::Clock::time_point> SocketBuf::partial_frame_since() const {
    const int64_t since = partial_since_.load();
    if (since == kNoPartial) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
}

std::string SocketBuf::get_send_msg() {
    std::lock_guard<std::mutex> lock(send_mutex);
    std::string out;
    out.reserve(send_pending_);
    for (size_t i = 0; i < send_chunks_.size(); ++i) out.append(send_chunks_[i], i == 0 ? send_head_ : 0);
    return out;
}

bool SocketBuf::is_send_cache_empty() {
    std::lock_guard<std::mutex> lock(send_mutex);
    return send_pending_ == 0;
}

SocketBuf::Push SocketBuf::push_send_msg(const std::string& data) {
    std::lock_guard<std::mutex> lock(send_mutex);
    const uint64_t cap = registered_ ? send_cache_cap_ : unregistered_send_cache_cap_;
    if (data.size() > cap || send_pending_ > cap - data.size()) return Push::full;
    // Each answer waits as a piece of its own, exactly its size, and goes
    // when it is written: what is charged is what the pieces take, which
    // follows what is still owed (see CompactSend), never room kept from
    // answers read long ago.
    std::string piece(data);
    if (sending_charge_) {
        switch (sending_charge_->set(registered_, send_held_ + piece.capacity() + kPieceOverhead)) {
            case IntakeBudget::Verdict::ok: break;
            // The connection's own cap was checked above: what is over
            // here is its address's share, taken by its other
            // connections too, or the send part: this answer goes, the
            // connection stays (the slow-reader scan judges its reader).
            default: return Push::busy;
        }
    }
    const int64_t now = Clock::now().time_since_epoch().count();
    if (send_pending_ == 0) {
        // The cache drains no sooner than everything queued from now on
        // could be read at the rate, after the grace.
        drained_at_ = now;
        pushed_at_drain_ = pushed_total_;
    }
    // This answer is due once it and everything before it could have been
    // read at the rate, after the grace.
    const uint64_t ahead = send_pending_ + data.size();
    const int64_t due = now + std::chrono::duration_cast<Clock::duration>(answer_grace_).count() +
                        AtRate(ahead, answer_rate_).count();
    pushed_total_ += data.size();
    // An answer due no later than one before it makes the earlier one's
    // check redundant: it is unread whenever that one is. So dues rise
    // along the record, and only its front is checked.
    while (!owed_.empty() && owed_.back().due >= due) owed_.pop_back();
    if (owed_.size() < kOwedRecords)
        owed_.push_back({pushed_total_, due});
    else
        owed_.back() = {pushed_total_, due};  // the bytes of the last take its later due
    send_held_ += piece.capacity() + kPieceOverhead;
    send_charged_ = send_held_;
    send_pending_ += piece.size();
    send_chunks_.push_back(std::move(piece));
    return Push::queued;
}

void SocketBuf::CompactSend() {
    if (send_pending_ == 0) {
        send_chunks_.clear();
        send_head_ = 0;
        send_held_ = 0;
        owed_.clear();
    } else if (send_head_ > 0 && send_head_ * 2 >= send_chunks_.front().size() &&
               send_chunks_.front().size() > kKeptSendFront) {
        // A piece mostly written keeps only its rest: a reader that leaves
        // a remainder unread holds the remainder, not the answer it ends.
        // Each byte is moved at most once more than it is written.
        std::string& front = send_chunks_.front();
        std::string rest(front, send_head_);
        send_held_ -= front.capacity();
        send_held_ += rest.capacity();
        front.swap(rest);
        send_head_ = 0;
    }
    // Only ever less than charged: nothing was added since.
    if (sending_charge_ && send_held_ != send_charged_) sending_charge_->set(registered_, send_held_);
    send_charged_ = send_held_;
}

void SocketBuf::DropWritten(size_t n) {
    send_pending_ -= n;
    Written(n);
    while (n > 0 && !send_chunks_.empty()) {
        const size_t left = send_chunks_.front().size() - send_head_;
        if (n < left) {
            send_head_ += n;
            return;
        }
        n -= left;
        send_head_ = 0;
        send_held_ -= send_chunks_.front().capacity() + kPieceOverhead;
        send_chunks_.pop_front();
    }
}

void SocketBuf::pop_n_send_msg(size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(send_mutex);
    DropWritten(std::min<uint64_t>(n, send_pending_));
    CompactSend();
}

void SocketBuf::set_answer_deadline(std::chrono::milliseconds grace, uint64_t rate) {
    std::lock_guard<std::mutex> lock(send_mutex);
    answer_grace_ = grace;
    answer_rate_ = std::max<uint64_t>(rate, 1);
}

void SocketBuf::Written(uint64_t n) {
    written_total_ += n;
    while (!owed_.empty() && owed_.front().end <= written_total_) owed_.pop_front();
}

bool SocketBuf::reads_too_slowly(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(send_mutex);
    const int64_t at = now.time_since_epoch().count();
    if (!owed_.empty() && at > owed_.front().due) return true;
    // A reader that takes each answer but a remainder never lets the cache
    // drain: from the last time it did, everything queued since must have
    // been readable at the rate, after the grace.
    return send_pending_ > 0 &&
           at > drained_at_ + std::chrono::duration_cast<Clock::duration>(answer_grace_).count() +
                    AtRate(pushed_total_ - pushed_at_drain_, answer_rate_).count();
}

int64_t SocketBuf::write_to(int fd, int& error) {
    std::lock_guard<std::mutex> lock(send_mutex);
    int64_t written = 0;
    while (send_pending_ > 0) {
        // Many small answers go in one call, a large one a piece at a time.
        iovec pieces[kWritePieces];
        int count = 0;
        size_t bytes = 0;
        for (size_t i = 0; i < send_chunks_.size() && count < kWritePieces && bytes < kWriteChunk; ++i) {
            const size_t from = i == 0 ? send_head_ : 0;
            const size_t len = std::min(send_chunks_[i].size() - from, kWriteChunk - bytes);
            pieces[count].iov_base = const_cast<char*>(send_chunks_[i].data() + from);
            pieces[count].iov_len = len;
            ++count;
            bytes += len;
        }
        const ssize_t n = ::writev(fd, pieces, count);
        if (n > 0) {
            DropWritten(static_cast<size_t>(n));
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            CompactSend();
            return -1;
        }
        break;  // the socket takes no more now
    }
    CompactSend();
    return written;
}

void SocketBuf::printf_cache() {
    std::lock_guard<std::mutex> read_lock(cache_mutex);
    std::lock_guard<std::mutex> send_lock(send_mutex);
    DEBUGLOG("fd: {}", fd);
    DEBUGLOG("port_and_ip: {}", port_and_ip);
    DEBUGLOG("cache: {}", cache.c_str());
    std::string waiting;
    for (size_t i = 0; i < send_chunks_.size(); ++i) waiting.append(send_chunks_[i], i == 0 ? send_head_ : 0);
    DEBUGLOG("send_cache\xEF\xBC\x9A {}", waiting.c_str());
}

// --------------------------------------------------------------- BufferCrol

BufferCrol::BufferCrol(BufferLimits limits)
    : limits_(limits), budget_(std::make_shared<IntakeBudget>(limits.intake)) {
    budget_->set_grant_hook([this](uint64_t key) { Granted(key); });
}

BufferCrol::~BufferCrol() { budget_->set_grant_hook(nullptr); }

void BufferCrol::set_rearm(std::function<void(int32_t fd, uint64_t port_and_ip)> rearm) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    rearm_ = std::move(rearm);
}

void BufferCrol::wake(uint64_t port_and_ip) { Granted(port_and_ip); }

void BufferCrol::Granted(uint64_t port_and_ip) {
    // Called where bytes are given back, maybe under a buffer's own lock:
    // only noted here, never with the table's lock taken.
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(grant_mutex_);
        granted_.push_back(port_and_ip);
        wake = grant_waker_;
    }
    if (wake) wake();
}

void BufferCrol::set_grant_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(grant_mutex_);
    grant_waker_ = std::move(waker);
}

void BufferCrol::serve_grants() {
    std::vector<uint64_t> keys;
    {
        std::lock_guard<std::mutex> lock(grant_mutex_);
        keys.swap(granted_);
    }
    for (uint64_t port_and_ip : keys) {
        std::shared_ptr<SocketBuf> buf;
        std::function<void(int32_t, uint64_t)> rearm;
        {
            std::lock_guard<std::mutex> lock(buffer_mutex);
            buf = Find(port_and_ip);
            rearm = rearm_;
        }
        // Found by its key, so a descriptor number reused by a newer
        // connection is never armed for an old one; armed only once the
        // read turn that parked it is over.
        if (buf && buf->take_grant() && rearm) rearm(buf->fd, port_and_ip);
    }
}

std::shared_ptr<SocketBuf> BufferCrol::Find(uint64_t port_and_ip) {
    auto it = BufferMap.find(port_and_ip);
    return it == BufferMap.end() ? nullptr : it->second;
}

bool BufferCrol::add_buffer(uint64_t port_and_ip, int32_t fd) {
    if (port_and_ip == 0 || fd < 1) return false;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    if (BufferMap.count(port_and_ip) != 0) return false;
    auto buf = std::make_shared<SocketBuf>(limits_.send_cache_cap, budget_, limits_.unregistered_send_cache_cap);
    buf->fd = fd;
    buf->port_and_ip = port_and_ip;
    buf->set_answer_deadline(limits_.unread_answer_grace, limits_.unread_answer_rate);
    buf->ChargeSlots();
    BufferMap.emplace(port_and_ip, std::move(buf));
    ++per_ip_[static_cast<uint32_t>(port_and_ip)];
    return true;
}

void BufferCrol::Erase(std::map<uint64_t, std::shared_ptr<SocketBuf>>::iterator it, std::shared_ptr<SocketBuf>& gone) {
    const auto count = per_ip_.find(static_cast<uint32_t>(it->first));
    if (count != per_ip_.end() && --count->second == 0) per_ip_.erase(count);
    gone = std::move(it->second);
    BufferMap.erase(it);
}

bool BufferCrol::add_buffer(uint32_t ip, uint16_t port, int32_t fd) {
    return add_buffer(net_data::pack_port_and_ip(port, ip), fd);
}

bool BufferCrol::delete_buffer(uint64_t port_and_ip) {
    if (port_and_ip == 0) return false;
    std::shared_ptr<SocketBuf> gone;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto it = BufferMap.find(port_and_ip);
    if (it == BufferMap.end()) return false;
    // What the buffer holds is given back when its last user lets it go,
    // not under the table's lock (room given back may grant a waiting
    // connection, which looks the table up).
    Erase(it, gone);
    return true;
}

bool BufferCrol::delete_buffer(uint32_t ip, uint16_t port) {
    DEBUGLOG("delete_buffer ip:({}),port:({})", DottedIp(ip), port);
    return delete_buffer(net_data::pack_port_and_ip(port, ip));
}

bool BufferCrol::delete_buffer(int32_t fd) {
    if (fd < 1) return false;
    std::shared_ptr<SocketBuf> gone;  // given back after the lock, as above
    std::lock_guard<std::mutex> lock(buffer_mutex);
    for (auto it = BufferMap.begin(); it != BufferMap.end(); ++it) {
        if (it->second->fd != fd) continue;
        auto [port, ip] = net_data::apack_port_and_ip_to_int(it->first);
        DEBUGLOG("delete_buffer(const int fd) ip:({}),port:({})", DottedIp(ip), port);
        Erase(it, gone);
        return true;
    }
    DEBUGLOG("delete_buffer(const int fd) iter == BufferMap.end()");
    return false;
}

bool BufferCrol::is_exists(uint64_t port_and_ip) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    if (BufferMap.count(port_and_ip) != 0) return true;
    DEBUGLOG("\033[31mno key port_and_ip is {}\033[0m", port_and_ip);
    return false;
}

bool BufferCrol::holds(uint64_t port_and_ip, int32_t fd) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto buf = Find(port_and_ip);
    return buf && buf->fd == fd;
}

bool BufferCrol::is_exists(uint32_t ip, uint16_t port) { return is_exists(net_data::pack_port_and_ip(port, ip)); }

std::shared_ptr<SocketBuf> BufferCrol::get_socket_buf(uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    return Find(net_data::pack_port_and_ip(port, ip));
}

bool BufferCrol::add_write_pack(uint64_t port_and_ip, const std::string& ios_msg, bool* slow_reader) {
    if (slow_reader) *slow_reader = false;
    if (ios_msg.empty()) {
        ERRORLOG("add_write_buffer_queue error msg.size == 0");
        return false;
    }
    std::shared_ptr<SocketBuf> buf;
    {
        std::lock_guard<std::mutex> lock(buffer_mutex);
        buf = Find(port_and_ip);
    }
    if (!buf) {
        DEBUGLOG("no key port_and_ip is {}", port_and_ip);
        return false;
    }
    switch (buf->push_send_msg(ios_msg)) {
        case SocketBuf::Push::queued: return true;
        case SocketBuf::Push::full:
            ERRORLOG("send cache full, port_and_ip: {}", port_and_ip);
            if (slow_reader) *slow_reader = true;
            return false;
        case SocketBuf::Push::busy:
            DEBUGLOG("send of {} bytes to {} dropped: the intake send part is taken", ios_msg.size(), port_and_ip);
            return false;
    }
    return false;
}

bool BufferCrol::add_write_pack(uint32_t ip, uint16_t port, const std::string& ios_msg, bool* slow_reader) {
    return add_write_pack(net_data::pack_port_and_ip(port, ip), ios_msg, slow_reader);
}

std::string BufferCrol::get_write_buffer_queue(uint64_t port_and_ip) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto buf = Find(port_and_ip);
    return buf ? buf->get_send_msg() : std::string();
}

void BufferCrol::pop_n_write_buffer_queue(uint64_t port_and_ip, size_t n) {
    if (port_and_ip == 0) ERRORLOG("pop_n_write_buffer_queue error port_and_ip == 0 port_and_ip: {}", port_and_ip);
    std::shared_ptr<SocketBuf> buf;
    {
        // Written bytes are given back outside the table's lock.
        std::lock_guard<std::mutex> lock(buffer_mutex);
        buf = Find(port_and_ip);
    }
    if (!buf) {
        DEBUGLOG(" port_and_ip is not exist in map, port_and_ip: {}", port_and_ip);
        return;
    }
    buf->pop_n_send_msg(n);
}

bool BufferCrol::is_cache_empty(uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto buf = Find(net_data::pack_port_and_ip(port, ip));
    return !buf || buf->is_send_cache_empty();
}

bool BufferCrol::add_read_buffer_queue(uint64_t port_and_ip, const char* buf, uint32_t len) {
    if (buf == nullptr || len == 0) {
        ERRORLOG("add_read_buffer_queue error buf == NULL or len == 0");
        return false;
    }
    std::shared_ptr<SocketBuf> socket_buf;
    {
        std::lock_guard<std::mutex> lock(buffer_mutex);
        socket_buf = Find(port_and_ip);
    }
    if (!socket_buf) {
        DEBUGLOG("no key port_and_ip is {}", port_and_ip);
        return false;
    }
    // Reassembly may block on a full work queue: never under the table lock.
    return socket_buf->add_data_to_read_buf(buf, len);
}

bool BufferCrol::add_read_buffer_queue(uint32_t ip, uint16_t port, const char* buf, uint32_t len) {
    return add_read_buffer_queue(net_data::pack_port_and_ip(port, ip), buf, len);
}

bool BufferCrol::is_refused(uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto buf = Find(net_data::pack_port_and_ip(port, ip));
    return buf && buf->refused();
}

std::vector<std::pair<uint64_t, int32_t>> BufferCrol::stale_partial_frames(SocketBuf::Clock::time_point now) {
    std::vector<std::pair<uint64_t, int32_t>> stale;
    // Per address, the stranger that has waited longest past its time.
    std::unordered_map<uint32_t, std::tuple<SocketBuf::Clock::time_point, uint64_t, int32_t>> first_waiters;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    for (const auto& [key, buf] : BufferMap) {
        if (auto since = buf->parked_since()) {
            // Waiting in line is not stalling: the node does not read it.
            // But a wait is bounded, so that parked connections cannot hold
            // descriptors and bytes for ever. A registered peer goes past
            // its bound. Of a stranger's address, the one that has waited
            // longest keeps its place (its address's turn in line), so a
            // newcomer behind a line an attacker keeps long still gets in.
            if (buf->registered()) {
                if (now - *since > limits_.registered_wait) stale.emplace_back(key, buf->fd);
                continue;
            }
            if (now - *since <= limits_.unregistered_wait) continue;
            auto [first, fresh] = first_waiters.try_emplace(static_cast<uint32_t>(key), *since, key, buf->fd);
            if (fresh) continue;
            if (*since < std::get<0>(first->second)) {
                stale.emplace_back(std::get<1>(first->second), std::get<2>(first->second));
                first->second = {*since, key, buf->fd};
            } else {
                stale.emplace_back(key, buf->fd);
            }
            continue;
        }
        // Time the node held the connection back for its address's share
        // of the processors is its pause, not the sender's delay; counted
        // out up to one grace a frame, so that an address keeping itself
        // past its share cannot keep room idle for long that way.
        const SocketBuf::Clock::duration held =
            std::min<SocketBuf::Clock::duration>(buf->held_during_frame(now), limits_.reserved_frame_grace);
        if (auto reserved = buf->reservation()) {
            // Room reserved must come back in bounded time and may not sit
            // idle meanwhile: past the grace, the bytes read since the grant
            // keep up with the rate or the connection goes. The whole frame
            // is then read within the grace plus its length at the rate.
            // A sender ahead of the rate banks none of it: from the moment
            // it is seen ahead, its rate is counted anew, so one that sends
            // a frame all but its last byte at once and holds still goes
            // after the grace, not after its length at the rate.
            SocketBuf::Pace& pace = buf->pace;
            if (pace.begun != reserved->begun) {
                pace = {reserved->begun, reserved->granted_at, reserved->granted_at, 0, {}};
            } else if (pace.granted_at != reserved->granted_at) {
                // The same frame, granted a further step after waiting in
                // line: that wait is not its sender's, but what it sent
                // before stays counted as sent, not banked anew.
                pace.from += reserved->granted_at - pace.granted_at;
                pace.granted_at = reserved->granted_at;
            }
            const uint64_t since = reserved->arrived > pace.arrived ? reserved->arrived - pace.arrived : 0;
            const SocketBuf::Clock::duration at_rate =
                limits_.reserved_frame_grace + AtRate(since, limits_.frame_rate);
            // Only the time held back since the count began is this
            // count's: what came before was counted out of the one before.
            if (now - pace.from - (held - std::min(held, pace.held)) > at_rate ||
                (!buf->registered() && now - reserved->granted_at - held > limits_.unregistered_partial_timeout)) {
                stale.emplace_back(key, buf->fd);
                continue;
            }
            if (now > pace.from && AtRate(since, limits_.frame_rate) >= now - pace.from) {
                pace.from = now;
                pace.arrived = reserved->arrived;
                pace.held = held;
            }
            continue;
        }
        auto since = buf->partial_frame_since();
        const auto timeout = buf->registered() ? limits_.partial_frame_timeout : limits_.unregistered_partial_timeout;
        if (since && now - *since - held > timeout) stale.emplace_back(key, buf->fd);
    }
    return stale;
}

std::vector<std::pair<uint64_t, int32_t>> BufferCrol::idle_connections(SocketBuf::Clock::time_point now) {
    std::vector<std::pair<uint64_t, int32_t>> idle;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    for (const auto& [key, buf] : BufferMap)
        // Waiting in line, or holding a reservation, the line's or the
        // frame's own deadline rules (see stale_partial_frames); held back
        // for its address's share, the node is not reading it.
        if (!buf->registered() && now - buf->last_read() > limits_.unregistered_idle_timeout && !buf->parked() &&
            !buf->reservation() && !buf->held_back())
            idle.emplace_back(key, buf->fd);
    return idle;
}

std::vector<std::pair<uint64_t, int32_t>> BufferCrol::slow_readers(SocketBuf::Clock::time_point now) {
    std::vector<std::pair<uint64_t, int32_t>> slow;
    // While send caches take at most half their part of the total, a slow
    // reader harms nobody: a slow link, or a peer whose own handlers are
    // behind, keeps its connection, whatever else peers hold. Past it, the
    // part is kept for readers that keep up.
    if (budget_->held_sending() <= budget_->send_part() / 2) return slow;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    for (const auto& [key, buf] : BufferMap)
        if (buf->reads_too_slowly(now))
            slow.emplace_back(key, buf->fd);
    return slow;
}

std::optional<std::pair<uint64_t, int32_t>> BufferCrol::longest_idle_unregistered() {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    // The address holding the most unregistered connections gives one up
    // first, so that a flood of connections from a few addresses cannot
    // push out a client that holds one; within it, the one silent longest.
    std::unordered_map<uint32_t, size_t> held;
    held.reserve(BufferMap.size());
    for (const auto& [key, buf] : BufferMap)
        if (!buf->registered()) ++held[static_cast<uint32_t>(key)];
    std::optional<std::pair<uint64_t, int32_t>> found;
    size_t most = 0;
    SocketBuf::Clock::time_point oldest = SocketBuf::Clock::time_point::max();
    for (const auto& [key, buf] : BufferMap) {
        if (buf->registered()) continue;
        const size_t n = held[static_cast<uint32_t>(key)];
        if (n < most || (n == most && buf->last_read() >= oldest)) continue;
        most = n;
        oldest = buf->last_read();
        found = std::make_pair(key, buf->fd);
    }
    return found;
}

size_t BufferCrol::size() {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    return BufferMap.size();
}

size_t BufferCrol::count_by_ip(uint32_t ip) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    const auto it = per_ip_.find(ip);
    return it == per_ip_.end() ? 0 : it->second;
}

bool BufferCrol::set_authenticated_id(uint64_t port_and_ip, const std::string& id) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto buf = Find(port_and_ip);
    if (!buf) return false;
    buf->authenticated_id = id;
    buf->set_registered(!id.empty());
    return true;
}

bool BufferCrol::authenticate(uint64_t port_and_ip, const std::string& id) {
    if (id.empty()) return false;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto buf = Find(port_and_ip);
    if (!buf) return false;
    for (const auto& [key, other] : BufferMap) {
        if (key != port_and_ip && other->authenticated_id == id &&
            static_cast<uint32_t>(key) != static_cast<uint32_t>(port_and_ip))
            return false;
    }
    buf->authenticated_id = id;
    buf->set_registered(true);
    return true;
}

std::optional<std::pair<uint64_t, int32_t>> BufferCrol::authenticated_elsewhere(const std::string& id,
                                                                                uint64_t except) {
    if (id.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    for (const auto& [key, buf] : BufferMap)
        if (key != except && buf->authenticated_id == id && !buf->refused()) return std::make_pair(key, buf->fd);
    return std::nullopt;
}

std::string BufferCrol::get_authenticated_id(uint64_t port_and_ip) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    auto buf = Find(port_and_ip);
    return buf ? buf->authenticated_id : std::string();
}

void BufferCrol::print_bufferes() {
    std::vector<std::shared_ptr<SocketBuf>> all;
    {
        // A reader holding its cache lock may look the table up.
        std::lock_guard<std::mutex> lock(buffer_mutex);
        for (auto& entry : BufferMap) all.push_back(entry.second);
    }
    DEBUGLOG("************************** print_bufferes b **************************");
    for (auto& buf : all) buf->printf_cache();
    DEBUGLOG("************************** print_bufferes e **************************");
}

// ------------------------------------------------------ per-socket mutexes

namespace {
std::mutex mu;
std::unordered_map<int32_t, std::unique_ptr<std::mutex>> fds_mutex;
}  // namespace

std::mutex* get_fd_mutex(int32_t fd) {
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = fds_mutex[fd];
    if (!slot) slot = std::make_unique<std::mutex>();
    return slot.get();
}

uint64_t GetMutexSize() {
    std::lock_guard<std::mutex> lock(mu);
    return fds_mutex.size();
}
