/*
 * Sends power-on and power-off calls to a driver over one shared connection that is opened on
 * demand. Both calls connect first, so callers need no set-up step. The connection, or the finding
 * that there is no such service, is kept until kolvabt_mgmt_forget clears it.
 */
#include "power/mgmt.h"

#include "base/log.h"
#include "platform/registry.h"

#define mgmt_log_default(...) log_message(kLogKolvabtMgmt, LogLevel::Default, __VA_ARGS__)
#define mgmt_log_error(...) log_message(kLogKolvabtMgmt, LogLevel::Error, __VA_ARGS__)

namespace {

constexpr const char *kMgmtService = "KolvaBTMgmt";
constexpr uint32_t kConnectionType = 0;
// The driver's methods; neither takes nor returns anything.
constexpr uint32_t kKolvaBTMgmtPowerOn = 0;
constexpr uint32_t kKolvaBTMgmtPowerOff = 1;
// Stands for a missing service and for a failed open alike; the driver's own open code goes only
// to the log.
constexpr int kGeneralFailure = 5;

// Open for the life of the process once connected.
DriverConnection *mgmt_connection = nullptr;
// Set when the registry has no management driver; then it is not asked again.
bool mgmt_absent = false;

}  // namespace

// Only a missing service is remembered as a failure; after a failed open the next call searches
// and tries again.
int kolvabt_mgmt_connect() {
  if (mgmt_connection) return 0;
  if (mgmt_absent) return kGeneralFailure;

  RegistryEntry *service = registry_find_service(kMgmtService);
  if (!service) {
    mgmt_absent = true;
    return kGeneralFailure;
  }
  int result = 0;
  uint32_t code = registry_driver_open(service, kConnectionType, &mgmt_connection);
  if (code != kDriverSuccess) {
    // The first test takes any non-null pointer for an open connection, so nothing may be left
    // here by a failed open.
    mgmt_connection = nullptr;
    mgmt_log_error("kolvabt_mgmt_connect: registry_driver_open returned 0x%08X", code);
    result = kGeneralFailure;
  } else {
    mgmt_log_default("kolvabt_mgmt_connect: Service %s connected!", kMgmtService);
  }
  // Reached after success and failure alike, so the entry found above is given back on both paths.
  registry_release(service);
  return result;
}

// Asking has a side effect: it opens the connection if there is none yet, and leaves it open.
bool kolvabt_mgmt_present() { return kolvabt_mgmt_connect() == 0; }

uint32_t kolvabt_power_on() {
  mgmt_log_default("kolvabt_power_on: Calling method kKolvaBTMgmtPowerOn!");
  int connected = kolvabt_mgmt_connect();
  if (connected != 0) {
    mgmt_log_error("kolvabt_power_on: kolvabt_mgmt_connect returned 0x%08X", connected);
    return static_cast<uint32_t>(connected);
  }
  uint32_t code = registry_driver_call(mgmt_connection, kKolvaBTMgmtPowerOn, nullptr);
  if (code != kDriverSuccess) {
    mgmt_log_error("kolvabt_power_on: registry_driver_call returned 0x%08X", code);
    return code;
  }
  mgmt_log_default("kolvabt_power_on: BT device powered on/reset!");
  return 0;
}

uint32_t kolvabt_power_off() {
  int connected = kolvabt_mgmt_connect();
  if (connected != 0) {
    mgmt_log_error("kolvabt_power_off: kolvabt_mgmt_connect returned 0x%08X", connected);
    return static_cast<uint32_t>(connected);
  }
  uint32_t code = registry_driver_call(mgmt_connection, kKolvaBTMgmtPowerOff, nullptr);
  if (code != kDriverSuccess) {
    mgmt_log_error("kolvabt_power_off: registry_driver_call returned 0x%08X", code);
    return code;
  }
  mgmt_log_default("kolvabt_power_off: BT device powered off!");
  return 0;
}

// Clearing both variables makes the next connect search the registry afresh, even after an earlier
// search found nothing.
void kolvabt_mgmt_forget() {
  registry_driver_close(mgmt_connection);
  mgmt_connection = nullptr;
  mgmt_absent = false;
}
