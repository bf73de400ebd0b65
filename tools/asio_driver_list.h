#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "driver/asio.h"

// A host's view of the installed ASIO drivers: the subkeys of
// HKLM\SOFTWARE\ASIO, each naming a COM class.
struct InstalledDriver {
    std::string name;
    std::string description;
    CLSID clsid;
};

std::vector<InstalledDriver> ListInstalledDrivers();

// Creates the named driver the way hosts do: the CLSID as class and as
// interface id. Returns the HRESULT; `driver` holds one reference on success.
HRESULT CreateInstalledDriver(const InstalledDriver& entry, IASIO** driver);
