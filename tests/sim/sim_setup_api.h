#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tests/sim/sim_devices.h"
#include "tests/sim/sim_handles.h"

// SetupAPI over the machine's device tree: device-information sets, their
// devices, properties and interfaces. A device's DevInst is its index in the
// tree plus one.

namespace kv::sim {

class SimSetupApi {
public:
    SimSetupApi(SimHandles& handles, const std::vector<SimDevice>& devices)
        : m_handles(handles), m_devices(devices) {}
    SimSetupApi(const SimSetupApi&) = delete;
    SimSetupApi& operator=(const SimSetupApi&) = delete;

    void FailDeviceLists(DWORD error);
    void FailDeviceListsOf(const GUID& listClass, DWORD error);
    int OpenDeviceLists() const { return static_cast<int>(m_lists.size()); }
    int DeviceListsMade() const { return m_listsMade; }
    int PropertyReads() const { return m_propertyReads; }

    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                  DWORD flags);
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device);
    BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA device, PSTR id, DWORD idSize,
                                     PDWORD requiredSize);
    BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           PDWORD valueType, PBYTE buffer, DWORD bufferSize,
                                           PDWORD requiredSize);
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                     const GUID* interfaceClass, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA deviceInterface);
    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA device);
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
    BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device, PWSTR id, DWORD idSize,
                                     PDWORD requiredSize);
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           PDWORD valueType, PBYTE buffer, DWORD bufferSize,
                                           PDWORD requiredSize);
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA device);

private:
    const SimDevice* DeviceOf(HDEVINFO set, const SP_DEVINFO_DATA* device) const;
    BOOL AnswerProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, bool wide,
                        PDWORD valueType, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize);
    // The interface's detail as the A or the W call gives it.
    BOOL AnswerDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface, bool wide,
                      void* detail, DWORD detailSize, PDWORD requiredSize, PSP_DEVINFO_DATA device);
    const SimInterface* InterfaceOf(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data,
                                    std::size_t* deviceIndex) const;

    SimHandles& m_handles;
    const std::vector<SimDevice>& m_devices;
    // Open device lists: the indices of their devices.
    std::map<std::uintptr_t, std::vector<std::size_t>> m_lists;
    DWORD m_listError = 0;
    std::vector<std::pair<GUID, DWORD>> m_classListErrors;
    int m_listsMade = 0;
    int m_propertyReads = 0;
};

} // namespace kv::sim
