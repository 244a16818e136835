// The node's protobuf schema files as one list.
#pragma once

#include <vector>

#include <google/protobuf/descriptor.h>

// The nine schema files, in a fixed order. Calling this also pulls the
// generated code of every file into the program, so that each message can be
// created from its bare type name through the generated pool and factory even
// where no code names its class (the dispatcher and its tests rely on that).
const std::vector<const google::protobuf::FileDescriptor*>& SchemaFiles();
