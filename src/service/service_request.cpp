// SPDX-License-Identifier: Apache-2.0
#include "service/service_request.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/caller_files.h"
#include "base/command_runner.h"
#include "base/free_deleter.h"
#include "base/log.h"
#include "bcm/hcd.h"
#include "board/sequence.h"
#include "identify/firmware_name.h"
#include "identify/identify.h"
#include "platform/device_info.h"
#include "service/service_scripts.h"
#include "transport/transport.h"

namespace {

struct RequestKind {
  const char *id;
  ServiceHandler handler;
};

constexpr RequestKind kRequestKinds[] = {
    {"RunExternalScript", service_run_external_script},
    {"RunBuiltinScript", service_run_builtin_script},
    {"RunCommand", service_run_command},
};

// 0 with the text, or kCommandFailed after logging why the parameter cannot be used.
int param_text(const ServiceParam &param, LogLevel not_text_level, const char **text) {
  switch (param.state) {
    case ParamState::Missing:
      tlog_error("Could not find script param");
      return kCommandFailed;
    case ParamState::NotText:
      log_message(kLogTarnwick, not_text_level, "Param is not a string");
      return kCommandFailed;
    case ParamState::Unreadable:
      tlog_debug("Failed to get the string.");
      return kCommandFailed;
    case ParamState::Text:
      *text = param.text.c_str();
      return 0;
  }
  return kCommandFailed;
}

// Adds one command's text and a line end to the output of "RunCommand";
// false when the output cannot grow. The request is served from inside the
// bus library's callback, so no exception may leave here.
bool append_output_line(std::string *output, const char *text) {
  try {
    output->append(text);
    output->push_back('\n');
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

}  // namespace

ServiceHandler service_handler_for(const char *id) {
  for (const RequestKind &kind : kRequestKinds)
    if (strcmp(kind.id, id) == 0) return kind.handler;
  return nullptr;
}

namespace {

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// A caller other than root runs only what the script directories hold; the
// file is run from the descriptor that was checked.
int run_caller_script(uid_t uid, const char *path) {
  const char *reason = nullptr;
  std::unique_ptr<FILE, FileCloser> file(service_open_script(path, service_script_dirs(), &reason));
  if (!file) {
    tlog_error("RunExternalScript refused for uid %u: %s: %s", static_cast<unsigned>(uid), log_printable(path).c_str(),
               reason);
    return kScriptNotOpened;
  }
  command_runner_run_open_file(path, file.get());
  return 0;
}

}  // namespace

void service_run_external_script(const ServiceRequest &request, ServiceReply *reply) {
  const char *path = nullptr;
  reply->result = param_text(request.script, LogLevel::Debug, &path);
  if (reply->result != 0) return;
  reply->result = request.caller_uid == 0 ? command_runner_run_file(path) : run_caller_script(request.caller_uid, path);
}

void service_run_builtin_script(const ServiceRequest &request, ServiceReply *reply) {
  const char *name = nullptr;
  reply->result = param_text(request.script, LogLevel::Debug, &name);
  if (reply->result == 0) {
    SequenceKind kind;
    reply->result = sequence_kind_from_name(name, &kind) ? run_default_sequence(kind) : kCommandFailed;
  }

  reply->has_platform = true;
  reply->manufacturer = platform_manufacturer();
  const char *firmware = get_firmware_name();
  reply->firmware = firmware ? firmware : "";
  if (!reply->firmware.empty() && device_info_internal_build())
    tlog_default("Firmware is %s", log_printable(reply->firmware).c_str());
}

void service_run_command(const ServiceRequest &request, ServiceReply *reply) {
  const char *commands = nullptr;
  reply->result = param_text(request.command, LogLevel::Info, &commands);
  if (reply->result != 0) return;

  MallocPtr<char> copy(strdup(commands));
  if (!copy) {
    reply->result = kCommandFailed;
    return;
  }
  // Files and lines the commands name are opened as the caller, for this request only.
  if (request.caller_uid != 0) caller_files_begin(FileIdentity{request.caller_uid, request.caller_groups});
  std::string output;
  bool ran_any = false;
  char *save = nullptr;
  for (char *piece = strtok_r(copy.get(), "\n", &save); piece; piece = strtok_r(nullptr, "\n", &save)) {
    ran_any = true;
    char *text = nullptr;
    int status = command_runner_run(piece, &text);
    MallocPtr<char> owned(text);
    if (owned && !append_output_line(&output, owned.get())) {
      tlog_error("No memory for the output of the request");
      status = kCommandFailed;
    }
    reply->result = status;
    if (status != 0) break;
  }
  if (request.caller_uid != 0) {
    caller_files_end();
    // A line opened as the caller is the caller's: no later request (root's, another
    // caller's) may drive it. The next one starts on no device, or on the service's own.
    if (transport_callers()) transport.ops.close(transport.handle);
  }
  if (!ran_any) reply->result = kCommandFailed;
  if (!output.empty()) {
    reply->has_output = true;
    reply->output = std::move(output);
  }
}
