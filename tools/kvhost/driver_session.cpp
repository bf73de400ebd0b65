/*
 * Opens one installed driver and turns failures into lines on stderr. Open picks an entry from the
 * registry list, creates its COM object and calls init, stopping at the first step that fails.
 * Check serves the calls made after that: it lets good results pass silently and sends the others
 * to Report. Report and Say print the stored driver name, so it has to be set before them.
 */
#include "tools/kvhost/driver_session.h"

#include "tools/asio_driver_list.h"

#include <cstdio>

const char* AsioErrorName(ASIOError error) {
    switch (error) {
    case ASE_OK:
        return "ASE_OK";
    case ASE_SUCCESS:
        return "ASE_SUCCESS";
    case ASE_NotPresent:
        return "ASE_NotPresent";
    case ASE_HWMalfunction:
        return "ASE_HWMalfunction";
    case ASE_InvalidParameter:
        return "ASE_InvalidParameter";
    case ASE_InvalidMode:
        return "ASE_InvalidMode";
    case ASE_SPNotAdvancing:
        return "ASE_SPNotAdvancing";
    case ASE_NoClock:
        return "ASE_NoClock";
    case ASE_NoMemory:
        return "ASE_NoMemory";
    default:
        return "unknown ASIOError";
    }
}

bool DriverSession::Open(const std::string& wanted) {
    const auto drivers = ListInstalledDrivers();
    // Points into drivers, which must therefore stay unchanged until the object is created.
    const InstalledDriver* chosen = nullptr;
    for (const InstalledDriver& driver : drivers) {
        // The match is exact, case included, and the first hit in the list wins.
        if (wanted.empty() || driver.name == wanted) {
            chosen = &driver;
            break;
        }
    }
    if (!chosen) {
        if (wanted.empty()) {
            std::fprintf(stderr, "kvhost: no ASIO driver is installed (HKLM\\SOFTWARE\\ASIO is "
                                 "empty)\n");
        } else {
            std::string names;
            for (const InstalledDriver& driver : drivers) {
                names += (names.empty() ? "" : ", ") + driver.name;
            }
            std::fprintf(stderr, "kvhost: no ASIO driver named \"%s\" (installed: %s)\n",
                         wanted.c_str(), names.empty() ? "none" : names.c_str());
        }
        return false;
    }
    // Set before creation, because Report prints it if that step fails.
    m_name = chosen->name;
    const HRESULT created = CreateInstalledDriver(*chosen, m_asio.Receive());
    // A success code that comes with no object counts as a failure too.
    if (FAILED(created) || !m_asio) {
        char detail[64];
        std::snprintf(detail, sizeof(detail), "HRESULT 0x%08lx",
                      static_cast<unsigned long>(created));
        Report("CoCreateInstance", detail);
        m_asio.Reset();
        return false;
    }
    if (m_asio->init(GetConsoleWindow()) == ASIOFalse) {
        // Zeroed so that a driver that writes nothing leaves an empty text; the report then ends
        // at "ASIOFalse", without the colon.
        char message[128] = {};
        m_asio->getErrorMessage(message);
        message[sizeof(message) - 1] = '\0';
        Report("init()", std::string("ASIOFalse") + (message[0] ? ": " : "") + message);
        return false;
    }
    return true;
}

bool DriverSession::Check(const char* call, ASIOError result) const {
    if (result == ASE_OK || result == ASE_SUCCESS) {
        return true;
    }
    char detail[64];
    // The number is printed as well, since codes without a name of their own share one text.
    std::snprintf(detail, sizeof(detail), "%s (%d)", AsioErrorName(result),
                  static_cast<int>(result));
    Report(call, detail);
    return false;
}

void DriverSession::Report(const char* call, const std::string& detail) const {
    std::fprintf(stderr, "kvhost: %s: %s failed: %s\n", m_name.c_str(), call, detail.c_str());
}

void DriverSession::Say(const std::string& text) const {
    std::fprintf(stderr, "kvhost: %s: %s\n", m_name.c_str(), text.c_str());
}
