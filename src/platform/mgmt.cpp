// SPDX-License-Identifier: Apache-2.0
#include "platform/mgmt.h"

#include "base/log.h"
#include "platform/driver_connection.h"
#include "platform/registry.h"

#define mgmt_log_default(...) log_message(kLogKolvabtMgmt, LogLevel::Default, __VA_ARGS__)
#define mgmt_log_error(...) log_message(kLogKolvabtMgmt, LogLevel::Error, __VA_ARGS__)

namespace {

constexpr const char *kMgmtService = "KolvaBTMgmt";
constexpr uint32_t kConnectionType = 0;
// The driver's methods; neither takes nor returns anything.
constexpr uint32_t kKolvaBTMgmtPowerOn = 0;
constexpr uint32_t kKolvaBTMgmtPowerOff = 1;
constexpr int kGeneralFailure = 5;

// Open for the life of the process once connected.
DriverConnection *mgmt_connection = nullptr;
// Set when the registry has no management driver; then it is not asked again.
bool mgmt_absent = false;

}  // namespace

int kolvabt_mgmt_connect() {
  if (mgmt_connection) return 0;
  if (mgmt_absent) return kGeneralFailure;

  RegistryEntry *service = registry_find_service(kMgmtService);
  if (!service) {
    mgmt_absent = true;
    return kGeneralFailure;
  }
  int result = 0;
  uint32_t code = registry_driver_open(service, kConnectionType, &mgmt_connection, kLogKolvabtMgmt);
  if (code != kDriverSuccess) {
    mgmt_connection = nullptr;
    mgmt_log_error("kolvabt_mgmt_connect: registry_driver_open returned 0x%08X", code);
    result = kGeneralFailure;
  } else {
    mgmt_log_default("kolvabt_mgmt_connect: Service %s connected!", kMgmtService);
  }
  registry_release(service);
  return result;
}

bool kolvabt_mgmt_present() { return kolvabt_mgmt_connect() == 0; }

namespace {

// Connects if need be and calls one power method; who names the caller in the log.
uint32_t call_power_method(const char *who, uint32_t selector, const char *done) {
  int connected = kolvabt_mgmt_connect();
  if (connected != 0) {
    mgmt_log_error("%s: kolvabt_mgmt_connect returned 0x%08X", who, connected);
    return static_cast<uint32_t>(connected);
  }
  uint32_t code = registry_driver_call(mgmt_connection, selector, nullptr);
  if (code != kDriverSuccess) {
    mgmt_log_error("%s: registry_driver_call returned 0x%08X", who, code);
    return code;
  }
  mgmt_log_default("%s: %s", who, done);
  return 0;
}

}  // namespace

uint32_t kolvabt_power_on() {
  mgmt_log_default("kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!");
  return call_power_method("kolvabt_power_on", kKolvaBTMgmtPowerOn, "BT device powered on/reset!");
}

uint32_t kolvabt_power_off() {
  return call_power_method("kolvabt_power_off", kKolvaBTMgmtPowerOff, "BT device powered off!");
}

void kolvabt_mgmt_forget() {
  registry_driver_close(mgmt_connection);
  mgmt_connection = nullptr;
  mgmt_absent = false;
}

int kolvabt_mgmt_kernel_index() {
  if (!mgmt_connection || mgmt_connection->endpoint.rfind("mgmt:", 0) != 0) return -1;
  return mgmt_connection->index;
}
