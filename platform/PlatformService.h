#pragma once

// Our own small service manager, in the shape of the Windows service control calls the programs
// use. Service records live in the registry store (PlatformRegistry.h) under
// "Quillaro Service Manager\\Services\\<name>"; the run state of a started service (its pid and the
// status it last reported) under "Quillaro Service Manager\\State\\<name>".
// Starting a service starts the services it depends on first, then runs its program detached;
// stopping it sends SIGTERM, which the running service takes as its STOP control.
// Calls that return bool set the calling thread's last error (serviceLastError) on failure.

#include "platform/PlatformRegistry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Win32 error numbers of the service calls.
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorCircularDependency = 1059;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceDependencyFail = 1068;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorServiceDependencyDeleted = 1075;
inline constexpr uint32_t kErrorServiceNeverStarted = 1077;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;

// Service states and controls, numbered as Windows numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kServiceAcceptPauseContinue = 2;
inline constexpr uint32_t kServiceAcceptShutdown = 4;
inline constexpr uint32_t kServiceWin32OwnProcess = 16;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;

// The status a service reports, in the layout of the Win32 SERVICE_STATUS.
struct ServiceStatus {
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t currentState = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string description;
    std::string programPath;            // absolute path of the program to run
    std::vector<std::string> arguments; // its command-line arguments after the program path
    std::vector<std::string> dependencies;
    uint32_t startType = kServiceAutoStart;
};

// --- The calling thread's last error, as GetLastError keeps it.
uint32_t serviceLastError();
void setServiceLastError(uint32_t error);

// The system text of a Win32 error number, ending with "\r\n" as the system formats it; empty
// when the number is unknown.
std::string win32ErrorText(uint32_t error);

// --- Managing services (the installer side).

// Checks that the store can be reached and written (the service manager "opens").
bool openServiceManager();

// Registers a new service: kErrorServiceExists when the name is taken, kErrorInvalidName
// for a name the store cannot hold.
bool createService(const ServiceConfig& config);
bool queryServiceConfig(const std::string& name, ServiceConfig& config);
bool changeServiceDescription(const std::string& name, const std::string& description);
// Removes the record and its run state; a running service keeps running.
bool deleteService(const std::string& name);

// Starts the service after the services it depends on (each must reach the running state within
// the time-out). kErrorServiceAlreadyRunning when it runs, kErrorServiceDependencyDeleted when a
// dependency is not installed, kErrorServiceDependencyFail when one stopped before running.
bool startService(const std::string& name, uint32_t dependencyTimeoutMs = 30000);

// Sends a control. STOP and SHUTDOWN send SIGTERM and return at once with the last status; the
// service must be running (kErrorServiceNotActive) and accept the control
// (kErrorServiceCannotAcceptCtrl). INTERROGATE returns the status.
bool controlService(const std::string& name, uint32_t control, ServiceStatus& status);

// The status of an installed service. A service whose process is gone is stopped, with the exit
// code it last reported.
bool queryServiceStatus(const std::string& name, ServiceStatus& status);

// Waits until the service's process has ended; false when it still runs after the time-out.
bool waitServiceStopped(const std::string& name, uint32_t timeoutMs);

// The pid of the service's running process, or 0.
int servicePid(const std::string& name);

// --- Inside the service process.

using ServiceMainFunction = void (*)(const std::vector<std::string>& args);
using ServiceControlHandler = void (*)(uint32_t control);
using ServiceStatusHandle = uintptr_t; // 0 = none

// Runs the service entry in the foreground, so the manager or any init system can run the
// program. The service's name comes from ZQ_SERVICE_NAME (set by startService), else the given
// default; it is args[0] of the entry. SIGTERM (and SIGINT) reach the registered handler as
// STOP on the signal thread. Returns when the entry returns; false when it could not run.
bool startServiceCtrlDispatcher(const std::string& defaultName, ServiceMainFunction serviceMain);

// Registers the control handler of the running service; 0 when the name is invalid.
ServiceStatusHandle registerServiceCtrlHandler(const std::string& name, ServiceControlHandler handler);

// Publishes the service's status where the manager reads it.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

} // namespace platform
