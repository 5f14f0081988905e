// SPDX-License-Identifier: Apache-2.0
// Service requests as decoded from the bus, and the three request handlers.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

enum class ParamState { Missing, NotText, Unreadable, Text };

// One argument of "kMsgArgs": absent, of the wrong type, or its text.
struct ServiceParam {
  ParamState state = ParamState::Missing;
  std::string text;
};

struct ServiceRequest {
  uid_t caller_uid = 0;  // as the bus daemon recorded the caller
  std::vector<gid_t> caller_groups;
  bool has_id = false;  // "kMsgId" present and text
  std::string id;
  ServiceParam script;
  ServiceParam command;
};

// The reply dictionary: "result" always, the others when their flag is set.
struct ServiceReply {
  int32_t result = 0;
  bool has_platform = false;  // "manufacturer" and "firmware"
  int32_t manufacturer = 0;
  std::string firmware;
  bool has_output = false;
  std::string output;
};

using ServiceHandler = void (*)(const ServiceRequest &request, ServiceReply *reply);

// The handler of a "kMsgId" value, or null when the id is not one of ours.
ServiceHandler service_handler_for(const char *id);

void service_run_external_script(const ServiceRequest &request, ServiceReply *reply);
void service_run_builtin_script(const ServiceRequest &request, ServiceReply *reply);
void service_run_command(const ServiceRequest &request, ServiceReply *reply);
