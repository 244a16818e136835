// Every message of the node's schemas, from the wire and from protobuf's JSON
// mapping (the form the HTTP API hands out and takes back). The first byte
// picks the form (odd: JSON text), the second the message type; the rest is
// the message. What parses survives the way back unchanged: wire bytes
// re-serialize to a message that parses to the same bytes, and the JSON
// text of a message parses back to a message that prints the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include "fuzz/fuzz_check.h"
#include "proto/proto_schemas.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

void addTypes(const Descriptor* d, std::vector<const Descriptor*>& out) {
    if (d->options().map_entry()) return;
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) addTypes(d->nested_type(i), out);
}

const std::vector<const Descriptor*>& messageTypes() {
    static const std::vector<const Descriptor*> types = [] {
        std::vector<const Descriptor*> out;
        for (const auto* file : SchemaFiles())
            for (int i = 0; i < file->message_type_count(); ++i) addTypes(file->message_type(i), out);
        return out;
    }();
    return types;
}

std::unique_ptr<Message> make(const Descriptor* d) {
    return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string toJson(const Message& m) {
    std::string text;
    check(MessageToJsonString(m, &text).ok());
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected strings are logged by the library; the verdict is what counts.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto& types = messageTypes();
    const Descriptor* type = types[data[1] % types.size()];
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    auto msg = make(type);

    if (data[0] & 1) {
        if (!JsonStringToMessage(body, msg.get()).ok()) return 0;
        const std::string text = toJson(*msg);
        auto back = make(type);
        check(JsonStringToMessage(text, back.get()).ok());
        check(toJson(*back) == text);
        return 0;
    }

    if (!msg->ParseFromString(body)) return 0;
    const std::string wire = msg->SerializeAsString();
    auto back = make(type);
    check(back->ParseFromString(wire) && back->SerializeAsString() == wire);
    const std::string text = toJson(*msg);
    auto fromText = make(type);
    check(JsonStringToMessage(text, fromText.get()).ok() && toJson(*fromText) == text);
    return 0;
}
