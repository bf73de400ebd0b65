#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/device_handles.h"
#include "platform/device_system.h"

// The maker's port driver kvport: its image comes from a resource of the
// process's executable, goes into the drivers folder and runs as a
// demand-start kernel-driver service. Ordinary hosts carry no such resource.

namespace kv::codec {

inline constexpr char kKvportDevicePath[] = "\\\\.\\kvport";
inline constexpr char kKvportServiceName[] = "kvport";
inline constexpr char kKvportNativeSuffix[] = "\\system32\\drivers\\kvport.sys";
inline constexpr char kKvportWow64Suffix[] = "\\SysWOW64\\drivers\\kvport.sys";

enum ServiceOperation { kInstallAndStart = 1, kStopAndDelete = 2 };

// Process-wide: one port device per process, whichever driver object opened
// it.
struct KvportPortState {
    int nt = 0;
    BOOL wow64 = FALSE;
    kv::DeviceFile device;
};
KvportPortState& KvportState();

// Whether a service's binary path, as the service manager reports it, names
// `file` (a full path) and nothing else: the forms a kernel-driver image
// path takes are "\??\<full path>", "\SystemRoot\<rest>", a path relative to
// the Windows directory, or the full path itself.
bool ServiceBinaryNamesFile(const char* binaryPath, const char* file, const char* windowsDirectory);

} // namespace kv::codec

// 1 when the port device is open (or none is needed), 0 otherwise.
int LoadKvportDriver(kv::IDeviceSystem& devices, std::uint16_t resourceId,
                     const char* resourceType);

// Operation 1 installs the service if needed and starts it, refusing an
// existing service that runs another binary; `created` reports whether this
// call created the service. Operation 2 stops it and deletes it; it
// succeeds only when the deletion does. 1 on success.
int ControlDriverService(kv::IDeviceSystem& devices, const char* name, const char* path,
                         int operation, int* created = nullptr);

// Closes the port device when one is open.
void CloseKvportHandle();
