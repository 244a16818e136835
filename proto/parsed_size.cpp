#include "proto/parsed_size.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <unordered_map>

namespace parsed_size {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// What the parse allocates, in bytes, with an allocator's own overhead and
// the growth of repeated arrays (a doubling array may hold twice its
// entries) counted in.
constexpr uint64_t kAllocation = 16;            // malloc's header and rounding
constexpr uint64_t kRepeatedSlot = 2 * 8;       // a pointer or scalar slot, doubled
constexpr uint64_t kString = 32 + kAllocation;  // a std::string made on the heap
constexpr uint64_t kUnknownEntry = 2 * 16;      // an UnknownField, doubled
constexpr uint64_t kUnknownSet = 64;            // the container of a message's unknown fields
constexpr uint64_t kRepeatedStart = 48 + kAllocation;  // the first array of a repeated field

// The heap text of a string of n bytes beyond its object (short strings
// live inside it).
uint64_t HeapText(uint64_t n) { return n > 15 ? n + kAllocation : 0; }

// An empty message object of the type as the parser allocates it, with the
// first array of each of its repeated fields.
uint64_t ObjectSize(const Descriptor* type) {
    thread_local std::unordered_map<const Descriptor*, uint64_t> sizes;
    auto it = sizes.find(type);
    if (it != sizes.end()) return it->second;
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    // A type without generated code cannot be parsed here; count it as a
    // large object rather than none.
    uint64_t size = (prototype != nullptr ? prototype->SpaceUsedLong() : 1024) + kAllocation;
    for (int i = 0; i < type->field_count(); ++i)
        if (type->field(i)->is_repeated()) size += kRepeatedStart;
    return sizes.emplace(type, size).first->second;
}

class Scanner {
public:
    Scanner(std::string_view bytes, uint64_t stopAbove) : bytes_(bytes), stop_above_(stopAbove) {}

    // The scan ended early: the estimate passed the caller's limit.
    bool stopped() const { return stopped_; }

    // Scans the fields of a message of `type` (null: an unknown group's
    // fields) up to `end`, or up to the end-group record of `group` when it
    // is not 0. Adds what they hold to total.
    bool Fields(const Descriptor* type, size_t end, int depth, uint32_t group, uint64_t& total) {
        if (depth > kMaxDepth) return false;
        bool unknown_seen = false;
        Field field;  // the schema's answer for the latest field number seen here
        while (pos_ < end) {
            if (total > stop_above_) {
                stopped_ = true;
                return false;
            }
            uint64_t tag = 0;
            if (!Varint(end, tag) || tag > 0xFFFFFFFFu) return false;
            const uint32_t number = static_cast<uint32_t>(tag >> 3);
            const int wire = static_cast<int>(tag & 7);
            if (number == 0) return false;
            if (wire == 4) {
                // The end of the group being scanned, and of nothing else.
                return group != 0 && number == group;
            }
            if (type != nullptr && field.number != number) field = Lookup(type, number);
            if (field.descriptor != nullptr && Known(field, wire, end, depth, total)) continue;
            if (field.descriptor != nullptr && !ok_) return false;
            // A field the type does not hold, or one under another wire
            // type: kept as an unknown field.
            if (!unknown_seen) total += kUnknownSet;
            unknown_seen = true;
            total += kUnknownEntry;
            if (!Unknown(number, wire, end, depth, total)) return false;
        }
        // A group must end with its own record, a message at its end.
        return group == 0 && pos_ == end;
    }

private:
    // What the scan needs of a field, read from the schema once for a run
    // of records of the same field: a message of a million empty entries
    // names one field a million times, and the schema's lookups would cost
    // more than the scan of each entry.
    struct Field {
        uint32_t number = 0;                          // 0: none looked up yet
        const FieldDescriptor* descriptor = nullptr;  // null: the type has no such field
        FieldDescriptor::Type kind = FieldDescriptor::TYPE_BYTES;
        bool repeated = false;
        bool packable = false;
        int own = 0;                          // its scalar wire type
        const Descriptor* message = nullptr;  // its type, for a message field
        uint64_t object = 0;                  // ObjectSize(message)
    };

    static Field Lookup(const Descriptor* type, uint32_t number) {
        Field field;
        field.number = number;
        field.descriptor = type->FindFieldByNumber(static_cast<int>(number));
        if (field.descriptor == nullptr) return field;
        field.kind = field.descriptor->type();
        field.repeated = field.descriptor->is_repeated();
        field.packable = field.descriptor->is_packable();
        field.own = WireOf(field.descriptor);
        if (field.kind == FieldDescriptor::TYPE_MESSAGE) {
            field.message = field.descriptor->message_type();
            field.object = ObjectSize(field.message);
        }
        return field;
    }

    // A record of a known field under its own wire type (packed repeated
    // scalars included): true when taken. False with ok_ still set when the
    // wire type is not the field's (the record is then an unknown field).
    bool Known(const Field& field, int wire, size_t end, int depth, uint64_t& total) {
        const bool repeated = field.repeated;
        switch (field.kind) {
            case FieldDescriptor::TYPE_MESSAGE: {
                if (wire != 2) return false;
                size_t start = 0, stop = 0;
                if (!Delimited(end, start, stop)) return ok_ = false;
                total += (repeated ? kRepeatedSlot : 0) + field.object;
                const size_t after = pos_;
                pos_ = start;
                if (!Fields(field.message, stop, depth + 1, 0, total)) return ok_ = false;
                pos_ = after;
                return true;
            }
            case FieldDescriptor::TYPE_STRING:
            case FieldDescriptor::TYPE_BYTES: {
                if (wire != 2) return false;
                size_t start = 0, stop = 0;
                if (!Delimited(end, start, stop)) return ok_ = false;
                total += (repeated ? kRepeatedSlot : 0) + kString + HeapText(stop - start);
                return true;
            }
            case FieldDescriptor::TYPE_GROUP:
                return false;  // no schema of the node declares one
            default:
                break;
        }
        // Scalars: packed (one delimited record) or one record per value.
        const int own = field.own;
        if (wire == 2 && repeated && field.packable) {
            size_t start = 0, stop = 0;
            if (!Delimited(end, start, stop)) return ok_ = false;
            uint64_t values = 0;
            if (own == 0) {
                for (size_t i = start; i < stop; ++i)
                    if ((static_cast<unsigned char>(bytes_[i]) & 0x80) == 0) ++values;
            } else {
                const size_t width = own == 1 ? 8 : 4;
                if ((stop - start) % width != 0) return ok_ = false;
                values = (stop - start) / width;
            }
            total += values * kRepeatedSlot;
            return true;
        }
        if (wire != own) return false;
        if (!Skip(wire, end)) return ok_ = false;
        if (repeated) total += kRepeatedSlot;
        return true;
    }

    bool Unknown(uint32_t number, int wire, size_t end, int depth, uint64_t& total) {
        if (wire == 3) {
            // An unknown group keeps its fields in a set of their own.
            total += kUnknownSet;
            return Fields(nullptr, end, depth + 1, number, total);
        }
        if (wire == 2) {
            size_t start = 0, stop = 0;
            if (!Delimited(end, start, stop)) return false;
            total += kString + HeapText(stop - start);
            return true;
        }
        return Skip(wire, end);
    }

    static int WireOf(const FieldDescriptor* field) {
        switch (field->type()) {
            case FieldDescriptor::TYPE_DOUBLE:
            case FieldDescriptor::TYPE_FIXED64:
            case FieldDescriptor::TYPE_SFIXED64:
                return 1;
            case FieldDescriptor::TYPE_FLOAT:
            case FieldDescriptor::TYPE_FIXED32:
            case FieldDescriptor::TYPE_SFIXED32:
                return 5;
            default:
                return 0;
        }
    }

    bool Varint(size_t end, uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos_ >= end) return false;
            const auto b = static_cast<unsigned char>(bytes_[pos_++]);
            value |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;  // more than ten bytes
    }

    // A length-delimited record's body [start, stop); the position moves
    // past it.
    bool Delimited(size_t end, size_t& start, size_t& stop) {
        uint64_t length = 0;
        if (!Varint(end, length) || length > end - pos_) return false;
        start = pos_;
        stop = pos_ + static_cast<size_t>(length);
        pos_ = stop;
        return true;
    }

    bool Skip(int wire, size_t end) {
        uint64_t ignored = 0;
        size_t start = 0, stop = 0;
        switch (wire) {
            case 0:
                return Varint(end, ignored);
            case 1:
            case 5: {
                const size_t width = wire == 1 ? 8 : 4;
                if (end - pos_ < width) return false;
                pos_ += width;
                return true;
            }
            case 2:
                return Delimited(end, start, stop);
            default:
                return false;
        }
    }

    std::string_view bytes_;
    const uint64_t stop_above_;
    size_t pos_ = 0;
    bool ok_ = true;
    bool stopped_ = false;
};

}  // namespace

bool Estimate(const Descriptor* type, std::string_view bytes, uint64_t& estimate, uint64_t stopAbove) {
    if (type == nullptr) return false;
    uint64_t total = ObjectSize(type);
    Scanner scanner(bytes, stopAbove);
    if (!scanner.Fields(type, bytes.size(), 0, 0, total) && !scanner.stopped()) return false;
    estimate = std::max<uint64_t>(total, bytes.size());
    return true;
}

}  // namespace parsed_size
