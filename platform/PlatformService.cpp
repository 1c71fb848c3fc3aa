#include "platform/PlatformService.h"

#include "platform/PlatformFile.h"
#include "platform/PlatformSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

extern char** environ;

namespace platform {

namespace {

// Plain literals: the programs may call in here before every static object is constructed.
constexpr const char* kServicesKey = "Quillaro Service Manager\\Services";
constexpr const char* kStateKey = "Quillaro Service Manager\\State";

thread_local uint32_t tLastError = 0;

bool fail(uint32_t error) {
    tLastError = error;
    return false;
}

std::string recordKey(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
}
std::string stateKey(const std::string& name) {
    return std::string(kStateKey) + "\\" + name;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), which
// tells a live service from another process that reuses its pid; 0 when the process is gone
// or is a zombie.
unsigned long long processStartTime(int pid) {
    if (pid <= 0)
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (!file)
        return 0;
    char buffer[1024];
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    if (!close)
        return 0;
    std::istringstream fields(close + 1);
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X" || state == "x")
        return 0;
    std::string skip;
    for (int field = 4; field < 22; ++field)
        fields >> skip;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

struct ProcessId {
    int pid = 0;
    unsigned long long startTime = 0;
    bool alive() const { return pid > 0 && startTime != 0 && processStartTime(pid) == startTime; }
};

ProcessId selfProcessId() {
    ProcessId id;
    id.pid = static_cast<int>(::getpid());
    id.startTime = processStartTime(id.pid);
    return id;
}

bool readText(const std::string& key, const std::string& value, std::string& text) {
    uint32_t type = 0;
    return regQueryValue(key, value, type, text) == kErrorSuccess;
}

ProcessId readLaunchedPid(const std::string& name) {
    ProcessId id;
    std::string text;
    if (readText(stateKey(name), "Pid", text)) {
        std::istringstream in(text);
        in >> id.pid >> id.startTime;
    }
    return id;
}

struct ReportedStatus {
    ProcessId writer;
    ServiceStatus status;
    bool present = false;
};

ReportedStatus readReportedStatus(const std::string& name) {
    ReportedStatus reported;
    std::string text;
    if (!readText(stateKey(name), "Status", text))
        return reported;
    std::istringstream in(text);
    ServiceStatus& s = reported.status;
    in >> reported.writer.pid >> reported.writer.startTime >> s.serviceType >> s.currentState >> s.controlsAccepted >>
        s.win32ExitCode >> s.serviceSpecificExitCode >> s.checkPoint >> s.waitHint;
    reported.present = !in.fail();
    return reported;
}

bool recordExists(const std::string& name) {
    return isValidRegistryName(name) && regOpenKey(recordKey(name)) == kErrorSuccess;
}

// The failure for a name without a record: a name that could never have one is told apart.
bool failNoRecord(const std::string& name) {
    return fail(isValidRegistryName(name) ? kErrorServiceDoesNotExist : kErrorInvalidName);
}

// The status together with the process that runs the service (pid 0 when none runs).
ServiceStatus currentStatus(const std::string& name, int& pid) {
    pid = 0;
    ServiceStatus status;
    ReportedStatus reported = readReportedStatus(name);
    if (reported.present && reported.writer.alive()) {
        pid = reported.writer.pid;
        return reported.status;
    }
    ProcessId launched = readLaunchedPid(name);
    if (launched.alive()) {
        // Started, but the service has not reported yet.
        pid = launched.pid;
        status.currentState = kServiceStartPending;
        return status;
    }
    status.currentState = kServiceStopped;
    if (reported.present && reported.status.currentState == kServiceStopped) {
        status.win32ExitCode = reported.status.win32ExitCode;
        status.serviceSpecificExitCode = reported.status.serviceSpecificExitCode;
    } else if (reported.present || launched.pid > 0) {
        status.win32ExitCode = kErrorProcessAborted;
    } else {
        status.win32ExitCode = kErrorServiceNeverStarted;
    }
    return status;
}

bool readAllFd(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Runs the program detached (new session, its own process group, standard streams on
// /dev/null) and returns its pid, or 0 with the last error set.
int launchDetached(const ServiceConfig& config) {
    // Everything the child needs is prepared here: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<std::string> args;
    args.push_back(config.programPath);
    args.insert(args.end(), config.arguments.begin(), config.arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "ZQ_SERVICE_NAME=", 16) != 0)
            env.emplace_back(*e);
    }
    env.push_back("ZQ_SERVICE_NAME=" + config.name);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pidPipe[2];
    int execPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        fail(kErrorAccessDenied);
        return 0;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        fail(kErrorAccessDenied);
        return 0;
    }
    pid_t child = ::fork();
    if (child < 0) {
        for (int fd : {pidPipe[0], pidPipe[1], execPipe[0], execPipe[1]})
            ::close(fd);
        fail(kErrorAccessDenied);
        return 0;
    }
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            resetSignalsForExec();
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
                if (devnull > 2)
                    ::close(devnull);
            }
#ifdef CLOSE_RANGE_CLOEXEC
            // Descriptors the starter left inheritable must not leak into the service.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
            if (::chdir("/") != 0) {
                // The service runs wherever it was started from.
            }
            ::execve(argv[0], argv.data(), envp.data());
            int err = errno;
            platformWriteAll(execPipe[1], &err, sizeof err);
            ::_exit(127);
        }
        int reported = grandchild > 0 ? static_cast<int>(grandchild) : 0;
        platformWriteAll(pidPipe[1], &reported, sizeof reported);
        ::_exit(0);
    }
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int pid = 0;
    bool gotPid = readAllFd(pidPipe[0], &pid, sizeof pid);
    ::close(pidPipe[0]);
    int execError = 0;
    bool execFailed = readAllFd(execPipe[0], &execError, sizeof execError);
    ::close(execPipe[0]);
    if (!gotPid || pid <= 0) {
        fail(kErrorAccessDenied);
        return 0;
    }
    if (execFailed) {
        fail(execError == ENOENT || execError == ENOTDIR ? kErrorFileNotFound : kErrorAccessDenied);
        return 0;
    }
    return pid;
}

bool startOne(const std::string& name, std::set<std::string>& visiting, uint32_t timeoutMs, bool isDependency);

bool waitForRunning(const std::string& name, uint32_t timeoutMs) {
    for (uint32_t waited = 0;; waited += 20) {
        int pid = 0;
        ServiceStatus status = currentStatus(name, pid);
        if (status.currentState == kServiceRunning)
            return true;
        if (status.currentState == kServiceStopped || pid == 0)
            return fail(kErrorServiceDependencyFail);
        if (waited >= timeoutMs)
            return fail(kErrorServiceRequestTimeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool startOne(const std::string& name, std::set<std::string>& visiting, uint32_t timeoutMs, bool isDependency) {
    ServiceConfig config;
    if (!queryServiceConfig(name, config))
        return fail(isDependency ? kErrorServiceDependencyDeleted : kErrorServiceDoesNotExist);
    int pid = 0;
    if (currentStatus(name, pid).currentState != kServiceStopped) {
        if (!isDependency)
            return fail(kErrorServiceAlreadyRunning);
        return waitForRunning(name, timeoutMs);
    }
    if (!visiting.insert(name).second)
        return fail(kErrorCircularDependency);
    for (const auto& dependency : config.dependencies) {
        if (!startOne(dependency, visiting, timeoutMs, true)) {
            uint32_t error = serviceLastError();
            if (error != kErrorServiceDependencyDeleted && error != kErrorCircularDependency)
                error = kErrorServiceDependencyFail;
            return fail(error);
        }
    }
    visiting.erase(name);
    int launched = launchDetached(config);
    if (launched == 0)
        return false;
    if (regCreateKey(stateKey(name)) != kErrorSuccess ||
        regSetValue(stateKey(name), "Pid", kRegSz,
                    std::to_string(launched) + " " + std::to_string(processStartTime(launched))) != kErrorSuccess) {
        // The service runs but could not be recorded: stop it rather than lose track of it.
        ::kill(launched, SIGTERM);
        return fail(kErrorCantWrite);
    }
    if (isDependency)
        return waitForRunning(name, timeoutMs);
    return true;
}

struct RunningService {
    std::mutex mutex; // guards handler and name
    ServiceControlHandler handler = nullptr;
    std::string name;
};

RunningService& runningService() {
    static RunningService service;
    return service;
}

} // namespace

uint32_t serviceLastError() {
    return tLastError;
}
void setServiceLastError(uint32_t error) {
    tLastError = error;
}

std::string win32ErrorText(uint32_t error) {
    const char* text = nullptr;
    switch (error) {
    case kErrorSuccess:
        text = "The operation completed successfully.";
        break;
    case kErrorFileNotFound:
        text = "The system cannot find the file specified.";
        break;
    case kErrorAccessDenied:
        text = "Access is denied.";
        break;
    case kErrorInvalidHandle:
        text = "The handle is invalid.";
        break;
    case kErrorWriteFault:
        text = "The system cannot write to the specified device.";
        break;
    case kErrorInvalidParameter:
        text = "The parameter is incorrect.";
        break;
    case kErrorInvalidName:
        text = "The filename, directory name, or volume label syntax is incorrect.";
        break;
    case kErrorNoMoreItems:
        text = "No more data is available.";
        break;
    case kErrorCantWrite:
        text = "The configuration registry key could not be written.";
        break;
    case kErrorInvalidServiceControl:
        text = "The requested control is not valid for this service.";
        break;
    case kErrorServiceRequestTimeout:
        text = "The service did not respond to the start or control request in a timely fashion.";
        break;
    case kErrorServiceAlreadyRunning:
        text = "An instance of the service is already running.";
        break;
    case kErrorCircularDependency:
        text = "Circular service dependency was specified.";
        break;
    case kErrorServiceDoesNotExist:
        text = "The specified service does not exist as an installed service.";
        break;
    case kErrorServiceCannotAcceptCtrl:
        text = "The service cannot accept control messages at this time.";
        break;
    case kErrorServiceNotActive:
        text = "The service has not been started.";
        break;
    case kErrorProcessAborted:
        text = "The process terminated unexpectedly.";
        break;
    case kErrorServiceDependencyFail:
        text = "The dependency service or group failed to start.";
        break;
    case kErrorServiceExists:
        text = "The specified service already exists.";
        break;
    case kErrorServiceDependencyDeleted:
        text = "The dependency service does not exist or has been marked for deletion.";
        break;
    case kErrorServiceNeverStarted:
        text = "No attempts to start the service have been made since the last boot.";
        break;
    default:
        return std::string();
    }
    return std::string(text) + "\r\n";
}

bool openServiceManager() {
    uint32_t error = regCreateKey(kServicesKey);
    if (error == kErrorSuccess)
        error = regCreateKey(kStateKey);
    return error == kErrorSuccess || fail(error);
}

bool createService(const ServiceConfig& config) {
    if (!isValidRegistryName(config.name))
        return fail(kErrorInvalidName);
    for (const auto& dependency : config.dependencies) {
        if (!isValidRegistryName(dependency))
            return fail(kErrorInvalidParameter);
    }
    if (config.programPath.empty() || config.programPath[0] != '/')
        return fail(kErrorInvalidParameter);
    if (!openServiceManager())
        return false;
    std::string key = recordKey(config.name);
    if (regOpenKey(key) == kErrorSuccess)
        return fail(kErrorServiceExists);
    uint32_t error = regCreateKey(key);
    const std::pair<const char*, std::pair<uint32_t, std::string>> values[] = {
        {"DisplayName", {kRegSz, config.displayName}},
        {"Description", {kRegSz, config.description}},
        {"ImagePath", {kRegSz, config.programPath}},
        {"Arguments", {kRegMultiSz, joinMultiString(config.arguments)}},
        {"DependOnService", {kRegMultiSz, joinMultiString(config.dependencies)}},
        {"Start", {kRegDword, std::to_string(config.startType)}},
    };
    for (const auto& [valueName, typed] : values) {
        if (error == kErrorSuccess)
            error = regSetValue(key, valueName, typed.first, typed.second);
    }
    if (error != kErrorSuccess) {
        // No half-written record: a record exists with all its values or not at all.
        regDeleteKey(kServicesKey, config.name);
        return fail(error);
    }
    return true;
}

bool queryServiceConfig(const std::string& name, ServiceConfig& config) {
    if (!recordExists(name))
        return failNoRecord(name);
    std::string key = recordKey(name);
    config = ServiceConfig();
    config.name = name;
    std::string text;
    if (!readText(key, "ImagePath", config.programPath))
        return fail(kErrorServiceDoesNotExist);
    readText(key, "DisplayName", config.displayName);
    readText(key, "Description", config.description);
    if (readText(key, "Arguments", text))
        config.arguments = splitMultiString(text);
    if (readText(key, "DependOnService", text))
        config.dependencies = splitMultiString(text);
    if (readText(key, "Start", text))
        config.startType = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool changeServiceDescription(const std::string& name, const std::string& description) {
    if (!recordExists(name))
        return fail(kErrorServiceDoesNotExist);
    uint32_t error = regSetValue(recordKey(name), "Description", kRegSz, description);
    return error == kErrorSuccess || fail(error);
}

bool deleteService(const std::string& name) {
    if (!recordExists(name))
        return failNoRecord(name);
    uint32_t error = regDeleteKey(kServicesKey, name);
    if (error != kErrorSuccess)
        return fail(error);
    regDeleteKey(kStateKey, name);
    return true;
}

bool startService(const std::string& name, uint32_t dependencyTimeoutMs) {
    std::set<std::string> visiting;
    return startOne(name, visiting, dependencyTimeoutMs, false);
}

bool controlService(const std::string& name, uint32_t control, ServiceStatus& status) {
    if (!recordExists(name))
        return failNoRecord(name);
    int pid = 0;
    status = currentStatus(name, pid);
    if (control == kServiceControlInterrogate)
        return status.currentState != kServiceStopped || fail(kErrorServiceNotActive);
    if (status.currentState == kServiceStopped || pid == 0)
        return fail(kErrorServiceNotActive);
    if (control != kServiceControlStop && control != kServiceControlShutdown)
        return fail(kErrorInvalidServiceControl);
    if (status.currentState == kServiceStartPending || status.currentState == kServiceStopPending)
        return fail(kErrorServiceCannotAcceptCtrl);
    uint32_t needed = control == kServiceControlStop ? kServiceAcceptStop : kServiceAcceptShutdown;
    if ((status.controlsAccepted & needed) == 0)
        return fail(kErrorInvalidServiceControl);
    if (::kill(pid, SIGTERM) != 0)
        return fail(kErrorServiceNotActive);
    return true;
}

bool queryServiceStatus(const std::string& name, ServiceStatus& status) {
    if (!recordExists(name))
        return failNoRecord(name);
    int pid = 0;
    status = currentStatus(name, pid);
    return true;
}

bool waitServiceStopped(const std::string& name, uint32_t timeoutMs) {
    for (uint32_t waited = 0;; waited += 20) {
        if (servicePid(name) == 0)
            return true;
        if (waited >= timeoutMs)
            return fail(kErrorServiceRequestTimeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int servicePid(const std::string& name) {
    if (!isValidRegistryName(name))
        return 0;
    ReportedStatus reported = readReportedStatus(name);
    if (reported.present && reported.writer.alive())
        return reported.writer.pid;
    ProcessId launched = readLaunchedPid(name);
    return launched.alive() ? launched.pid : 0;
}

bool startServiceCtrlDispatcher(const std::string& defaultName, ServiceMainFunction serviceMain) {
    const char* fromManager = std::getenv("ZQ_SERVICE_NAME");
    std::string name = (fromManager && *fromManager) ? fromManager : defaultName;
    if (!serviceMain || !isValidRegistryName(name))
        return fail(kErrorInvalidName);
    bool started = startSignalThread([](int signo) {
        if (signo != SIGTERM && signo != SIGINT)
            return;
        ServiceControlHandler handler;
        {
            std::lock_guard<std::mutex> lock(runningService().mutex);
            handler = runningService().handler;
        }
        if (handler)
            handler(kServiceControlStop);
    });
    if (!started)
        return fail(kErrorAccessDenied);
    serviceMain({name});
    stopSignalThread();
    return true;
}

ServiceStatusHandle registerServiceCtrlHandler(const std::string& name, ServiceControlHandler handler) {
    if (!isValidRegistryName(name) || !handler) {
        fail(kErrorInvalidName);
        return 0;
    }
    RunningService& service = runningService();
    std::lock_guard<std::mutex> lock(service.mutex);
    service.handler = handler;
    service.name = name;
    return 1;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(runningService().mutex);
        name = runningService().name;
    }
    if (handle != 1 || name.empty())
        return fail(kErrorInvalidHandle);
    static const ProcessId self = selfProcessId();
    std::ostringstream out;
    out << self.pid << ' ' << self.startTime << ' ' << status.serviceType << ' ' << status.currentState << ' '
        << status.controlsAccepted << ' ' << status.win32ExitCode << ' ' << status.serviceSpecificExitCode << ' '
        << status.checkPoint << ' ' << status.waitHint << '\n';
    uint32_t error = regCreateKey(stateKey(name));
    if (error == kErrorSuccess)
        error = regSetValue(stateKey(name), "Status", kRegSz, out.str());
    return error == kErrorSuccess || fail(error);
}

} // namespace platform
